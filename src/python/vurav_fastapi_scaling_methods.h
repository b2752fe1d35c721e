// The FastAPI scaling methods of `Vurav`: fastapi_scaling_policy and analyze_fastapi_scaling. Both
// take no arguments (METH_NOARGS rows of the class's method table) and return their result through
// its JSON form, so every dict has its keys in sorted order.
#pragma once

#include <Python.h>

namespace tovik::py {

/// fastapi_scaling_policy($self): the policy dict (shared borrow; files only).
PyObject* vurav_fastapi_scaling_policy(PyObject* self, PyObject* unused);
/// analyze_fastapi_scaling($self): the scaling report dict (exclusive borrow; may scan).
PyObject* vurav_analyze_fastapi_scaling(PyObject* self, PyObject* unused);

}  // namespace tovik::py
