// openat2 with RESOLVE_BENEATH follows links only while they stay below the folder's descriptor.
// Where the kernel lacks it, refuses an absolute link, or keeps asking for a retry, the file is
// opened as an O_PATH descriptor and its real path, read back from /proc/self/fd, must lie below
// the folder's real path; the read then goes through that descriptor, so what was judged is what
// is read.
#include "core/contained_read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_read.h"
#include "core/io_error.h"
#include "core/path_nul.h"
#include "core/text.h"

namespace tovik::core {
namespace {

// How many times a lookup below the folder is tried while the kernel answers EAGAIN. It does so
// when a rename anywhere on the machine (another process's, in an unrelated folder) races a ".."
// the lookup walks through, as a link to "../policy/fw.yaml" makes it; the next try usually
// passes, and a machine renaming without pause gets the judged descriptor instead.
constexpr int kBeneathAttempts = 4;

// A descriptor for reading `relative` below the folder open at `dir`, or an error text.
std::expected<UniqueFd, std::string> open_below(int dir, const std::filesystem::path& relative) {
  open_how how{};
  how.flags = kNoWaitReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < kBeneathAttempts; ++attempt) {
    do {
      fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN) break;
  }
  // EXDEV also stands for an absolute link, which may still lead to a file inside.
  if (errno != EXDEV && errno != EAGAIN && errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) {
    return std::unexpected(IoError::from_errno(errno).to_string());
  }
  // No such lookup here, a link it cannot judge, or renames racing it each time: open where the
  // name leads and judge where that is.
  UniqueFd handle(::openat(dir, relative.c_str(), O_PATH | O_CLOEXEC));
  if (handle.get() < 0) return std::unexpected(IoError::from_errno(errno).to_string());
  const std::string folder = descriptor_path(dir);
  const std::string real = descriptor_path(handle.get());
  if (folder.empty() || real.size() <= folder.size() || !real.starts_with(folder) ||
      (folder != "/" && real[folder.size()] != '/')) {
    return std::unexpected(std::string(kLeavesFolder));
  }
  UniqueFd reopened(open_retrying(descriptor_entry(handle.get()).c_str(), kNoWaitReadFlags));
  if (reopened.get() < 0) return std::unexpected(IoError::from_errno(errno).to_string());
  return reopened;
}

}  // namespace

std::expected<std::string, std::string> read_utf8_below(const std::filesystem::path& folder,
                                                         const std::filesystem::path& relative) {
  for (const std::filesystem::path* path : {&folder, &relative}) {
    if (auto refused = refuse_nul_in_path(path->native()); !refused) return std::unexpected(refused.error().to_string());
  }
  UniqueFd dir(open_retrying(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(IoError::from_errno(errno).to_string());
  auto fd = open_below(dir.get(), relative);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto file = as_regular_file(std::move(*fd));
  if (!file) return std::unexpected(file.error().to_string());
  std::string text;
  if (auto read = read_rest(file->fd.get(), file->size, text); !read) {
    return std::unexpected(read.error().to_string());
  }
  if (!is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8Text));
  return text;
}

}  // namespace tovik::core
