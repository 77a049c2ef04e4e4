// Module set-up and procedures of the native modules.
//
//   NB_MODULE(fast_foo, m) {
//     PyObject* mod = m.ptr();
//     if (!arrion_core::beginModule(mod) ||
//         !arrion_core::addProcedure(mod, kNewFoo) ||          // in order
//         !arrion_core::addIteratorType<IterBar>(mod) ||
//         !arrion_core::endModule(mod))
//       throw nanobind::python_error();
//   }
//
// A procedure is a `static const PyMethodDef` with METH_FASTCALL |
// METH_KEYWORDS whose `self` is the module, made by procedureDef
// (py_procedure.hpp) from a signature and a plain C++ function.
#pragma once

#include <cassert>
#include <exception>
#include <utility>

#include "arrion_core/interrupt.hpp"
#include "arrion_core/python.hpp"

namespace arrion_core {

// Empty module documentation, the process-wide signal handlers and the
// calling thread's exception state (see prepareExceptionState).
bool beginModule(PyObject* module);

// Has the C++ runtime set up the calling thread's exception state now. The
// runtime is loaded with the modules, so that state is thread-local data
// allocated on the first throw; were that first throw a std::bad_alloc
// with memory exhausted, the loader would end the process with a message
// of its own instead of the out-of-memory error reaching Python.
void prepareExceptionState() noexcept;

// Registers one procedure under def.ml_name. `def` must outlive the module
// (a static const table).
bool addProcedure(PyObject* module, const PyMethodDef& def);

// Adds the module's native-error base class `NativeError` (derived from
// Exception) and, as its attributes, one subclass per ErrorKind named after
// the kind (`NativeError.ValueError`, ...). Call after the registrations.
bool endModule(PyObject* module);

// Thrown where a Python error is already set (a Python callback raised, or
// its result did not convert): that error then reaches the caller as it is.
struct PythonErrorSet {};

// Runs the Python handlers of pending signals; throws PythonErrorSet when
// one raised (KeyboardInterrupt, say). Call with the interpreter lock held.
void throwIfInterrupted();

// The poll that long native loops of a module's procedures run: it lets a
// signal handled in Python end the loop.
inline InterruptPoll pythonInterruptPoll() noexcept { return InterruptPoll(&throwIfInterrupted); }

// Sets the Python error for the C++ exception being handled: a NativeError
// subclass of the module with the message "Unexpected error encountered: "
// followed by the native message; for PythonErrorSet, the error already set
// stays. Call only inside a catch block.
void setNativeError(PyObject* module) noexcept;

// Runs `body` (returning a new reference, or nullptr with an error set) and
// translates escaping C++ exceptions. Debug builds check that a result never
// comes with an error set and a failure never without one: the interpreter
// would turn either into a SystemError, or into an error that surfaces at
// an unrelated later call.
template <class Body>
PyObject* guarded(PyObject* module, Body&& body) noexcept {
  PyObject* result;
  try {
    result = std::forward<Body>(body)();
  } catch (...) {
    setNativeError(module);
    result = nullptr;
  }
  assert((result == nullptr) == (PyErr_Occurred() != nullptr) &&
         "a native procedure returned a result with an error set, or failed without one");
  return result;
}

// New reference to None, for operations without a result.
inline PyObject* noneResult() noexcept { Py_RETURN_NONE; }

// A vectorcall procedure: `self` is the module (or the receiver).
using FastProcedure = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Method-table entry of a vectorcall procedure; procedureDef and methodDef
// (py_procedure.hpp) make these from a declaration.
inline PyMethodDef rawProcedureDef(const char* name, FastProcedure fn) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace arrion_core
