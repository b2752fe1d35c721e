// The Python class `Vurav` (binding type `tovik_native::PyAtlas`): the caller's handle on the code
// index of one project. Each object owns one engine, is bound to the thread that created it and
// carries a borrow flag. The class itself lives in vurav_type.cpp; its methods live in the
// vurav_*_methods.cpp files, each adding its rows to the class's method table.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "atlas/engine/vurav.h"
#include "python/calling.h"

namespace tovik::py {

/// The object layout behind `Vurav`.
struct PyAtlas {
  PyObject_HEAD
  ThreadBinding binding;
  /// The constructor's argument exactly as passed (not canonicalised), e.g. ".".
  std::string project_root;
  /// Released on the owner thread only; leaked when the object dies on another thread.
  std::unique_ptr<atlas::Vurav> engine;

  static PyResult<PyTypeObject*> type();
  static constexpr std::string_view kClassName = "Vurav";
  static constexpr std::string_view kQualifiedName = "tovik_native::PyAtlas";
};

/// The places of the class's methods, in the order of its method table (the order Python shows
/// them in). Each methods file fills its own places; see `MethodTable` in calling.h.
enum class VuravSlot : uint8_t {
  Scan,
  Search,
  SearchByFeature,
  Count,
  Health,
  DetectPatterns,
  GetPatterns,
  AnalyzeFunctionImpact,
  AnalyzeFileImpact,
  GetDependents,
  GetDependencies,
  FindDuplicates,
  DetectCycles,
  GlobPythonFiles,
  GrepSpans,
  ReadSpan,
  SearchSpans,
  FastapiScalingPolicy,
  AnalyzeFastapiScaling,
  AnalyzeFastapiRouterTopology,
  FastapiTruthCapsule,
};

/// The class's method table, to which every methods file adds its rows.
MethodTable<VuravSlot>& vurav_methods();

/// The class object, made on first use and kept for the life of the process (borrowed).
PyResult<PyTypeObject*> vurav_type();

}  // namespace tovik::py
