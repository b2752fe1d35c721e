// The module functions, each declared once and run by a body that sees plain C++ values; the
// calling layer matches and converts the arguments.
#include "python/module_functions.h"

#include "core/logging.h"
#include "python/calling.h"
#include "python/conversion.h"
#include "python/file_hash.h"

namespace tovik::py {

namespace {

// The empty argument tuple makes the calling layer accept no arguments, and the text after the
// name becomes the function's docstring.
constexpr Function kVersion{"version", std::tuple{}, "Get the version of the tovik_native module."};

// Converts the header's constant, so the returned string is always the same value as
// kModuleVersion.
PyResult<PyRef> version() { return to_python(kModuleVersion); }

constexpr Function kInitLogging{
    "init_logging", std::tuple{OptionalStrArg{"level"}},
    "Initialize logging for the Tovik library.\n\n"
    "Args:\n"
    "    level: Log level (\"trace\", \"debug\", \"info\", \"warn\", \"error\"). Defaults to \"info\"."};

// When Python passes no level, the nullopt is handed on unchanged, so core::log::init_logging
// chooses the level itself.
PyResult<PyRef> init_logging(std::optional<std::string> level) {
  // The string_view points into `level`, which stays alive until the call returns.
  core::log::init_logging(level ? std::optional<std::string_view>(*level) : std::nullopt);
  return PyRef::borrow(Py_None);
}

constexpr Function kComputeFileHash{"compute_file_hash", std::tuple{StrArg{"file_path"}},
                                    "Compute the blake3 hash of a file.\n\n"
                                    "Args:\n"
                                    "    file_path: Path to the file to hash.\n\n"
                                    "Returns:\n"
                                    "    Hex-encoded blake3 hash of the file contents.\n\n"
                                    "Raises:\n"
                                    "    IOError: If the file cannot be read."};

// A failed hash becomes the exception from raise_file_read_error, built from the path and the
// error's text; success returns the hex digest as a Python string.
PyResult<PyRef> compute_file_hash(std::string file_path) {
  auto digest = blake3_file_hex(file_path);
  if (!digest) return std::unexpected(raise_file_read_error(file_path, digest.error().to_string()));
  return to_python(*digest);
}

// Each row joins a declaration to the body that runs it, and the rows' order is the order the
// module receives them.
PyMethodDef kDefs[] = {
    function_row<kVersion, version>(),
    function_row<kInitLogging, init_logging>(),
    function_row<kComputeFileHash, compute_file_hash>(),
};

}  // namespace

// The span covers the static array, so it stays valid for the life of the program.
std::span<PyMethodDef> module_function_defs() { return kDefs; }

}  // namespace tovik::py
