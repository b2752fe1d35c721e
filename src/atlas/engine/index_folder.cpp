// Each folder is opened relative to the one before it with O_NOFOLLOW and held as a descriptor, so
// what was judged a real folder inside the project is the folder used, even if its name is swapped
// for a link a moment later. A live engine asks again before each call what the names lead to now,
// and is answered as construction would be.
#include "atlas/engine/index_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "atlas/engine/vurav.h"
#include "core/file_read.h"
#include "core/io_error.h"
#include "core/path_nul.h"
#include "core/text.h"

namespace tovik::atlas {
namespace {

using core::AtlasError;
using core::UniqueFd;

// Whether `path` is `folder` or lies below it, component by component (both without "." or "..").
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '/');
}

AtlasError create_failed(std::string_view why) {
  return AtlasError::database("create_dir", fmt::format("Failed to create .tovik directory: {}", why));
}

// A descriptor of the folder `name` below the folder open at `parent`, made first when it is
// missing; never through a link. On failure the errno, ELOOP when `name` is a link to a folder.
std::expected<UniqueFd, int> enter(int parent, const std::string& name) {
  auto open_folder = [&] {
    return UniqueFd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  UniqueFd folder = open_folder();
  if (folder.get() < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    folder = open_folder();
  }
  if (folder.get() >= 0) return folder;
  const int err = errno;
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return std::unexpected(err);
  }
  // A link to nothing, or to something other than a folder, fails as making a folder there fails.
  if (::fstatat(parent, name.c_str(), &st, 0) != 0) return std::unexpected(errno == ENOENT ? EEXIST : errno);
  return std::unexpected(S_ISDIR(st.st_mode) ? ELOOP : ENOTDIR);
}

// The folder reached from `root` through `.tovik` and then `parts`, one step at a time.
std::expected<UniqueFd, int> walk(const std::filesystem::path& root, const std::vector<std::string>& parts) {
  UniqueFd folder(core::open_retrying(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno);
  for (const std::string& part : parts) {
    auto next = enter(folder.get(), part);
    if (!next) return std::unexpected(next.error());
    folder = std::move(*next);
  }
  return folder;
}

// The folders below `.tovik` on the way to `path`, which lies inside `.tovik`.
std::vector<std::string> folders_below(const std::filesystem::path& path) {
  std::vector<std::string> parts{kTovikDirName};
  for (const std::filesystem::path& part : path) {
    if (part != "." && !part.empty()) parts.push_back(part.native());
  }
  return parts;
}

// Whether `name`, a normalized path taken from `.tovik`, stays below it.
bool stays_inside(const std::filesystem::path& name) {
  return name.is_relative() && (name.empty() || *name.begin() != "..");
}

}  // namespace

std::optional<struct stat> plain_index_folder(const std::filesystem::path& root, const std::string& db_filename) {
  const std::filesystem::path name = std::filesystem::path(db_filename).lexically_normal();
  if (!stays_inside(name)) return std::nullopt;
  std::filesystem::path folder = root;
  struct stat st {};
  for (const std::string& part : folders_below(name.parent_path())) {
    folder /= part;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return st;
}

std::expected<storage::IndexLocation, AtlasError> open_index_folder(const std::filesystem::path& root,
                                                                    const std::string& db_filename,
                                                                    const std::filesystem::path& db_path) {
  const std::filesystem::path parent = db_path.parent_path();
  if (core::holds_nul(parent.native())) {
    return std::unexpected(create_failed(core::kNulInFileName));
  }
  const std::filesystem::path name = std::filesystem::path(db_filename).lexically_normal();
  const std::filesystem::path tovik_dir = root / kTovikDirName;

  std::expected<UniqueFd, int> folder = std::unexpected(ELOOP);
  if (stays_inside(name)) folder = walk(root, folders_below(name.parent_path()));
  if (!folder && folder.error() == ELOOP) {
    // A link on the way (`.tovik` itself included) is followed only where it leads inside `.tovik`,
    // and that folder is then reached again by its real names, one step at a time.
    std::error_code ec;
    const std::filesystem::path real_parent = std::filesystem::canonical(parent, ec);
    if (!ec && is_within(real_parent, tovik_dir)) {
      folder = walk(root, folders_below(real_parent.lexically_relative(tovik_dir)));
    }
    if (!folder && folder.error() == ELOOP) {
      return std::unexpected(AtlasError::database(
          "open", fmt::format("the index database must stay inside {}: {}", core::path_text(tovik_dir),
                              core::path_text(ec ? parent : real_parent))));
    }
  }
  if (!folder) {
    return std::unexpected(create_failed(core::IoError::from_errno(folder.error()).to_string()));
  }
  return storage::IndexLocation{std::move(*folder), name.filename().native(), db_path};
}

}  // namespace tovik::atlas
