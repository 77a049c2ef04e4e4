// An owned Python reference: released when the PyRef goes out of scope, so
// that no early return can leak or double-release it.
#pragma once

#include <utility>

#include "arrion_core/python.hpp"

namespace arrion_core {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (nullptr allowed: an empty PyRef).
  explicit PyRef(PyObject* owned) noexcept : ptr_(owned) {}
  // A second reference to a borrowed object.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(PyRef&& other) noexcept : ptr_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(ptr_); }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller (a result, or a stealing API).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  void swap(PyRef& other) noexcept { std::swap(ptr_, other.ptr_); }

 private:
  PyObject* ptr_ = nullptr;
};

}  // namespace arrion_core
