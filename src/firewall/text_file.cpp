// Opened as given, without a file-type check, so a directory fails with the system's own "Is a
// directory" from its first read.
#include "firewall/text_file.h"

#include "core/file_read.h"
#include "core/text.h"

namespace tovik::firewall {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto data = core::read_whole_file(path);
  if (!data) return std::unexpected(data.error().to_string());
  if (!core::is_valid_utf8(*data)) return std::unexpected(std::string(kNotUtf8Message));
  return std::move(*data);
}

}  // namespace tovik::firewall
