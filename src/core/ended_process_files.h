// Files that a process names after itself ("<prefix><pid>-..."), made to be removed by the same
// process, and left behind when it is killed in between.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>

namespace tovik::core {

/// The process id that follows `prefix` in `name`, when a "-" follows it in turn
/// (".scan-stamp-4242-1a-0" with prefix ".scan-stamp-" gives 4242); none for any other name, and
/// for ids below 1, which name no single process.
std::optional<pid_t> name_maker(std::string_view name, std::string_view prefix);

/// What is asked of an entry of a listed folder: the listed folder's descriptor and the entry's name.
using EntryTest = std::function<bool(int listed, const char* name)>;

/// Asks `test` of each entry of the folder open as `folder` (O_PATH is enough) whose name begins
/// with `prefix`, until one passes; whether one did. What cannot be listed passes nothing.
bool any_entry(int folder, std::string_view prefix, const EntryTest& test);

/// Removes from the folder open as `folder` (O_PATH is enough) every entry named by `prefix`, a
/// process id and "-", whose process is no longer running. A process of another PID namespace
/// sharing the folder may look ended, and its file is then removed while in use: only for files that
/// no lock can tell. Best effort: what cannot be listed or removed is left.
void remove_files_of_ended_processes(int folder, std::string_view prefix);

}  // namespace tovik::core
