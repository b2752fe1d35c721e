// Engine results into Python objects and engine errors into Python exceptions. This is the only
// place where a CoreError becomes an exception. Two routes reach Python: direct dicts built key by
// key in a fixed order (`DictBuilder`, `artifacts_to_dicts`, `spans_to_python`), and JSON values
// whose objects come out with their keys in ascending byte order at every level (`json_to_python`).
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/records/artifact.h"
#include "atlas/records/span_hit.h"
#include "core/atlas_error.h"
#include "core/core_error.h"
#include "python/calling.h"

namespace tovik::py {

// ---------------------------------------------------------------------------------------------
// Errors

/// The Python exception class of a CoreError kind (borrowed): FileNotFoundError, RuntimeError,
/// RuntimeError, OSError, ValueError, RuntimeError.
PyObject* exception_type(core::CoreErrorKind kind);

/// Raises `error` as its kind's exception with its message text as the single argument. The
/// instance is made lazily, when the interpreter first needs it.
PyErrorSet raise_core_error(core::CoreError error);

/// `to_core_error` followed by `raise_core_error`; an exception still pending (one that ended the
/// engine's operation while it ran Python code) is left to propagate instead.
PyErrorSet raise_atlas_error(core::AtlasError error);

/// The error of a failed JSON serialisation: kind Other, "JSON serialization error: {message}".
core::CoreError json_error_to_core_error(std::string_view message);

/// `compute_file_hash` could not read `path`: OSError "Failed to read {path}: {reason}".
PyErrorSet raise_file_read_error(std::string_view path, std::string_view reason);

/// Raises OSError "I/O error: file name contained an unexpected NUL byte" when `path` holds a NUL
/// byte (see core::refuse_nul_in_path); the caller stops before the path is used.
PyResult<void> refuse_nul_in_path(std::string_view path);

/// `Firewall.analyze_file` could not read its file: RuntimeError "Failed to parse file: Cannot
/// read file: {reason}".
PyErrorSet raise_file_analysis_error(std::string_view reason);

// ---------------------------------------------------------------------------------------------
// Values (each returns a new reference)

/// str of UTF-8 text; invalid UTF-8 raises the interpreter's UnicodeDecodeError.
PyResult<PyRef> to_python(std::string_view text);
inline PyResult<PyRef> to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline PyResult<PyRef> to_python(const char* text) { return to_python(std::string_view(text)); }
/// str of text that may hold invalid UTF-8 (stored paths): each maximal invalid sequence becomes U+FFFD.
PyResult<PyRef> lossy_text_to_python(std::string_view bytes);
/// A file system path as str, invalid UTF-8 replaced by U+FFFD.
PyResult<PyRef> to_python(const std::filesystem::path& path);
PyResult<PyRef> to_python(bool value);
PyResult<PyRef> to_python(double value);
PyResult<PyRef> to_python(uint64_t value);
PyResult<PyRef> to_python(int64_t value);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, uint64_t> && !std::same_as<I, int64_t>)
PyResult<PyRef> to_python(I value) {
  if constexpr (std::is_signed_v<I>) {
    return to_python(static_cast<int64_t>(value));
  } else {
    return to_python(static_cast<uint64_t>(value));
  }
}
/// An already built object, passed through.
inline PyResult<PyRef> to_python(PyRef&& object) { return std::move(object); }
/// None when absent.
template <class T>
PyResult<PyRef> to_python(const std::optional<T>& value);
/// A list, same order.
template <class T>
PyResult<PyRef> to_python(const std::vector<T>& values);
/// A tuple of two values (a line range).
template <class A, class B>
PyResult<PyRef> to_python(const std::pair<A, B>& pair);

/// The JSON value as Python objects, recursively: null None, booleans, ints (unsigned values of
/// 2^63 and more stay positive), floats, str, lists, dicts with keys inserted in ascending order.
/// Nothing half-built is returned on failure.
PyResult<PyRef> json_to_python(const nlohmann::json& value);

/// One dict per artifact, in order, each with the 18 keys from "symbol_name" to "tags".
PyResult<PyRef> artifacts_to_dicts(std::span<const atlas::Artifact> artifacts);

/// One dict per span, in order, exactly as `json_to_python(spans_to_json(hits))` would give it but
/// without the JSON value in between: the keys evidence_type, file_path, kind, line_end,
/// line_start, score and snippet in that (ascending) order, the score widened to a float (None
/// when not finite). A `file_path` that is not UTF-8 raises the JSON route's RuntimeError before
/// any other value is converted.
PyResult<PyRef> spans_to_python(std::span<const atlas::SpanHit> hits);

/// The dicts of `spans_to_python(to_span_hits(files))`, made from one dict per file: each line's
/// dict is a copy of its file's with the line filled in, so that a file's path and the values all
/// its hits share are made once.
PyResult<PyRef> file_lines_to_python(std::span<const atlas::FileLineHits> files);

/// A dict filled key by key in the order the result form gives; Python sees that order.
class DictBuilder {
 public:
  static PyResult<DictBuilder> create();

  /// Converts `value` by `to_python` and inserts it under `key` (a new str).
  template <class T>
  PyResult<void> set(std::string_view key, T&& value) {
    PyResult<PyRef> object = to_python(std::forward<T>(value));
    if (!object) return python_error();
    return insert(key, object->get());
  }

  /// The finished dict (new reference).
  PyRef finish() && { return std::move(dict_); }

 private:
  explicit DictBuilder(PyRef dict) : dict_(std::move(dict)) {}
  PyResult<void> insert(std::string_view key, PyObject* value);
  PyRef dict_;
};

// ---------------------------------------------------------------------------------------------

template <class T>
PyResult<PyRef> to_python(const std::optional<T>& value) {
  if (!value) return PyRef::borrow(Py_None);
  return to_python(*value);
}

template <class T>
PyResult<PyRef> to_python(const std::vector<T>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < values.size(); ++i) {
    PyResult<PyRef> item = to_python(values[i]);
    if (!item) return python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

template <class A, class B>
PyResult<PyRef> to_python(const std::pair<A, B>& pair) {
  PyResult<PyRef> first = to_python(pair.first);
  if (!first) return python_error();
  PyResult<PyRef> second = to_python(pair.second);
  if (!second) return python_error();
  PyObject* tuple = PyTuple_Pack(2, first->get(), second->get());
  if (tuple == nullptr) return python_error();
  return PyRef::steal(tuple);
}

}  // namespace tovik::py
