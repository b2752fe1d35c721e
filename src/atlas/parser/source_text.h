// The parser's work on a file's raw text before and beside the interpreter: reading it as UTF-8,
// hashing it, counting its lines, keying it in the cache and finding the line of a syntax error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::atlas::parser {

/// The whole file, checked to be UTF-8; only a regular file is read, opened without waiting. On
/// failure the I/O error's text, e.g. "stream did not contain valid UTF-8", "not a regular file"
/// or "No such file or directory (os error 2)".
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

/// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// Lines of `text`: pieces ending in a line feed, plus a non-empty last piece without one.
uint64_t count_lines(std::string_view text);

/// `text` without a leading UTF-8 byte order mark.
std::string_view strip_bom(std::string_view text);

/// The number after the first "line " in an exception text; 0 when absent or out of range.
uint64_t extract_syntax_error_line(std::string_view text);

/// A key under which paths equal component by component are equal: repeated and trailing
/// separators and inner "." components do not count; nothing is made absolute.
std::string path_cache_key(const std::filesystem::path& path);

}  // namespace tovik::atlas::parser
