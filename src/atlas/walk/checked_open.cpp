// The short way: openat2 below the root's descriptor with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS
// opens exactly the plain path it was given or fails, so judging that path's text before the
// open judges the opened file. The long way, for a path through a link: open the name as an
// O_PATH descriptor (no side effect on any kind of file), read its real path back from
// /proc/self/fd, judge that, and only then open it for reading through the same descriptor.
#include "atlas/walk/checked_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "atlas/walk/access_check.h"
#include "core/file_read.h"
#include "core/path_nul.h"
#include "core/text.h"

namespace tovik::atlas::walk {
namespace {

// Whether every "/"-separated part of `relative` is a plain name (no empty part, "." or "..").
bool is_plain(std::string_view relative) {
  if (relative.empty()) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::unexpected<OpenFailure> denied() { return std::unexpected(OpenFailure(AccessDenied{})); }
std::unexpected<OpenFailure> io_failure(core::IoError error) { return std::unexpected(OpenFailure(std::move(error))); }

// The descriptor as an opened regular file, or why it is not one.
std::expected<OpenedFile, OpenFailure> regular(core::UniqueFd fd) {
  auto file = core::as_regular_file(std::move(fd));
  if (!file) return io_failure(std::move(file.error()));
  return std::move(*file);
}

}  // namespace

CheckedOpener::CheckedOpener(std::filesystem::path project_root, const core::SecurityConfig& security,
                             bool lookup_below_root)
    : root_(std::move(project_root)), security_(security), beneath_lookup_(lookup_below_root) {}

std::expected<OpenedFile, OpenFailure> CheckedOpener::open(const std::filesystem::path& path) {
  if (auto refused = core::refuse_nul_in_path(path.native()); !refused) return io_failure(std::move(refused.error()));
  const std::filesystem::path full = path.is_absolute() ? path : root_ / path;
  const auto relative = relative_below(root_.native(), full.native());
  if (!relative || !is_plain(*relative) || !beneath_lookup_) return open_by_following(full);

  // The path is plain and below the root: its text is the file's real path unless a link lies on
  // the way, and a link makes the lookup below fail.
  if (!rules_allow(security_, *relative)) return denied();
  if (!root_tried_) {
    root_tried_ = true;
    root_fd_ = core::UniqueFd(core::open_retrying(root_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (root_fd_.get() < 0) return open_by_following(full);
  const std::string name(*relative);
  open_how how{};
  how.flags = core::kNoWaitReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd_.get(), name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return regular(core::UniqueFd(static_cast<int>(fd)));
  switch (errno) {
    case ELOOP:   // a link on the way
    case EXDEV:   // the lookup would leave the root
    case EAGAIN:
      return open_by_following(full);
    case ENOSYS:  // a kernel without openat2, or a filter that forbids it
    case EPERM:
    case EINVAL:
    case E2BIG:
      beneath_lookup_ = false;
      return open_by_following(full);
    default:
      return io_failure(core::IoError::from_errno(errno));
  }
}

std::expected<OpenedFile, OpenFailure> CheckedOpener::open_by_following(const std::filesystem::path& full) {
  core::UniqueFd handle(core::open_retrying(full.c_str(), O_PATH | O_CLOEXEC));
  if (handle.get() < 0) {
    const int err = errno;
    // Nothing was opened to judge: the name decides whether the failure is a refusal.
    if (!is_file_allowed(root_, security_, full)) return denied();
    return io_failure(core::IoError::from_errno(err));
  }
  const std::string real = core::descriptor_path(handle.get());
  // Where the descriptor leads cannot be told: refuse rather than guess.
  if (real.empty() || real[0] != '/') return denied();
  const auto relative = relative_below(root_.native(), real);
  if (!relative || relative->empty() || !rules_allow(security_, *relative)) return denied();

  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return io_failure(core::IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return io_failure(core::IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return io_failure(core::IoError::with_message(std::string(core::kNotRegularFile)));
  // Opening the descriptor's own entry opens the very file that was judged, whatever the name
  // leads to by now.
  const std::string link = core::descriptor_entry(handle.get());
  core::UniqueFd fd(core::open_retrying(link.c_str(), core::kNoWaitReadFlags));
  if (fd.get() < 0) return io_failure(core::IoError::from_errno(errno));
  return regular(std::move(fd));
}

std::string denied_reason(const std::filesystem::path& path) {
  return fmt::format("Access to '{}' is denied by security configuration", core::path_text(path));
}

std::expected<std::string, std::string> read_checked_utf8(CheckedOpener& opener, const std::filesystem::path& path) {
  auto opened = opener.open(path);
  if (!opened) {
    if (const auto* io = std::get_if<core::IoError>(&opened.error())) return std::unexpected(io->to_string());
    return std::unexpected(denied_reason(path));
  }
  std::string text;
  if (auto read = core::read_rest(opened->fd.get(), opened->size, text); !read) {
    return std::unexpected(read.error().to_string());
  }
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string(core::kNotUtf8Text));
  return text;
}

}  // namespace tovik::atlas::walk
