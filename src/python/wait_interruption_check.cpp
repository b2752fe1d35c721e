// The engine waits with the interpreter lock given up (or, on a thread that never had it, without
// any); the check takes it for the span of the handlers only. Handlers run on the main thread
// alone: elsewhere the interpreter answers that nothing was raised, and the wait runs to its bound.
#include "python/wait_interruption_check.h"

#include <Python.h>

#include "atlas/pyhost/interpreter_lock.h"
#include "core/wait_interruption.h"

namespace tovik::py {
namespace {

bool signal_raised() {
  const pyhost::GilGuard lock;
  return pyhost::call_into_interpreter([] { return PyErr_CheckSignals() != 0; });
}

}  // namespace

void install_wait_interruption_check() { core::set_interruption_check(&signal_raised); }

}  // namespace tovik::py
