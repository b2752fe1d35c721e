// The graph-analysis methods of `Vurav`: import dependents, dependencies and cycles, function and
// file impact, duplicates, and the architectural patterns. All of them read the index as stored
// (shared borrow, no refresh); only detect_patterns writes. Results are dicts built key by key, so
// Python sees the keys in the order written here.
#include "core/logging.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {

using atlas::analyses::AffectedItem;
using atlas::analyses::DuplicateMatch;
using atlas::analyses::ImpactReport;

// This is the target name for the completion events logged here; the index methods use the same
// string.
constexpr std::string_view kLogTarget = "tovik_native";

// On failure the engine error is raised at once as a Python exception, so a caller only checks the
// result and returns python_error(), which reports the exception already set. On success the value
// is moved out.
template <class T>
PyResult<T> engine_result(std::expected<T, core::AtlasError> result) {
  if (!result) return std::unexpected(raise_atlas_error(std::move(result.error())));
  return std::move(*result);
}

/// One dict per element, built by `to_dict`, in order.
template <class T, class ToDict>
PyResult<PyRef> list_of_dicts(const std::vector<T>& items, ToDict to_dict) {
  // The list is created at its final length with empty slots, and each slot is filled exactly
  // once. PyList_SET_ITEM takes over the reference, hence release(). On an early return, the PyRef
  // drops the partly filled list.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < items.size(); ++i) {
    PyResult<PyRef> dict = to_dict(items[i]);
    // A failed conversion leaves its Python exception set, and python_error() passes it up
    // unchanged.
    if (!dict) return python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict->release());
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Patterns

PyResult<PyRef> pattern_dict(const atlas::DetectedPattern& p) {
  // The chain stops at the first failing set, because `||` short-circuits. The keys enter the dict
  // in the order written, from pattern_type to explanation.
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("pattern_type", atlas::pattern_type_text(p.pattern_type)) || !d->set("name", p.name) ||
      !d->set("file_path", p.file_path) || !d->set("confidence", p.confidence) || !d->set("artifacts", p.artifacts) ||
      !d->set("indicators", p.indicators) || !d->set("explanation", p.explanation)) {
    return python_error();
  }
  // finish() consumes the builder, which is why it is called on an rvalue.
  return std::move(*d).finish();
}

constexpr Method kDetectPatterns{
    "detect_patterns", std::tuple{}, BorrowKind::Shared,
    "Detect architectural patterns in the codebase.\n\n"
    "Looks at the names of the indexed classes, methods and functions for CRUD classes and\n"
    "modules, repositories, factories, service-layer classes and singletons, replaces the stored\n"
    "patterns with what it finds and returns it. The index is not refreshed first; an index\n"
    "without artifacts gives [] and keeps the stored patterns.\n\n"
    "Returns:\n"
    "    list[dict]: pattern_type, name, file_path, confidence (0.5 to 1.0), artifacts,\n"
    "    indicators and explanation of each pattern.\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read or the patterns cannot be stored."};

// The stored patterns are only returned here; the engine's own call replaces them.
PyResult<PyRef> detect_patterns(PyAtlas& obj) {
  auto patterns = engine_result(obj.engine->detect_patterns());
  if (!patterns) return python_error();
  // Each pattern becomes one dict through pattern_dict, in the engine's order.
  PyResult<PyRef> list = list_of_dicts(*patterns, pattern_dict);
  if (!list) return python_error();
  // The event is logged only once the whole list is built, so a conversion failure logs nothing.
  // Its count is the number of patterns the engine returned.
  TOVIK_EVENT(core::log::Level::Info, kLogTarget, "Pattern detection complete", {"pattern_count", patterns->size()});
  return list;
}

constexpr Method kGetPatterns{
    "get_patterns", std::tuple{}, BorrowKind::Shared,
    "Get all detected patterns from the database.\n\n"
    "Returns what the last detect_patterns() stored, without detecting anything.\n\n"
    "Returns:\n"
    "    list[dict]: The stored patterns, highest confidence first, then by name; the keys are\n"
    "    those of detect_patterns().\n\n"
    "Raises:\n"
    "    RuntimeError: If the stored patterns cannot be read."};

// This uses the same pattern_dict as detect_patterns, so both methods return dicts with identical
// keys.
PyResult<PyRef> get_patterns(PyAtlas& obj) {
  auto patterns = engine_result(obj.engine->get_patterns());
  if (!patterns) return python_error();
  return list_of_dicts(*patterns, pattern_dict);
}

// ---------------------------------------------------------------------------------------------
// Impact

