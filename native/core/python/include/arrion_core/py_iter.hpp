// Iterator types: a Python type registered in the module under the
// iterator's name. Calling it binds and converts the arguments (nothing
// else is computed) and returns a new iterator object; each next() runs the
// native iteration to its next item; after the end, and after an error,
// every next() raises StopIteration.
//
//   class IterFoo : public arrion_core::NativeIterator {
//    public:
//     static constexpr auto kSignature = arrion_core::signature("iterFoo", 2, "this", "strength");
//     static constexpr const char* kTypeName = "fast_foo.iterFoo";
//     // Takes the converted arguments (by type, as a procedure does) and
//     // keeps them; no work before the first next().
//     static std::unique_ptr<NativeIterator> create(std::shared_ptr<Foo> foo, Int strength);
//     // New reference; nullptr without an error at the end. May throw.
//     PyObject* next() override;
//   };
//   ... arrion_core::addIteratorType<IterFoo>(module);
#pragma once

#include <memory>

#include "arrion_core/py_procedure.hpp"
#include "arrion_core/python.hpp"

namespace arrion_core {

class NativeIterator {
 public:
  virtual ~NativeIterator() = default;
  // The next item as a new reference; nullptr with no error set when the
  // iteration has ended, nullptr with an error set on a Python failure.
  // C++ exceptions become the module's native error.
  virtual PyObject* next() = 0;
};

namespace detail {

// Wraps `impl` into a new object of the iterator type `type`.
PyObject* newIteratorObject(PyTypeObject* type, std::unique_ptr<NativeIterator> impl);
bool registerIteratorType(PyObject* module, const char* typeName, const char* name,
                          newfunc tpNew, vectorcallfunc vectorcall);

template <class Iter>
PyObject* createIterator(PyTypeObject* type,
                         const Bound<decltype(Iter::kSignature)::count>& bound) noexcept {
  using Tr = FnTraits<decltype(&Iter::create)>;
  return Invoke<Iter::kSignature, PyObject*, typename Tr::Args>::convertAndCall(
      moduleOfType(type), bound, [&](auto&&... a) -> PyObject* {
        return newIteratorObject(type, Iter::create(a...));
      });
}

template <class Iter>
PyObject* iteratorVectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept {
  Bound<decltype(Iter::kSignature)::count> bound;
  if (!bindArgs(Iter::kSignature, args, static_cast<Py_ssize_t>(nargsf), kwnames, bound))
    return nullptr;
  return createIterator<Iter>(reinterpret_cast<PyTypeObject*>(type), bound);
}

template <class Iter>
PyObject* iteratorNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  Bound<decltype(Iter::kSignature)::count> bound;
  if (!bindArgsTuple(Iter::kSignature, args, kwargs, bound)) return nullptr;
  return createIterator<Iter>(type, bound);
}

}  // namespace detail

template <class Iter>
bool addIteratorType(PyObject* module) {
  return detail::registerIteratorType(module, Iter::kTypeName, Iter::kSignature.name,
                                      &detail::iteratorNew<Iter>,
                                      &detail::iteratorVectorcall<Iter>);
}

}  // namespace arrion_core
