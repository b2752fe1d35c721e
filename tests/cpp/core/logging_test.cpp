// Event lines as the sink writes them: exact bytes with colours, scopes, quoting of text values,
// the number forms, the fault event, and the sink `init_logging` installs (run in child processes,
// since it can be installed only once per process).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log_format.h"
#include "core/logging.h"

namespace tovik::core::log {
namespace {

// Collects every line the sink writes into lines and resets the sink on destruction, so each test
// starts from a fresh capture. With plain left true the lines carry no colour codes. Copying is
// deleted because two owners would reset the sink twice.
class Captured {
 public:
  explicit Captured(std::string_view directives, bool plain = true) {
    testing::capture(directives, [this](std::string_view line) { lines.emplace_back(line); }, plain);
  }
  ~Captured() { testing::reset(); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  /// The only line, with its timestamp checked and cut off.
  std::string single_line_after_time() const {
    // EXPECT only records a failure and carries on. An empty capture thus returns an empty string,
    // and a line without a timestamp comes back whole, so the caller's own comparison shows what
    // was written.
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(lines[0], m, kTime)) << lines[0];
    return m.empty() ? lines[0] : m.suffix().str();
  }

  std::vector<std::string> lines;
};

TEST(LogLine, ColouredBytesOfAnEventInsideAScope) {
  std::vector<std::string> lines;
  // Passing false as the last argument keeps the colour codes. The lambda refers to the local
  // lines, so reset must run before lines is destroyed.
  testing::capture("trace", [&](std::string_view line) { lines.emplace_back(line); }, false);
  {
    Scope scope("tovik_atlas", "scan", {{"root", "/p"}});
    event(Level::Warn, "tovik_atlas::scan", "Done", {{"files", 3}, {"ok", true}});
  }
  testing::reset();
  ASSERT_EQ(lines.size(), 1u);
  // The dimmed timestamp is matched loosely and the rest is captured in group 1 for an exact
  // comparison.
  const std::regex kLine(
      "^\x1b\\[2m\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z\x1b\\[0m (.*)$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1].str(),
            "\x1b[33m WARN\x1b[0m "
            "\x1b[1mscan\x1b[0m\x1b[1m{\x1b[0m\x1b[3mroot\x1b[0m\x1b[2m=\x1b[0m\"/p\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mtovik_atlas::scan\x1b[0m\x1b[2m:\x1b[0m "
            "Done \x1b[3mfiles\x1b[0m\x1b[2m=\x1b[0m3 \x1b[3mok\x1b[0m\x1b[2m=\x1b[0mtrue");
}

TEST(LogLine, LevelsAreRightAlignedInTheirColours) {
  const struct {
    Level level;
    std::string_view text;
  } cases[] = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    // A fixed "T" replaces the clock. The empty third argument adds nothing between the level and
    // the target. INFO and WARN get a leading space, so every label is five characters wide.
    const std::string line = format::event_line("T", c.level, "", "t", "m", {});
    EXPECT_EQ(line, "\x1b[2mT\x1b[0m " + std::string(c.text) + " \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m");
  }
}

// Open scopes are printed outermost first, each followed by ":". A scope with no fields shows its
// bare name, and once the scopes close an event carries none.
TEST(LogLine, NestedScopesOutermostFirstAndEmptyScopeHasNoBraces) {
  Captured log("info");
  {
    Scope outer("tovik_atlas", "search", {{"query", "foo"}, {"limit", 10}});
    Scope inner("tovik_atlas", "ensure_indexed");
    event(Level::Info, "tovik_atlas::staleness", "Index is fresh");
  }
  event(Level::Info, "tovik_atlas", "After");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find(" INFO search{query=\"foo\" limit=10}:ensure_indexed: tovik_atlas::staleness: Index is fresh"),
            std::string::npos)
      << log.lines[0];
  EXPECT_NE(log.lines[1].find(" INFO tovik_atlas: After"), std::string::npos) << log.lines[1];
}

