// Text helpers shared by every layer: lossy UTF-8 decoding (one U+FFFD per maximal invalid
// subsequence), paths rendered as text, and the text of operating-system errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::core {

/// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// True when `bytes` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// A path as text: its bytes decoded with `lossy_utf8`.
std::string path_text(const std::filesystem::path& path);

/// The system's message for `errnum` followed by " (os error N)",
/// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace tovik::core
