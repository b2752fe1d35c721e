// The BLAKE3 digest of a file, for `compute_file_hash`. The file is read in fixed-size chunks so
// that hashing a large file needs bounded memory; the digest is the same as hashing it whole.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/io_error.h"

namespace tovik::py {

/// The lowercase hex BLAKE3 digest (default mode, 32 bytes, 64 characters) of the file at
/// `path`, or the I/O error that stopped the read. A path holding a NUL character fails with
/// "file name contained an unexpected NUL byte"; anything but a regular file fails at once, a
/// folder with EISDIR and a FIFO, socket or device with "not a regular file".
std::expected<std::string, core::IoError> blake3_file_hex(std::string_view path);

}  // namespace tovik::py
