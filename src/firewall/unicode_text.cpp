// UTF-8 decoding and White_Space are small enough to do here; lower-casing goes through ICU,
// which knows the full (not just one-to-one) case mappings.
#include "firewall/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <memory>

namespace tovik::firewall {
namespace {

// Holds exactly the code points with Unicode's White_Space property, such as tab through carriage
// return, NEL, no-break space and the U+2000 to U+200A spaces.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// Decodes the character starting at `i`, advancing `i`; an invalid sequence yields U+FFFD for
/// one byte.
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // below min 0x80, so it yields U+FFFD and advances one byte; the stray 80 then yields a second
  // U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

/// Length in bytes of the white space run at the end of `s` (decoding backwards by lead bytes).
size_t trailing_space_bytes(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t i = start;
    const char32_t c = next_scalar(s, i);
    // Stops unless that start decodes to exactly the bytes up to `end`, so invalid bytes never
    // count as space. For U+3000 (E3 80 80) at the end, start is 0, decoding reaches 3, and the
    // run is 3 bytes.
    if (i != end || !is_white_space(c)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    // An invalid byte decodes to U+FFFD, which is not white space, so trimming stops there.
    if (!is_white_space(next_scalar(text, next))) break;
    i = next;
  }
  text.remove_prefix(i);
  text.remove_suffix(trailing_space_bytes(text));
  return text;
}

void decode_scalars(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) out.push_back(next_scalar(text, i));
}

std::string to_lower(std::string_view text) {
  // Pure ASCII is lowered byte by byte without opening an ICU case map.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The unique_ptr closes the map on every return path.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Full case mappings can grow the text, so the first try gets 3 bytes per input byte plus 4; on
  // overflow ICU's `needed` sizes the retry.
  std::string out(text.size() * 3 + 4, '\0');
  const auto length = static_cast<int32_t>(text.size());
  int32_t needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map.get(), out.data(), needed, text.data(), length, &status);
  }
  // On any ICU failure the text comes back unchanged rather than half lowered.
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(needed));
  return out;
}

}  // namespace tovik::firewall
