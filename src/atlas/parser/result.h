// The result type of the parser's readers and walkers, and the error they report: a ParseError
// without a path, since they do not know the file (the parse of a file fills its path in).
#pragma once

#include <expected>
#include <string>

#include "core/atlas_error.h"

namespace tovik::atlas::parser {

template <typename T>
using Result = std::expected<T, core::AtlasError>;

/// A ParseError with an empty path.
core::AtlasError parse_error(std::string message);

}  // namespace tovik::atlas::parser
