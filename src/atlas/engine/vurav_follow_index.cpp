// Following the index when another program changes it under a live engine. The advice for a broken
// index is to remove `.tovik` and scan again, which another process may do at any time: the engine
// then still holds the removed folder, whose file nothing else reads and which can no longer be
// written. What the project's names lead to now is judged as construction judges it, so a folder
// moved out of the project and linked back in place is refused, although it is the very folder
// held. Where no name on the way is a link, that costs one lstat per name and three more calls.
#include <sys/stat.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "atlas/engine/index_folder.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

using core::log::Level;

std::expected<void, core::AtlasError> Vurav::follow_index() {
  const std::string& db_filename = config_.atlas.db_filename;
  const std::optional<struct stat> named = plain_index_folder(project_root_, db_filename);
  if (!named || !repository_.is_still_in(*named)) {
    const std::filesystem::path path = db_path();
    auto location = open_index_folder(project_root_, db_filename, path);
    if (!location) return std::unexpected(std::move(location.error()));
    // A link inside `.tovik/` that construction takes may lead to the folder held.
    struct stat opened {};
    if (::fstat(location->folder.get(), &opened) != 0 || !repository_.is_still_in(opened)) {
      TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index database was replaced, opening it again",
                  {"db_path", core::log::display(core::path_text(path))});
      auto repository = storage::Repository::open(std::move(*location));
      if (!repository) return std::unexpected(std::move(repository.error()));
      // A new connection starts its change stamps afresh, so a kept value's stamp could match.
      clear_caches();
      // Swapped so that the old connection closes before the folder it reaches its files through.
      std::swap(repository_, *repository);
    }
  }
  return repository_.keep_rollback_journal();
}

std::expected<void, core::AtlasError> Vurav::write_where_named(
    const std::function<std::expected<void, core::AtlasError>()>& work) {
  auto done = work();
  // A write through a file the name no longer holds fails (see folder_vfs.h), and one through a file
  // linked meanwhile may meet the copy's journal; the work is done where the name leads now, as the
  // next call would do it.
  if (done || repository_.holds_its_own_file()) return done;
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  done = work();
  if (done || repository_.holds_its_own_file()) return done;
  const core::atlas_errors::Database* failed = done.error().get<core::atlas_errors::Database>();
  return std::unexpected(core::AtlasError::database(
      failed != nullptr ? failed->operation : "write",
      fmt::format("the index '{}' was replaced by another process during this call", core::path_text(db_path()))));
}

std::expected<void, core::AtlasError> Vurav::read_where_named(
    const std::function<std::expected<void, core::AtlasError>()>& read) {
  auto done = read();
  // While the name holds the file, no other name has it alone, so nothing but this project wrote it.
  if (!done || repository_.name_holds_its_file()) return done;
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  return read();
}

void Vurav::clear_caches() {
  call_graph_cache_.clear();
  import_graph_cache_.clear();
  artifact_cache_.clear();
  endpoint_cache_.clear();
  stored_hashes_.clear();
  capsule_lookup_.reset();
}

}  // namespace tovik::atlas
