// The line-level methods of `Vurav`: grep_spans, search_spans, read_span and glob_python_files.
// They are rows of the class's method table (METH_FASTCALL | METH_KEYWORDS entries).
#pragma once

#include <Python.h>

namespace tovik::py {

/// grep_spans($self, query, limit=None, path_glob=None): list of span dicts.
PyObject* vurav_grep_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
/// search_spans($self, query, limit=None): list of span dicts, ranked.
PyObject* vurav_search_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
/// read_span($self, file_path, line_start, line_end, max_bytes=None): str.
PyObject* vurav_read_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
/// glob_python_files($self, pattern, limit=None): list of str.
PyObject* vurav_glob_python_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tovik::py
