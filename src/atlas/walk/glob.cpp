// Glob compilation for both dialects and a matcher that simulates all match positions at once,
// so patterns with many stars never backtrack: matching costs text length times pattern length.
#include "atlas/walk/glob.h"

#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace tovik::atlas::walk {
namespace {

// Decodes UTF-8 into characters; invalid sequences become U+FFFD as everywhere else in the system.
std::u32string decode(std::string_view bytes) {
  const std::string valid = core::is_valid_utf8(bytes) ? std::string(bytes) : core::lossy_utf8(bytes);
  std::u32string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) out.push_back(core::next_utf8_char(valid, i));
  return out;
}

}  // namespace

std::string GlobError::to_string() const { return fmt::format("Pattern syntax error near position {}: {}", pos, message); }

// Turns pattern text into tokens; one instance per compile.
class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, GlobDialect dialect) : chars_(decode(pattern)), dialect_(dialect) {
    glob_.text_ = std::string(pattern);
    glob_.slash_is_literal_ = dialect == GlobDialect::Gitignore;
  }

  std::expected<Glob, GlobError> run() {
    while (i_ < chars_.size()) {
      const char32_t c = chars_[i_];
      std::optional<GlobError> error;
      if (c == U'*') {
        error = stars();
      } else if (c == U'?') {
        push(Glob::Op::AnyChar);
        ++i_;
      } else if (c == U'[') {
        error = dialect_ == GlobDialect::System ? system_set() : gitignore_set();
      } else if (c == U'\\' && dialect_ == GlobDialect::Gitignore) {
        if (i_ + 1 == chars_.size()) return std::unexpected(GlobError{i_, std::string(kGlobDanglingEscape)});
        literal(chars_[i_ + 1]);
        i_ += 2;
      } else {
        literal(c);
        ++i_;
      }
      if (error) return std::unexpected(std::move(*error));
    }
    glob_.find_literals();
    return std::move(glob_);
  }

 private:
  void push(Glob::Op op) { glob_.tokens_.push_back(Glob::Token{op, 0, 0}); }
  void literal(char32_t c) { glob_.tokens_.push_back(Glob::Token{Glob::Op::Literal, c, 0}); }

  // A run of stars. `**` is recursive only as a whole path component; it then swallows the "/"
  // after it. The system dialect refuses every other run of two or more.
  std::optional<GlobError> stars() {
    const size_t start = i_;
    while (i_ < chars_.size() && chars_[i_] == U'*') ++i_;
    const size_t count = i_ - start;
    if (count == 1) {
      push(Glob::Op::AnySeq);
      return std::nullopt;
    }
    const bool gitignore = dialect_ == GlobDialect::Gitignore;
    if (count > 2 && !gitignore) return GlobError{start + 2, std::string(kGlobWildcards)};
    const bool starts_component = start == 0 || chars_[start - 1] == U'/';
    const bool at_end = i_ == chars_.size();
    const bool ends_component = at_end || chars_[i_] == U'/';
    // Git treats any longer run of stars forming a whole component like `**`.
    if ((count == 2 || gitignore) && starts_component && ends_component) {
      if (at_end) {
        push(Glob::Op::Tail);
      } else {
        ++i_;
        push(Glob::Op::Recursive);
      }
      return std::nullopt;
    }
    if (!gitignore) {
      return starts_component ? GlobError{i_, std::string(kGlobRecursiveComponent)}
                              : GlobError{start - 1, std::string(kGlobRecursiveComponent)};
    }
    push(Glob::Op::AnySeq);
    return std::nullopt;
  }

  // System sets: the set runs to the first "]" after its first member, so "]" may be that member;
  // inside, every character is literal except ranges "a-z" (a "-" at either end is literal).
  std::optional<GlobError> system_set() {
    const size_t open = i_;
    const bool negated = open + 1 < chars_.size() && chars_[open + 1] == U'!';
    const size_t first = open + (negated ? 2 : 1);
    // The member list is never empty: the search for "]" starts after the first member.
    size_t close = first + 1;
    while (close < chars_.size() && chars_[close] != U']') ++close;
    if (first >= chars_.size() || close >= chars_.size()) {
      return GlobError{open, std::string(kGlobInvalidRange)};
    }
    Glob::CharSet set{negated, {}};
    for (size_t k = first; k < close;) {
      if (k + 2 < close && chars_[k + 1] == U'-') {
        set.ranges.emplace_back(chars_[k], chars_[k + 2]);
        k += 3;
      } else {
        set.ranges.emplace_back(chars_[k], chars_[k]);
        ++k;
      }
    }
    add_set(std::move(set));
    i_ = close + 1;
    return std::nullopt;
  }

  // Gitignore sets: "!" or "^" negates, a leading "]" is a member, a backslash escapes.
  std::optional<GlobError> gitignore_set() {
    const size_t open = i_;
    size_t k = open + 1;
    Glob::CharSet set;
    if (k < chars_.size() && (chars_[k] == U'!' || chars_[k] == U'^')) {
      set.negated = true;
      ++k;
    }
    bool first = true;
    auto member = [&](size_t& at) -> std::optional<char32_t> {
      if (at >= chars_.size()) return std::nullopt;
      if (chars_[at] == U'\\') {
        if (at + 1 >= chars_.size()) return std::nullopt;
        at += 2;
        return chars_[at - 1];
      }
      return chars_[at++];
    };
    while (true) {
      if (k >= chars_.size()) return GlobError{open, std::string(kGlobUnclosedClass)};
      if (chars_[k] == U']' && !first) break;
      first = false;
      const auto lo = member(k);
      if (!lo) return GlobError{open, std::string(kGlobUnclosedClass)};
      if (k + 1 < chars_.size() && chars_[k] == U'-' && chars_[k + 1] != U']') {
        ++k;
        const auto hi = member(k);
        if (!hi) return GlobError{open, std::string(kGlobUnclosedClass)};
        set.ranges.emplace_back(*lo, *hi);
      } else {
        set.ranges.emplace_back(*lo, *lo);
      }
    }
    add_set(std::move(set));
    i_ = k + 1;
    return std::nullopt;
  }

  void add_set(Glob::CharSet set) {
    glob_.sets_.push_back(std::move(set));
    glob_.tokens_.push_back(Glob::Token{Glob::Op::Set, 0, static_cast<uint32_t>(glob_.sets_.size() - 1)});
  }

  std::u32string chars_;
  GlobDialect dialect_;
  size_t i_ = 0;
  Glob glob_;
};

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern, GlobDialect dialect) {
  return GlobCompiler(pattern, dialect).run();
}

