// ProjectConfig: the parsed form of a project's `.tovik/config.toml`, five sections with a
// built-in default for every key (a default-constructed record holds the defaults), the TOML
// parser and the loading rule engine construction uses (an unusable file gives the defaults).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::core {

/// The name of the configuration file inside the project's `.tovik/` folder.
inline constexpr std::string_view kConfigFileName = "config.toml";

/// Table `atlas`: the index engine's settings.
struct AtlasConfig {
  /// Glob patterns every walk of the project's Python files leaves out, after `.tovikignore`.
  std::vector<std::string> ignore_patterns = {"__pycache__", ".venv",        "venv",
                                              "node_modules", ".git",        ".tox",
                                              ".pytest_cache", ".mypy_cache", "*.egg-info"};
  /// Files larger than this many bytes are left out of every walk.
  uint64_t max_file_size = 1000000;
  /// Handed to the file walker.
  uint64_t parallel_workers = 4;
  /// The index database, joined onto `<root>/.tovik/` (an absolute value stands alone).
  std::string db_filename = "atlas.sqlite";
  bool incremental = true;
  bool extract_docstrings = true;
  bool detect_endpoints = true;
  bool detect_contracts = true;
  /// False: the staleness check looks at nothing and never scans.
  bool auto_scan_on_first_search = true;
  bool track_git_commit = true;

  bool operator==(const AtlasConfig&) const = default;
};

/// Table `security`: the file access check. Extensions are written without the leading dot.
struct SecurityConfig {
  /// Consulted only when `strict_mode` is true.
  std::vector<std::string> allowed_extensions = {"py", "pyi", "md", "rst", "txt", "yaml", "yml", "toml", "json"};
  std::vector<std::string> denied_extensions = {"pem", "key", "crt", "p12", "pfx", "jks", "keystore"};
  std::vector<std::string> denied_directories = {"secrets", "certs", "certificates", "private", ".ssh"};
  /// Glob patterns on file names, e.g. ".env.*".
  std::vector<std::string> denied_file_patterns = {".env",    ".env.*",      "*.secret",     "*.secrets",
                                                   "id_rsa*", "id_ed25519*", "*password*", "*credentials*"};
  bool strict_mode = false;

  bool operator==(const SecurityConfig&) const = default;
};

/// Table `logging`: kept but not used; the log sink is set up by `init_logging` alone.
struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  bool include_location = false;
  bool include_target = true;

  bool operator==(const LoggingConfig&) const = default;
};

/// Table `firewall`: kept but not used; the firewall reads `.tovik/firewall.yaml`.
struct FirewallConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> allowed_deps_file;
  std::optional<std::filesystem::path> blocked_deps_file;
  bool typosquat_detection = true;
  double typosquat_threshold = 0.8;

  bool operator==(const FirewallConfig&) const = default;
};

/// Table `governance`: kept but not used.
struct GovernanceConfig {
  bool require_index = false;
  std::vector<std::string> critical_paths;
  uint64_t min_artifacts_per_critical_path = 1;
  bool fail_closed_on_unavailable = false;
  uint64_t max_index_age_seconds = 0;

  bool operator==(const GovernanceConfig&) const = default;
};

struct ProjectConfig {
  AtlasConfig atlas;
  SecurityConfig security;
  LoggingConfig logging;
  FirewallConfig firewall;
  GovernanceConfig governance;

  bool operator==(const ProjectConfig&) const = default;
};

/// Why a configuration text was rejected: the TOML reader's message or a wrong value type.
struct ConfigError {
  std::string message;
};

/// Parses the whole text of a `config.toml`. Missing sections and keys take their defaults; keys
/// outside the model are ignored; the first wrong value type or TOML breach is the error (never a
/// partial configuration). Integers may run from -2^127 to 2^128 - 1 wherever they stand; the
/// unsigned keys take 0 to 2^64 - 1.
std::expected<ProjectConfig, ConfigError> parse_project_config(std::string_view toml_text);

/// Reads `config_file` (normally `<root>/.tovik/config.toml`). An absent file, or one whose
/// metadata cannot be read, gives the defaults silently; a file that exists but cannot be read,
/// is not UTF-8 or does not parse gives the whole default configuration and one WARN event
/// (target `tovik_core::config`, fields `path` and `error`). Never fails. Given `project_root`
/// (a folder `config_file` lies below), a file that leads out of it, through a link, is unusable.
ProjectConfig load_project_config(const std::filesystem::path& config_file,
                                  const std::filesystem::path& project_root = {});

}  // namespace tovik::core