PyResult<PyRef> impact_items(const std::vector<AffectedItem>& items, bool with_line_number) {
  // with_line_number decides whether each item gets a fifth key. For example, a file-impact item
  // ends up with only qualified_name, file_path, impact_type and distance, because the `&&` skips
  // the set when the flag is false.
  return list_of_dicts(items, [with_line_number](const AffectedItem& item) -> PyResult<PyRef> {
    PyResult<DictBuilder> d = DictBuilder::create();
    if (!d || !d->set("qualified_name", item.qualified_name) || !d->set("file_path", item.file_path) ||
        !d->set("impact_type", atlas::analyses::impact_type_text(item.impact_type)) ||
        !d->set("distance", item.distance) || (with_line_number && !d->set("line_number", item.line_number))) {
      return python_error();
    }
    return std::move(*d).finish();
  });
}

constexpr Method kAnalyzeFunctionImpact{
    "analyze_function_impact", std::tuple{StrArg{"qualified_name"}}, BorrowKind::Shared,
    "Analyze the impact of changing a function.\n\n"
    "Walks the stored call graph towards the callers of the function (up to 10 calls away) and\n"
    "finds the FastAPI endpoints that reach it. Callee names are matched as stored, exactly.\n\n"
    "Args:\n"
    "    qualified_name: Qualified name of the function, e.g. \"app.services.orders.get_order\".\n\n"
    "Returns:\n"
    "    dict: target, risk_level (\"none\", \"low\", \"medium\", \"high\" or \"critical\"),\n"
    "    direct_callers, transitive_callers, test_files, api_endpoints, summary and\n"
    "    affected_items (qualified_name, file_path, impact_type, distance, line_number).\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read."};

// The affected items are converted before the outer dict is created, so a failure there returns
// before any report dict exists.
PyResult<PyRef> analyze_function_impact(PyAtlas& obj, std::string qualified_name) {
  auto report = engine_result(obj.engine->analyze_function_impact(qualified_name));
  if (!report) return python_error();
  // Function impact passes true, so each affected item carries its line_number.
  PyResult<PyRef> items = impact_items(report->affected_items, true);
  if (!items) return python_error();
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("target", report->target) ||
      !d->set("risk_level", atlas::analyses::risk_level_name(report->risk_level)) ||
      !d->set("direct_callers", report->direct_callers) || !d->set("transitive_callers", report->transitive_callers) ||
      !d->set("test_files", report->test_files) || !d->set("api_endpoints", report->api_endpoints) ||
      !d->set("summary", report->summary) || !d->set("affected_items", std::move(*items))) {
    return python_error();
  }
  return std::move(*d).finish();
}

constexpr Method kAnalyzeFileImpact{
    "analyze_file_impact", std::tuple{StrArg{"file_path"}}, BorrowKind::Shared,
    "Analyze the impact of changing a file.\n\n"
    "Walks the stored import graph towards the files that import it (up to 10 imports away).\n"
    "The path is matched exactly as the index stores it.\n\n"
    "Args:\n"
    "    file_path: Path of the file relative to the project root, e.g. \"app/models.py\".\n\n"
    "Returns:\n"
    "    dict: target, risk_level, direct_importers, transitive_importers, test_files, summary\n"
    "    and affected_items (qualified_name, file_path, impact_type, distance).\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read."};

// This mirrors analyze_function_impact, but uses importer counts instead of callers, has no
// api_endpoints, and builds items without line_number.
PyResult<PyRef> analyze_file_impact(PyAtlas& obj, std::string file_path) {
  auto report = engine_result(obj.engine->analyze_file_impact(file_path));
  if (!report) return python_error();
  // False leaves line_number out of each item.
  PyResult<PyRef> items = impact_items(report->affected_items, false);
  if (!items) return python_error();
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("target", report->target) ||
      !d->set("risk_level", atlas::analyses::risk_level_name(report->risk_level)) ||
      !d->set("direct_importers", report->direct_importers) ||
      !d->set("transitive_importers", report->transitive_importers) || !d->set("test_files", report->test_files) ||
      !d->set("summary", report->summary) || !d->set("affected_items", std::move(*items))) {
    return python_error();
  }
  return std::move(*d).finish();
}

// ---------------------------------------------------------------------------------------------
// Import graph

constexpr Method kGetDependents{
    "get_dependents", std::tuple{StrArg{"file_path"}}, BorrowKind::Shared,
    "Get all files that depend on a given file.\n\n"
    "Follows the stored imports backwards, up to 10 imports away, nearest files first. The path\n"
    "is matched exactly as the index stores it.\n\n"
    "Args:\n"
    "    file_path: Relative path to the file.\n\n"
    "Returns:\n"
    "    list[str]: Dependent file paths.\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read."};

