// Whether a signal is to end a wait of the engine's own (a lock polled for, say). Signals belong to
// the host that runs the engine: the Python module installs a check that runs the interpreter's
// signal handlers, and a handler that raises (KeyboardInterrupt on Ctrl-C) ends the wait, its
// exception left pending for the host to raise. Without a check nothing ends a wait early.
#pragma once

namespace tovik::core {

/// True when a signal's handler raised and the wait should end; may take and give back whatever
/// lock the host needs to run its handlers.
using InterruptionCheck = bool (*)();

/// Installs `check` for every later wait; null removes it.
void set_interruption_check(InterruptionCheck check);

/// Asks the installed check whether a signal ends the current wait; false without one.
bool wait_interrupted();

}  // namespace tovik::core
