// Construction of a firewall: policy, tables, log lines.
#include "firewall/firewall.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"
#include "firewall/policy_file.h"
#include "firewall/production_defaults.h"

namespace tovik::firewall {

namespace log = core::log;

// Only File gives "file"; the other enum value renders as "production_defaults".
std::string_view config_source_text(ConfigSource source) {
  return source == ConfigSource::File ? "file" : "production_defaults";
}

// The root is neither checked nor made absolute, so a relative root yields a relative policy path.
std::filesystem::path policy_path(std::string_view project_root) {
  return std::filesystem::path(project_root) / ".tovik" / "firewall.yaml";
}

Firewall build_firewall(std::string project_root) {
  Firewall fw;
  const std::filesystem::path path = policy_path(project_root);
  // Any failure to load or validate the file falls back to the defaults instead of failing
  // construction; config_path then stays empty.
  if (auto loaded = load_policy_file(path, std::filesystem::path(project_root))) {
    fw.policy = std::move(*loaded);
    fw.config_source = ConfigSource::File;
    fw.config_path = core::path_text(path);
  } else {
    // The warning carries the load error's text, so the log shows why the file was rejected.
    log::event(log::Level::Warn, kLogTarget,
               fmt::format("No firewall policy found at {}: {}, using production defaults", core::path_text(path),
                           loaded.error().to_string()));
    fw.policy = production_default_policy();
  }
  // The validator is built from whichever policy was chosen, so it must come after both branches.
  fw.validator = build_import_validator(fw.policy);
  TOVIK_EVENT(log::Level::Info, kLogTarget, "Firewall initialized", {"project", log::display(project_root)});
  // Moved only now because the INFO event just above still reads project_root.
  fw.project_root = std::move(project_root);
  return fw;
}

}  // namespace tovik::firewall
