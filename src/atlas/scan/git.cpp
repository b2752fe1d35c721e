// Child-process plumbing for git: posix_spawnp with a pipe for standard output, /dev/null for
// standard input and standard error, and the project root as working directory. The caller's
// thread waits for the child without a time limit.
#include "atlas/scan/git.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/text.h"

extern char** environ;

namespace tovik::atlas::scan {

namespace {

// Decodes one UTF-8 code point starting at `text[i]`; `len` receives its byte length (1 for an
// invalid byte, which then never counts as white space).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (need == 0 || i + need > text.size()) return 0xFFFFFFFF;
  char32_t cp = b0 & (0x7F >> need);
  for (std::size_t k = 1; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  len = need;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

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

std::optional<std::string> git_output(const std::filesystem::path& root, std::span<const std::string_view> args) {
  std::optional<std::string> out = run_captured("git", args, root);
  if (!out) return std::nullopt;
  std::string text = core::lossy_utf8(*out);
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    char32_t cp = decode_at(text, start, len);
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> run_captured(std::string_view program, std::span<const std::string_view> args,
                                        const std::filesystem::path& cwd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  FileActions actions;
  std::string program_text(program);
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
    storage.push_back(program_text);
    for (std::string_view a : args) storage.emplace_back(a);
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ::close(fds[1]);
  std::string output;
  if (pid > 0) {
    char buffer[4096];
    while (true) {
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
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::optional<std::string> git_head_commit(const std::filesystem::path& root) {
  static constexpr std::string_view kArgs[] = {"rev-parse", "HEAD"};
  return git_output(root, kArgs);
}

std::optional<std::string> git_current_branch(const std::filesystem::path& root) {
  static constexpr std::string_view kArgs[] = {"rev-parse", "--abbrev-ref", "HEAD"};
  return git_output(root, kArgs);
}

}  // namespace tovik::atlas::scan
