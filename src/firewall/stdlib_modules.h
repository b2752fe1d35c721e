// The names of the Python standard library's top-level modules, compiled in as one text with a
// name per line and parsed into a set when a firewall is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::firewall {

/// 300 module names in ascending byte order, each line ended by a line feed.
extern const std::string_view kStdlibModules;

/// Splits `text` into lines; skips empty lines and lines whose first byte is "#"; trims the rest.
std::vector<std::string> parse_module_list(std::string_view text);

}  // namespace tovik::firewall
