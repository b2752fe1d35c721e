// The files a scan reads, chosen once for the scan and for the comparison that stands in for it on
// an index that cannot be written: the walk's Python files that the access check allows, that lead
// to a regular file and that are within the size limit, each with its status. The comparison also
// takes the status of each `.py` entry passed over: a writable index's check dates those too, and
// one that replaced an indexed file (grown too large, a FIFO, a dangling link) changes what a
// rescan stores.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/engine/vurav.h"
#include "atlas/walk/access_check.h"
#include "atlas/walk/walker.h"
#include "core/file_read.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

using core::AtlasError;
using core::log::display;
using core::log::Level;

std::expected<std::vector<Vurav::ProjectFile>, AtlasError> Vurav::project_files_to_read(
    std::vector<EntryStatus>* passed_over) {
  // The size is told by the status read here anyway, not by another lookup of each name in the walk.
  std::vector<std::string> walk_passed_over;
  auto walked = walk::find_project_python_file_texts(project_root_, config_.atlas, walk::SizeCheck::ByCaller,
                                                     passed_over != nullptr ? &walk_passed_over : nullptr);
  if (!walked) return std::unexpected(walked.error());
  const bool scan = passed_over == nullptr;
  const auto pass_over = [passed_over](const std::optional<EntryStatus>& status) {
    if (passed_over != nullptr && status) passed_over->push_back(*status);
  };
  for (const std::string& path : walk_passed_over) pass_over(entry_status(AT_FDCWD, path.c_str()));
  std::vector<ProjectFile> files;
  files.reserve(walked->size());
  // Each status is read relative to the file's folder, held while the walk's files of that folder
  // follow one another, so that the kernel looks up one name a file instead of the whole path.
  core::UniqueFd folder;
  std::string folder_text;
  for (std::string& path : *walked) {
    const size_t slash = path.rfind('/');
    std::optional<EntryStatus> status;
    if (slash != std::string::npos && slash > 0) {
      if (std::string_view(path.data(), slash) != folder_text) {
        folder_text.assign(path.data(), slash);
        folder = core::UniqueFd(::open(folder_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      status = folder.get() >= 0 ? entry_status(folder.get(), path.c_str() + slash + 1)
                                 : entry_status(AT_FDCWD, path.c_str());
    } else {
      status = entry_status(AT_FDCWD, path.c_str());
    }
    // The walk enters no link, so a walked path leads through real folders: unless the file itself
    // is a link, the path is its own resolution and the rules judge its text as it is. (What is read
    // is judged again where it is opened.)
    const std::optional<std::string_view> relative =
        status && !status->link ? walk::relative_below(project_root_.native(), path) : std::nullopt;
    bool allowed = false;
    if (!relative) {
      allowed = is_file_allowed(std::filesystem::path(path));
    } else if (allowed_paths_.contains(*relative)) {
      allowed = true;
    } else if (walk::rules_allow(config_.security, *relative)) {
      allowed = true;
      allowed_paths_.emplace(*relative);
    }
    if (!allowed) {
      TOVIK_EVENT(Level::Debug, kEngineLogTarget,
                  scan ? "Skipping file denied by security configuration during scan"
                       : "Not comparing file denied by security configuration",
                  {"file", display(core::lossy_utf8(path))});
      pass_over(status);
      continue;
    }
    if (!status || !status->target || !S_ISREG(status->target->st_mode)) {
      TOVIK_EVENT(Level::Debug, kEngineLogTarget,
                  scan ? "Skipping path that is not a regular file" : "Not comparing path that is not a regular file",
                  {"file", display(core::lossy_utf8(path))});
      pass_over(status);
      continue;
    }
    if (!walk::within_size_limit(path, static_cast<uint64_t>(status->target->st_size), config_.atlas.max_file_size)) {
      pass_over(status);
      continue;
    }
    files.push_back(ProjectFile{std::move(path), std::move(*status)});
  }
  return files;
}

}  // namespace tovik::atlas
