// The checked-out commit of a project as `git rev-parse HEAD` gives it, read from the repository's
// own files where that is plain (a `.git` folder or file found upward from the root, HEAD naming a
// branch whose commit is in a loose ref or in packed-refs, or a detached commit) instead of
// starting a git process before every query. Anything out of the ordinary (GIT_* variables, a
// repository owned by someone else, reftable, repository extensions, a filesystem boundary, a
// malformed file) is left to git itself, so the answer is always the one git would give.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tovik::atlas::scan {

/// What the repository's files tell without git.
struct HeadFromFiles {
  /// Definite: the commit, or none (not a repository, unborn branch, no git on PATH).
  std::optional<std::string> commit;
};
/// The files cannot answer for git; git must be asked.
struct AskGit {};

std::variant<HeadFromFiles, AskGit> read_head_from_files(const std::filesystem::path& root);

/// `git_head_commit(root)`, answered from the repository's files where they are plain; none,
/// like `git_head_commit`, where a file git would open is a FIFO or device.
std::optional<std::string> head_commit(const std::filesystem::path& root);

}  // namespace tovik::atlas::scan
