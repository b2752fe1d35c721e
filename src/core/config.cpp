// Reading `config.toml` into ProjectConfig with toml++. Each section is read by a table of its
// keys in declared order, which serves both the table form (keys by name) and the array form
// (elements by position). Any breach anywhere rejects the whole text; loading then falls back to
// the defaults and says why in one WARN event.
#include "core/config.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <exception>
#include <new>
#include <type_traits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config_nesting.h"
#include "core/config_wide_integers.h"
#include "core/contained_read.h"
#include "core/file_read.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::core {
namespace {

constexpr std::string_view kTarget = "tovik_core::config";
constexpr std::string_view kUnusableMessage = "Ignoring unusable config.toml, using defaults";

using Step = std::expected<void, ConfigError>;

// What a converter needs besides the value: the value's place for messages, and the integers
// too wide for the reader, which it holds as 0 at their own position.
struct Place {
  std::string_view where;
  const WideIntegers& wide;
};

std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::unexpected<ConfigError> wrong_type(const toml::node& node, std::string_view where, std::string_view expected) {
  return std::unexpected(
      ConfigError{fmt::format("{}: invalid type: {}, expected {}", where, kind_name(node), expected)});
}

// One converter per value type of the model.
template <typename T>
std::expected<T, ConfigError> convert(const toml::node& node, const Place& at);

template <>
std::expected<std::string, ConfigError> convert(const toml::node& node, const Place& at) {
  if (const auto* s = node.as_string()) return s->get();
  return wrong_type(node, at.where, "a string");
}

template <>
std::expected<bool, ConfigError> convert(const toml::node& node, const Place& at) {
  if (const auto* b = node.as_boolean()) return b->get();
  return wrong_type(node, at.where, "a boolean");
}

// The wide literal an integer node holds the place of, if any.
const WideInteger* wide_literal(const toml::value<int64_t>& node, const WideIntegers& wide) {
  if (node.get() != 0 || wide.values.empty()) return nullptr;
  const toml::source_position at = node.source().begin;
  const auto found = wide.values.find(TextPosition{at.line, at.column});
  return found == wide.values.end() ? nullptr : &found->second;
}

// How many integer nodes in `node` hold the place of a wide literal.
size_t count_wide_literals(const toml::node& node, const WideIntegers& wide) {
  size_t count = 0;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) count += count_wide_literals(value, wide);
  } else if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) count += count_wide_literals(element, wide);
  } else if (const auto* integer = node.as_integer()) {
    count += wide_literal(*integer, wide) != nullptr;
  }
  return count;
}

// The whole number an integer node stands for.
WideInteger integer_value(const toml::value<int64_t>& node, const WideIntegers& wide) {
  if (const WideInteger* literal = wide_literal(node, wide)) return *literal;
  const int64_t value = node.get();
  const bool negative = value < 0;
  return WideInteger{negative, negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value)};
}

template <>
std::expected<uint64_t, ConfigError> convert(const toml::node& node, const Place& at) {
  if (const auto* i = node.as_integer()) {
    const WideInteger value = integer_value(*i, at.wide);
    if (value.negative) {
      return std::unexpected(ConfigError{
          fmt::format("{}: invalid value: integer {}, expected an unsigned integer", at.where, to_string(value))});
    }
    if (value.magnitude > UINT64_MAX) {
      return std::unexpected(ConfigError{fmt::format(
          "{}: invalid value: integer {}, expected an unsigned integer of 64 bits", at.where, to_string(value))});
    }
    return static_cast<uint64_t>(value.magnitude);
  }
  return wrong_type(node, at.where, "an unsigned integer");
}

template <>
std::expected<double, ConfigError> convert(const toml::node& node, const Place& at) {
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* i = node.as_integer()) {
    const WideInteger value = integer_value(*i, at.wide);
    const double magnitude = static_cast<double>(value.magnitude);
    return value.negative ? -magnitude : magnitude;
  }
  return wrong_type(node, at.where, "a float");
}

