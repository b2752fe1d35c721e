// White_Space is a short fixed list, tested here without a property lookup; lower-casing goes
// through ICU's UTF-8 case mapping, which knows the full (not just one-to-one) mappings.
#include "core/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

#include "core/text.h"

namespace tovik::core {
namespace {

bool white_space_at(std::string_view s, size_t i, size_t& len) {
  const Utf8Char c = decode_utf8_at(s, i);
  len = c.length;
  return len != 0 && is_white_space(c.code_point);
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

void ascii_lower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && white_space_at(text, 0, len)) text.remove_prefix(len);
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!white_space_at(text, start, len) || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (!ascii) {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
      UErrorCode status = U_ZERO_ERROR;
      return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
    out.assign(text.size() + 16, '\0');
    for (int attempt = 0; map && attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                   text.data(), static_cast<int32_t>(text.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(written), '\0');
        continue;
      }
      if (U_FAILURE(status)) break;
      out.resize(static_cast<size_t>(written));
      return out;
    }
  }
  // ASCII text, or a case map ICU could not provide (out of memory): fold ASCII letters only.
  out.assign(text);
  ascii_lower(out);
  return out;
}

}  // namespace tovik::core
