// The Python class `ArtifactKind`: eight str constants, one per artifact kind but "type_alias".
// Python code cannot create instances and nothing returns one; the class exists for its constants.
#pragma once

#include <Python.h>

#include "python/calling.h"

namespace tovik::py {

/// The class object, made on first use and kept for the life of the process (borrowed).
PyResult<PyTypeObject*> artifact_kind_type();

}  // namespace tovik::py
