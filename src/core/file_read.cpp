// The descriptor is closed on every path out; the buffer starts at the size fstat reports so that
// an ordinary file is read without reallocating.
#include "core/file_read.h"

#include "core/text.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovik::core {
namespace {

// How much the buffer grows each time a read in read_rest fills it to the end of its room.
constexpr size_t kGrowBytes = 64 * 1024;

}  // namespace

// Closes only an open descriptor; setting -1 afterwards makes a second reset, or the destructor
// after one, do nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<int, IoError> open_for_reading(const std::filesystem::path& path, int extra_flags) {
  if (auto refused = refuse_nul_in_path(path.native()); !refused) return std::unexpected(std::move(refused.error()));
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string descriptor_entry(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// readlink neither terminates nor reports truncation. A result that fills all 4096 bytes may
// therefore be cut, and it gives empty, as a failed read does.
std::string descriptor_path(int fd) {
  std::string real(4096, '\0');
  const std::string link = descriptor_entry(fd);
  const ssize_t n = ::readlink(link.c_str(), real.data(), real.size());
  if (n <= 0 || static_cast<size_t>(n) >= real.size()) return {};
  real.resize(static_cast<size_t>(n));
  return real;
}

ssize_t read_retrying(int fd, char* out, size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, out, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::expected<OpenedFile, IoError> as_regular_file(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Folders are told apart so that they fail with the system's EISDIR text rather than
  // kNotRegularFile.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::with_message(std::string(kNotRegularFile)));
  // A zero or negative st_size becomes 0; read_rest still reads such a file, only growing its
  // buffer as it goes.
  return OpenedFile{std::move(fd), st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0};
}

std::expected<OpenedFile, IoError> open_regular_file(const std::filesystem::path& path) {
  auto opened = open_for_reading(path, O_NONBLOCK | O_NOCTTY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return as_regular_file(UniqueFd(*opened));
}

std::expected<void, IoError> read_whole_file(const std::filesystem::path& path, std::string& buffer,
                                             ReadFileOptions options) {
  // Without no_wait, a FIFO can block this open before regular_only ever checks the type.
  auto opened = open_for_reading(path, options.no_wait ? O_NONBLOCK | O_NOCTTY : 0);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd(*opened);
  if (options.regular_only) {
    auto file = as_regular_file(std::move(fd));
    if (!file) return std::unexpected(std::move(file.error()));
    return read_rest(file->fd.get(), file->size, buffer);
  }
  struct stat st {};
  // A failed fstat only loses the size hint, and reading goes on from an expected size of 0.
  if (::fstat(fd.get(), &st) != 0) st = {};
  return read_rest(fd.get(), st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, buffer);
}

std::expected<void, IoError> read_rest(int fd, size_t expected_size, std::string& buffer) {
  // Room for one byte more than expected: an ordinary file is read by one call and its end seen by
  // the next, without growing. The storage is handed to read() as it is, never zero-filled first.
  size_t room = expected_size + 1;
  size_t filled = 0;
  buffer.clear();
  while (true) {
    ssize_t got = 0;
    int error = 0;
    // The lambda reads into the uninitialized room, and only the length it returns is kept, so a
    // failed or empty read leaves exactly `filled` bytes. errno is copied at once because later
    // calls may change it.
    buffer.resize_and_overwrite(room, [&](char* data, size_t) {
      got = read_retrying(fd, data + filled, room - filled);
      error = errno;
      return filled + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    if (got < 0) return std::unexpected(IoError::from_errno(error));
    if (got == 0) return {};
    filled += static_cast<size_t>(got);
    // Expected 10 gives room 11. A 10-byte file fills 10, the next read returns 0, and the text
    // ends at 10 without growing. If 11 bytes arrive, room becomes 11 + 65536.
    if (filled == room) room += kGrowBytes;
  }
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, ReadFileOptions options) {
  std::string buffer;
  if (auto read = read_whole_file(path, buffer, options); !read) return std::unexpected(std::move(read.error()));
  return buffer;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path, ReadFileOptions options) {
  auto data = read_whole_file(path, options);
  if (!data) return std::unexpected(data.error().to_string());
  // UTF-8 is checked only after the whole read, so an I/O failure is reported before an encoding
  // one.
  if (!is_valid_utf8(*data)) return std::unexpected(std::string(kNotUtf8Text));
  return std::move(*data);
}

}  // namespace tovik::core
