// Object-style native types: instances of a registered Python type hold one
// counted reference to a native object and offer methods (methodDef in
// py_procedure.hpp; the receiver is not an argument). The type cannot be
// instantiated from Python; a constructor procedure makes its instances
// with wrapObject.
//
//   Int bar(Foo& foo, Int x);
//   constexpr auto kBar = signature("bar", 1, "x");
//   static const PyMethodDef kFooMethods[] = {methodDef<kBar, bar>(), kEndOfMethods};
//   addObjectType(module, "fast_foo.Foo", kFooMethods);      // registers "Foo"
//   // in a constructor procedure:
//   PyObject* type = objectType(module, "Foo");              // borrowed
//   return wrapObject(type, std::make_shared<Foo>(...));
#pragma once

#include <memory>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/python.hpp"

namespace arrion_core {

// Ends a method table.
constexpr PyMethodDef kEndOfMethods{nullptr, nullptr, 0, nullptr};

namespace detail {
struct NativeObject {
  PyObject_HEAD
  std::shared_ptr<void> object;
};
PyObject* newNativeObject(PyObject* type, std::shared_ptr<void> object);
}  // namespace detail

// Registers a type named after the part of `typeName` after its last dot.
// `methods` is a null-terminated static table.
bool addObjectType(PyObject* module, const char* typeName, const PyMethodDef* methods);

// Borrowed reference to a registered type (nullptr with an error if absent).
PyObject* objectType(PyObject* module, const char* name) noexcept;

// Module of an object-type instance, for guarded().
PyObject* moduleOfObject(PyObject* self) noexcept;

// Whether `obj` is an instance of `type`.
inline bool isObjectOf(PyObject* obj, PyObject* type) noexcept {
  return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type)) != 0;
}

template <class T>
PyObject* wrapObject(PyObject* type, std::shared_ptr<T> object) {
  return detail::newNativeObject(type, std::static_pointer_cast<void>(std::move(object)));
}

template <class T>
T& objectRef(PyObject* self) noexcept {
  return *static_cast<T*>(reinterpret_cast<detail::NativeObject*>(self)->object.get());
}

template <class T>
std::shared_ptr<T> objectShared(PyObject* self) noexcept {
  return std::static_pointer_cast<T>(reinterpret_cast<detail::NativeObject*>(self)->object);
}

}  // namespace arrion_core