template <>
std::expected<std::vector<std::string>, ConfigError> convert(const toml::node& node, const Place& at) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_type(node, at.where, "a list of strings");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* s = element.as_string();
    if (s == nullptr) return wrong_type(element, at.where, "a string in the list");
    out.push_back(s->get());
  }
  return out;
}

template <>
std::expected<std::optional<std::filesystem::path>, ConfigError> convert(const toml::node& node,
                                                                          const Place& at) {
  if (const auto* s = node.as_string()) return std::optional<std::filesystem::path>(s->get());
  return wrong_type(node, at.where, "a path");
}

template <typename Record>
struct Key {
  std::string_view name;
  Step (*read)(const toml::node& node, Record& record, const Place& at);
};

template <auto Member, typename Record>
Step read_member(const toml::node& node, Record& record, const Place& at) {
  using T = std::remove_cvref_t<decltype(record.*Member)>;
  auto value = convert<T>(node, at);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

#define TOVIK_KEY(Record, member) Key<Record>{#member, &read_member<&Record::member, Record>}

// Keys in declared order: the array form of a section fills them by position.
constexpr std::array kAtlasKeys{
    TOVIK_KEY(AtlasConfig, ignore_patterns),    TOVIK_KEY(AtlasConfig, max_file_size),
    TOVIK_KEY(AtlasConfig, parallel_workers),   TOVIK_KEY(AtlasConfig, db_filename),
    TOVIK_KEY(AtlasConfig, incremental),        TOVIK_KEY(AtlasConfig, extract_docstrings),
    TOVIK_KEY(AtlasConfig, detect_endpoints),   TOVIK_KEY(AtlasConfig, detect_contracts),
    TOVIK_KEY(AtlasConfig, auto_scan_on_first_search), TOVIK_KEY(AtlasConfig, track_git_commit),
};
constexpr std::array kSecurityKeys{
    TOVIK_KEY(SecurityConfig, allowed_extensions), TOVIK_KEY(SecurityConfig, denied_extensions),
    TOVIK_KEY(SecurityConfig, denied_directories), TOVIK_KEY(SecurityConfig, denied_file_patterns),
    TOVIK_KEY(SecurityConfig, strict_mode),
};
constexpr std::array kLoggingKeys{
    TOVIK_KEY(LoggingConfig, level),
    TOVIK_KEY(LoggingConfig, format),
    TOVIK_KEY(LoggingConfig, include_location),
    TOVIK_KEY(LoggingConfig, include_target),
};
constexpr std::array kFirewallKeys{
    TOVIK_KEY(FirewallConfig, enabled),
    TOVIK_KEY(FirewallConfig, allowed_deps_file),
    TOVIK_KEY(FirewallConfig, blocked_deps_file),
    TOVIK_KEY(FirewallConfig, typosquat_detection),
    TOVIK_KEY(FirewallConfig, typosquat_threshold),
};
constexpr std::array kGovernanceKeys{
    TOVIK_KEY(GovernanceConfig, require_index),
    TOVIK_KEY(GovernanceConfig, critical_paths),
    TOVIK_KEY(GovernanceConfig, min_artifacts_per_critical_path),
    TOVIK_KEY(GovernanceConfig, fail_closed_on_unavailable),
    TOVIK_KEY(GovernanceConfig, max_index_age_seconds),
};

#undef TOVIK_KEY

// A section given as a table is read by key name, as an array by position; a date or time
// leaves the defaults; any other scalar is the wrong kind for a section.
template <typename Record, size_t N>
Step read_section(const toml::table& document, std::string_view section, std::string_view record_name,
                  const std::array<Key<Record>, N>& keys, const WideIntegers& wide, Record& record) {
  const toml::node* node = document.get(section);
  if (node == nullptr) return {};
  if (const auto* table = node->as_table()) {
    for (const Key<Record>& key : keys) {
      if (const toml::node* value = table->get(key.name)) {
        const std::string where = fmt::format("{}.{}", section, key.name);
        if (auto step = key.read(*value, record, Place{where, wide}); !step) return step;
      }
    }
    return {};
  }
  if (const auto* array = node->as_array()) {
    const size_t n = std::min(array->size(), N);
    for (size_t i = 0; i < n; ++i) {
      const std::string where = fmt::format("{}[{}]", section, i);
      if (auto step = keys[i].read((*array)[i], record, Place{where, wide}); !step) return step;
    }
    return {};
  }
  if (node->is_date() || node->is_time() || node->is_date_time()) return {};
  return wrong_type(*node, section, record_name);
}

// The index lives below `.tovik/`: a name that is absolute, climbs out with "..", or names the
// folder itself would open (and make an index of) a file elsewhere.
Step check_db_filename(const std::string& db_filename) {
  const std::filesystem::path name(db_filename);
  size_t depth = 0;
  bool inside = !name.is_absolute();
  for (const std::filesystem::path& part : name) {
    if (!inside) break;
    if (part == "..") {
      inside = depth > 0;
      if (inside) --depth;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  if (inside && depth > 0) return {};
  return std::unexpected(
      ConfigError{fmt::format("atlas.db_filename: \"{}\" does not stay inside .tovik/", db_filename)});
}

std::expected<ProjectConfig, ConfigError> read_document(const toml::table& document, const WideIntegers& wide) {
  ProjectConfig config;
  Step step = read_section(document, "atlas", "struct AtlasConfig", kAtlasKeys, wide, config.atlas);
  if (step) step = check_db_filename(config.atlas.db_filename);
  if (step) step = read_section(document, "security", "struct SecurityConfig", kSecurityKeys, wide, config.security);
  if (step) step = read_section(document, "logging", "struct LoggingConfig", kLoggingKeys, wide, config.logging);
  if (step) step = read_section(document, "firewall", "struct FirewallConfig", kFirewallKeys, wide, config.firewall);
  if (step) {
    step = read_section(document, "governance", "struct GovernanceConfig", kGovernanceKeys, wide, config.governance);
  }
  if (!step) return std::unexpected(std::move(step.error()));
  return config;
}

std::expected<ProjectConfig, std::string> read_config_file(const std::filesystem::path& path,
                                                           const std::filesystem::path& project_root) {
  // The name may be a symbolic link to a device or a pipe (a checked-out project can carry one):
  // opening does not wait for a writer and only a regular file is read, so that construction can
  // neither hang nor read without end. Below the project root it may not lead out of the project.
  auto text = project_root.empty() ? read_utf8_file(path, {.no_wait = true, .regular_only = true})
                                   : read_utf8_below(project_root, path.lexically_relative(project_root));
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = parse_project_config(*text);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

}  // namespace

std::expected<ProjectConfig, ConfigError> parse_project_config(std::string_view toml_text) {
  // The reader recurses once per level of nesting: too deep a text is refused before it is read.
  if (auto nesting = check_config_nesting(toml_text); !nesting) {
    return std::unexpected(ConfigError{std::move(nesting.error())});
  }
  // The reader holds integers in 64 bits; the wider ones are taken out first and read here.
  auto wide = take_wide_integers(toml_text);
  if (!wide) return std::unexpected(ConfigError{std::move(wide.error())});
  try {
    const toml::table document = toml::parse(wide->text);
    // Each wide literal must have come back as a value where it stood (the nesting check bounds
    // the recursion).
    if (count_wide_literals(document, *wide) != wide->values.size()) {
      return std::unexpected(ConfigError{"an integer wider than 64 bits stands where no value can be read"});
    }
    return read_document(document, *wide);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(
        ConfigError{fmt::format("{} at line {} column {}", e.description(), at.line, at.column)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(ConfigError{"out of memory"});
  } catch (const std::exception& e) {
    return std::unexpected(ConfigError{e.what()});
  }
}

ProjectConfig load_project_config(const std::filesystem::path& config_file,
                                  const std::filesystem::path& project_root) {
  struct stat st {};
  if (::stat(config_file.c_str(), &st) != 0) return ProjectConfig{};
  auto config = read_config_file(config_file, project_root);
  if (config) return std::move(*config);
  TOVIK_EVENT(log::Level::Warn, kTarget, kUnusableMessage, {"path", log::display(path_text(config_file))},
              {"error", log::display(config.error())});
  return ProjectConfig{};
}

}  // namespace tovik::core
