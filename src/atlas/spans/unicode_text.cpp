// White_Space trimming and lower-casing over ICU's UTF-8 case mapping.
#include "atlas/spans/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace tovik::atlas::spans {
namespace {

// Decodes one code point at i (forward) or just before i (backward). It moves i only when that
// code point has the White_Space property. An invalid sequence decodes to a negative value and
// stops the trim, which is why invalid bytes at the edges stay.
bool is_white_space_at(std::string_view text, int32_t& i, bool forward) {
  UChar32 c = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  if (forward) {
    int32_t j = i;
    U8_NEXT(s, j, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    i = j;
  } else {
    int32_t j = i;
    U8_PREV(s, 0, j, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    i = j;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

// Both loops advance purely through is_white_space_at's reference argument. All-space text ends
// with begin at the end and yields an empty view.
std::string_view trim_white_space(std::string_view text) {
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(text.size()) && is_white_space_at(text, begin, true)) {
  }
  int32_t end = static_cast<int32_t>(text.size());
  while (end > begin && is_white_space_at(text, end, false)) {
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// One case map per thread, opened on first use with the root locale "". If opening fails, the
// pointer is null, the loop is skipped, and the ASCII fallback runs.
std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  // Sixteen bytes of slack cover most growth from full lower-casing. On overflow, `written` holds
  // the needed length, so the second attempt uses exactly that size.
  std::string out(text.size() + 16, '\0');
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
  // The case map could not be used (out of memory in ICU): fall back to ASCII folding.
  std::string fallback(text);
  for (char& c : fallback) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fallback;
}

}  // namespace tovik::atlas::spans
