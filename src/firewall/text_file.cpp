// Opened without waiting and read only when it is a regular file: a FIFO named like the file would
// otherwise stall the caller and a device could be read without end. A directory fails with the
// system's own "Is a directory".
#include "firewall/text_file.h"

#include "core/file_read.h"

namespace tovik::firewall {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  return core::read_utf8_file(path, {.no_wait = true, .regular_only = true});
}

}  // namespace tovik::firewall
