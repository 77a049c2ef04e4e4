// Opaque handles: an unnamed capsule holding one counted reference
// (std::shared_ptr) to a native object. A module declares each handled
// type once, with the name used in messages:
//
//   ARRION_HANDLE(arrion::ipog::TuplesPool, "TuplesPool");
//
// An argument declared `TuplesPool&` then takes the object borrowed for the
// length of the call, `std::shared_ptr<TuplesPool>` shares it (iterators).
// The capsule is tagged by the declaring module, so a capsule made
// elsewhere, or any other object including None, is refused with
// "Cannot convert python object to <name>".
#pragma once

#include <memory>
#include <type_traits>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_ref.hpp"
#include "arrion_core/python.hpp"

namespace arrion_core {

// Specialized by ARRION_HANDLE; `name` is the target in messages and its
// address tags the capsules of the declaring module.
template <class T>
struct HandleTraits;

#define ARRION_HANDLE(Type, Name)                 \
  template <>                                     \
  struct arrion_core::HandleTraits<Type> {        \
    static constexpr const char* name = Name;     \
  }

template <class T, class = void>
struct IsHandled : std::false_type {};
template <class T>
struct IsHandled<T, std::void_t<decltype(HandleTraits<T>::name)>> : std::true_type {};

namespace detail {

template <class T>
void* handleTag() noexcept {
  return const_cast<const char**>(&HandleTraits<T>::name);
}

template <class T>
void destroyHandle(PyObject* capsule) noexcept {
  // Reclaims the shared_ptr that makeHandle released into the capsule.
  std::unique_ptr<std::shared_ptr<T>> owner(
      static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, nullptr)));
}

template <class T>
std::shared_ptr<T>* handleSlot(PyObject* obj) noexcept {
  if (!PyCapsule_CheckExact(obj) || PyCapsule_GetContext(obj) != handleTag<T>() ||
      PyCapsule_GetDestructor(obj) != &destroyHandle<T>) {
    PyErr_Clear();
    conversionError(HandleTraits<T>::name);
    return nullptr;
  }
  return static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(obj, nullptr));
}

}  // namespace detail

// New handle owning one reference to `object`; nullptr with an error set
// on failure.
template <class T>
PyObject* makeHandle(std::shared_ptr<T> object) {
  auto slot = std::make_unique<std::shared_ptr<T>>(std::move(object));
  PyRef capsule(PyCapsule_New(slot.get(), nullptr, &detail::destroyHandle<T>));
  if (!capsule) return nullptr;
  slot.release();  // now owned by the capsule
  if (PyCapsule_SetContext(capsule.get(), detail::handleTag<T>()) != 0) return nullptr;
  return capsule.release();
}

template <class T>
struct Arg<T&, std::enable_if_t<IsHandled<T>::value>> {
  using Stored = T*;
  static bool convert(PyObject* obj, Stored& out) noexcept {
    std::shared_ptr<T>* slot = detail::handleSlot<T>(obj);
    if (slot == nullptr) return false;
    out = slot->get();
    return true;
  }
  static T& get(Stored s) noexcept { return *s; }
};

template <class T>
struct Arg<std::shared_ptr<T>, std::enable_if_t<IsHandled<T>::value>> {
  using Stored = std::shared_ptr<T>;
  static bool convert(PyObject* obj, Stored& out) noexcept {
    std::shared_ptr<T>* slot = detail::handleSlot<T>(obj);
    if (slot == nullptr) return false;
    out = *slot;
    return true;
  }
  static Stored get(const Stored& s) noexcept { return s; }
};

}  // namespace arrion_core
