// The two facts the index asks git about a project: the checked-out commit and the branch name.
// git runs as a child process without a shell, found in PATH's absolute folders only; a missing
// git, a failure or empty output all mean the value is absent, never an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik::atlas::scan {

/// How long git may take to answer before it is stopped and the answer counts as absent: far more
/// than it needs to read HEAD, so only a git waiting on something that never comes reaches it.
inline constexpr std::chrono::milliseconds kGitTimeLimit{2000};

/// Where `name` is found on PATH (or, without PATH, on /bin:/usr/bin): the first absolute folder
/// that holds an executable regular file of that name. Relative entries, the empty one (which
/// means the current folder) included, are passed over: the child runs in the project, so they
/// would name the project's own folders, and a project may carry a program called `git`. An
/// absolute `name` is returned as it is; any other name with a slash finds nothing.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

/// Runs `program` (found by `find_on_path`, before the child changes into `cwd`) with `args` in
/// `cwd`, stdin empty and stderr discarded, and returns its standard output when it exits with
/// status 0. No shell is involved. With a `time_limit`, a program that has not finished its output
/// by then is killed and gives none.
std::optional<std::string> run_captured(std::string_view program, std::span<const std::string_view> args,
                                        const std::filesystem::path& cwd,
                                        std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

/// `git rev-parse HEAD` in `root`: the trimmed output, absent when git fails, prints nothing or
/// runs past kGitTimeLimit, and absent without starting git when a file it would open on the way
/// is a FIFO or device (`git_files_are_plain`).
std::optional<std::string> git_head_commit(const std::filesystem::path& root);

/// The checkout as one scan records it, from a single lookup of git.
struct GitCheckout {
  /// e.g. "3f2a9c..."; absent as for `git_head_commit`.
  std::optional<std::string> commit;
  /// `git rev-parse --abbrev-ref HEAD` in the root, e.g. "main"; absent likewise.
  std::optional<std::string> branch;
};
GitCheckout git_checkout(const std::filesystem::path& root);

}  // namespace tovik::atlas::scan
