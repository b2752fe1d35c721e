// The Python class `Firewall`: the caller's handle on one project's dependency firewall.
#pragma once

#include <Python.h>

#include "python/calling.h"

namespace tovik::py {

/// The class object, made on first use and kept for the life of the process (borrowed).
PyResult<PyTypeObject*> firewall_type();

}  // namespace tovik::py
