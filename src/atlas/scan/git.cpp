// Child-process plumbing for git: the program found on PATH by the parent, then posix_spawn with a
// pipe for standard output, /dev/null for standard input and standard error, and the project root
// as working directory. The caller's thread waits for the child; git is not started where one of
// the files it would open could keep it waiting, and one that waits on anything else all the same
// is stopped at a time limit.
#include "atlas/scan/git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "atlas/scan/git_repo_files.h"
#include "core/text.h"
#include "core/unicode_text.h"

extern char** environ;

namespace tovik::atlas::scan {

namespace {

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Spawns `executable` as it is: the parent has found it on PATH before the child changed folders.
std::optional<std::string> run_program(const std::filesystem::path& executable, std::span<const std::string_view> args,
                                       const std::filesystem::path& cwd,
                                       std::optional<std::chrono::milliseconds> time_limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  FileActions actions;
  const std::string& executable_text = executable.native();
  std::string cwd_text = cwd.native();
  bool prepared = actions.ok() &&
                  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO) == 0 &&
                  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                  ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd_text.c_str()) == 0;
  pid_t pid = -1;
  if (prepared) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(executable.filename().native());
    for (std::string_view a : args) storage.emplace_back(a);
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // posix_spawn, not posix_spawnp: the child has already changed into `cwd` when it would search
    // PATH, so a relative entry would find the project's own files.
    if (::posix_spawn(&pid, executable_text.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ::close(fds[1]);
  std::string output;
  bool timed_out = false;
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds::zero());
    char buffer[4096];
    while (true) {
      if (time_limit) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fds[0], POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) timed_out = true;
        if (polled <= 0) break;
      }
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(fds[0]);
  if (pid <= 0) return std::nullopt;
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (timed_out || waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// Run once the FIFO check has passed, with git already found.
std::optional<std::string> git_output(const std::filesystem::path& git, const std::filesystem::path& root,
                                      std::span<const std::string_view> args) {
  std::optional<std::string> out = run_program(git, args, root, kGitTimeLimit);
  if (!out) return std::nullopt;
  std::string text = core::lossy_utf8(*out);
  std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The git that may be asked about `root`: none when git is not on PATH, or when one of the files
// it would open is a FIFO or device, on which it would wait for ever.
std::optional<std::filesystem::path> askable_git(const std::filesystem::path& root) {
  if (!git_files_are_plain(root)) return std::nullopt;
  return find_on_path("git");
}

constexpr std::string_view kCommitArgs[] = {"rev-parse", "HEAD"};
constexpr std::string_view kBranchArgs[] = {"rev-parse", "--abbrev-ref", "HEAD"};

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.starts_with('/')) return std::filesystem::path(name);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (dir.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<std::string> run_captured(std::string_view program, std::span<const std::string_view> args,
                                        const std::filesystem::path& cwd,
                                        std::optional<std::chrono::milliseconds> time_limit) {
  const std::optional<std::filesystem::path> executable = find_on_path(program);
  if (!executable) return std::nullopt;
  return run_program(*executable, args, cwd, time_limit);
}

std::optional<std::string> git_head_commit(const std::filesystem::path& root) {
  const std::optional<std::filesystem::path> git = askable_git(root);
  if (!git) return std::nullopt;
  return git_output(*git, root, kCommitArgs);
}

GitCheckout git_checkout(const std::filesystem::path& root) {
  const std::optional<std::filesystem::path> git = askable_git(root);
  if (!git) return {};
  return GitCheckout{git_output(*git, root, kCommitArgs), git_output(*git, root, kBranchArgs)};
}

}  // namespace tovik::atlas::scan
