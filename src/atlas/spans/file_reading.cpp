// Whole-file and line-by-line reading over POSIX descriptors, retrying interrupted calls.
#include "atlas/spans/file_reading.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tovik::atlas::spans {
namespace {

constexpr size_t kLineBufferBytes = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr const char* kNulInName = "file name contained an unexpected NUL byte";

// -1 with errno set, or -2 when the name holds a NUL byte (the system would read a shorter name).
int open_read(const std::filesystem::path& path, int extra_flags) {
  if (path.native().find('\0') != std::string::npos) return -2;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t read_some(int fd, char* out, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, out, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

std::expected<void, core::IoError> read_regular_file(const std::filesystem::path& path, std::string& buffer) {
  // O_NONBLOCK keeps the open itself from waiting on a pipe; regular files ignore it.
  Fd fd(open_read(path, O_NONBLOCK));
  if (fd.get() == -2) return std::unexpected(core::IoError::with_message(kNulInName));
  if (fd.get() < 0) return std::unexpected(core::IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(core::IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(core::IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::IoError::with_message("not a regular file"));
  buffer.resize(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  while (true) {
    // The file may grow or shrink after the fstat: read until the end, whatever its size now.
    if (filled == buffer.size()) buffer.resize(buffer.size() + kLineBufferBytes);
    const ssize_t got = read_some(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) return std::unexpected(core::IoError::from_errno(errno));
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  buffer.resize(filled);
  return {};
}

std::expected<LineReader, core::IoError> LineReader::open(const std::filesystem::path& path) {
  // The buffer is allocated before the descriptor exists, so a failed allocation cannot leak it.
  LineReader reader(-1);
  const int fd = open_read(path, 0);
  if (fd == -2) return std::unexpected(core::IoError::with_message(kNulInName));
  if (fd < 0) return std::unexpected(core::IoError::from_errno(errno));
  reader.fd_ = fd;
  return reader;
}

LineReader::LineReader(int fd) : fd_(fd), buffer_(kLineBufferBytes, '\0') {}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_), buffer_(std::move(other.buffer_)), pos_(other.pos_), end_(other.end_) {
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<bool, core::IoError> LineReader::fill() {
  const ssize_t got = read_some(fd_, buffer_.data(), buffer_.size());
  if (got < 0) return std::unexpected(core::IoError::from_errno(errno));
  pos_ = 0;
  end_ = static_cast<size_t>(got);
  return got > 0;
}

std::expected<bool, core::IoError> LineReader::advance(std::string* line) {
  if (line) line->clear();
  bool any = false;
  while (true) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return any;  // a last line without a line break still counts
    }
    any = true;
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
    if (line) line->append(start, take);
    pos_ += take;
    if (nl) {
      ++pos_;
      if (line && !line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
  }
}

std::expected<bool, core::IoError> LineReader::next(std::string& line) { return advance(&line); }

std::expected<bool, core::IoError> LineReader::skip() { return advance(nullptr); }

}  // namespace tovik::atlas::spans
