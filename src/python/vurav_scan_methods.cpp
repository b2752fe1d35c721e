// `Vurav.search_by_feature`: exclusive like every query that may rebuild the index first; the
// engine opens its own log scope, so the completion event here follows it.
#include "python/vurav_scan_methods.h"

#include "core/logging.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {

constexpr std::string_view kLogTarget = "tovik_native";

const MethodSpec kSearchByFeature{Signature{"Vurav.search_by_feature", std::tuple{StrArg{"feature"}}},
                                  BorrowKind::Exclusive};

}  // namespace

PyObject* vurav_search_by_feature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyAtlas>(self, kSearchByFeature, args, nargs, kwnames,
                              [](PyAtlas& obj, std::string feature) -> PyResult<PyRef> {
                                auto found = obj.engine->search_by_feature(feature);
                                if (!found) return std::unexpected(raise_atlas_error(std::move(found.error())));
                                TOVIK_EVENT(core::log::Level::Debug, kLogTarget, "Feature search completed",
                                            {"feature", feature}, {"results", found->size()});
                                return artifacts_to_dicts(*found);
                              });
}

}  // namespace tovik::py
