// Opened as given, without a file-type check, so a directory fails with the system's own "Is a
// directory" from its first read.
#include "firewall/text_file.h"

#include "core/file_read.h"

namespace tovik::firewall {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  return core::read_utf8_file(path);
}

}  // namespace tovik::firewall
