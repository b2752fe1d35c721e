// UTF-8 decoding and validation, lossy decoding and OS-error texts.
#include "core/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tovik::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal invalid subsequence (at least 1) when the bytes there are not valid.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2; lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2; hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3; lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3; hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, size_t i) {
  size_t bad = 1;
  const size_t n = valid_sequence(text, i, bad);
  if (n == 0) return {};
  const auto b0 = static_cast<unsigned char>(text[i]);
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, n};
}

char32_t next_utf8_char(std::string_view text, size_t& i) {
  const Utf8Char c = decode_utf8_at(text, i);
  if (c.length == 0) {
    ++i;
    return 0xFFFD;
  }
  i += c.length;
  return c.code_point;
}

void decode_utf8_chars(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) out.push_back(next_utf8_char(text, i));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t first_invalid_utf8(std::string_view text) {
  // Whole files pass through here: ASCII is skipped thirty-two bytes at a time, then eight, and
  // from a word that holds other bytes straight to the first of them.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const char* data = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (n - i >= 32) {
      uint64_t words[4];
      std::memcpy(words, data + i, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
      i += 32;
    }
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if (const uint64_t high = word & kHighBits) {
        if constexpr (std::endian::native == std::endian::little) i += static_cast<size_t>(__builtin_ctzll(high)) / 8;
        break;
      }
      i += 8;
    }
    if (i >= n) break;
    size_t bad = 1;
    const size_t length = valid_sequence(text, i, bad);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole; each maximal invalid subsequence becomes one U+FFFD.
  while (true) {
    const size_t at = first_invalid_utf8(bytes);
    out.append(bytes.substr(0, at));
    if (at == std::string_view::npos) return out;
    size_t bad = 1;
    valid_sequence(bytes, at, bad);
    out.append(kReplacement);
    bytes.remove_prefix(at + bad);
  }
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, errnum);
}

}  // namespace tovik::core
