// Streaming BLAKE3 over a file descriptor.
#include "python/file_hash.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace tovik::py {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, core::IoError> blake3_file_hex(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(core::IoError::with_message("file name contained an unexpected NUL byte"));
  }
  const std::string c_path(path);
  FileDescriptor file(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(core::IoError::from_errno(errno));

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<uint8_t> buffer(kChunkBytes);
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::IoError::from_errno(errno));
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.data(), static_cast<size_t>(n));
  }

  std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0f]);
  }
  return hex;
}

}  // namespace tovik::py
