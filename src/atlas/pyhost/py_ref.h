// Owning references to Python objects. Every function that hands out a PyObject says whether the
// reference is new or borrowed; a PyRef always holds a new one, so clean-up on error paths is the
// destructor's job.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <utility>

namespace tovik::pyhost {

/// Whether the calling thread holds the interpreter lock right now. False on a thread that the
/// interpreter is ending: while it finalizes, a daemon thread that waits for the lock (inside
/// Python code the collector runs, say) is exited where it waits, and that exit unwinds our
/// frames after the lock has gone elsewhere. (PyGILState_Check cannot tell: once a
/// subinterpreter has existed it always answers "held".)
inline bool holds_interpreter_lock() {
  const PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder->thread_id == static_cast<unsigned long>(pthread_self());
}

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
  /// Drops the reference, unless the interpreter is ending this thread: the object is then left
  /// alone (leaked), since touching it without the lock could tear down what another thread uses.
  ~PyRef() {
    if (obj_ != nullptr && holds_interpreter_lock()) Py_DECREF(obj_);
  }

  /// Borrowed view of the object.
  PyObject* get() const { return obj_; }
  /// Gives up ownership: the caller now holds the new reference.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace tovik::pyhost
