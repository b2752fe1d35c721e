// Depth-first traversal over POSIX directory listings. Each directory is listed whole and closed
// before its entries are handled, so deep trees hold no more than one open descriptor at a time;
// the entries keep the order the file system gave them.
#include "atlas/walk/walker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "atlas/walk/ignore_stack.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::walk {
namespace fs = std::filesystem;
namespace {

using core::log::Level;

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of `dir` without "." and "..", or the errno of the failure.
std::expected<std::vector<DirEntry>, int> list_directory(const char* dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir), ::closedir);
  if (!handle) return std::unexpected(errno);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), entry->d_type});
  }
  return entries;
}

core::AtlasError walk_error(const fs::path& root, std::string message) {
  return core::atlas_errors::WalkError{root, std::move(message)};
}

std::string io_text(std::string_view path, int errnum) {
  return fmt::format("{}: {}", core::lossy_utf8(path), core::os_error_text(errnum));
}

// The extension is what follows the last "." of the name, unless that "." opens the name.
bool has_py_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "py";
}

// Which of the names an ignore stack looks for `entries` holds.
ListedNames listed_names(const std::vector<DirEntry>& entries) {
  ListedNames listed = ListedNames::none();
  for (const DirEntry& entry : entries) listed.note(entry.name);
  return listed;
}

// `out` set to `folder` joined with `name` as a path's "/" joins them: a separator goes between
// unless the folder is empty or already ends in one.
void join_into(std::string& out, std::string_view folder, std::string_view name) {
  out.assign(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
}

// `out` set to `text` followed by "/" and the text of `name` (its bytes decoded lossily, unless
// `name_valid` says they are valid UTF-8).
void append_text_into(std::string& out, std::string_view text, std::string_view name, bool name_valid) {
  out.assign(text);
  out.push_back('/');
  if (name_valid) {
    out.append(name);
  } else {
    out.append(core::lossy_utf8(name));
  }
}

// The paths are kept as their bytes, joined into reused buffers; a path object is made only for a
// file the walk returns.
struct Frame {
  std::string path;      // as the caller will see it: root joined with `relative`
  std::string relative;  // below the root, "" for the root itself
  bool relative_valid;   // whether `relative` is valid UTF-8
  std::string abs_text;  // absolute text, for the ignore files
  IgnoreStack stack;
  std::vector<DirEntry> entries;
  size_t next = 0;
  dev_t dev = 0;  // with `ino`, read only where links are followed, to find loops
  ino_t ino = 0;
  // The filter's default directory name among the components of `relative`, the first one.
  std::optional<IgnoreMatch> ignored_folder;
};

}  // namespace

