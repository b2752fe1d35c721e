// The comparison a staleness check makes instead of a scan when the index cannot be written: like
// git with a file whose status data moved, a file dated after the last scan is read and its content
// hash compared with the stored one, so that times moved alone (`chmod`, a copy that keeps times)
// do not make the index stale. The files are those the scan reads (`project_files_to_read`).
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

AtlasError read_only_unscanned_error(const std::filesystem::path& db_path) {
  return AtlasError::database(
      "ensure_indexed", fmt::format("the index '{}' is read-only and has no completed scan", core::path_text(db_path)));
}

namespace {

int64_t nanoseconds_of(const struct timespec& at) {
  return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + static_cast<int64_t>(at.tv_nsec);
}

// Whether both times of `st` lie before the second `before`.
bool is_settled(const struct stat& st, uint64_t before) {
  return st.st_mtim.tv_sec >= 0 && st.st_ctim.tv_sec >= 0 &&
         static_cast<uint64_t>(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec)) < before;
}

// The same for the file and, when it is reached through a link, the link.
bool is_settled(const EntryStatus& status, uint64_t before) {
  return (!status.target || is_settled(*status.target, before)) && (!status.link || is_settled(*status.link, before));
}

}  // namespace

FileIdentity FileIdentity::of(const EntryStatus& status) {
  FileIdentity identity;
  if (status.target) {
    const struct stat& st = *status.target;
    identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
  }
  if (status.link) {
    identity.link_inode = status.link->st_ino;
    identity.link_changed_ns = nanoseconds_of(status.link->st_ctim);
  }
  return identity;
}

std::expected<FileComparison, AtlasError> Vurav::compare_files(const ReadHorizon& known) {
  auto stored = repository_.load_file_hashes();
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto to_read = project_files_to_read();
  if (!to_read) return std::unexpected(std::move(to_read.error()));

  FileComparison result;
  walk::CheckedOpener opener(project_root_, config_.security);
  // A hash is kept for the next comparison only when the file's times lie a whole second before
  // this one began: a write in the same tick of the file system's clock as the status read here
  // could leave every field of the status as it was.
  const uint64_t settled_before = whole_seconds(CLOCK_REALTIME) - 1;
  for (const ProjectFile& file : *to_read) {
    const std::filesystem::path& path = file.path;
    const EntryStatus& status = file.status;
    std::string relative = file_keys(project_root_, path).relative_path;
    auto at = stored->find(relative);
    if (at == stored->end()) {
      result.changed = ChangedFile{std::move(relative), ChangedFile::How::NotIndexed};
      return result;
    }
    const std::string stored_hash = std::move(at->second);
    stored->erase(at);
    // A file with no readable time is read like one dated after the scan.
    if (change_time(status) && !known.is_newer(status)) continue;
    const FileIdentity identity = FileIdentity::of(status);
    std::string hash;
    if (auto kept = hashed_files_.find(relative); kept != hashed_files_.end() && kept->second.identity == identity) {
      hash = kept->second.hash;
    } else {
      // The bytes the parser would hash, read through the same checks; what cannot be read as text
      // compares as the empty hash, which the scan stores for such a file.
      const auto text = walk::read_checked_utf8(opener, path);
      ++result.files_hashed;
      hash = text ? parser::sha256_hex(*text) : std::string();
      if (is_settled(status, settled_before)) {
        hashed_files_.insert_or_assign(relative, HashedFile{identity, hash});
      } else if (kept != hashed_files_.end()) {
        hashed_files_.erase(kept);
      }
    }
    if (hash != stored_hash) {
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
