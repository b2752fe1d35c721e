// The comparison a staleness check makes instead of a scan when the index cannot be written. It
// stands for the rescan a writable index would make: every file the scan would read
// (`project_files_to_read`) counts as read as stored only when its content hash is the one the
// index stores for its path, or, like git with a file whose status has not moved, when its whole
// status is one this engine already found with that hash. So times moved alone (`chmod`, a copy
// that keeps times) do not make the index stale, and files that keep their times but not their
// paths (folders swapped) do. So does a stored path that none of those files names: each stored
// path is met once, however many walked names read as it, and is judged by the last of them in walk
// order, the one whose row a rescan would store.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "atlas/engine/changed_file.h"
#include "atlas/engine/vurav.h"
#include "atlas/parser/source_text.h"
#include "atlas/scan/artifact_builder.h"
#include "atlas/walk/access_check.h"
#include "atlas/walk/checked_open.h"
#include "core/file_read.h"
#include "core/text.h"

namespace tovik::atlas {

using core::AtlasError;

AtlasError read_only_stale_error(const std::filesystem::path& db_path, const ChangedFile& file) {
  std::string what = "changed since the last scan";
  if (file.how == ChangedFile::How::NotIndexed) what = "is not in the index";
  if (file.how == ChangedFile::How::Removed) what = "was removed since the last scan";
  if (file.how == ChangedFile::How::Unreadable) what = fmt::format("cannot be read: {}", file.reason);
  return AtlasError::database("ensure_indexed", fmt::format("the index '{}' is read-only and stale: '{}' {}",
                                                            core::path_text(db_path), file.path, what));
}

AtlasError read_only_unscanned_error(const std::filesystem::path& db_path) {
  return AtlasError::database(
      "ensure_indexed", fmt::format("the index '{}' is read-only and has no completed scan", core::path_text(db_path)));
}

AtlasError read_only_unhashed_error(const std::filesystem::path& db_path) {
  return AtlasError::database(
      "ensure_indexed",
      fmt::format("the index '{}' is read-only and was written before files were hashed, so its files cannot be "
                  "compared: one scan where it can be written stores their hashes",
                  core::path_text(db_path)));
}

FileIdentity FileIdentity::of(const EntryStatus& status) {
  FileIdentity identity;
  if (status.target) {
    const struct stat& st = *status.target;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modified = StatusTime::of(st.st_mtim);
    identity.changed = StatusTime::of(st.st_ctim);
  }
  if (status.link) {
    identity.link_device = status.link->st_dev;
    identity.link_inode = status.link->st_ino;
    identity.link_changed = StatusTime::of(status.link->st_ctim);
  }
  return identity;
}

void FileSystemTimes::reached(dev_t device, FileTime time) {
  for (auto& [known, newest] : reached_) {
    if (known == device) {
      newest = std::max(newest, time);
      return;
    }
  }
  reached_.emplace_back(device, time);
}

void FileSystemTimes::saw(const EntryStatus& status) {
  // Only change times: a modification time can be set to any value (`touch -d`), a change time
  // only by the file system's clock.
  for (const std::optional<struct stat>& st : {status.target, status.link}) {
    if (!st) continue;
    if (const std::optional<FileTime> changed = file_time(st->st_ctim)) reached(st->st_dev, *changed);
  }
}

bool FileSystemTimes::settled(const struct stat& st) const {
  const std::optional<FileTime> changed = file_time(st.st_ctim);
  if (!changed) return false;
  for (const auto& [device, newest] : reached_) {
    if (device == st.st_dev) return *changed < newest;
  }
  return false;
}

namespace {

// The path of a walked file as the artifacts name it (see `file_keys`), without splitting it into
// components: a walked path is the root, "/" and plain names. A view of `path` itself where that
// is valid UTF-8; otherwise the lossy text, made in `lossy`.
std::string_view relative_text(const std::filesystem::path& root, const std::string& path, std::string& lossy) {
  const std::optional<std::string_view> below = walk::relative_below(root.native(), path);
  if (below && core::is_valid_utf8(*below)) return *below;
  lossy = below ? core::lossy_utf8(*below) : file_keys(root, std::filesystem::path(path)).relative_path;
  return lossy;
}

}  // namespace

bool FileSystemTimes::settled(const EntryStatus& status) const {
  return (!status.target || settled(*status.target)) && (!status.link || settled(*status.link));
}

std::expected<void, AtlasError> Vurav::load_known_files() {
  // Loaded again only when the index changed since.
  auto loaded = stored_hashes_.get(repository_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded == known_from_) return {};
  KnownFiles known;
  known.reserve((*loaded)->size());
  for (const auto& [path, hash] : **loaded) {
    KnownFile& file = known[path];
    file.stored_hash = hash;
    if (auto before = known_files_.find(path); before != known_files_.end()) file.checked = before->second.checked;
  }
  known_files_ = std::move(known);
  known_from_ = *loaded;
  return {};
}

std::pair<std::vector<KnownFiles::value_type*>, size_t> Vurav::match_stored_paths(
    const std::vector<ProjectFile>& files) {
  std::vector<KnownFiles::value_type*> rows;
  rows.reserve(files.size());
  size_t met = 0;
  const uint64_t round = ++match_round_;
  std::string lossy;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto at = known_files_.find(relative_text(project_root_, files[i].path, lossy));
    if (at == known_files_.end()) {
      rows.push_back(nullptr);
      continue;
    }
    rows.push_back(&*at);
    at->second.last_named_by = i;
    if (at->second.met_in != round) {
      at->second.met_in = round;
      ++met;
    }
  }
  return {std::move(rows), met};
}

