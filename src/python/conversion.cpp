// Conversion of engine results and errors into Python objects and exceptions.
#include "python/conversion.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/path_nul.h"
#include "core/text.h"

namespace tovik::py {

// ---------------------------------------------------------------------------------------------
// Errors

PyObject* exception_type(core::CoreErrorKind kind) {
  switch (kind) {
    case core::CoreErrorKind::ProjectNotFound: return PyExc_FileNotFoundError;
    case core::CoreErrorKind::Database: return PyExc_RuntimeError;
    case core::CoreErrorKind::Parse: return PyExc_RuntimeError;
    case core::CoreErrorKind::Io: return PyExc_OSError;
    case core::CoreErrorKind::InvalidArgument: return PyExc_ValueError;
    case core::CoreErrorKind::Other: return PyExc_RuntimeError;
  }
  return PyExc_RuntimeError;
}

PyErrorSet raise_core_error(core::CoreError error) {
  // Setting the class with a str value leaves the instance to be made when it is first needed.
  return raise_text(exception_type(error.kind), error.to_string());
}

PyErrorSet raise_atlas_error(core::AtlasError error) {
  // An exception the interpreter raised while the engine ran Python code (KeyboardInterrupt out
  // of `ast.parse`, whatever a signal handler raised) ended the operation and is still pending:
  // it reaches the caller as itself, not as the engine error that reports it. The engine leaves
  // no other exception pending.
  if (PyErr_Occurred() != nullptr) return PyErrorSet{};
  return raise_core_error(core::to_core_error(std::move(error)));
}

PyErrorSet raise_file_read_error(std::string_view path, std::string_view reason) {
  return raise_text(PyExc_OSError, fmt::format("Failed to read {}: {}", path, reason));
}

PyResult<void> refuse_nul_in_path(std::string_view path) {
  auto refused = core::refuse_nul_in_path(path);
  if (refused) return {};
  return std::unexpected(raise_core_error(core::CoreError::make(core::CoreErrorKind::Io, refused.error().to_string())));
}

PyErrorSet raise_file_analysis_error(std::string_view reason) {
  return raise_text(PyExc_RuntimeError, fmt::format("Failed to parse file: Cannot read file: {}", reason));
}

core::CoreError json_error_to_core_error(std::string_view message) {
  return core::CoreError::make(core::CoreErrorKind::Other, "JSON serialization error: " + std::string(message));
}

// ---------------------------------------------------------------------------------------------
// Values

PyResult<PyRef> to_python(std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) return python_error();
  return PyRef::steal(str);
}

PyResult<PyRef> lossy_text_to_python(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return to_python(bytes);
  return to_python(core::lossy_utf8(bytes));
}

PyResult<PyRef> to_python(const std::filesystem::path& path) { return lossy_text_to_python(path.native()); }

PyResult<PyRef> to_python(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyResult<PyRef> to_python(double value) {
  PyObject* number = PyFloat_FromDouble(value);
  if (number == nullptr) return python_error();
  return PyRef::steal(number);
}

PyResult<PyRef> to_python(uint64_t value) {
  PyObject* number = value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? PyLong_FromLongLong(static_cast<long long>(value))
                         : PyLong_FromUnsignedLongLong(value);
  if (number == nullptr) return python_error();
  return PyRef::steal(number);
}

PyResult<PyRef> to_python(int64_t value) {
  PyObject* number = PyLong_FromLongLong(value);
  if (number == nullptr) return python_error();
  return PyRef::steal(number);
}

PyResult<PyRef> json_to_python(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return PyRef::borrow(Py_None);
    case Type::boolean:
      return to_python(value.get<bool>());
    case Type::number_unsigned:
      return to_python(value.get<uint64_t>());
    case Type::number_integer:
      return to_python(value.get<int64_t>());
    case Type::number_float:
      return to_python(value.get<double>());
    case Type::string:
      return to_python(value.get_ref<const std::string&>());
    case Type::binary:
      break;
    case Type::array: {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return python_error();
      for (const nlohmann::json& element : value) {
        PyResult<PyRef> item = json_to_python(element);
        if (!item) return python_error();
        if (PyList_Append(list.get(), item->get()) < 0) return python_error();
      }
      return list;
    }
    case Type::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return python_error();
      // nlohmann::json keeps object members in a std::map: ascending byte order of the keys.
      for (const auto& [key, member] : value.items()) {
        PyResult<PyRef> item = json_to_python(member);
        if (!item) return python_error();
        PyResult<PyRef> name = to_python(key);
        if (!name) return python_error();
        if (PyDict_SetItem(dict.get(), name->get(), item->get()) < 0) return python_error();
      }
      return dict;
    }
  }
  return std::unexpected(raise_text(PyExc_TypeError, "binary JSON values have no Python form"));
}

