// The log sink's wait on standard error, made safe for a reader inside this process. A log line
// may be written from any thread: one that holds the interpreter lock (a method body), one that
// gave it up (a scan), one that never had a thread state. Only the first must give the lock up,
// and it takes the lock back the one way that copes with an interpreter finalizing meanwhile.
#include "python/log_output_wait.h"

#include <Python.h>

#include "atlas/pyhost/interpreter_lock.h"
#include "atlas/pyhost/py_ref.h"
#include "core/logging.h"

namespace tovik::py {
namespace {

void write_without_interpreter_lock(void (*write)(void* context), void* context) {
  if (!pyhost::holds_interpreter_lock()) {
    write(context);
    return;
  }
  PyThreadState* const state = PyEval_SaveThread();
  write(context);
  pyhost::take_interpreter_lock_back(state);
}

}  // namespace

void install_log_output_wait() { core::log::set_output_wait(&write_without_interpreter_lock); }

}  // namespace tovik::py
