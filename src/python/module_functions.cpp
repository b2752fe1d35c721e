// Bodies of the module functions. Each entry matches and converts its arguments through the
// calling layer and hands plain C++ values to the body.
#include "python/module_functions.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "python/calling.h"
#include "python/conversion.h"
#include "python/file_hash.h"

namespace tovik::py {

namespace {

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
  return guard_entry([]() -> PyResult<PyRef> { return to_python(kModuleVersion); });
}

const Signature kInitLoggingSignature{"init_logging", std::tuple{OptionalStrArg{"level"}}};

PyObject* init_logging(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_function(kInitLoggingSignature, CallArguments::from_vector(args, nargs, kwnames),
                       [](std::optional<std::string> level) -> PyResult<PyRef> {
                         core::log::init_logging(level ? std::optional<std::string_view>(*level) : std::nullopt);
                         return PyRef::borrow(Py_None);
                       });
}

const Signature kComputeFileHashSignature{"compute_file_hash", std::tuple{StrArg{"file_path"}}};

PyObject* compute_file_hash(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_function(kComputeFileHashSignature, CallArguments::from_vector(args, nargs, kwnames),
                       [](std::string file_path) -> PyResult<PyRef> {
                         auto digest = blake3_file_hex(file_path);
                         if (!digest) {
                           return std::unexpected(raise_text(
                               PyExc_OSError, fmt::format("Failed to read {}: {}", file_path, digest.error().to_string())));
                         }
                         return to_python(*digest);
                       });
}

PyMethodDef kDefs[] = {
    {"version", version, METH_NOARGS,
     "version()\n--\n\n"
     "Get the version of the tovik_native module."},
    {"init_logging", as_method(init_logging), METH_FASTCALL | METH_KEYWORDS,
     "init_logging(level=None)\n--\n\n"
     "Initialize logging for the Tovik library.\n\n"
     "Args:\n"
     "    level: Log level (\"trace\", \"debug\", \"info\", \"warn\", \"error\"). Defaults to \"info\"."},
    {"compute_file_hash", as_method(compute_file_hash), METH_FASTCALL | METH_KEYWORDS,
     "compute_file_hash(file_path)\n--\n\n"
     "Compute the blake3 hash of a file.\n\n"
     "Args:\n"
     "    file_path: Path to the file to hash.\n\n"
     "Returns:\n"
     "    Hex-encoded blake3 hash of the file contents.\n\n"
     "Raises:\n"
     "    IOError: If the file cannot be read."},
};

}  // namespace

std::span<PyMethodDef> module_function_defs() { return kDefs; }

}  // namespace tovik::py