PyResult<DictBuilder> DictBuilder::create() {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return python_error();
  return DictBuilder(std::move(dict));
}

PyResult<void> DictBuilder::insert(std::string_view key, PyObject* value) {
  PyResult<PyRef> name = to_python(key);
  if (!name) return python_error();
  if (PyDict_SetItem(dict_.get(), name->get(), value) < 0) return python_error();
  return {};
}

namespace {

PyResult<PyRef> artifact_to_dict(const atlas::Artifact& a) {
  PyResult<DictBuilder> dict = DictBuilder::create();
  if (!dict) return python_error();
  DictBuilder& d = *dict;
  PyResult<PyRef> file_path = lossy_text_to_python(a.file_path);
  if (!file_path) return python_error();
  if (!d.set("symbol_name", a.symbol_name) || !d.set("qualified_name", a.qualified_name) ||
      !d.set("kind", atlas::artifact_kind_text(a.kind)) || !d.set("file_path", std::move(*file_path)) ||
      !d.set("module_path", a.module_path) || !d.set("line_start", a.line_start) || !d.set("line_end", a.line_end) ||
      !d.set("signature", a.signature) || !d.set("docstring", a.docstring) || !d.set("feature", a.feature) ||
      !d.set("hash", a.hash) || !d.set("http_method", a.http_method) || !d.set("route_path", a.route_path) ||
      !d.set("router_prefix", a.router_prefix) || !d.set("direct_dependencies", a.direct_dependencies) ||
      !d.set("dependency_chain", a.dependency_chain) ||
      !d.set("security_dependencies", a.security_dependencies) || !d.set("tags", a.tags)) {
    return python_error();
  }
  return std::move(d).finish();
}

}  // namespace

