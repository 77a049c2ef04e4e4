/*
 * Connects native code to a Python extension module: it registers module-level procedures,
 * iterator types and object types built from specs bound to the module, and creates an exception
 * hierarchy under the module's NativeError class. C++ exceptions escaping native code become
 * Python exceptions through setNativeError, which maps the exception's type to an error-kind name
 * and raises the matching class found on NativeError. beginModule installs signal handlers and
 * thread exception state, and endModule creates the classes that setNativeError later looks up;
 * when they are missing, RuntimeError is raised instead.
 */
#include "arrion_core/py_module.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "arrion_core/errors.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_object.hpp"
#include "arrion_core/py_ref.hpp"
#include "arrion_core/signals.hpp"

namespace arrion_core {

namespace {

constexpr const char* kErrorBaseName = "NativeError";

// Kind name and message of the exception being handled.
void describeCurrentException(const char*& kind, std::string& message) {
  // Default kind for std::exception and unknown exceptions that match no case below.
  kind = errorKindName(ErrorKind::RuntimeError);
  try {
    // Rethrows the exception in flight, so this must only be called from inside a catch handler,
    // otherwise std::terminate is called.
    throw;
  } catch (const NativeError& e) {
    kind = errorKindName(e.kind());
    message = e.what();
  } catch (const std::bad_alloc&) {
    kind = errorKindName(ErrorKind::MemoryError);
    message = "out of memory";
  } catch (const std::length_error& e) {
    // length_error comes from containers exceeding max_size and is reported as memory exhaustion.
    kind = errorKindName(ErrorKind::MemoryError);
    message = e.what();
  } catch (const std::out_of_range& e) {
    kind = errorKindName(ErrorKind::IndexError);
    message = e.what();
  } catch (const std::invalid_argument& e) {
    kind = errorKindName(ErrorKind::ValueError);
    message = e.what();
  } catch (const std::domain_error& e) {
    kind = errorKindName(ErrorKind::ValueError);
    message = e.what();
  } catch (const std::overflow_error& e) {
    kind = errorKindName(ErrorKind::OverflowError);
    message = e.what();
  } catch (const std::exception& e) {
    // Other std::exception types keep the RuntimeError kind and their own message.
    message = e.what();
  } catch (...) {
    message = "unknown native error";
  }
}

// --- iterator objects -------------------------------------------------------

struct IteratorObject {
  // impl is constructed in place by newIteratorObject and destroyed explicitly by iteratorDealloc.
  PyObject_HEAD
  std::unique_ptr<NativeIterator> impl;  // reset once the iteration is over
};

// Returning nullptr with no error set ends the iteration in Python; with an error set, the error
// is raised.
PyObject* iteratorNext(PyObject* self) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  if (!it->impl) return nullptr;
  PyObject* item = nullptr;
  try {
    item = it->impl->next();
  } catch (...) {
    // The module is found through the iterator's type, so the error is raised as that module's
    // NativeError subclass.
    setNativeError(detail::moduleOfType(Py_TYPE(self)));
  }
  if (item == nullptr) it->impl.reset();  // ended or failed: StopIteration from now on
  return item;
}

void iteratorDealloc(PyObject* self) {
  // The type is read before tp_free because the object's memory is gone afterwards; the instance's
  // reference to its heap type is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<IteratorObject*>(self)->impl.~unique_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// --- object-style instances -------------------------------------------------

void objectDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Explicit destructor call matching the placement new in newNativeObject.
  reinterpret_cast<detail::NativeObject*>(self)->object.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// Returns the text after the last dot, e.g. "pkg.mod.Pool" gives "Pool"; a name without dots is
// returned whole.
const char* shortName(const char* typeName) {
  const char* dot = nullptr;
  for (const char* c = typeName; *c != '\0'; ++c)
    if (*c == '.') dot = c;
  return dot == nullptr ? typeName : dot + 1;
}

}  // namespace

// Runs pending Python signal handlers; if one raised, e.g. KeyboardInterrupt, throws
// PythonErrorSet so setNativeError keeps that pending error instead of replacing it.
void throwIfInterrupted() {
  if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
}

bool beginModule(PyObject* module) {
  const PyRef doc(PyUnicode_FromString(""));
  // Gives the module an empty-string docstring.
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) != 0) return false;
  installSignalHandlers();
  prepareExceptionState();
  return true;
}

void prepareExceptionState() noexcept {
  // Reads the thread's exception globals, which allocates them; the read
  // is kept, since the runtime declares it free of side effects.
  const volatile int uncaught = std::uncaught_exceptions();
  static_cast<void>(uncaught);
}

// The function gets the module as its self and the module's name as its __module__; def must
// outlive the function, which keeps the PyMethodDef pointer.
bool addProcedure(PyObject* module, const PyMethodDef& def) {
  const PyRef moduleName(PyModule_GetNameObject(module));
  if (!moduleName) return false;
  const PyRef function(
      PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), module, moduleName.get()));
  // PyModule_AddObjectRef adds its own reference, so the local PyRef can release its one.
  return function && PyModule_AddObjectRef(module, def.ml_name, function.get()) == 0;
}

