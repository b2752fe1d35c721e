// Whole-file reads over POSIX descriptors, shared by every place that loads a file at once. A name
// holding a NUL byte is refused (the system would open a shorter name, and so another file) and
// interrupted calls are retried. Callers reading names they do not control (project files, ignore
// files, config) also refuse to wait on a pipe and to read anything but a regular file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/io_error.h"

namespace tovik::core {

inline constexpr std::string_view kNulInFileName = "file name contained an unexpected NUL byte";

struct ReadFileOptions {
  /// Open without waiting for a writer, so a FIFO named like the file cannot stall the caller.
  bool no_wait = false;
  /// Refuse anything but a regular file without reading from it: a folder with EISDIR, anything
  /// else with "not a regular file".
  bool regular_only = false;
};

/// A descriptor of `path` opened read-only (close-on-exec) with `extra_flags`; the caller closes it.
std::expected<int, IoError> open_for_reading(const std::filesystem::path& path, int extra_flags = 0);

/// read(2), retried while it is interrupted: the bytes read, 0 at the end, -1 with errno set.
ssize_t read_retrying(int fd, char* out, size_t size);

/// Replaces `buffer` with the whole content of `path`, reusing its storage. The file may grow or
/// shrink while it is read: everything up to the end seen by the last read is kept.
std::expected<void, IoError> read_whole_file(const std::filesystem::path& path, std::string& buffer,
                                             ReadFileOptions options = {});

/// The whole content of `path`.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, ReadFileOptions options = {});

}  // namespace tovik::core
