// How the module's log lines wait for standard error: without the interpreter lock, which the
// thread that drains standard error (in a notebook kernel, a capturing test runner) may need.
#pragma once

namespace tovik::py {

/// Has every later log line written to standard error with the interpreter lock given up by the
/// thread that holds it. Idempotent.
void install_log_output_wait();

}  // namespace tovik::py
