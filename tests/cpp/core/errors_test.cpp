// Every AtlasError message, its conversion into CoreError and the boundary text the user sees,
// plus CoreError's own texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/atlas_error.h"
#include "core/core_error.h"

namespace tovik::core {
namespace {

using namespace atlas_errors;
using K = CoreErrorKind;

// Each row is checked three ways: the AtlasError's own to_string, the CoreErrorKind that
// to_core_error picks, and the CoreError text shown at the boundary. The boundary often rewords
// the message. For example, SchemaMigration{3, 4, ...} reads "from v3 to v4" in its own message
// but "(v3 -> v4)" once converted, and FileTooLarge swaps "exceeds maximum size" for "too large".
TEST(AtlasErrorMessages, EveryVariantAndItsConversion) {
  // The last two rows use this path to show that bytes which are not UTF-8 get replaced the same
  // way whether the path stands bare or inside quotes.
  const std::filesystem::path bad_path("dir/\xff.py");  // shown with U+FFFD
  const struct {
    const char* name;
    AtlasError error;
    std::string message;
    K kind;
    std::string boundary;
  } cases[] = {
      {"walk", WalkError{"src", "permission denied"}, "Failed to walk directory 'src': permission denied", K::Io,
       "I/O error: Failed to walk src: permission denied"},
      {"parse", ParseError{"a/b.py", "unexpected indent"}, "Failed to parse Python file 'a/b.py': unexpected indent",
       K::Parse, "Parse error in a/b.py: unexpected indent"},
      {"syntax", InvalidSyntax{"a/b.py", 7, "invalid syntax"}, "Syntax error in 'a/b.py' at line 7: invalid syntax",
       K::Parse, "Parse error in a/b.py: Line 7: invalid syntax"},
      {"database", AtlasError::database("schema", "near \"x\": syntax error"),
       "Database error in schema: near \"x\": syntax error", K::Database,
       "Database error: schema: near \"x\": syntax error"},
      {"migration", SchemaMigration{3, 4, "no such table"}, "Schema migration failed from v3 to v4: no such table",
       K::Database, "Database error: Migration failed (v3 -> v4): no such table"},
      {"file not found", FileNotFound{"/p/x.py"}, "File not found: /p/x.py", K::ProjectNotFound,
       "Project not found: /p/x.py"},
      {"too large", FileTooLarge{"big.py", 18446744073709551615u, 1000000},
       "File 'big.py' exceeds maximum size (18446744073709551615 > 1000000 bytes)", K::Io,
       "I/O error: File big.py too large (18446744073709551615 bytes, max 1000000)"},
      {"encoding", InvalidEncoding{"l1.py", "invalid utf-8"}, "File 'l1.py' has invalid encoding: invalid utf-8",
       K::Parse, "Parse error in l1.py: Encoding error: invalid utf-8"},
      {"root not found", ProjectRootNotFound{"/nowhere"}, "Could not detect project root from '/nowhere'",
       K::ProjectNotFound, "Project not found: /nowhere"},
      {"io errno", AtlasError::io_errno(ENOENT), "I/O error: No such file or directory (os error 2)", K::Io,
       "I/O error: No such file or directory (os error 2)"},
      {"io own message", AtlasError::io(IoError::with_message("stream did not contain valid UTF-8")),
       "I/O error: stream did not contain valid UTF-8", K::Io, "I/O error: stream did not contain valid UTF-8"},
      {"unavailable recoverable", AtlasUnavailable{"locked", true},
       "Vurav unavailable: locked. The index cannot be guaranteed valid.", K::Database,
       "Database error: Vurav unavailable: locked (recoverable: true)"},
      {"unavailable not recoverable", AtlasUnavailable{"gone", false},
       "Vurav unavailable: gone. The index cannot be guaranteed valid.", K::Database,
       "Database error: Vurav unavailable: gone (recoverable: false)"},
      {"stale", IndexStale{"HEAD moved"}, "Vurav index is stale: HEAD moved", K::Database,
       "Database error: Index stale: HEAD moved"},
      {"version mismatch", SchemaVersionMismatch{12, 9}, "Schema version 12 is incompatible (expected 9)",
       K::Database, "Database error: Schema version 12 incompatible (expected 9)"},
      {"analysis config", AnalysisConfig{".tovik/fastapi_scaling.yaml", "missing field `version`"},
       "Analysis config error in '.tovik/fastapi_scaling.yaml': missing field `version`", K::InvalidArgument,
       "Invalid argument: Analysis config error in '.tovik/fastapi_scaling.yaml': missing field `version`"},
      {"path bytes that are not UTF-8", FileNotFound{bad_path}, "File not found: dir/\xef\xbf\xbd.py",
       K::ProjectNotFound, "Project not found: dir/\xef\xbf\xbd.py"},
      {"not UTF-8 in a quoted path", WalkError{bad_path, "m"}, "Failed to walk directory 'dir/\xef\xbf\xbd.py': m",
       K::Io, "I/O error: Failed to walk dir/\xef\xbf\xbd.py: m"},
  };
  // All rows share the same three assertions, so the row name streamed after each check is what
  // identifies a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.message) << c.name;
    const CoreError core = to_core_error(c.error);
    EXPECT_EQ(core.kind, c.kind) << c.name;
    EXPECT_EQ(core.to_string(), c.boundary) << c.name;
  }
}

// These checks pin the positions of four alternatives and the total of 14. Reordering, inserting
// or removing an alternative in AtlasError::Variant fails here, not silently elsewhere.
TEST(AtlasErrorMessages, VariantOrderIsFixed) {
  EXPECT_EQ(AtlasError(WalkError{}).value.index(), 0u);
  EXPECT_EQ(AtlasError(atlas_errors::Database{}).value.index(), 3u);
  EXPECT_EQ(AtlasError(atlas_errors::Io{}).value.index(), 9u);
  EXPECT_EQ(AtlasError(AnalysisConfig{}).value.index(), 13u);
  EXPECT_EQ(std::variant_size_v<AtlasError::Variant>, 14u);
}

TEST(AtlasErrorMessages, ParseKeepsFileAndMessageApart) {
  const CoreError core = to_core_error(InvalidSyntax{"a/b.py", 7, "invalid syntax"});
  EXPECT_EQ(core.text, "a/b.py");
  EXPECT_EQ(core.message, "Line 7: invalid syntax");
}

// Each kind but Other puts a fixed label before its text, and parse also names the file. Other
// passes its text through untouched, including braces that look like a format placeholder and an
// empty string.
TEST(CoreErrorMessages, EveryKind) {
  const struct {
    CoreError error;
    std::string_view text;
  } cases[] = {
      {CoreError::make(K::ProjectNotFound, "/p"), "Project not found: /p"},
      {CoreError::make(K::Database, "open: unable to open"), "Database error: open: unable to open"},
      {CoreError::parse("x.py", "bad"), "Parse error in x.py: bad"},
      {CoreError::make(K::Io, "disk full"), "I/O error: disk full"},
      {CoreError::make(K::InvalidArgument, "limit"), "Invalid argument: limit"},
      {CoreError::make(K::Other, "as is: {}"), "as is: {}"},
      {CoreError::make(K::Other, ""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace tovik::core
