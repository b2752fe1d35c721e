// What the owning reference and the lock guard do on a thread that no longer holds the interpreter
// lock, as when the interpreter ends a daemon thread during its exit and the unwinding runs their
// destructors: they leave the interpreter alone.
#include "atlas/pyhost/interpreter_lock.h"

#include <gtest/gtest.h>

#include "atlas/pyhost/py_ref.h"

namespace tovik::pyhost {
namespace {

TEST(HoldsInterpreterLock, OnlyWhileThisThreadHoldsIt) {
  EXPECT_TRUE(holds_interpreter_lock());
  bool inside = true;
  without_interpreter_lock([&] {
    inside = holds_interpreter_lock();
    return 0;
  });
  EXPECT_FALSE(inside);
  EXPECT_TRUE(holds_interpreter_lock());
}

TEST(PyRef, DropsItsReferenceOnlyWhileTheLockIsHeld) {
  PyRef owner = PyRef::steal(PyList_New(0));
  ASSERT_TRUE(owner);
  const Py_ssize_t before = Py_REFCNT(owner.get());
  { PyRef held = PyRef::borrow(owner.get()); }
  EXPECT_EQ(Py_REFCNT(owner.get()), before);

  PyRef extra = PyRef::borrow(owner.get());
  PyThreadState* saved = PyEval_SaveThread();
  { PyRef dropped_without_lock = std::move(extra); }
  PyEval_RestoreThread(saved);
  EXPECT_EQ(Py_REFCNT(owner.get()), before + 1);
  Py_DECREF(owner.get());
}

TEST(GilGuard, EndingWithoutTheLockKeepsTheStateGivenUp) {
  // Inside a give-up, a guard takes the lock back; should the lock be gone when the guard ends
  // (the interpreter took it while ending the thread), the guard touches nothing and leaves the
  // state recorded, so the enclosing give-up takes the lock back with it.
  bool recorded = false;
  without_interpreter_lock([&] {
    {
      GilGuard gil;
      EXPECT_TRUE(holds_interpreter_lock());
      EXPECT_EQ(released_thread_state, nullptr);
      PyThreadState* taken = PyEval_SaveThread();
      EXPECT_NE(taken, nullptr);
    }
    recorded = released_thread_state != nullptr;
    return 0;
  });
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(holds_interpreter_lock());
  EXPECT_EQ(released_thread_state, nullptr);
}

}  // namespace
}  // namespace tovik::pyhost
