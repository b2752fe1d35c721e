// DetectedPattern: one architectural pattern found among the indexed definitions (a CRUD class or
// module, a repository, a factory, a service-layer class, a singleton), one row of the `patterns`
// table. PatternType names the pattern and is stored as a fixed lower-case text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::atlas {

/// The detectors produce the first five; the rest are only ever read back from a stored table.
enum class PatternType : uint8_t {
  Crud = 0,
  Repository = 1,
  Factory = 2,
  ServiceLayer = 3,
  Singleton = 4,
  Strategy = 5,
  Observer = 6,
  Decorator = 7,
  Adapter = 8,
  Facade = 9,
};

/// Every pattern type, in type order.
inline constexpr PatternType kAllPatternTypes[] = {
    PatternType::Crud,     PatternType::Repository, PatternType::Factory,   PatternType::ServiceLayer,
    PatternType::Singleton, PatternType::Strategy,  PatternType::Observer,  PatternType::Decorator,
    PatternType::Adapter,  PatternType::Facade,
};

/// The stored and displayed text, e.g. "service_layer".
std::string_view pattern_type_text(PatternType type);

struct DetectedPattern {
  PatternType pattern_type = PatternType::Crud;
  /// The class name ("UserService") or, for a CRUD module, the file name without extension ("users").
  std::string name;
  /// The file the pattern was found in, e.g. "app/services/users.py".
  std::string file_path;
  /// From 0.0 to 1.0, e.g. 0.75 for a CRUD class with three verbs.
  double confidence = 0.0;
  /// Qualified names of the definitions that make up a CRUD pattern; empty for the others.
  std::vector<std::string> artifacts;
  /// The words that matched, e.g. {"create", "get", "list"}; CRUD patterns only.
  std::vector<std::string> indicators;
  /// One sentence, e.g. "Class 'UserStore' follows Repository pattern (data access abstraction)".
  std::string explanation;

  bool operator==(const DetectedPattern&) const = default;
};

}  // namespace tovik::atlas