// The vector of paths converts straight to a list of strings, in the order the engine returned
// them.
PyResult<PyRef> get_dependents(PyAtlas& obj, std::string file_path) {
  auto files = engine_result(obj.engine->get_dependents(file_path));
  if (!files) return python_error();
  return to_python(*files);
}

constexpr Method kGetDependencies{
    "get_dependencies", std::tuple{StrArg{"file_path"}}, BorrowKind::Shared,
    "Get all files that a given file depends on.\n\n"
    "Follows the stored imports forwards, up to 10 imports away, nearest files first. A module\n"
    "outside the project appears as its dotted name turned into a path (\"requests.py\").\n\n"
    "Args:\n"
    "    file_path: Relative path to the file.\n\n"
    "Returns:\n"
    "    list[str]: File paths the file depends on.\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read."};

// The engine's forward walk is converted as is, so paths outside the project keep the form the
// engine gave them.
PyResult<PyRef> get_dependencies(PyAtlas& obj, std::string file_path) {
  auto files = engine_result(obj.engine->get_dependencies(file_path));
  if (!files) return python_error();
  return to_python(*files);
}

constexpr Method kDetectCycles{
    "detect_cycles", std::tuple{}, BorrowKind::Shared,
    "Detect circular dependencies in the import graph.\n\n"
    "Runs one depth-first search over the stored imports; each import that leads back to a file\n"
    "still being followed gives one cycle.\n\n"
    "Returns:\n"
    "    list[list[str]]: A list of cycles, each a list of file paths forming the circular\n"
    "    dependency (the first file imports the second, ..., the last imports the first).\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read."};

// Each cycle, a vector of paths, becomes an inner list, and the cycles keep the engine's order.
PyResult<PyRef> detect_cycles(PyAtlas& obj) {
  auto cycles = engine_result(obj.engine->detect_cycles());
  if (!cycles) return python_error();
  return to_python(*cycles);
}

// ---------------------------------------------------------------------------------------------
// Duplicates

PyResult<PyRef> duplicate_dict(const DuplicateMatch& m) {
  // The keys follow the order written here. Each lines value is converted by set from the match's
  // own field, and match_type is turned into its text first.
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("artifact_a", m.artifact_a) || !d->set("artifact_b", m.artifact_b) ||
      !d->set("file_a", m.file_a) || !d->set("file_b", m.file_b) || !d->set("lines_a", m.lines_a) ||
      !d->set("lines_b", m.lines_b) || !d->set("similarity", m.similarity) ||
      !d->set("match_type", atlas::analyses::match_type_text(m.match_type)) || !d->set("suggestion", m.suggestion)) {
    return python_error();
  }
  return std::move(*d).finish();
}

constexpr Method kFindDuplicates{
    "find_duplicates", std::tuple{}, BorrowKind::Shared,
    "Find duplicate or similar code.\n\n"
    "Pairs definitions whose parameter lists carry the same type annotations. It reads the stored\n"
    "signatures, which a scan writes without annotations, so on a scanned project it finds\n"
    "nothing.\n\n"
    "Returns:\n"
    "    list[dict]: artifact_a, artifact_b, file_a, file_b, lines_a, lines_b ((start, end)\n"
    "    tuples), similarity, match_type and suggestion of each pair, most similar first.\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read."};

// Matches keep the engine's order; each becomes one dict through duplicate_dict.
PyResult<PyRef> find_duplicates(PyAtlas& obj) {
  auto matches = engine_result(obj.engine->find_duplicates());
  if (!matches) return python_error();
  return list_of_dicts(*matches, duplicate_dict);
}

// Each entry pairs a VuravSlot with the row built from a declaration and its body, and adds it to
// the method table given by vurav_methods().
const MethodRows<VuravSlot> kRows{
    vurav_methods(),
    {
        {VuravSlot::DetectPatterns, method_row<PyAtlas, kDetectPatterns, detect_patterns>()},
        {VuravSlot::GetPatterns, method_row<PyAtlas, kGetPatterns, get_patterns>()},
        {VuravSlot::AnalyzeFunctionImpact, method_row<PyAtlas, kAnalyzeFunctionImpact, analyze_function_impact>()},
        {VuravSlot::AnalyzeFileImpact, method_row<PyAtlas, kAnalyzeFileImpact, analyze_file_impact>()},
        {VuravSlot::GetDependents, method_row<PyAtlas, kGetDependents, get_dependents>()},
        {VuravSlot::GetDependencies, method_row<PyAtlas, kGetDependencies, get_dependencies>()},
        {VuravSlot::FindDuplicates, method_row<PyAtlas, kFindDuplicates, find_duplicates>()},
        {VuravSlot::DetectCycles, method_row<PyAtlas, kDetectCycles, detect_cycles>()},
    }};

}  // namespace
}  // namespace tovik::py
