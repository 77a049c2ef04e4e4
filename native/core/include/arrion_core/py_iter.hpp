// Iterator types: a Python type registered in the module under the
// iterator's name. Calling it binds and converts the arguments (nothing
// else is computed) and returns a new iterator object; each next() runs the
// native iteration to its next item; after the end, and after an error,
// every next() raises StopIteration.
//
//   class IterFoo : public arrion_core::NativeIterator {
//    public:
//     static constexpr const char* kArgs[] = {"this", "strength"};
//     static constexpr arrion_core::Signature kSignature{"iterFoo", kArgs, 2, 2};
//     static constexpr const char* kTypeName = "fast_foo.iterFoo";
//     // Converts the bound arguments (nullptr = optional not given);
//     // returns nullptr with a TypeError set when one does not convert.
//     static std::unique_ptr<NativeIterator> create(PyObject* module, PyObject* const* bound);
//     // New reference; nullptr without an error at the end. May throw.
//     PyObject* next() override;
//   };
//   ... arrion_core::addIteratorType<IterFoo>(module);
#pragma once

#include <memory>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_module.hpp"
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
// The module that registered an iterator or object type.
PyObject* moduleOfType(PyTypeObject* type) noexcept;
bool registerIteratorType(PyObject* module, const char* typeName, const char* name,
                          newfunc tpNew, vectorcallfunc vectorcall);

template <class Iter>
PyObject* createIterator(PyTypeObject* type, PyObject* const* bound) noexcept {
  PyObject* module = moduleOfType(type);
  return guarded(module, [&]() -> PyObject* {
    std::unique_ptr<NativeIterator> impl = Iter::create(module, bound);
    if (!impl) return nullptr;
    return newIteratorObject(type, std::move(impl));
  });
}

template <class Iter>
PyObject* iteratorVectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) noexcept {
  PyObject* bound[Iter::kSignature.count];
  if (!bindArgs(Iter::kSignature, args, static_cast<Py_ssize_t>(nargsf), kwnames, bound))
    return nullptr;
  return createIterator<Iter>(reinterpret_cast<PyTypeObject*>(type), bound);
}

template <class Iter>
PyObject* iteratorNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* bound[Iter::kSignature.count];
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
