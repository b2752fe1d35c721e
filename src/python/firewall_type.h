// The Python class `Firewall`: the caller's handle on one project's dependency firewall.
#pragma once

#include <Python.h>

namespace tovik::py {

/// Creates the class (once per process) and adds it to `module` as "Firewall". Returns 0, or -1
/// with a Python exception set.
int add_firewall_type(PyObject* module);

}  // namespace tovik::py
