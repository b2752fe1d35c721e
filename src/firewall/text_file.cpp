// Whole-file reads with POSIX calls, so a directory fails with the system's own "Is a
// directory" rather than reading as empty.
#include "firewall/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"

namespace tovik::firewall {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPathMessage));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(core::os_error_text(err));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(data)) return std::unexpected(std::string(kNotUtf8Message));
  return data;
}

}  // namespace tovik::firewall
