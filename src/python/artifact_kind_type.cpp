// `ArtifactKind`: created from a type spec with the disallow-instantiation flag, then given its
// constants in kind order. The constants are plain str, computed once from the engine's kind texts.
// The class is immutable, so they go straight into its dictionary, before anyone can see it.
#include "python/artifact_kind_type.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "atlas/records/artifact.h"
#include "python/conversion.h"

namespace tovik::py {

namespace {

struct PyArtifactKind {
  PyObject_HEAD
  uint8_t kind;
  ThreadBinding binding;

  static PyResult<PyTypeObject*> type() { return artifact_kind_type(); }
  static constexpr std::string_view kClassName = "ArtifactKind";
  static constexpr std::string_view kQualifiedName = "tovik_native::PyArtifactKind";
};

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

PyObject* artifact_kind_repr(PyObject* self) {
  // Instances are never handed out; the repr still follows the class's form for completeness of
  // the type object. Not thread-bound, so no owner check: only the borrow.
  return guard_entry([&]() -> PyResult<PyRef> {
    PyResult<PyArtifactKind*> obj = receiver<PyArtifactKind>(self);
    if (!obj) return python_error();
    PyResult<Borrow> borrow = Borrow::take((*obj)->binding, BorrowKind::Shared);
    if (!borrow) return python_error();
    return to_python("ArtifactKind." + upper(atlas::artifact_kind_text(atlas::kAllArtifactKinds[(*obj)->kind])));
  });
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Artifact kind enumeration exposed to Python.\n\n"
                                  "Represents the classification of a code artifact.")},
    {Py_tp_repr, reinterpret_cast<void*>(artifact_kind_repr)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tovik_native.ArtifactKind",
    sizeof(PyArtifactKind),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

PyResult<PyTypeObject*> make_artifact_kind_class() {
  PyResult<PyTypeObject*> made = type_from_spec(kSpec);
  if (!made) return python_error();
  PyRef type = PyRef::steal(reinterpret_cast<PyObject*>(*made));
  for (atlas::ArtifactKind kind : atlas::kAllArtifactKinds) {
    if (kind == atlas::ArtifactKind::TypeAlias) continue;
    std::string_view text = atlas::artifact_kind_text(kind);
    PyResult<PyRef> value = to_python(text);
    if (!value) return python_error();
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    if (PyDict_SetItemString(dict, upper(text).c_str(), value->get()) < 0) return python_error();
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return reinterpret_cast<PyTypeObject*>(type.release());
}

ClassObject artifact_kind_class{make_artifact_kind_class};

}  // namespace

PyResult<PyTypeObject*> artifact_kind_type() { return artifact_kind_class.get(); }

}  // namespace tovik::py
