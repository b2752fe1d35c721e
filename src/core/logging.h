// Structured logging: events with a level, a target (the emitting module's path, such as
// "tovik_atlas::storage::migrations"), a fixed message and named fields, written inside the
// log scopes open on the current thread. Until `init_logging` installs the sink, every event is
// dropped; afterwards each enabled event is one line on standard error, written whole: lines
// of several threads never mix, however long they are.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovik::core::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// A field value and how it is shown: text in double quotes with escapes (`Quoted`), display
/// values, numbers and booleans as they stand (`Plain`).
struct Value {
  enum class Style : uint8_t { Quoted, Plain };
  Style style = Style::Plain;
  std::string text;

  Value(std::string_view s) : style(Style::Quoted), text(s) {}
  Value(const char* s) : style(Style::Quoted), text(s) {}
  Value(const std::string& s) : style(Style::Quoted), text(s) {}
  Value(bool b) : style(Style::Plain), text(b ? "true" : "false") {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) : style(Style::Plain), text(std::to_string(v)) {}
  Value(double v);
  Value(float v) : Value(static_cast<double>(v)) {}

 private:
  friend Value display(std::string_view);
  Value(Style st, std::string_view s) : style(st), text(s) {}
};

/// A value shown unchanged (no quotes): display values and pre-formatted debug forms.
inline Value display(std::string_view s) { return Value(Value::Style::Plain, s); }

/// `text` in double quotes with the escapes a quoted field value gets, e.g. "a\"b\n"; for
/// building debug forms such as `Some("...")` to pass through `display`.
std::string debug_text(std::string_view text);

struct Field {
  std::string_view name;
  Value value;
};

/// True when an event at `level` for `target` would be written. Cheap; use it to skip building
/// fields on hot paths (TOVIK_EVENT does).
bool enabled(Level level, std::string_view target);

/// Writes one event if enabled. A field named "message" is written as its value alone.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

/// An INFO log scope named after an operation, carrying its arguments as fields. Scopes nest per
/// thread; an event shows every open scope, outermost first. Open it on the stack.
class Scope {
 public:
  Scope(std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool entered_ = false;
};

/// Runs `write(context)` once, around it whatever the host process needs so that a thread waiting
/// for the output to drain holds nothing the draining needs. A reader of standard error may be a
/// thread of this very process (a notebook kernel, a test runner capturing output) that needs a
/// lock this thread holds; the Python module installs one that gives the interpreter lock up.
using OutputWait = void (*)(void (*write)(void* context), void* context);

/// Installs `around` for every later line written to standard error; null writes directly.
void set_output_wait(OutputWait around);

/// Installs the process-wide sink once, writing to standard error. Filter: the `TOVIK_LOG`
/// variable when set, valid UTF-8 and every directive parses; else `level` (absent: "info") under
/// the same rule; else "info". A source that does not parse is skipped without a word; an empty
/// one enables nothing. Also installs the terminate handler. Later calls do nothing.
void init_logging(std::optional<std::string_view> level);

/// Whether a sink has been installed.
bool is_initialized();

/// "file:line:column" of `where`, the location text `report_internal_fault` takes.
std::string fault_location(std::source_location where = std::source_location::current());

/// The internal-fault path: logs the "PANIC - ..." ERROR event for `text` (the fault's payload) at
/// `location` ("file:line:column"). The caller then raises or aborts as its layer requires.
/// `init_logging` also routes `std::terminate` through here (an escaped exception's `what()`, or
/// "Unknown panic") before the previous terminate handler runs.
void report_internal_fault(std::string_view text, std::string_view location);

namespace testing {
/// Replaces the sink with one that hands each formatted line (without its line feed, and without
/// colours when `plain`) to `writer`, filtered by `directives` (a source that does not parse
/// enables nothing); for tests only.
void capture(std::string_view directives, std::function<void(std::string_view line)> writer, bool plain = true);
/// Removes the test sink; events are dropped again (or go to the sink `init_logging` installed).
void reset();
}  // namespace testing

}  // namespace tovik::core::log

/// Writes an event only when enabled, so the fields are not built otherwise.
#define TOVIK_EVENT(level, target, message, ...)                                     \
  do {                                                                                \
    if (::tovik::core::log::enabled((level), (target)))                              \
      ::tovik::core::log::event((level), (target), (message), {__VA_ARGS__});        \
  } while (0)
