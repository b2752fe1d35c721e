// Taking the interpreter lock back, and where a thread stops while the interpreter finalizes.
#include "atlas/pyhost/interpreter_lock.h"

#include <unistd.h>

#include <utility>

namespace tovik::pyhost {

void wait_for_process_exit() {
  // Leaving the handler of the exit's unwinding without rethrowing would abort the process, so a
  // thread stopped there stays inside it; the process's exit ends it.
  for (;;) pause();
}

void take_interpreter_lock_back(PyThreadState* state) {
  // The interpreter itself decides whether this thread may go on: it exits the thread unless it
  // is the one finalizing (which may call in from a finalizer and must get its answers).
  call_into_interpreter([state] { PyEval_RestoreThread(state); });
}

namespace detail {

PyThreadState* give_interpreter_lock_up() {
  return std::exchange(released_thread_state, PyEval_SaveThread());
}

void take_given_up_lock_back(PyThreadState* outer) {
  take_interpreter_lock_back(std::exchange(released_thread_state, outer));
}

}  // namespace detail

}  // namespace tovik::pyhost