std::expected<bool, AtlasError> Vurav::indexed_file_left_out(const std::vector<ProjectFile>& files) {
  if (auto loaded = load_known_files(); !loaded) return std::unexpected(std::move(loaded.error()));
  // Compared whole, the walk costs far less than a lookup of each of its paths.
  std::string walk;
  size_t length = 0;
  for (const ProjectFile& file : files) length += file.path.size() + 1;
  walk.reserve(length);
  for (const ProjectFile& file : files) {
    walk.append(file.path);
    walk.push_back('\0');
  }
  if (all_met_from_ == known_from_ && walk == all_met_walk_) return false;
  all_met_from_.reset();
  if (match_stored_paths(files).second == known_files_.size()) {
    all_met_walk_ = std::move(walk);
    all_met_from_ = known_from_;
    return false;
  }
  std::string path;
  for (const auto& [relative, known] : known_files_) {
    if (known.met_in == match_round_) continue;
    path.assign(project_root_.native());
    path.push_back('/');
    path.append(relative);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

std::expected<FileComparison, AtlasError> Vurav::compare_files(const std::vector<ProjectFile>& files,
                                                               const FileSystemTimes& reached) {
  if (auto loaded = load_known_files(); !loaded) return std::unexpected(std::move(loaded.error()));
  FileComparison result;
  if (known_files_.empty()) {
    // Every file a scan of this build reads gets its row: rows of artifacts without any file row
    // were written by a build that hashed no file.
    auto count = repository_.count_artifacts();
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count > 0) {
      result.unhashed_index = true;
      return result;
    }
  }

  const auto [rows, met] = match_stored_paths(files);
  std::optional<walk::CheckedOpener> opener;
  for (size_t i = 0; i < files.size(); ++i) {
    const ProjectFile& file = files[i];
    KnownFiles::value_type* const row = rows[i];
    if (row == nullptr) {
      std::string lossy;
      result.changed = ChangedFile{std::string(relative_text(project_root_, file.path, lossy)),
                                   ChangedFile::How::NotIndexed, {}};
      return result;
    }
    const std::string& relative = row->first;
    KnownFile& known = row->second;
    // A rescan would store the row of the last file named so, as the last scan did: an earlier
    // one that reads alike tells nothing about the stored row.
    if (known.last_named_by != i) continue;
    const FileIdentity identity = FileIdentity::of(file.status);
    if (known.checked && known.checked->identity == identity) {
      // Its content is the one hashed then.
      if (known.checked->hash == known.stored_hash) continue;
      result.changed = ChangedFile{relative, ChangedFile::How::Changed, {}};
      return result;
    }

    // The bytes the parser would hash, read through the same checks. What is not UTF-8 text
    // compares as the empty hash, which the scan stores for such a file; so does what cannot be
    // read at all, which the scan stores the same way, but a file the last scan read is named as
    // unreadable, not as changed.
    if (!opener) opener.emplace(project_root_, config_.security);
    const auto text = walk::read_checked_utf8(*opener, std::filesystem::path(file.path));
    ++result.files_hashed;
    known.checked.reset();
    if (!text && text.error() != core::kNotUtf8Text && !known.stored_hash.empty()) {
      result.changed = ChangedFile{relative, ChangedFile::How::Unreadable, text.error()};
      return result;
    }
    std::string hash = text ? parser::sha256_hex(*text) : std::string();
    const bool same = hash == known.stored_hash;
    if (reached.settled(file.status)) known.checked = HashedFile{identity, std::move(hash)};
    if (!same) {
      result.changed = ChangedFile{relative, ChangedFile::How::Changed, {}};
      return result;
    }
  }
  if (met != known_files_.size()) {
    // A stored path that no walked file names (deleted, renamed, or left out by the scan now):
    // the first of them by name is named.
    const std::string* first = nullptr;
    for (const auto& [path, known] : known_files_) {
      if (known.met_in != match_round_ && (first == nullptr || path < *first)) first = &path;
    }
    if (first != nullptr) result.changed = ChangedFile{*first, ChangedFile::How::Removed, {}};
  }
  return result;
}

}  // namespace tovik::atlas
