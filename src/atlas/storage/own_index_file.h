// An index file with more than one link is another name's file too (`cp -al`, `rsync --link-dest`,
// a hard link an archive shipped): the index never reads or writes through it. Its name gets a new
// index of its own instead, holding the schema and no rows before it takes the name, which the next
// query fills with a scan; the other names keep the file.
// These are the steps of that give; the open (index_open.h) runs them in the folder's turn and says
// when they are tried again.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_read.h"

namespace tovik::atlas::storage {

/// How the names of the files a giver makes begin, after the database's own name: then the maker's
/// process id, "-", and a number of its own.
inline constexpr std::string_view kNewIndexInfix = ".new-index-";

/// The status of the regular file with more than one link that `name` in `folder` holds; none for
/// anything else.
std::optional<struct stat> linked_file(int folder, const std::string& name);

/// Whether `name` in `folder` still holds the file `judged` describes, with however many links.
bool still_holds(int folder, const std::string& name, const struct stat& judged);

/// Removes the regular files under the journal's and the log's names beside `file_name` (those of
/// the linked file it holds: played into the new file they would wreck it); their names.
std::vector<std::string> remove_journals(int folder, const std::string& file_name);

/// A new, empty file a giver makes in the folder under a name of its own, removed when dropped
/// before it is renamed. While `hold` lasts, an exclusive flock on it tells openers that its maker
/// waits for the folder's turn, so that they let it go first (flock keeps no queue of its own), and
/// tells whoever has the turn that the file is in use; one nobody holds is removed by them.
class NewIndexFile {
 public:
  /// Makes the file next to `file_name` in `folder`; errno where it cannot be made by `deadline`.
  static std::expected<NewIndexFile, int> make(int folder, const std::string& file_name,
                                               std::chrono::steady_clock::time_point deadline);
  NewIndexFile(NewIndexFile&& other) noexcept;
  NewIndexFile& operator=(NewIndexFile&&) = delete;
  ~NewIndexFile();

  /// Takes the file's flock, trying again until `deadline` or a signal: an opener looking at the
  /// file holds a shared one for a moment. A file left unheld is at worst removed by whoever has the
  /// turn, and made again in turn.
  void hold(std::chrono::steady_clock::time_point deadline);
  /// Whether the name still holds this file, under no other name: whoever has the folder's turn
  /// removes it where its flock was not held, and a file linked under another name (`cp -al` of the
  /// project meanwhile) is told from the database by nobody, so it is made again.
  bool still_named() const;
  const std::string& name() const { return name_; }
  /// Renames the file over `target` in its folder; errno when that fails (the file is then removed).
  /// The file is closed first, and its flock with it: once it is the database, no descriptor of
  /// it may remain here, whose closing would drop SQLite's locks on it.
  std::expected<void, int> rename_over(const std::string& target);

 private:
  NewIndexFile(int folder, std::string name, core::UniqueFd fd, const struct stat& made)
      : folder_(folder), name_(std::move(name)), fd_(std::move(fd)), made_(made) {}
  int folder_;
  std::string name_;
  core::UniqueFd fd_;
  // The file as made, by which the name is told to hold it still.
  struct stat made_;
};

/// Whether a process waiting for the folder's turn to give `file_name` in `folder` its own file
/// holds its new file now. An opener asks it holding the folder's turn shared (so that none of
/// those files becomes the database while it looks at them), and where one does, lets the turn go
/// and waits before it opens. A file nobody holds (its maker was killed) is passed over.
bool a_giver_waits(int folder, const std::string& file_name);

/// For a caller that has the folder's turn: removes the new files of `file_name` that nobody holds
/// (their makers were killed, or finished with them), whoever made them and whichever PID namespace
/// they ran in, with their journals, and journals whose file is gone; all but `keep`, the caller's
/// own. Files of earlier versions are removed where their maker ended. Best effort: what cannot be
/// listed or removed is left.
void remove_files_left_behind(int folder, const std::string& file_name, std::string_view keep = {});

/// The same when no process has the folder's turn now (otherwise they are left for a later call).
void remove_new_files_left_behind(int folder, const std::string& file_name);

}  // namespace tovik::atlas::storage
