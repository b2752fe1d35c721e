// The grep of the engine as the span search needs it: hits whose `file_path` still holds the
// file's relative path as its bytes, so that the file can be opened again for its snippet. Paths
// that are not valid UTF-8 get their lossy text (U+FFFD) only when results leave the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/engine/vurav.h"

namespace tovik::atlas {

/// `Vurav::grep_lines` (log scope and ERROR event included) before its paths become text.
std::expected<std::vector<FileLineHits>, core::AtlasError> grep_lines_raw(const Vurav& engine, std::string_view query,
                                                                          uint64_t limit,
                                                                          const std::optional<std::string>& path_glob);

/// Replaces each `file_path` that is not valid UTF-8 with its lossy text.
void with_text_paths(std::vector<SpanHit>& hits);
void with_text_paths(std::vector<FileLineHits>& files);

}  // namespace tovik::atlas
