// The files of a project's git repository that git opens to tell the checked-out commit, found the
// way git looks for them. git opens and reads them without asking what they are, so a FIFO or a
// device in one of their places (a checked-out project can carry one) would keep it waiting for
// ever; such a repository is not handed to git at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovik::atlas::scan {

/// The file's single line without its line feed; none when it holds anything else.
std::optional<std::string_view> single_line(std::string_view text);

/// A folder that git would take for a repository folder itself (HEAD, objects/ and refs/).
bool looks_like_git_dir(const std::filesystem::path& dir);

/// Whether git may be asked about HEAD in `root`: false when one of the files it would open on the
/// way exists and is neither a regular file nor a folder. Those are the `HEAD` met in every folder
/// that git tries, from `root` upward, as a repository of its own; the `.git` file; and in the
/// repository found, its `HEAD`, `commondir`, `config`, `packed-refs` and the loose refs that HEAD
/// leads to. Links are followed, as git follows them; a dangling link counts as no file.
bool git_files_are_plain(const std::filesystem::path& root);

}  // namespace tovik::atlas::scan
