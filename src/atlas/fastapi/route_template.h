// Matching a declared route template such as "files/{name}.txt" or "objects/{bucket}/{key:path}"
// against a request path the way URL routing does. The match is a pass over the template's pieces
// that keeps, for every position of the path, whether the pieces so far can end there; its cost
// grows with the product of the two lengths, never exponentially, and it does not recurse.
#pragma once

#include <string_view>

namespace tovik::atlas::fastapi {

/// Whether the whole of `path` is served by `route_template`. A parameter is "{name}" or
/// "{name:converter}" anywhere in the template, also inside a segment; what it takes by converter:
/// - "str", and any converter routing would not know: one or more characters other than "/";
/// - "int": one or more ASCII digits; "float": digits with an optional "." and digits after it;
/// - "uuid": 8-4-4-4-12 lowercase hexadecimal digits joined by "-";
/// - "path": any characters, "/" included, possibly none.
/// Any other text, "{}", "{:x}" and "{x:}" among it, must be byte-equal.
bool route_template_matches(std::string_view route_template, std::string_view path);

}  // namespace tovik::atlas::fastapi
