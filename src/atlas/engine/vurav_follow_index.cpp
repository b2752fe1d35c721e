// Following the index when another program changes it under a live engine. The advice for a broken
// index is to remove `.tovik` and scan again, which another process may do at any time: the engine
// then still holds the removed folder, whose file nothing else reads and which can no longer be
// written. What the project's names lead to now is judged as construction judges it, so a folder
// moved out of the project and linked back in place is refused, although it is the very folder
// held. Where no name on the way is a link, that costs one lstat per name and three more calls.
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "atlas/engine/index_folder.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

using core::log::Level;

std::expected<void, core::AtlasError> Vurav::follow_index() {
  if (auto followed = open_index_named_now(); !followed) return followed;
  return repository_.keep_rollback_journal();
}

std::expected<void, core::AtlasError> Vurav::open_index_named_now() {
  const std::string& db_filename = config_.atlas.db_filename;
  const std::optional<struct stat> named = plain_index_folder(project_root_, db_filename);
  if (named && repository_.names_lead(&*named) == storage::NamesLead::ToItsFileAlone) return {};
  const std::filesystem::path path = db_path();
  auto location = open_index_folder(project_root_, db_filename, path);
  if (!location) return std::unexpected(std::move(location.error()));
  // A link inside `.tovik/` that construction takes may lead to the folder held.
  struct stat opened {};
  if (::fstat(location->folder.get(), &opened) == 0 &&
      repository_.names_lead(&opened) == storage::NamesLead::ToItsFileAlone) {
    return {};
  }
  TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index database was replaced, opening it again",
              {"db_path", core::log::display(core::path_text(path))});
  auto repository = storage::Repository::open(std::move(*location));
  if (!repository) return std::unexpected(std::move(repository.error()));
  // A new connection starts its change stamps afresh, so a kept value's stamp could match.
  clear_caches();
  // Swapped so that the old connection closes before the folder it reaches its files through.
  std::swap(repository_, *repository);
  return {};
}

std::expected<void, core::AtlasError> Vurav::write_where_named(
    const std::function<std::expected<void, core::AtlasError>()>& work) {
  std::expected<void, core::AtlasError> done;
  for (int round = 0; round < 2; ++round) {
    const std::optional<storage::FileId> written = repository_.file();
    done = work();
    // A write through a file the name no longer holds fails (see folder_vfs.h), and one through a
    // file linked meanwhile may meet the copy's journal. A failure through the file the name still
    // holds alone is the write's own.
    if (!done && repository_.names_lead(nullptr) == storage::NamesLead::ToItsFileAlone) return done;
    // One that committed counts only where the project's names lead to the file written, alone: the
    // index folder may have been moved away meanwhile (the rows went with it), or the file linked
    // under another project's name (which would hold this project's rows). Otherwise the work is
    // done again where the names lead now, as the next call would do it; never again into the very
    // file it was done in, which the names may lead to once more by then (a link made and removed).
    auto followed = open_index_named_now();
    if (!followed) return std::unexpected(std::move(followed.error()));
    if (repository_.file() == written) return done;
  }
  // The error is labelled with the step of its last run that failed, or as the write where that
  // run succeeded.
  return std::unexpected(storage::index_replaced_during_call(done ? nullptr : &done.error(), "write", db_path()));
}

std::expected<void, core::AtlasError> Vurav::read_where_named(
    const std::function<std::expected<void, core::AtlasError>()>& read) {
  auto done = read();
  // While the name holds the file, no other name has it alone, so nothing but this project wrote it.
  if (repository_.names_lead(nullptr) != storage::NamesLead::ToAnotherFile) return done;
  // The file read may be another project's by now, and a read may have failed because its file
  // moved (a journal it would have played back was the new file's): read where the name leads.
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  done = read();
  if (repository_.names_lead(nullptr) != storage::NamesLead::ToAnotherFile) return done;
  return std::unexpected(storage::index_replaced_during_call(done ? nullptr : &done.error(), "read", db_path()));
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
