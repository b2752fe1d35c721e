// Streaming BLAKE3 over a file descriptor.
#include "python/file_hash.h"

#include <blake3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/file_read.h"

namespace tovik::py {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;

}  // namespace

std::expected<std::string, core::IoError> blake3_file_hex(std::string_view path) {
  // A FIFO or device named like a source file is refused before anything is read from it.
  auto file = core::open_regular_file(std::filesystem::path(std::string(path)));
  if (!file) return std::unexpected(std::move(file.error()));

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<uint8_t> buffer(kChunkBytes);
  for (;;) {
    const ssize_t n = core::read_retrying(file->fd.get(), reinterpret_cast<char*>(buffer.data()), buffer.size());
    if (n < 0) return std::unexpected(core::IoError::from_errno(errno));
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
