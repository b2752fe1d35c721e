// Text helpers shared by every layer: the one UTF-8 decoder and validator (strict: no overlong
// forms, no surrogates, nothing above U+10FFFF), lossy decoding (one U+FFFD per maximal invalid
// subsequence), paths rendered as text, and the text of operating-system errors.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::core {

/// One decoded character: its code point and the length of its UTF-8 sequence (1 to 4), or length 0
/// when no valid sequence starts where it was read.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};

/// The character whose UTF-8 sequence starts at `text[i]` (`i` < size).
Utf8Char decode_utf8_at(std::string_view text, size_t i);

/// The character at `text[i]`, moving `i` past it; where no valid sequence starts, U+FFFD and one
/// byte.
char32_t next_utf8_char(std::string_view text, size_t& i);

/// Every character of `text` as `next_utf8_char` reads them, into `out` (cleared first).
void decode_utf8_chars(std::string_view text, std::vector<char32_t>& out);

/// Appends `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// The offset of the first byte that starts no valid sequence, or npos when all of `text` is
/// valid UTF-8.
size_t first_invalid_utf8(std::string_view text);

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
