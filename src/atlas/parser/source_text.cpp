// File reading and the byte-level helpers of the parser. These run for every file, cached or not,
// so hashing is one OpenSSL digest; the file itself is read by the shared whole-file reader.
#include "atlas/parser/source_text.h"

#include <openssl/sha.h>

#include <bit>
#include <cstring>
#include <limits>

#include "core/file_read.h"
#include "core/text.h"

namespace tovik::atlas::parser {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  // A FIFO or device named like a source file must neither stall the parse nor be read without end.
  return core::read_utf8_file(path, {.no_wait = true, .regular_only = true});
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The plain digest functions, not the EVP ones: those look the algorithm up in OpenSSL's library
  // context, which its exit handler frees while a thread of an exiting host may still be scanning.
  // The plain functions keep no state outside `context`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  std::string out;
  out.reserve(sizeof digest * 2);
  for (size_t i = 0; i < sizeof digest; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

uint64_t count_lines(std::string_view text) {
  // Eight bytes at a time: a byte equal to '\n' becomes 0x80 in `hits`, all others 0. Every file
  // read passes through here, cached or not, so the byte-wise loop was worth replacing.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  uint64_t feeds = 0;
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    const uint64_t x = word ^ (kOnes * '\n');
    const uint64_t hits = ~(((x & kLow7) + kLow7) | x | kLow7);
    feeds += static_cast<uint64_t>(std::popcount(hits));
  }
  for (; at < text.size(); ++at) feeds += text[at] == '\n' ? 1 : 0;
  const bool open_last = !text.empty() && text.back() != '\n';
  return feeds + (open_last ? 1 : 0);
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

uint64_t extract_syntax_error_line(std::string_view text) {
  const size_t at = text.find("line ");
  if (at == std::string_view::npos) return 0;
  uint64_t value = 0;
  bool any = false;
  for (size_t i = at + 5; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
    any = true;
  }
  return any ? value : 0;
}

std::string path_cache_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = text.starts_with('/');
  std::string key(absolute ? 1 : 0, '/');
  size_t i = absolute ? 1 : 0;
  bool first = true;
  while (i <= text.size()) {
    const size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part(text.data() + i, end - i);
    // "." counts only as the very first component ("./a" is not "a"); inner ones vanish.
    const bool keep = !part.empty() && (part != "." || (first && key.empty()));
    if (keep) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return key;
}

}  // namespace tovik::atlas::parser
