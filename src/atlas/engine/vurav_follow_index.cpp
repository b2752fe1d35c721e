// Following the index when another program changes it under a live engine. The advice for a broken
// index is to remove `.tovik` and scan again, which another process may do at any time: the engine
// then still holds the removed folder, whose file nothing else reads and which can no longer be
// written. Comparing what is held with what the path names costs two stat calls per call.
#include <utility>

#include "atlas/engine/index_folder.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

using core::log::Level;

std::expected<void, core::AtlasError> Vurav::follow_index() {
  const std::filesystem::path path = db_path();
  if (!repository_.is_still_at(path.parent_path())) {
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index database was replaced, opening it again",
                {"db_path", core::log::display(core::path_text(path))});
    auto location = open_index_folder(project_root_, config_.atlas.db_filename, path);
    if (!location) return std::unexpected(std::move(location.error()));
    auto repository = storage::Repository::open(std::move(*location));
    if (!repository) return std::unexpected(std::move(repository.error()));
    // A new connection starts its change stamps afresh, so a kept value's stamp could match.
    clear_caches();
    // Swapped so that the old connection closes before the folder it reaches its files through.
    std::swap(repository_, *repository);
  }
  return repository_.keep_rollback_journal();
}

void Vurav::clear_caches() {
  call_graph_cache_.clear();
  import_graph_cache_.clear();
  artifact_cache_.clear();
  endpoint_cache_.clear();
  capsule_lookup_.reset();
}

}  // namespace tovik::atlas
