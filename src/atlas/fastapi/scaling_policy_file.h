// Reading `.tovik/fastapi_scaling.yaml` into a FastapiScalingPolicy. A missing file means the
// built-in default policy; a file that cannot be read or does not make a policy is an
// `AnalysisConfig` error naming the file, never a partial policy. The YAML layer bounds nesting
// depth and alias expansion, so a hostile file is refused rather than exhausting memory or stack.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "atlas/fastapi/scaling_policy.h"
#include "core/atlas_error.h"
#include "core/yaml/yaml_error.h"

namespace tovik::atlas::fastapi {

/// `<root>/.tovik/fastapi_scaling.yaml`.
std::filesystem::path scaling_policy_path(const std::filesystem::path& project_root);

/// The policy of one YAML document. Required: `version`, and the identifying keys of list entries
/// (a call pattern's `pattern`, a resource's `kind`, a job queue's `name` and `package`). Unknown
/// keys are skipped at every level; a key given twice in one mapping is an error. A section left
/// out takes its section default; a section written (even empty) takes each missing key's own
/// value. No document is "EOF while parsing a value".
std::expected<FastapiScalingPolicy, core::yaml::YamlError> parse_scaling_policy_yaml(std::string_view text);

/// The project's policy, read afresh on every call: the built-in default policy when the file's
/// status cannot be had (no file, no `.tovik`), else the file's policy, or `AnalysisConfig`
/// {file path, the reason} when it cannot be read as UTF-8 text or parsed. A file reached through
/// a link that leads out of the project is not read: its reason is "the file lies outside the
/// project folder", and nothing of the linked file appears in it. Logs nothing.
std::expected<FastapiScalingPolicy, core::AtlasError> load_fastapi_scaling_policy(
    const std::filesystem::path& project_root);

}  // namespace tovik::atlas::fastapi
