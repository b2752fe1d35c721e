// The verdicts on the imports of one Python file, as `analyze_file` reports them: how many imports
// the file holds and, in the order found, each one that is not allowed with its verdict.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "firewall/import_validator.h"
#include "firewall/python_imports.h"
#include "firewall/validation_result.h"

namespace tovik::firewall {

struct ImportViolation {
  PythonImport found;
  /// Blocked, Typosquat or Unknown; never Allowed.
  ValidationResult verdict;
};

struct FileVerdicts {
  /// Every import found, allowed ones included.
  size_t imports_found = 0;
  std::vector<ImportViolation> violations;
};

/// Finds the imports of `source` and judges each module name.
FileVerdicts judge_imports(const ImportValidator& validator, std::string_view source);

}  // namespace tovik::firewall
