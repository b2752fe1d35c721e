// Glob patterns: one compiled pattern (`Glob`) and an ordered list of them (`GlobSet`).
// Two dialects share one matcher: the system dialect used by every configured and user-given glob
// (a `*` crosses "/", exact syntax-error texts) and the gitignore dialect of ignore-file lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::atlas::walk {

/// Syntax-error messages of the system dialect, shown to users inside `GlobError::to_string`.
inline constexpr std::string_view kGlobInvalidRange = "invalid range pattern";
inline constexpr std::string_view kGlobWildcards = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobRecursiveComponent = "recursive wildcards must form a single path component";
/// Gitignore-dialect faults (such a line is dropped or reported by the walker).
inline constexpr std::string_view kGlobUnclosedClass = "unclosed character class";
inline constexpr std::string_view kGlobDanglingEscape = "dangling backslash";

/// Why a pattern did not compile.
struct GlobError {
  /// Character (not byte) index in the pattern where the fault was found, e.g. 3 for "abc[".
  size_t pos = 0;
  /// One of the kGlob* texts above.
  std::string message;

  /// "Pattern syntax error near position {pos}: {message}".
  std::string to_string() const;
};

enum class GlobDialect : uint8_t {
  /// `*`, `?` and sets match "/" too; `**` must be a whole path component; no escapes.
  System,
  /// `*`, `?` and sets stop at "/"; a `**` that is not a whole component acts as `*`;
  /// a backslash makes the next character literal; sets may be negated with `!` or `^`.
  Gitignore,
};

/// One compiled pattern. Compiling can fail, matching cannot; the whole text must match.
class Glob {
 public:
  static std::expected<Glob, GlobError> compile(std::string_view pattern, GlobDialect dialect = GlobDialect::System);

  /// Whether the whole of `text` matches. Invalid UTF-8 in `text` counts as U+FFFD.
  bool matches(std::string_view text) const;
  /// `matches` of a text known to be valid UTF-8 (a path's text, say), which is not checked again.
  bool matches_valid(std::string_view valid_utf8) const {
    if (exact_) return valid_utf8 == prefix_;
    return matches_pattern(valid_utf8);
  }

  /// The pattern as it was given.
  const std::string& text() const { return text_; }

 private:
  enum class Op : uint8_t {
    Literal,    // one given character
    AnyChar,    // `?`
    AnySeq,     // `*`
    Recursive,  // `**/`: nothing, or whole components each followed by "/"
    Tail,       // a trailing `**`: any rest, "/" included
    Set,        // `[...]`
  };
  struct Token {
    Op op = Op::Literal;
    char32_t ch = 0;       // Literal
    uint32_t set = 0;      // Set: index into sets_
  };
  struct CharSet {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // single characters are (c, c)
  };

  // `matches_valid` of a pattern that is not all literals.
  bool matches_pattern(std::string_view valid_utf8) const;
  bool token_accepts(const Token& token, char32_t c) const;
  bool simulate(std::string_view text) const;
  void find_literals();

  std::string text_;
  bool slash_is_literal_ = false;
  std::vector<Token> tokens_;
  std::vector<CharSet> sets_;
  // UTF-8 of the literal tokens that open and close the pattern, and of its longest run of
  // literal tokens: a matching text starts, ends with and contains them, which rejects most texts
  // before the simulation runs.
  std::string prefix_;
  std::string suffix_;
  std::string inner_;
  // Every token is a literal: a text matches exactly when it is `prefix_`.
  bool exact_ = false;

  friend class GlobCompiler;
};

/// An ordered list of compiled globs asked as one.
class GlobSet {
 public:
  void add(Glob glob) { globs_.push_back(std::move(glob)); }

  /// Index of the first glob that matches the whole of `text`.
  std::optional<size_t> first_match(std::string_view text) const;

  size_t size() const { return globs_.size(); }
  bool empty() const { return globs_.empty(); }
  const Glob& operator[](size_t i) const { return globs_[i]; }

 private:
  std::vector<Glob> globs_;
};

}  // namespace tovik::atlas::walk
