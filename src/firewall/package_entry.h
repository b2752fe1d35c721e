// The package name of an allowed-packages entry: "requests>=2.0" names "requests",
// "uvicorn[standard]" names "uvicorn". Used to build the allowed set and to validate a policy.
#pragma once

#include <string>
#include <string_view>

namespace tovik::firewall {

/// The trimmed entry up to its first version or extras character (< > space ! = [ ~); the whole
/// trimmed entry when that character is first or absent; empty for a blank entry.
std::string package_name_of_entry(std::string_view entry);

}  // namespace tovik::firewall
