/*
 * Keeps one process-wide check in an atomic, so a check installed on one thread is seen by waits
 * running on any other thread.
 */
#include "core/wait_interruption.h"

#include <atomic>

namespace tovik::core {
namespace {

std::atomic<InterruptionCheck> g_check{nullptr};

}  // namespace

void set_interruption_check(InterruptionCheck check) { g_check.store(check, std::memory_order_release); }

bool wait_interrupted() {
  const InterruptionCheck check = g_check.load(std::memory_order_acquire);
  return check != nullptr && check();
}

}  // namespace tovik::core