std::expected<std::vector<std::string>, core::AtlasError> Walker::find_python_file_texts() const {
  std::error_code ec;
  fs::path absolute_root = root.is_absolute() ? root : fs::absolute(root, ec);
  if (ec) return std::unexpected(walk_error(root, io_text(root.native(), ec.value())));
  absolute_root = absolute_root.lexically_normal();
  if (absolute_root.has_relative_path() && absolute_root.filename().empty()) absolute_root = absolute_root.parent_path();

  std::vector<std::string> ignore_errors;
  IgnoreStack root_stack = IgnoreStack::for_root(absolute_root, global_excludes_path(), ignore_errors);
  if (!ignore_errors.empty()) return std::unexpected(walk_error(root, std::move(ignore_errors.front())));

  auto root_entries = list_directory(root.c_str());
  if (!root_entries) return std::unexpected(walk_error(root, io_text(root.native(), root_entries.error())));

  std::string root_text = core::path_text(absolute_root);
  if (root_text == "/") root_text.clear();
  struct stat root_stat{};
  if (follow_links) ::stat(root.c_str(), &root_stat);

  std::vector<Frame> frames;
  frames.push_back(Frame{root.native(), std::string(), true, std::move(root_text), std::move(root_stack),
                         std::move(*root_entries), 0, root_stat.st_dev, root_stat.st_ino, std::nullopt});
  std::vector<std::string> found;
  // Reused for every entry: its path, its absolute text and its path below the root.
  std::string path;
  std::string abs_text;
  std::string relative;

  while (!frames.empty()) {
    if (frames.back().next == frames.back().entries.size()) {
      frames.pop_back();
      continue;
    }
    Frame& frame = frames.back();
    const DirEntry& entry = frame.entries[frame.next++];
    join_into(path, frame.path, entry.name);

    bool own_dir = entry.type == DT_DIR;
    bool is_link = entry.type == DT_LNK;
    if (entry.type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0) {
        own_dir = S_ISDIR(st.st_mode);
        is_link = S_ISLNK(st.st_mode);
      }
    }
    // The target of a symbolic link decides whether the entry counts as a directory.
    struct stat target{};
    const bool target_known = is_link && ::stat(path.c_str(), &target) == 0;
    const bool link_to_dir = target_known && S_ISDIR(target.st_mode);
    const bool descend = own_dir || (follow_links && link_to_dir);

    const bool name_valid = core::is_valid_utf8(entry.name);
    append_text_into(abs_text, frame.abs_text, entry.name, name_valid);
    const IgnoreMatch decision = frame.stack.match(abs_text, descend);
    if (decision.is_ignore()) {
      TOVIK_EVENT(Level::Trace, kWalkerLogTarget, "Skipping entry excluded by ignore rule",
                  {"path", core::log::display(core::lossy_utf8(path))}, {"rule", decision.rule},
                  {"source", decision.source}, {"line", decision.line});
      if (passed_over != nullptr && !descend && has_py_extension(entry.name)) passed_over->push_back(path);
      continue;
    }
    // A hidden entry is walked only when asked for or when an ignore rule re-includes it.
    if (!include_hidden && !decision.is_whitelist() && entry.name.front() == '.') {
      if (passed_over != nullptr && !descend && has_py_extension(entry.name)) passed_over->push_back(path);
      continue;
    }

    if (descend) {
      struct stat dir_stat{};
      if (is_link) {
        dir_stat = target;
        for (const Frame& open : frames) {
          if (open.dev == dir_stat.st_dev && open.ino == dir_stat.st_ino) {
            return std::unexpected(walk_error(root, fmt::format("File system loop found: {} points to an ancestor {}",
                                                                core::lossy_utf8(path), core::lossy_utf8(open.path))));
          }
        }
      } else if (follow_links) {
        ::stat(path.c_str(), &dir_stat);
      }
      auto entries = list_directory(path.c_str());
      if (!entries) return std::unexpected(walk_error(root, io_text(path, entries.error())));
      IgnoreStack stack = frame.stack.child(fs::path(abs_text), listed_names(*entries));
      std::optional<IgnoreMatch> ignored_folder =
          frame.ignored_folder ? frame.ignored_folder : filter.default_dir_match_name(entry.name);
      join_into(relative, frame.relative, entry.name);
      frames.push_back(Frame{path, relative, frame.relative_valid && name_valid, abs_text, std::move(stack),
                             std::move(*entries), 0, dir_stat.st_dev, dir_stat.st_ino, std::move(ignored_folder)});
      continue;
    }
    if (link_to_dir) continue;
    if (!has_py_extension(entry.name)) continue;

    // The path's text is made only for an event that is logged.
    const auto shown = [&path] { return core::log::display(core::lossy_utf8(path)); };
    TOVIK_EVENT(Level::Debug, kWalkerLogTarget, "Discovered candidate Python file", {"path", shown()});
    join_into(relative, frame.relative, entry.name);
    if (filter.match_in_folder(frame.ignored_folder, relative, entry.name,
                               frame.relative_valid && name_valid).is_ignore()) {
      TOVIK_EVENT(Level::Debug, kWalkerLogTarget, "Skipping Python file ignored by filter",
                  {"path", shown()});
      // Not within a folder left out by its default name (a virtual environment, a build), which
      // the staleness probe passes over as well.
      if (passed_over != nullptr && !frame.ignored_folder) passed_over->push_back(path);
      continue;
    }
    struct stat st{};
    if (size_check == SizeCheck::InWalk && ::stat(path.c_str(), &st) == 0 &&
        !within_size_limit(path, static_cast<uint64_t>(st.st_size), max_file_size)) {
      continue;
    }
    TOVIK_EVENT(Level::Debug, kWalkerLogTarget, "Including Python file in scan set", {"path", shown()});
    found.push_back(path);
  }
  TOVIK_EVENT(Level::Debug, kWalkerLogTarget, "Found Python files", {"count", static_cast<uint64_t>(found.size())});
  return found;
}

bool within_size_limit(std::string_view path, uint64_t size, uint64_t max_file_size) {
  if (size <= max_file_size) return true;
  TOVIK_EVENT(Level::Debug, kWalkerLogTarget, "Skipping large file", {"path", core::log::display(core::lossy_utf8(path))},
              {"size", size}, {"max", max_file_size});
  return false;
}

namespace {

std::expected<std::vector<fs::path>, core::AtlasError> as_paths(
    std::expected<std::vector<std::string>, core::AtlasError> texts) {
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<fs::path> paths;
  paths.reserve(texts->size());
  for (std::string& text : *texts) paths.emplace_back(std::move(text));
  return paths;
}

}  // namespace

std::expected<std::vector<fs::path>, core::AtlasError> find_project_python_files(const fs::path& root,
                                                                              const core::AtlasConfig& atlas,
                                                                              SizeCheck size_check) {
  return as_paths(find_project_python_file_texts(root, atlas, size_check));
}

std::expected<std::vector<std::string>, core::AtlasError> find_project_python_file_texts(const fs::path& root,
                                                                                      const core::AtlasConfig& atlas,
                                                                                      SizeCheck size_check,
                                                                                      std::vector<std::string>* passed_over) {
  auto filter = IgnoreFilter::create(root, atlas.ignore_patterns);
  if (!filter) return std::unexpected(std::move(filter.error()));
  const Walker walker{
      .root = root,
      .filter = std::move(*filter),
      .max_file_size = atlas.max_file_size,
      .parallel_workers = atlas.parallel_workers,
      .follow_links = false,
      .include_hidden = false,
      .size_check = size_check,
      .passed_over = passed_over,
  };
  return walker.find_python_file_texts();
}

}  // namespace tovik::atlas::walk