bool Glob::token_accepts(const Token& token, char32_t c) const {
  switch (token.op) {
    case Op::Literal:
      return c == token.ch;
    case Op::AnyChar:
      return !(slash_is_literal_ && c == U'/');
    case Op::Set: {
      if (slash_is_literal_ && c == U'/') return false;
      const CharSet& set = sets_[token.set];
      bool in = false;
      for (const auto& [lo, hi] : set.ranges) {
        if (lo <= c && c <= hi) {
          in = true;
          break;
        }
      }
      return in != set.negated;
    }
    default:
      return false;
  }
}

void Glob::find_literals() {
  auto literal_run = [this](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) core::append_utf8(out, tokens_[i].ch);
    return out;
  };
  const size_t n = tokens_.size();
  size_t lead = 0;
  while (lead < n && tokens_[lead].op == Op::Literal) ++lead;
  size_t trail = n;
  while (trail > lead && tokens_[trail - 1].op == Op::Literal) --trail;
  prefix_ = literal_run(0, lead);
  exact_ = lead == n;
  suffix_ = literal_run(trail, n);
  size_t best_from = 0, best_len = 0;
  for (size_t i = 0; i < n;) {
    if (tokens_[i].op != Op::Literal) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && tokens_[j].op == Op::Literal) ++j;
    if (j - i > best_len) {
      best_from = i;
      best_len = j - i;
    }
    i = j;
  }
  inner_ = literal_run(best_from, best_from + best_len);
}

bool Glob::matches(std::string_view text) const {
  if (core::is_valid_utf8(text)) return matches_valid(text);
  return matches_valid(core::lossy_utf8(text));
}

bool Glob::matches_pattern(std::string_view valid) const {
  return valid.starts_with(prefix_) && valid.ends_with(suffix_) && valid.find(inner_) != std::string_view::npos &&
         simulate(valid);
}

// States 0..n say "the next token to match is this one" (n: all matched). A `**/` token has a
// second state, "inside a component it is consuming", kept in `inside`. `text` is valid UTF-8.
bool Glob::simulate(std::string_view text) const {
  const size_t n = tokens_.size();
  // Patterns are short: their four state rows live on the stack unless the pattern is long.
  constexpr size_t kStackStates = 64;
  uint8_t on_stack[4 * kStackStates];
  std::vector<uint8_t> on_heap;
  uint8_t* rows = on_stack;
  if (n + 1 > kStackStates) {
    on_heap.resize(4 * (n + 1));
    rows = on_heap.data();
  }
  std::memset(rows, 0, 4 * (n + 1));
  uint8_t* at = rows;
  uint8_t* inside = rows + (n + 1);
  uint8_t* next_at = rows + 2 * (n + 1);
  uint8_t* next_inside = rows + 3 * (n + 1);

  // Stars and recursive wildcards may match nothing: their state also enables the next token.
  auto close = [&](uint8_t* states) {
    for (size_t s = 0; s < n; ++s) {
      if (!states[s]) continue;
      const Op op = tokens_[s].op;
      if (op == Op::AnySeq || op == Op::Recursive || op == Op::Tail) states[s + 1] = 1;
    }
  };

  at[0] = 1;
  close(at);
  for (size_t i = 0; i < text.size();) {
    const char32_t c = core::next_utf8_char(text, i);
    std::memset(next_at, 0, n + 1);
    std::memset(next_inside, 0, n + 1);
    bool any = false;
    for (size_t s = 0; s < n; ++s) {
      const Token& token = tokens_[s];
      if (inside[s]) {
        (c == U'/' ? next_at : next_inside)[s] = 1;
        any = true;
      }
      if (!at[s]) continue;
      switch (token.op) {
        case Op::AnySeq:
          if (!(slash_is_literal_ && c == U'/')) {
            next_at[s] = 1;
            any = true;
          }
          break;
        case Op::Tail:
          next_at[s] = 1;
          any = true;
          break;
        case Op::Recursive:
          (c == U'/' ? next_at : next_inside)[s] = 1;
          any = true;
          break;
        default:
          if (token_accepts(token, c)) {
            next_at[s + 1] = 1;
            any = true;
          }
      }
    }
    if (!any) return false;
    std::swap(at, next_at);
    std::swap(inside, next_inside);
    close(at);
  }
  return at[n] != 0;
}

std::optional<size_t> GlobSet::first_match(std::string_view text) const {
  for (size_t i = 0; i < globs_.size(); ++i) {
    if (globs_[i].matches(text)) return i;
  }
  return std::nullopt;
}

}  // namespace tovik::atlas::walk
