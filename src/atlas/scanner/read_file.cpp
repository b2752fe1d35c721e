// Opened without blocking so that a FIFO named like an ignore file cannot stall a walk.
#include "atlas/scanner/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovik::atlas::scanner {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string text;
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace tovik::atlas::scanner
