// The ignore files in force for the entries of one directory of a walk: .tovikignore and .ignore
// of that directory and every directory above it, and inside a git repository its .gitignore
// files up to the repository's top, its info/exclude and the user's global excludes file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/walk/ignore_file.h"
#include "atlas/walk/ignore_match.h"

namespace tovik::atlas::walk {

inline constexpr std::string_view kTovikIgnoreName = ".tovikignore";
inline constexpr std::string_view kIgnoreName = ".ignore";
inline constexpr std::string_view kGitIgnoreName = ".gitignore";

/// The user's global git excludes file: git's core.excludesFile from $XDG_CONFIG_HOME/git/config
/// (or ~/.config/git/config) and ~/.gitconfig, the later file winning; else git/ignore under
/// $XDG_CONFIG_HOME, else ~/.config/git/ignore. Nothing when neither variable gives a place.
std::optional<std::filesystem::path> global_excludes_path();

/// The git directory holding info/exclude for the repository whose top is `top`: ".git" itself,
/// the target of a "gitdir:" file, and for a worktree the common directory it names.
std::optional<std::filesystem::path> git_common_dir(const std::filesystem::path& top);

/// Which of the names a stack looks for in a directory (its ignore files, and ".git" or ".jj",
/// which make it the top of a repository) that directory's listing holds. A walk that has just
/// listed the directory passes them, so that a name it does not hold is not looked up; without a
/// listing every name is looked up.
struct ListedNames {
  bool tovikignore = true;
  bool ignore = true;
  bool gitignore = true;
  bool repository_marker = true;

  /// None of them, to be set by `note` for each name of a listing.
  static ListedNames none() { return ListedNames{false, false, false, false}; }
  /// Counts `name`, one entry of the listing.
  void note(std::string_view name);
};

class IgnoreStack {
 public:
  /// The stack for the walk root `root` (absolute, lexically normal). Invalid lines of ignore files
  /// in directories above the root (and of an exclude file of a repository whose top lies above it)
  /// are appended to `errors` as "{file}: line {n}: {glob error}"; elsewhere they are dropped.
  static IgnoreStack for_root(const std::filesystem::path& root, const std::optional<std::filesystem::path>& global_excludes,
                              std::vector<std::string>& errors);

  /// The stack for the entries of `dir`, a directory directly inside the one this stack serves,
  /// whose listing holds `listed` of the names looked for.
  IgnoreStack child(const std::filesystem::path& dir, const ListedNames& listed = {}) const;

  /// The decision for `path` (absolute, lexically normal text) of the entry of kind `is_dir`.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  /// The top of the repository the served directory lies in, if any.
  const std::optional<std::filesystem::path>& repository_top() const { return repo_top_; }

 private:
  using FileList = std::vector<std::shared_ptr<const IgnoreFile>>;  // nearest directory first

  void enter_repository(const std::filesystem::path& top, std::vector<std::string>* errors);

  FileList tovikignore_;
  FileList ignore_;
  FileList gitignore_;
  std::shared_ptr<const IgnoreFile> exclude_;
  std::shared_ptr<const IgnoreFile> global_;
  std::optional<std::filesystem::path> repo_top_;
  std::shared_ptr<const std::optional<std::filesystem::path>> global_path_;
};

}  // namespace tovik::atlas::walk
