// How a wait inside the engine learns of a signal: the interpreter's handlers run, and one that
// raises ends the wait with its exception pending, which reaches the caller as itself (see
// `raise_atlas_error`).
#pragma once

namespace tovik::py {

/// Installs the check for every later wait of the engine. Idempotent.
void install_wait_interruption_check();

}  // namespace tovik::py