// Creates <module>.NativeError derived from Exception and one subclass per ErrorKind, stored as
// attributes of the base (e.g. NativeError.ValueError), then adds only the base to the module.
bool endModule(PyObject* module) {
  const char* moduleName = PyModule_GetName(module);
  if (moduleName == nullptr) return false;
  const std::string prefix = std::string(moduleName) + ".";
  const PyRef base(
      PyErr_NewException((prefix + kErrorBaseName).c_str(), PyExc_Exception, nullptr));
  if (!base) return false;
  for (ErrorKind kind : kAllErrorKinds) {
    const char* name = errorKindName(kind);
    // Running out of memory is Python's MemoryError too, so that every
    // out-of-memory, native or not, is caught and reported the same way.
    PyRef bases(kind == ErrorKind::MemoryError
                    ? PyTuple_Pack(2, base.get(), PyExc_MemoryError)
                    : Py_NewRef(base.get()));
    if (!bases) return false;
    // PyErr_NewException accepts either a single base class or a tuple of bases.
    const PyRef cls(PyErr_NewException((prefix + name).c_str(), bases.get(), nullptr));
    if (!cls || PyObject_SetAttrString(base.get(), name, cls.get()) != 0) return false;
  }
  return PyModule_AddObjectRef(module, kErrorBaseName, base.get()) == 0;
}

// Must be called inside a catch handler. A PythonErrorSet keeps the pending Python error; any
// other exception is raised as NativeError.<kind> with its message behind an "Unexpected error
// encountered: " prefix.
void setNativeError(PyObject* module) noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    // Without this a PythonErrorSet thrown with no pending error would make the caller return NULL
    // without an exception.
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError, "Unexpected error encountered: lost Python error");
    return;
  } catch (...) {
  }
  const char* kind = nullptr;
  std::string message;
  try {
    describeCurrentException(kind, message);
    message = "Unexpected error encountered: " + message;
  } catch (...) {
    // Building the message string can itself throw, e.g. bad_alloc, so MemoryError is raised
    // instead.
    PyErr_NoMemory();
    return;
  }
  PyRef cls;
  if (module != nullptr) {
    // Looked up through the module dict, where a missing key gives nullptr without an error, so a
    // module whose endModule never ran falls back to RuntimeError.
    PyObject* base = PyDict_GetItemString(PyModule_GetDict(module), kErrorBaseName);
    if (base != nullptr) cls = PyRef(PyObject_GetAttrString(base, kind));
    // Clears the AttributeError left by a missing kind attribute.
    if (!cls) PyErr_Clear();
    // The name may have been rebound to anything: raise only exception classes.
    if (cls && !PyExceptionClass_Check(cls.get())) cls = PyRef();
  }
  PyErr_SetString(cls ? cls.get() : PyExc_RuntimeError, message.c_str());
}

namespace detail {

// Returns the module the heap type was created with, or nullptr with no error pending when the
// type has none.
PyObject* moduleOfType(PyTypeObject* type) noexcept {
  PyObject* module = PyType_GetModule(type);
  if (module == nullptr) PyErr_Clear();
  return module;
}

PyObject* newIteratorObject(PyTypeObject* type, std::unique_ptr<NativeIterator> impl) {
  // tp_alloc zero-fills the instance; impl is then move-constructed in place, which the explicit
  // destructor call in iteratorDealloc relies on.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<IteratorObject*>(self)->impl) std::unique_ptr<NativeIterator>(
      std::move(impl));
  return self;
}

// Creates an iterator heap type bound to the module, so moduleOfType can find the module from any
// of its instances; each instance is its own iterator via PyObject_SelfIter.
bool registerIteratorType(PyObject* module, const char* typeName, const char* name,
                          newfunc tpNew, vectorcallfunc vectorcall) {
  PyType_Slot slots[] = {
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(&iteratorNext)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&iteratorDealloc)},
      {Py_tp_new, reinterpret_cast<void*>(tpNew)},
      {0, nullptr},
  };
  // Basic size covers the object header plus impl; item size 0 makes instances fixed-size.
  PyType_Spec spec{typeName, static_cast<int>(sizeof(IteratorObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  const PyRef type(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return false;
  // Calling the type goes straight to the argument layer.
  reinterpret_cast<PyTypeObject*>(type.get())->tp_vectorcall = vectorcall;
  return PyModule_AddObjectRef(module, name, type.get()) == 0;
}

// Allocates an instance of type and move-constructs the shared object pointer in place, matching
// the destructor call in objectDealloc.
PyObject* newNativeObject(PyObject* type, std::shared_ptr<void> object) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = tp->tp_alloc(tp, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<NativeObject*>(self)->object) std::shared_ptr<void>(std::move(object));
  return self;
}

}  // namespace detail

// Instances cannot be created by calling the type; the constructor function, whose self is the
// type, is added under its ml_name and the type under the text after the last dot of typeName.
bool addObjectType(PyObject* module, const char* typeName, const PyMethodDef* methods,
                   const PyMethodDef& constructor) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&objectDealloc)},
      {Py_tp_methods, const_cast<PyMethodDef*>(methods)},
      {0, nullptr},
  };
  PyType_Spec spec{typeName, static_cast<int>(sizeof(detail::NativeObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                       Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   slots};
  const PyRef type(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return false;
  const PyRef moduleName(PyModule_GetNameObject(module));
  if (!moduleName) return false;
  // The constructor holds the type itself as its `self`.
  const PyRef function(
      PyCFunction_NewEx(const_cast<PyMethodDef*>(&constructor), type.get(), moduleName.get()));
  return function && PyModule_AddObjectRef(module, constructor.ml_name, function.get()) == 0 &&
         PyModule_AddObjectRef(module, shortName(typeName), type.get()) == 0;
}

// nullptr with no error set when the type has no module.
PyObject* moduleOfObject(PyObject* self) noexcept { return detail::moduleOfType(Py_TYPE(self)); }

}  // namespace arrion_core
