// Embeds the interpreter once for the whole atlas_tests binary: the parser and everything built on
// it call into Python. The main thread keeps the interpreter lock for the whole run, as a caller
// coming through the module bindings would. An interpreter that is already running is left alone.
#include <Python.h>

#include <gtest/gtest.h>

namespace {

class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Py_IsInitialized()) return;
    // No signal handlers: Ctrl-C should end the test run, not raise inside a test.
    Py_InitializeEx(0);
    initialized_here_ = true;
  }

  void TearDown() override {
    if (!initialized_here_) return;
    // A test may have given the lock away; finalizing needs it back on this thread.
    const bool held = PyGILState_Check() != 0;
    if (!held) PyGILState_Ensure();
    Py_FinalizeEx();
    initialized_here_ = false;
  }

 private:
  bool initialized_here_ = false;
};

[[maybe_unused]] ::testing::Environment* const kEmbeddedPython =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace
