// Writing the staleness metadata at the end of a scan, and reading it back for the next check.
#include "atlas/scan/scan_metadata.h"

#include <sys/stat.h>

#include <string>

namespace tovik::atlas::scan {

// stat follows a symbolic link at the root, so the identity is the folder the link leads to;
// device 2049 and inode 1835011 give "2049:1835011".
std::optional<std::string> folder_identity(const std::filesystem::path& root) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::nullopt;
  std::string identity = std::to_string(static_cast<uint64_t>(st.st_dev));
  identity.push_back(':');
  identity.append(std::to_string(static_cast<uint64_t>(st.st_ino)));
  return identity;
}

std::optional<ScannedFolder> scanned_folder(storage::Repository& repository, const std::filesystem::path& root) {
  auto stored = repository.get_metadata(kMetaScannedFolder);
  if (!stored) return std::nullopt;
  // An unreadable row yields none, while an absent or empty row means Unrecorded; the empty text
  // is what a save stores when the identity was none.
  if (!*stored || (*stored)->empty()) return ScannedFolder::Unrecorded;
  const std::optional<std::string> now = folder_identity(root);
  // A root whose status cannot be read now counts as Another, even when an identity is stored.
  return now && *now == **stored ? ScannedFolder::This : ScannedFolder::Another;
}

// Writes in order and returns the first failed write's error; the keys after it are not written.
std::expected<void, core::AtlasError> save_staleness_metadata(storage::Repository& repository, uint64_t newest_mtime,
                                                              FileTime start_stamp,
                                                              const std::optional<std::string>& scanned_folder,
                                                              const std::optional<std::string>& commit) {
  if (auto ok = repository.set_metadata(kMetaLatestMtime, std::to_string(newest_mtime)); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = repository.set_metadata(kMetaScanStartStamp, format_file_time(start_stamp)); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = repository.set_metadata(kMetaScannedFolder, scanned_folder.value_or(std::string())); !ok) {
    return std::unexpected(ok.error());
  }
  // With no commit the key is left untouched, so the previous scan's commit stays.
  if (commit) {
    if (auto ok = repository.set_metadata(kMetaGitCommit, *commit); !ok) return std::unexpected(ok.error());
  }
  return {};
}

ReadHorizon stored_read_horizon(storage::Repository& repository) {
  // Starts with second 0 and no stamp; parse_known_mtime turns malformed text into 0, and
  // parse_file_time turns it into no stamp, so the second then decides alone.
  ReadHorizon horizon(0);
  if (auto value = repository.get_metadata(kMetaLatestMtime); value && *value) {
    horizon.second = parse_known_mtime(**value);
  }
  if (auto value = repository.get_metadata(kMetaScanStartStamp); value && *value) {
    horizon.stamp = parse_file_time(**value);
  }
  // The stamp was taken in the index folder, which the repository holds open.
  if (struct stat st{}; ::fstat(repository.folder(), &st) == 0) horizon.stamp_device = st.st_dev;
  return horizon;
}

}  // namespace tovik::atlas::scan
