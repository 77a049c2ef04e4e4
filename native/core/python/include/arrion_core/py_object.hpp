// Object-style native types: instances of a registered Python type hold one
// counted reference to a native object and offer methods (methodDef in
// py_procedure.hpp; the receiver is not an argument). The type cannot be
// instantiated from Python; its constructor procedure (constructorDef) is
// handed the type itself and makes the instances with wrapObject. The type
// is never looked up by name: a module attribute can be rebound.
//
//   Int bar(Foo& foo, Int x);
//   constexpr auto kBar = signature("bar", 1, "x");
//   static const PyMethodDef kFooMethods[] = {methodDef<kBar, bar>(), kEndOfMethods};
//   PyObject* newFoo(ObjectType type, Int x) {
//     return wrapObject(type, std::make_shared<Foo>(x));
//   }
//   static const PyMethodDef kNewFoo = constructorDef<kNewFoo, newFoo>();
//   addObjectType(module, "fast_foo.Foo", kFooMethods, kNewFoo);  // "newFoo", then "Foo"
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
// The module that registered an iterator or object type.
PyObject* moduleOfType(PyTypeObject* type) noexcept;
}  // namespace detail

// The object type a constructor procedure makes instances of (borrowed).
struct ObjectType {
  PyObject* type;
};

// Registers the constructor procedure `constructor` (a static definition),
// bound to the new type, then the type, named after the part of `typeName`
// after its last dot. `methods` is a null-terminated static table.
bool addObjectType(PyObject* module, const char* typeName, const PyMethodDef* methods,
                   const PyMethodDef& constructor);

// Module of an object-type instance, for guarded().
PyObject* moduleOfObject(PyObject* self) noexcept;

template <class T>
PyObject* wrapObject(ObjectType type, std::shared_ptr<T> object) {
  return detail::newNativeObject(type.type, std::static_pointer_cast<void>(std::move(object)));
}

template <class T>
T& objectRef(PyObject* self) noexcept {
  return *static_cast<T*>(reinterpret_cast<detail::NativeObject*>(self)->object.get());
}

}  // namespace arrion_core
