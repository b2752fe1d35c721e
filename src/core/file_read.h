// Whole-file reads over POSIX descriptors, shared by every place that loads a file at once. A name
// holding a NUL byte is refused (the system would open a shorter name, and so another file) and
// interrupted calls are retried. Callers reading names they do not control (project files, ignore
// files, config) also refuse to wait on a pipe and to read anything but a regular file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/path_nul.h"

namespace tovik::core {

/// The error text of a read refused because the name is not a regular file (a FIFO, socket or device).
inline constexpr std::string_view kNotRegularFile = "not a regular file";
/// The error text of a file read as text whose bytes are not valid UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

/// Owns one open descriptor (or none, -1) and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

struct ReadFileOptions {
  /// Open without waiting for a writer, so a FIFO named like the file cannot stall the caller, and
  /// without making a terminal named like it the process's controlling one.
  bool no_wait = false;
  /// Refuse anything but a regular file without reading from it: a folder with EISDIR, anything
  /// else with "not a regular file".
  bool regular_only = false;
};

/// A descriptor of `path` opened read-only (close-on-exec) with `extra_flags`; the caller closes it.
std::expected<int, IoError> open_for_reading(const std::filesystem::path& path, int extra_flags = 0);

/// How a file whose name the caller does not control is opened for reading: never waiting on a
/// pipe, never making a terminal the controlling one, closed on exec.
inline constexpr int kNoWaitReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

/// An opened regular file and the size fstat gave when it was opened.
struct OpenedFile {
  UniqueFd fd;
  size_t size = 0;
};

/// `fd` when it is open on a regular file, or why it is not one: a folder fails with EISDIR,
/// anything else (a FIFO, socket or device) with kNotRegularFile.
std::expected<OpenedFile, IoError> as_regular_file(UniqueFd fd);

/// `path` opened without waiting (kNoWaitReadFlags) when it names a regular file, links followed;
/// nothing is read from anything else (see as_regular_file).
std::expected<OpenedFile, IoError> open_regular_file(const std::filesystem::path& path);

/// open(2), retried while it is interrupted: the descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags);

/// Where the open descriptor `fd` leads, as the kernel reports it through /proc/self/fd; empty
/// when that cannot be told (no /proc, or a path too long to read back).
std::string descriptor_path(int fd);

/// The entry of `fd` in /proc ("/proc/self/fd/7"): opening it opens the very file the descriptor
/// holds, whatever its name leads to by now.
std::string descriptor_entry(int fd);

/// read(2), retried while it is interrupted: the bytes read, 0 at the end, -1 with errno set.
ssize_t read_retrying(int fd, char* out, size_t size);

/// Replaces `buffer` with what is left to read from `fd`, reusing its storage; `expected_size`
/// (the size fstat gave, or 0) lets an ordinary file be read without reallocating.
std::expected<void, IoError> read_rest(int fd, size_t expected_size, std::string& buffer);

/// Replaces `buffer` with the whole content of `path`, reusing its storage. The file may grow or
/// shrink while it is read: everything up to the end seen by the last read is kept.
std::expected<void, IoError> read_whole_file(const std::filesystem::path& path, std::string& buffer,
                                             ReadFileOptions options = {});

/// The whole content of `path`.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, ReadFileOptions options = {});

/// The whole content of `path` as UTF-8 text, or the text of why it cannot be had: the I/O error's
/// text, or kNotUtf8Text.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path, ReadFileOptions options = {});

}  // namespace tovik::core
