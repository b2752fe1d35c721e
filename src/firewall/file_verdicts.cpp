// Validation reads nothing but the tables, so a file is judged import by import in one pass.
#include "firewall/file_verdicts.h"

#include <utility>
#include <variant>

namespace tovik::firewall {

FileVerdicts judge_imports(const ImportValidator& validator, std::string_view source) {
  FileVerdicts out;
  std::vector<PythonImport> imports = extract_python_imports(source);
  out.imports_found = imports.size();
  for (PythonImport& found : imports) {
    ValidationResult verdict = validate_import(validator, found.module);
    if (!std::holds_alternative<validation::Allowed>(verdict)) {
      out.violations.push_back(ImportViolation{std::move(found), std::move(verdict)});
    }
  }
  return out;
}

}  // namespace tovik::firewall