// Whether a scope is recorded is settled when it is created, by checking info against the scope's
// own target. "tovik_atlas::storage" is only at warn, so "store" is dropped. "scan" is kept even
// though the event itself comes from storage.
TEST(LogLine, ScopeIsKeptOnlyWhenInfoIsEnabledForItsTargetAtCreation) {
  Captured log("warn,tovik_atlas::scan=info");
  {
    Scope hidden("tovik_atlas::storage", "store");
    Scope shown("tovik_atlas::scan", "scan");
    event(Level::Warn, "tovik_atlas::storage", "Slow");
  }
  EXPECT_NE(log.single_line_after_time().find(" WARN scan: tovik_atlas::storage: Slow"), std::string::npos);
}

// Each field is written with a leading space. Text values are quoted unless wrapped in display.
// The field named message is written bare and without its name, and the log.* fields shown here
// are dropped.
TEST(LogLine, FieldForms) {
  const struct {
    const char* name;
    Field field;
    std::string shown;
  } cases[] = {
      {"text is quoted", {"path", "a b"}, " path=\"a b\""},
      {"display value is bare", {"path", display("a b")}, " path=a b"},
      {"message field is bare even as text", {"message", "why \"so\""}, " why \"so\""},
      {"negative integer", {"n", -5}, " n=-5"},
      {"unsigned 64-bit", {"n", uint64_t{18446744073709551615u}}, " n=18446744073709551615"},
      {"boolean", {"b", false}, " b=false"},
      {"double", {"ratio", 0.5}, " ratio=0.5"},
      {"log metadata is left out", {"log.target", "x"}, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    format::append_fields(out, {c.field}, false);
    // strip_ansi removes the colour codes, so only the layout is compared.
    EXPECT_EQ(format::strip_ansi(out), c.shown) << c.name;
  }
}

// Each written field brings its own leading space, so dropped fields leave no gap behind.
TEST(LogLine, SkippedLogFieldLeavesNoDoubleSpace) {
  Captured log("trace");
  event(Level::Info, "t", "M", {{"log.file", "x.rs"}, {"a", 1}, {"log.line", 3}, {"b", 2}});
  EXPECT_EQ(log.single_line_after_time(), " INFO t: M a=1 b=2");
}

// With an empty message, the first field follows the target after a single space.
TEST(LogLine, EventWithoutMessageStartsWithItsFirstField) {
  Captured log("trace");
  event(Level::Error, "tovik_atlas", "", {{"error", display("I/O error: gone")}});
  EXPECT_EQ(log.single_line_after_time(), "ERROR tovik_atlas: error=I/O error: gone");
}

TEST(LogLine, QuotedTextEscapes) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"plain ascii and single quote", "it's", "\"it's\""},
      {"double quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"newline, return, tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {"nul", std::string_view("a\0b", 3), "\"a\\0b\""},
      {"other control characters", "\x1b\x7f\x01", "\"\\u{1b}\\u{7f}\\u{1}\""},
      {"C1 control", "\xc2\x85", "\"\\u{85}\""},
      {"printable non-ascii kept", "caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"no-break space escaped", "a\xc2\xa0z", "\"a\\u{a0}z\""},
      {"zero-width space escaped", "\xe2\x80\x8b", "\"\\u{200b}\""},
      {"combining mark escaped", "e\xcc\x81", "\"e\\u{301}\""},
      {"invalid utf-8 replaced", "a\xff", "\"a\xef\xbf\xbd\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.text), c.quoted) << c.name;
}

// No exponent is ever used: 1e21 is written out in full and 1e-7 as 0.0000001. Infinities and NaN
// get fixed words, and negative zero keeps its sign.
TEST(LogLine, DoublesUseShortestRoundTripWithoutExponent) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {1.0, "1"},         {0.5, "0.5"},         {0.1, "0.1"},      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-0.0, "-0"}, {0.8, "0.8"},
      {1.0 / 0.0, "inf"}, {-1.0 / 0.0, "-inf"}, {0.0 / 0.0, "NaN"}, {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.value).text, c.text) << c.value;
  // A float is widened to double first, so 0.1f shows the double nearest the float rather than
  // 0.1.
  EXPECT_EQ(Value(0.1f).text, "0.10000000149011612");
}

