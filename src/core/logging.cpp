// The process-wide log sink: the active sink pointer that `enabled` reads on every hot path, the
// per-thread stack of open scopes, `init_logging` with its terminate handler, and the test sink.
// The sink `init_logging` installs is never freed: events may come from any thread until exit.
#include "core/logging.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "core/log_filter.h"
#include "core/log_format.h"

namespace tovik::core::log {
namespace {

constexpr const char* kFilterVariable = "TOVIK_LOG";
constexpr std::string_view kFaultTarget = "tovik_core::logging";
constexpr std::string_view kFaultMessage = "PANIC - This is a bug in Tovik. Please report it.";
constexpr std::string_view kUnknownFault = "Unknown panic";
// std::terminate does not say where an exception was thrown.
constexpr std::string_view kUnknownLocation = "<unknown>:0:0";

struct Sink {
  Filter filter;
  /// Empty: write to standard error.
  std::function<void(std::string_view)> writer;
  bool plain = false;
};

std::atomic<const Sink*> g_active{nullptr};
std::atomic<bool> g_marker{false};

// Guarded by g_setup: the sink init_logging installed and the test sink.
std::mutex g_setup;
const Sink* g_installed = nullptr;
std::unique_ptr<Sink> g_test_sink;
// Read by the terminate handler without the lock, which the faulting thread may hold.
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

std::atomic<OutputWait> g_output_wait{nullptr};
// Held across the whole write of one line, so a line that takes several writes (longer than the
// pipe's atomic size, or cut short by a signal) is never split by another thread's line.
std::mutex g_stderr_lock;

// A fork copies the lock as it stands, held perhaps by a thread that does not exist in the child,
// whose every line would then wait for ever. Taking the lock before the fork instead would stall
// the fork (and the interpreter lock its caller holds) behind a slowly read standard error.
void renew_stderr_lock_in_child() { new (&g_stderr_lock) std::mutex(); }

// Formatted segments of the scopes entered on this thread, outermost first.
thread_local std::vector<std::string> t_scopes;

void write_stderr(std::string_view bytes) {
  std::lock_guard lock(g_stderr_lock);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A failed write to standard error has nowhere to be reported.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(const Sink& sink, Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  std::string scopes;
  for (const std::string& segment : t_scopes) scopes.append(segment);
  std::string line = format::event_line(format::timestamp_now(), level, scopes, target, message, fields);
  if (sink.writer) {
    sink.writer(sink.plain ? format::strip_ansi(line) : line);
  } else {
    line.push_back('\n');
    std::string_view bytes = line;
    auto write = [](void* context) { write_stderr(*static_cast<std::string_view*>(context)); };
    if (OutputWait around = g_output_wait.load(std::memory_order_acquire)) {
      around(write, &bytes);
    } else {
      write(&bytes);
    }
  }
}

[[noreturn]] void on_terminate() {
  std::string text(kUnknownFault);
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (const std::string& s) {
      text = s;
    } catch (const char* s) {
      if (s != nullptr) text = s;
    } catch (...) {
    }
  }
  report_internal_fault(text, kUnknownLocation);
  if (std::terminate_handler previous = g_previous_terminate.load()) previous();
  std::abort();
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Sink* sink = g_active.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enables(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Sink* sink = g_active.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enables(level, target)) return;
  emit(*sink, level, target, message, fields);
}

Scope::Scope(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(Level::Info, target)) return;
  t_scopes.push_back(format::scope_segment(name, fields));
  entered_ = true;
}

Scope::~Scope() {
  if (entered_ && !t_scopes.empty()) t_scopes.pop_back();
}

void init_logging(std::optional<std::string_view> level) {
  std::lock_guard lock(g_setup);
  if (g_marker.load(std::memory_order_acquire)) return;
  const char* env = std::getenv(kFilterVariable);
  auto env_value = env != nullptr ? std::optional<std::string_view>(env) : std::nullopt;
  g_installed = new Sink{choose_filter(env_value, level), {}, false};
  if (!g_test_sink) g_active.store(g_installed, std::memory_order_release);
  g_marker.store(true, std::memory_order_release);
  g_previous_terminate.store(std::set_terminate(&on_terminate));
  pthread_atfork(nullptr, nullptr, &renew_stderr_lock_in_child);
}

void set_output_wait(OutputWait around) { g_output_wait.store(around, std::memory_order_release); }

bool is_initialized() { return g_marker.load(std::memory_order_acquire); }

std::string fault_location(std::source_location where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void report_internal_fault(std::string_view text, std::string_view location) {
  if (!enabled(Level::Error, kFaultTarget)) return;
  const std::string located = "Some(" + debug_text(location) + ")";
  event(Level::Error, kFaultTarget, kFaultMessage,
        {{"panic", true}, {"message", display(text)}, {"location", display(located)}});
}

namespace testing {

void capture(std::string_view directives, std::function<void(std::string_view line)> writer, bool plain) {
  std::lock_guard lock(g_setup);
  auto sink = std::make_unique<Sink>(Sink{parse_filter(directives).value_or(Filter{}), std::move(writer), plain});
  g_active.store(sink.get(), std::memory_order_release);
  g_test_sink = std::move(sink);
}

void reset() {
  std::lock_guard lock(g_setup);
  g_active.store(g_installed, std::memory_order_release);
  g_test_sink.reset();
}

}  // namespace testing
}  // namespace tovik::core::log
