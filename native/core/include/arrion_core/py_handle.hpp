// Opaque handles: an unnamed capsule holding one counted reference
// (std::shared_ptr) to a native object. The capsule is tagged with the
// HandleType of the module that made it, so a capsule made elsewhere, or
// any other object including None, is refused with
// "Cannot convert python object to <name>".
//
//   const arrion_core::HandleType<Foo> kFooHandle{"Foo"};   // one per module
//   PyObject* h = makeHandle(kFooHandle, std::make_shared<Foo>(...));
//   Foo* foo;                       // borrowed for the length of a call
//   if (!toHandle(arg, kFooHandle, foo)) return nullptr;
//   std::shared_ptr<Foo> keep;      // shared, e.g. by an iterator
//   if (!toHandle(arg, kFooHandle, keep)) return nullptr;
#pragma once

#include <memory>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/python.hpp"

namespace arrion_core {

template <class T>
struct HandleType {
  const char* name;  // target name in conversion messages
};

namespace detail {

template <class T>
void destroyHandle(PyObject* capsule) noexcept {
  // Reclaims the shared_ptr that makeHandle released into the capsule.
  std::unique_ptr<std::shared_ptr<T>> owner(
      static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, nullptr)));
}

template <class T>
std::shared_ptr<T>* handleSlot(PyObject* obj, const HandleType<T>& type) noexcept {
  if (!PyCapsule_CheckExact(obj) ||
      PyCapsule_GetContext(obj) != static_cast<const void*>(&type) ||
      PyCapsule_GetDestructor(obj) != &destroyHandle<T>) {
    PyErr_Clear();
    return nullptr;
  }
  return static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(obj, nullptr));
}

}  // namespace detail

// New handle owning one reference to `object`; nullptr with an error set
// on failure.
template <class T>
PyObject* makeHandle(const HandleType<T>& type, std::shared_ptr<T> object) {
  auto slot = std::make_unique<std::shared_ptr<T>>(std::move(object));
  PyObject* capsule = PyCapsule_New(slot.get(), nullptr, &detail::destroyHandle<T>);
  if (capsule == nullptr) return nullptr;
  slot.release();  // now owned by the capsule
  if (PyCapsule_SetContext(capsule, const_cast<HandleType<T>*>(&type)) != 0) {
    Py_DECREF(capsule);
    return nullptr;
  }
  return capsule;
}

template <class T>
bool toHandle(PyObject* obj, const HandleType<T>& type, T*& out) noexcept {
  std::shared_ptr<T>* slot = detail::handleSlot(obj, type);
  if (slot == nullptr) return conversionError(type.name);
  out = slot->get();
  return true;
}

template <class T>
bool toHandle(PyObject* obj, const HandleType<T>& type, std::shared_ptr<T>& out) noexcept {
  std::shared_ptr<T>* slot = detail::handleSlot(obj, type);
  if (slot == nullptr) return conversionError(type.name);
  out = *slot;
  return true;
}

// A procedure whose only argument is the handle `this` (Sig declares just
// that): runs Fn on the object and returns its result.
//
//   PyObject* sizeOf(Foo& foo) { return buildInt(foo.size()); }
//   constexpr Signature kSize{"size", kThisArgs, 1, 1};
//   procedureDef("size", handleProcedure<Foo, kFooHandle, kSize, sizeOf>)
template <class T, const HandleType<T>& Type, const Signature& Sig, PyObject* (*Fn)(T&)>
PyObject* handleProcedure(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  PyObject* a[1];
  T* object;
  if (!bindArgs(Sig, args, nargs, kwnames, a) || !toHandle(a[0], Type, object)) return nullptr;
  return guarded(module, [&] { return Fn(*object); });
}

}  // namespace arrion_core
