// Opening project files for reading so that what is read is what the access check judged. A name
// is only a request: between a check by name and an open by name another process can put a link
// in its place (to a file outside the project, or to the project's `.env`). So the file is opened
// first and the opened file is judged: its real path must lie inside the project root and pass
// the `security` rules, and the caller reads only from the descriptor handed back. Only regular
// files are handed back, opened without waiting (a pipe or device named like a source file can
// neither block nor feed a read without end).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "core/config.h"
#include "core/file_read.h"
#include "core/io_error.h"

namespace tovik::atlas::walk {

/// The access check refused the file (by its rules, or because it lies outside the root).
struct AccessDenied {};

/// Why a project file was not opened: refused, or a system error (the file is missing, is no
/// regular file: a folder gives EISDIR, anything else "not a regular file").
using OpenFailure = std::variant<AccessDenied, core::IoError>;

using core::OpenedFile;

/// Opens the files of one project. Kept for a whole walk: the project root is opened once and
/// each file is looked up below it by the kernel in one call, refusing links; only a path that
/// holds a link (or "..") takes the longer way of opening it and reading back where it led.
class CheckedOpener {
 public:
  /// `project_root` must be canonical; `security` must outlive the opener. Without
  /// `lookup_below_root` every path takes the longer way, as on a kernel without that lookup.
  CheckedOpener(std::filesystem::path project_root, const core::SecurityConfig& security,
                bool lookup_below_root = true);

  /// Opens `path` (absolute, or relative to the root) for reading when the access check allows
  /// the file it names. A file the rules refuse by its name is never opened.
  std::expected<OpenedFile, OpenFailure> open(const std::filesystem::path& path);

 private:
  std::expected<OpenedFile, OpenFailure> open_by_following(const std::filesystem::path& full);

  std::filesystem::path root_;
  const core::SecurityConfig& security_;
  core::UniqueFd root_fd_;
  bool root_tried_ = false;
  bool beneath_lookup_ = true;  // off once the kernel turns out not to offer it
};

/// Why `path` may not be read: "Access to '{path}' is denied by security configuration".
std::string denied_reason(const std::filesystem::path& path);

/// The whole content of `path` opened through `opener`, as UTF-8 text, or the text of why it
/// cannot be had: the I/O error's text, `core::kNotUtf8Text`, or for a refused file "Access to
/// '{path}' is denied by security configuration".
std::expected<std::string, std::string> read_checked_utf8(CheckedOpener& opener, const std::filesystem::path& path);

}  // namespace tovik::atlas::walk