TEST(LogLine, TimestampHasSixFractionalDigits) {
  // Nanoseconds are cut to microseconds without rounding: 123456789 ns gives .123456.
  EXPECT_EQ(format::timestamp(timespec{0, 0}), "1970-01-01T00:00:00.000000Z");
  // 2026-12-09T15:04:05 UTC
  EXPECT_EQ(format::timestamp(timespec{1796828645, 123456789}), "2026-12-09T15:04:05.123456Z");
}

TEST(LogLine, StripAnsiRemovesOnlyEscapeSequences) {
  // Brackets that do not follow an escape byte are kept.
  EXPECT_EQ(format::strip_ansi("\x1b[1mbold\x1b[0m [x] m"), "bold [x] m");
}

TEST(LogSink, DisabledEventsAndNoSinkWriteNothing) {
  {
    // "tovik_atlas=warn" covers tovik_atlas::x at warn. tovik_firewall has no directive and there
    // is no bare level, so even its error is dropped.
    Captured log("tovik_atlas=warn");
    EXPECT_FALSE(enabled(Level::Info, "tovik_atlas"));
    EXPECT_TRUE(enabled(Level::Warn, "tovik_atlas::x"));
    event(Level::Info, "tovik_atlas", "hidden");
    event(Level::Error, "tovik_firewall", "no directive covers it");
    bool built = false;
    // TOVIK_EVENT must not evaluate its field expressions for a disabled level. The assignment
    // inside the field records whether it ran.
    TOVIK_EVENT(Level::Debug, "tovik_atlas", "lazy", {"v", (built = true)});
    EXPECT_FALSE(built);
    EXPECT_TRUE(log.lines.empty());
  }
  // With no sink left installed, nothing is enabled. The check is skipped if init_logging already
  // ran in this process.
  if (!is_initialized()) {
    EXPECT_FALSE(enabled(Level::Error, "anything"));
  }
}

TEST(LogSink, InternalFaultEvent) {
  Captured log("error");
  // The fault event has a fixed target and text, then panic=true, the message bare, and the
  // location quoted inside Some(...).
  report_internal_fault("index out of range", "src/x.cpp:12:7");
  EXPECT_EQ(log.single_line_after_time(),
            "ERROR tovik_core::logging: PANIC - This is a bug in Tovik. Please report it. panic=true "
            "index out of range location=Some(\"src/x.cpp:12:7\")");
}

TEST(LogSink, InternalFaultEventFollowsTheFilter) {
  // The fault event passes through the same filter. Its target is set to off, so nothing is
  // written even though error is enabled for everything else.
  Captured log("tovik_core::logging=off,error");
  report_internal_fault("x", "f:1:1");
  EXPECT_TRUE(log.lines.empty());
}

TEST(LogSink, FaultLocationNamesFileLineAndColumn) {
  const std::string here = fault_location();
  // The location names the calling file, so this test file must appear, followed by a line and a
  // column.
  EXPECT_TRUE(std::regex_match(here, std::regex(R"(.*logging_test\.cpp:\d+:\d+)"))) << here;
}

// init_logging installs the process-wide sink once; each case runs in a child process.
class InitLogging : public ::testing::Test {
 protected:
  // Sets or clears TOVIK_LOG before init_logging reads it, then logs one event at each of three
  // levels. stderr is flushed because _exit skips the normal exit flushing, and the death-test
  // regex is matched against what the child wrote there.
  static void child(const char* env, std::optional<std::string_view> level) {
    if (env != nullptr) {
      setenv("TOVIK_LOG", env, 1);
    } else {
      unsetenv("TOVIK_LOG");
    }
    init_logging(level);
    event(Level::Debug, "tovik_atlas", "debug-event");
    event(Level::Info, "tovik_atlas", "info-event");
    event(Level::Warn, "tovik_atlas", "warn-event");
    std::fflush(stderr);
    _exit(0);
  }
};

