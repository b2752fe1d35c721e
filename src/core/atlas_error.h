// AtlasError: the error of the index engine, repository, migrations, scanner and parser.
// Fourteen variants in a fixed order (the variant index is the variant number); each renders one
// fixed message template through `to_string`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/io_error.h"

namespace tovik::core {

namespace atlas_errors {
struct WalkError { std::filesystem::path path; std::string message; };
struct ParseError { std::filesystem::path path; std::string message; };
struct InvalidSyntax { std::filesystem::path path; uint64_t line = 0; std::string message; };
/// `operation` is the label of the failed step ("open", "schema", "insert_call_edge", ...).
struct Database { std::string operation; std::string message; };
struct SchemaMigration { uint32_t from = 0; uint32_t to = 0; std::string message; };
struct FileNotFound { std::filesystem::path path; };
struct FileTooLarge { std::filesystem::path path; uint64_t size = 0; uint64_t max = 0; };
struct InvalidEncoding { std::filesystem::path path; std::string message; };
struct ProjectRootNotFound { std::filesystem::path path; };
struct Io { IoError error; };
struct AtlasUnavailable { std::string reason; bool recoverable = false; };
struct IndexStale { std::string reason; };
struct SchemaVersionMismatch { uint32_t found = 0; uint32_t expected = 0; };
struct AnalysisConfig { std::filesystem::path path; std::string message; };
}  // namespace atlas_errors

struct AtlasError {
  using Variant = std::variant<atlas_errors::WalkError, atlas_errors::ParseError, atlas_errors::InvalidSyntax,
                               atlas_errors::Database, atlas_errors::SchemaMigration, atlas_errors::FileNotFound,
                               atlas_errors::FileTooLarge, atlas_errors::InvalidEncoding,
                               atlas_errors::ProjectRootNotFound, atlas_errors::Io,
                               atlas_errors::AtlasUnavailable, atlas_errors::IndexStale,
                               atlas_errors::SchemaVersionMismatch, atlas_errors::AnalysisConfig>;
  Variant value;

  template <typename T>
  AtlasError(T v) : value(std::move(v)) {}  // NOLINT: implicit from any variant record

  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  /// The message text of this error (the variant's template filled in).
  std::string to_string() const;

  // Shorthands for the common constructions.
  static AtlasError database(std::string operation, std::string message) {
    return atlas_errors::Database{std::move(operation), std::move(message)};
  }
  static AtlasError io(IoError e) { return atlas_errors::Io{std::move(e)}; }
  static AtlasError io_errno(int errnum) { return atlas_errors::Io{IoError::from_errno(errnum)}; }
};

}  // namespace tovik::core
