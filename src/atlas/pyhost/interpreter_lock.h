// Giving the interpreter lock up around work that touches no Python object, and taking it back.
// Where our code waits for the lock (taking back a state it gave up, taking it for a thread
// without it, calling Python code) it goes through `call_into_interpreter`, the one place that
// copes with an interpreter that is finalizing meanwhile.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace tovik::pyhost {

/// The thread state this thread gave up through `without_interpreter_lock`, while it is given up;
/// null otherwise. `GilGuard` takes the lock back with exactly this state: the PyGILState
/// functions cannot be trusted for it once a subinterpreter has existed (the check then always
/// answers "held"), and the pending exception of an interrupted parse must stay on this state.
inline thread_local PyThreadState* released_thread_state = nullptr;

/// Stops the calling thread for good: it waits, touching nothing, until the process exits.
[[noreturn]] void wait_for_process_exit();

/// Runs `call`, a call into the interpreter that may wait for the interpreter lock: taking it
/// back, or running Python code (which lets other threads take turns with the lock). While
/// another thread finalizes the interpreter, the interpreter ends every other thread that waits
/// for the lock by exiting it (pthread_exit); the unwinding that starts would run through frames
/// that must not be unwound and through destructors that touch Python objects without the lock.
/// The thread stops here instead (`wait_for_process_exit`), so nothing unwinds out of this call.
/// `call` itself must own nothing that needs destroying. (Not checked by the undefined-behaviour
/// sanitizer: the exit's unwinding carries no C++ object, which the handler's binding would flag.)
template <class Call>
[[gnu::no_sanitize_undefined]] std::invoke_result_t<Call&> call_into_interpreter(Call&& call) {
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    wait_for_process_exit();
  }
}

/// Takes the interpreter lock back with `state`, which this thread gave up; never returns while
/// another thread finalizes the interpreter (see `call_into_interpreter`).
void take_interpreter_lock_back(PyThreadState* state);

namespace detail {

/// Gives the lock up and records the state in `released_thread_state`; returns the state an
/// enclosing give-up had recorded (null if none).
PyThreadState* give_interpreter_lock_up();

/// Undoes `give_interpreter_lock_up`: takes the lock back and restores the enclosing record.
void take_given_up_lock_back(PyThreadState* outer);

}  // namespace detail

/// Runs `work` with the interpreter lock given up (the thread must hold it) and takes the lock
/// back before returning its result, also when it throws. `work` touches no Python object; code
/// inside it that needs the interpreter takes the lock for its own span through `GilGuard`.
template <class Work>
std::invoke_result_t<Work&> without_interpreter_lock(Work&& work) {
  PyThreadState* const outer = detail::give_interpreter_lock_up();
  std::optional<std::invoke_result_t<Work&>> result;
  try {
    result.emplace(work());
  } catch (...) {
    detail::take_given_up_lock_back(outer);
    throw;
  }
  detail::take_given_up_lock_back(outer);
  return std::move(*result);
}

/// Holds the interpreter lock for its lifetime, taking it only when this thread does not already
/// hold it; never releases a lock it did not take. Inside `without_interpreter_lock` it takes the
/// lock back with the state given up there and gives it up again at the end.
class GilGuard {
 public:
  GilGuard() {
    if (released_thread_state != nullptr) {
      restored_ = std::exchange(released_thread_state, nullptr);
      take_interpreter_lock_back(restored_);
      held_ = restored_;
    } else if (!PyGILState_Check()) {
      ensured_ = true;
      state_ = call_into_interpreter([] { return PyGILState_Ensure(); });
      held_ = _PyThreadState_UncheckedGet();
    }
  }
  ~GilGuard() {
    if (held_ == nullptr) return;
    if (_PyThreadState_UncheckedGet() != held_) {
      // The interpreter is ending this thread (see `holds_interpreter_lock`) and has the lock
      // elsewhere: the state stays recorded as given up, for the enclosing
      // `without_interpreter_lock` to come back for, where the thread then stops.
      if (restored_ != nullptr) released_thread_state = restored_;
      return;
    }
    if (restored_ != nullptr) {
      released_thread_state = PyEval_SaveThread();
    } else if (ensured_) {
      PyGILState_Release(state_);
    }
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyThreadState* restored_ = nullptr;
  bool ensured_ = false;
  PyGILState_STATE state_{};
  /// The state that holds the lock on this guard's behalf; null when the guard took nothing.
  PyThreadState* held_ = nullptr;
};

}  // namespace tovik::pyhost
