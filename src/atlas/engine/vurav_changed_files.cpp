// The comparison a staleness check makes instead of a scan when the index cannot be written: like
// git with a file whose status data moved, a file dated after the last scan is read and its content
// hash compared with the stored one, so that times moved alone (`chmod`, a copy that keeps times)
// do not make the index stale. The walk selects files as the scan does: the walker, the access
// check, regular files only.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "atlas/engine/changed_file.h"
#include "atlas/engine/vurav.h"
#include "atlas/parser/source_text.h"
#include "atlas/scan/artifact_builder.h"
#include "atlas/walk/checked_open.h"
#include "atlas/walk/walker.h"
#include "core/text.h"

namespace tovik::atlas {

using core::AtlasError;

AtlasError read_only_stale_error(const std::filesystem::path& db_path, const ChangedFile& file) {
  std::string_view what = "changed since the last scan";
  if (file.how == ChangedFile::How::NotIndexed) what = "is not in the index";
  if (file.how == ChangedFile::How::Removed) what = "was removed since the last scan";
  return AtlasError::database("ensure_indexed", fmt::format("the index '{}' is read-only and stale: '{}' {}",
                                                            core::path_text(db_path), file.path, what));
}

std::expected<FileComparison, AtlasError> Vurav::compare_files(const ReadHorizon& known) {
  auto stored = repository_.load_file_hashes();
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto walked = walk::find_project_python_files(project_root_, config_.atlas);
  if (!walked) return std::unexpected(walked.error());

  FileComparison result;
  walk::CheckedOpener opener(project_root_, config_.security);
  for (const std::filesystem::path& path : *walked) {
    if (!is_file_allowed(path)) continue;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string relative = file_keys(project_root_, path).relative_path;
    auto at = stored->find(relative);
    if (at == stored->end()) {
      result.changed = ChangedFile{std::move(relative), ChangedFile::How::NotIndexed};
      return result;
    }
    const std::string stored_hash = std::move(at->second);
    stored->erase(at);
    // A file with no readable time is read like one dated after the scan.
    if (const std::optional<FileTime> changed = change_time(st); changed && !known.is_newer(*changed, st.st_dev)) {
      continue;
    }
    // The bytes the parser would hash, read through the same checks; what cannot be read as text
    // compares as the empty hash, which the scan stores for such a file.
    const auto text = walk::read_checked_utf8(opener, path);
    ++result.files_hashed;
    if ((text ? parser::sha256_hex(*text) : std::string()) != stored_hash) {
      result.changed = ChangedFile{std::move(relative), ChangedFile::How::Changed};
      return result;
    }
  }
  if (!stored->empty()) {
    auto first = std::ranges::min_element(*stored, {}, [](const auto& entry) { return entry.first; });
    result.changed = ChangedFile{first->first, ChangedFile::How::Removed};
  }
  return result;
}

}  // namespace tovik::atlas
