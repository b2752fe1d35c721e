// Owning references to Python objects and the interpreter-lock guard. Every function that hands
// out a PyObject says whether the reference is new or borrowed; a PyRef always holds a new one,
// so clean-up on error paths is the destructor's job.
#pragma once

#include <Python.h>

#include <utility>

namespace tovik::pyhost {

/// A move-only owner of one strong reference (or none).
class PyRef {
 public:
  PyRef() = default;
  /// Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  /// Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  /// Borrowed view of the object.
  PyObject* get() const { return obj_; }
  /// Gives up ownership: the caller now holds the new reference.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

/// The thread state this thread gave up through `ReleasedInterpreterLock`, while it is given up;
/// null otherwise. `GilGuard` takes the lock back with exactly this state: the PyGILState
/// functions cannot be trusted for it once a subinterpreter has existed (the check then always
/// answers "held"), and the pending exception of an interrupted parse must stay on this state.
inline thread_local PyThreadState* released_thread_state = nullptr;

/// Gives the interpreter lock up for its lifetime (the thread must hold it) and takes it back at
/// the end; `GilGuard`s inside take it back for their own lifetimes.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : outer_(released_thread_state) { released_thread_state = PyEval_SaveThread(); }
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(std::exchange(released_thread_state, outer_)); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* outer_;
};

/// Holds the interpreter lock for its lifetime, taking it only when this thread does not already
/// hold it; never releases a lock it did not take. Inside a `ReleasedInterpreterLock` it takes the
/// lock back with the state given up there and gives it up again at the end.
class GilGuard {
 public:
  GilGuard() {
    if (released_thread_state != nullptr) {
      restored_ = std::exchange(released_thread_state, nullptr);
      PyEval_RestoreThread(restored_);
    } else if (!PyGILState_Check()) {
      ensured_ = true;
      state_ = PyGILState_Ensure();
    }
  }
  ~GilGuard() {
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
};

}  // namespace tovik::pyhost