TEST_F(InitLogging, FilterSourceChoice) {
  // The threadsafe style starts each death-test child afresh rather than forking a process that
  // may hold other threads' state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pairs mirror choose_filter. A bad TOVIK_LOG falls back to warn, so warn-event is the only
  // line. No variable and no level gives info and warn. An empty variable or an empty level writes
  // nothing at all, which "^$" checks.
  EXPECT_EXIT(child("debug", "warn"), ::testing::ExitedWithCode(0), "debug-event");
  EXPECT_EXIT(child("app=loud", "warn"), ::testing::ExitedWithCode(0), "^[^\n]*warn-event\n$");
  EXPECT_EXIT(child(nullptr, std::nullopt), ::testing::ExitedWithCode(0), "info-event[^\n]*\n[^\n]*warn-event");
  EXPECT_EXIT(child(nullptr, "app=loud"), ::testing::ExitedWithCode(0), "^[^\n]*info-event\n[^\n]*warn-event\n$");
  EXPECT_EXIT(child("", "trace"), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(child(nullptr, ""), ::testing::ExitedWithCode(0), "^$");
}

// The first call installs warn. The second, with TOVIK_LOG=trace and level trace, changes nothing:
// info-event is still dropped and only error-event is written. Exit code 0 also confirms
// is_initialized.
TEST_F(InitLogging, SecondCallChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("TOVIK_LOG");
        init_logging("warn");
        setenv("TOVIK_LOG", "trace", 1);
        init_logging("trace");
        event(Level::Info, "t", "info-event");
        event(Level::Error, "t", "error-event");
        _exit(is_initialized() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^[^\n]*error-event\n$");
}

// Setting NO_COLOR does not remove colours: the INFO label still carries its escape.
TEST_F(InitLogging, ColoursStayOnUnderNoColor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("NO_COLOR", "1", 1);
        child(nullptr, "info");
      },
      ::testing::ExitedWithCode(0), "\x1b\\[32m INFO\x1b\\[0m");
}

// Once init_logging has run, std::terminate first writes the fault event with the exception's
// what() text. The handler installed before it then runs and prints the standard library's own
// terminate message naming the thrown type. A thrown int has no what(), so the event reads
// "Unknown panic".
TEST_F(InitLogging, TerminateReportsTheFaultThenRunsThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        unsetenv("TOVIK_LOG");
        init_logging("error");
        try {
          throw std::runtime_error("boom at depth 3");
        } catch (...) {
          std::terminate();
        }
      },
      "PANIC - This is a bug in Tovik\\. Please report it\\..*boom at depth 3.*location.*\n"
      "terminate called after throwing an instance of 'std::runtime_error'");
  EXPECT_DEATH(
      {
        unsetenv("TOVIK_LOG");
        init_logging("error");
        try {
          throw 42;
        } catch (...) {
          std::terminate();
        }
      },
      "Unknown panic.*\nterminate called after throwing an instance of 'int'");
}

// Threads writing lines far longer than a pipe's atomic write to a small pipe that is read slowly:
// each line arrives whole, and each write goes through the installed output wait exactly once.
std::atomic<int> g_waits{0};
// Per-thread flag, so only a re-entry on the same thread aborts and concurrent waits from other
// threads are allowed.
thread_local bool t_in_wait = false;

// Installed through set_output_wait, it is handed each line's write as a callback plus context. It
// counts every call, so the test can compare waits with lines written.
void counting_wait(void (*write)(void*), void* context) {
  if (t_in_wait) std::abort();  // the wait must not be entered again from inside the write
  t_in_wait = true;
  g_waits.fetch_add(1);
  write(context);
  t_in_wait = false;
}

// 10000 bytes is more than twice the 4096-byte pipe set below, so each line needs several partial
// writes and could tear if the sink did not keep it whole.
constexpr size_t kFill = 10000;