PyResult<PyRef> artifacts_to_dicts(std::span<const atlas::Artifact> artifacts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(artifacts.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < artifacts.size(); ++i) {
    PyResult<PyRef> dict = artifact_to_dict(artifacts[i]);
    if (!dict) return python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  return list;
}

namespace {

// The keys of a span dict in ascending byte order, the order its JSON object has them in.
constexpr std::array<std::string_view, 7> kSpanKeys = {"evidence_type", "file_path", "kind",   "line_end",
                                                       "line_start",    "score",     "snippet"};

// Builds span dicts from a template that holds every key: a copy of it has its keys in place, so
// filling in the values never grows or reorders the table. Values that repeat from one span to the
// next (the file of consecutive grep hits, a score) are converted once and shared; they are
// immutable, so sharing them cannot be seen from Python except by identity.
class SpanConverter {
 public:
  PyResult<void> init() {
    template_ = PyRef::steal(PyDict_New());
    if (!template_) return python_error();
    for (size_t i = 0; i < kSpanKeys.size(); ++i) {
      keys_[i] = PyRef::steal(PyUnicode_InternFromString(std::string(kSpanKeys[i]).c_str()));
      if (!keys_[i] || PyDict_SetItem(template_.get(), keys_[i].get(), Py_None) < 0) return python_error();
    }
    grep_ = PyRef::steal(PyUnicode_InternFromString("grep"));
    artifact_ = PyRef::steal(PyUnicode_InternFromString("artifact"));
    if (!grep_ || !artifact_) return python_error();
    return {};
  }

  // The dicts of one file's grep lines, set into `list` from `index` on.
  PyResult<void> convert_lines(const atlas::FileLineHits& file, PyObject* list, Py_ssize_t& index) {
    PyRef base = PyRef::steal(PyDict_Copy(template_.get()));
    if (!base || !set(base, kEvidenceType, grep_.get())) return python_error();
    PyResult<PyObject*> path = file_path(file.file_path);
    if (!path || !set(base, kFilePath, *path)) return python_error();
    PyResult<PyObject*> score_object = score(0.0f);
    if (!score_object || !set(base, kScore, *score_object)) return python_error();
    for (const uint64_t line : file.lines) {
      PyRef dict = PyRef::steal(PyDict_Copy(base.get()));
      if (!dict) return python_error();
      PyResult<PyRef> number = to_python(line);
      if (!number || !set(dict, kLineEnd, number->get()) || !set(dict, kLineStart, number->get())) {
        return python_error();
      }
      PyList_SET_ITEM(list, index++, dict.release());
    }
    return {};
  }

  PyResult<PyRef> convert(const atlas::SpanHit& hit) {
    PyRef dict = PyRef::steal(PyDict_Copy(template_.get()));
    if (!dict) return python_error();
    if (!set(dict, kEvidenceType, hit.is_grep ? grep_.get() : artifact_.get())) return python_error();
    PyResult<PyObject*> path = file_path(hit.file_path);
    if (!path || !set(dict, kFilePath, *path)) return python_error();
    if (hit.kind && !set_new(dict, kKind, to_python(*hit.kind))) return python_error();
    PyResult<PyRef> line_end = to_python(hit.line_end);
    if (!line_end || !set(dict, kLineEnd, line_end->get())) return python_error();
    // A one-line span (every grep hit) shares the int for both ends.
    if (hit.line_start == hit.line_end ? !set(dict, kLineStart, line_end->get())
                                       : !set_new(dict, kLineStart, to_python(hit.line_start))) {
      return python_error();
    }
    if (std::isfinite(hit.score)) {
      PyResult<PyObject*> score_object = score(hit.score);
      if (!score_object || !set(dict, kScore, *score_object)) return python_error();
    }
    if (hit.snippet && !set_new(dict, kSnippet, to_python(*hit.snippet))) return python_error();
    return dict;
  }

 private:
  enum Key : size_t { kEvidenceType, kFilePath, kKind, kLineEnd, kLineStart, kScore, kSnippet };

  PyResult<void> set(const PyRef& dict, Key key, PyObject* value) {
    if (PyDict_SetItem(dict.get(), keys_[key].get(), value) < 0) return python_error();
    return {};
  }
  PyResult<void> set_new(const PyRef& dict, Key key, PyResult<PyRef> value) {
    if (!value) return python_error();
    return set(dict, key, value->get());
  }

  // Borrowed; valid until the next call.
  PyResult<PyObject*> file_path(const std::string& path) {
    if (!path_ || path != path_text_) {
      PyResult<PyRef> object = to_python(path);
      if (!object) return python_error();
      path_ = std::move(*object);
      path_text_ = path;
    }
    return path_.get();
  }

  // Borrowed; valid until the next call. The JSON route stores the exact widening of the float.
  PyResult<PyObject*> score(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if (!score_ || bits != score_bits_) {
      PyResult<PyRef> object = to_python(static_cast<double>(value));
      if (!object) return python_error();
      score_ = std::move(*object);
      score_bits_ = bits;
    }
    return score_.get();
  }

  PyRef template_;
  std::array<PyRef, kSpanKeys.size()> keys_;
  PyRef grep_;
  PyRef artifact_;
  PyRef path_;
  std::string path_text_;
  PyRef score_;
  uint32_t score_bits_ = 0;
};

}  // namespace

PyResult<PyRef> spans_to_python(std::span<const atlas::SpanHit> hits) {
  // The JSON route refuses the whole list on the first path that is not UTF-8, before any value
  // reaches Python; consecutive hits of one file are checked once.
  const std::string* checked = nullptr;
  for (const atlas::SpanHit& hit : hits) {
    if (checked != nullptr && *checked == hit.file_path) continue;
    if (!core::is_valid_utf8(hit.file_path)) {
      return std::unexpected(raise_core_error(json_error_to_core_error(atlas::kInvalidPathUtf8)));
    }
    checked = &hit.file_path;
  }
  SpanConverter converter;
  if (!converter.init()) return python_error();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < hits.size(); ++i) {
    PyResult<PyRef> dict = converter.convert(hits[i]);
    if (!dict) return python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  return list;
}

PyResult<PyRef> file_lines_to_python(std::span<const atlas::FileLineHits> files) {
  size_t count = 0;
  for (const atlas::FileLineHits& file : files) {
    if (!core::is_valid_utf8(file.file_path)) {
      return std::unexpected(raise_core_error(json_error_to_core_error(atlas::kInvalidPathUtf8)));
    }
    count += file.lines.size();
  }
  SpanConverter converter;
  if (!converter.init()) return python_error();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return python_error();
  Py_ssize_t index = 0;
  for (const atlas::FileLineHits& file : files) {
    if (!converter.convert_lines(file, list.get(), index)) return python_error();
  }
  return list;
}

}  // namespace tovik::py
