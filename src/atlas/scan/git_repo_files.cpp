// git's own search, as far as it opens files: in each folder from the root upward it reads
// `.git` (a file naming the repository folder, or the folder itself) and then tries the folder as
// a bare repository, opening its HEAD; in the repository found it reads commondir, config, HEAD,
// the loose ref HEAD names (a few steps of symbolic refs) and packed-refs. Only status queries
// and no-wait reads of regular files happen here, so the check itself cannot block.
#include "atlas/scan/git_repo_files.h"

#include <sys/stat.h>

#include <string>

#include "atlas/walk/read_file.h"

namespace tovik::atlas::scan {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxSymbolicRefSteps = 5;

// Whether git could open `path` without waiting: nothing there (a dangling link included), a
// regular file or a folder.
bool openable(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// The ref a symbolic ref's text names ("ref: refs/heads/main"), when it is one git would look up.
std::optional<std::string> named_ref(std::string_view text) {
  if (!text.starts_with("ref:")) return std::nullopt;
  text.remove_prefix(4);
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  text = text.substr(0, text.find_first_of(" \t\r\n"));
  if (!text.starts_with("refs/") || text.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// A file's text without the white space at its end, as git reads `.git` and commondir.
std::string_view without_trailing_space(std::string_view text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool repository_files_are_plain(const fs::path& git_dir) {
  if (!openable(git_dir / "HEAD") || !openable(git_dir / "commondir")) return false;
  fs::path common = git_dir;
  if (auto text = walk::read_regular_file(git_dir / "commondir")) {
    if (const std::string_view line = without_trailing_space(*text); !line.empty()) {
      const fs::path named{std::string(line)};
      common = named.is_absolute() ? named : git_dir / named;
    }
  }
  if (!openable(common / "config") || !openable(common / "packed-refs")) return false;

  std::optional<std::string> text = walk::read_regular_file(git_dir / "HEAD");
  for (int step = 0; text && step < kMaxSymbolicRefSteps; ++step) {
    const std::optional<std::string> ref = named_ref(*text);
    if (!ref) break;
    // Refs shared by worktrees live in the common folder, the others in the worktree's own.
    if (!openable(git_dir / *ref) || !openable(common / *ref)) return false;
    text = walk::read_regular_file(git_dir / *ref);
    if (!text) text = walk::read_regular_file(common / *ref);
  }
  return true;
}

}  // namespace

std::optional<std::string_view> single_line(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return text;
}

bool looks_like_git_dir(const fs::path& dir) {
  struct stat st{};
  return ::stat((dir / "HEAD").c_str(), &st) == 0 && ::stat((dir / "objects").c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode) && ::stat((dir / "refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool git_files_are_plain(const fs::path& root) {
  fs::path dir = root.lexically_normal();
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  while (true) {
    const fs::path dot_git = dir / ".git";
    struct stat st{};
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        // "gitdir: <folder>"; anything else git refuses without opening more.
        auto text = walk::read_regular_file(dot_git);
        const std::string_view line = text ? without_trailing_space(*text) : std::string_view();
        if (!line.starts_with("gitdir: ")) return true;
        fs::path target{std::string(line.substr(8))};
        return repository_files_are_plain(target.is_absolute() ? target : dir / target);
      }
      if (S_ISDIR(st.st_mode)) {
        if (!openable(dot_git / "HEAD")) return false;
        if (looks_like_git_dir(dot_git)) return repository_files_are_plain(dot_git);
      }
    }
    if (!openable(dir / "HEAD")) return false;
    if (looks_like_git_dir(dir)) return repository_files_are_plain(dir);
    if (!dir.has_relative_path()) return true;
    dir = dir.parent_path();
  }
}

}  // namespace tovik::atlas::scan
