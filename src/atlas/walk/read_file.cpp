// Opened without blocking so that a FIFO named like an ignore file cannot stall a walk.
#include "atlas/walk/read_file.h"

#include "core/file_read.h"

namespace tovik::atlas::walk {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto text = core::read_whole_file(path, {.no_wait = true, .regular_only = true});
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace tovik::atlas::walk
