// The index-search methods of `Vurav` beyond `search`: rows of the class's method table
// (METH_FASTCALL | METH_KEYWORDS entries).
#pragma once

#include <Python.h>

namespace tovik::py {

/// search_by_feature($self, feature): list of artifact dicts of one feature or kind.
PyObject* vurav_search_by_feature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tovik::py