/// Whether `line` is one whole "long" event: a timestamp at its start and a fill field of one
/// letter, all of it.
bool is_whole_long_line(std::string_view line) {
  // The coloured timestamp takes 36 bytes (4 for the dim code, 27 for the time, 4 for the reset
  // and one space), so the first 40 bytes are enough to find it.
  static const std::regex kStart(R"(^\x1b\[2m\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z\x1b\[0m )");
  const std::string head(line.substr(0, 40));
  if (!std::regex_search(head, kStart)) return false;
  const std::string_view marker = "\x1b[2m=\x1b[0m";
  const size_t at = line.rfind(marker);
  if (at == std::string_view::npos) return false;
  const std::string_view fill = line.substr(at + marker.size());
  // The size check comes first, so front() is only reached on a non-empty fill. A timestamp end
  // found after byte 40 would mean a second line was spliced in.
  return fill.size() == kFill && fill.find_first_not_of(fill.front()) == std::string_view::npos &&
         line.find("Z\x1b[0m", 40) == std::string_view::npos;
}

TEST_F(InitLogging, LongLinesOfManyThreadsArriveWholeThroughTheOutputWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Six threads each write 20 lines, 120 in all, and the reader drains 512 bytes at a time. Every
  // newline-ended piece must be one thread's whole line, and the wait count must equal the line
  // count. Exit code 1 means a torn line, 2 no pipe, and 3 a wrong count.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 6;
        constexpr int kLinesEach = 20;
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        const int saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        std::string received;
        std::thread reader([&] {
          char buf[512];
          ssize_t n;
          while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
        });
        unsetenv("TOVIK_LOG");
        set_output_wait(&counting_wait);
        init_logging("info");
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
          // Each thread fills its lines with its own letter, so a line mixing two threads fails
          // the one-letter check.
          writers.emplace_back([t] {
            const std::string fill(kFill, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) event(Level::Info, "t", "long", {{"fill", display(fill)}});
          });
        }
        for (std::thread& w : writers) w.join();
        dup2(saved, STDERR_FILENO);  // closes the pipe's last write end
        reader.join();
        int lines = 0;
        std::string_view rest = received;
        while (!rest.empty()) {
          const size_t end = rest.find('\n');
          // A trailing piece with no newline also counts as torn.
          if (end == std::string_view::npos || !is_whole_long_line(rest.substr(0, end))) _exit(1);
          rest.remove_prefix(end + 1);
          ++lines;
        }
        _exit(lines == kThreads * kLinesEach && g_waits.load() == lines ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process forked while another thread waits, mid-line, for a full standard error still logs.
TEST_F(InitLogging, ForkWhileALineWaitsForTheOutputLeavesTheChildFreeToLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The writer's 100000-byte line blocks on the full pipe with no reader draining it. The fork
  // happens while that write is in progress, so the child inherits whatever the writer was
  // holding.
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        unsetenv("TOVIK_LOG");
        init_logging("info");
        std::thread writer([] {
          // Far more than the pipe holds: the write waits for a reader, inside the line.
          event(Level::Info, "t", "long", {{"fill", display(std::string(100000, 'x'))}});
        });
        // A full pipe means the writer is inside its line, holding whatever it holds.
        int queued = 0;
        while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < 4096) std::this_thread::yield();
        const pid_t child = fork();
        if (child == 0) {
          // With the child's stderr on /dev/null its own write cannot block on the full pipe. Only
          // a lock copied in a held state could stop it.
          const int null = open("/dev/null", O_WRONLY);
          dup2(null, STDERR_FILENO);
          event(Level::Info, "t", "from the child");
          _exit(0);
        }
        // A child stuck on the copied lock never exits; give it a generous while, then call it hung.
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 600 && done == 0; ++i) {
          // Polls up to 600 times at 100 ms each, about 60 seconds in all, before treating the
          // child as hung and killing it.
          done = waitpid(child, &status, WNOHANG);
          if (done == 0) usleep(100000);
        }
        if (done == 0) kill(child, SIGKILL);
        writer.detach();  // still waiting for a reader; the exit ends it
        _exit(done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovik::core::log
