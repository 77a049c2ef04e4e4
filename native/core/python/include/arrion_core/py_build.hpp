// Builders of the Python results of native operations. Each returns a new
// reference, or nullptr with a Python error set.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "arrion_core/py_ref.hpp"
#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

inline PyObject* buildInt(Int value) noexcept { return PyLong_FromLongLong(value); }
inline PyObject* buildBool(bool value) noexcept { return PyBool_FromLong(value ? 1 : 0); }
PyObject* buildIntList(const Int* data, std::size_t size) noexcept;
inline PyObject* buildIntList(const IntVec& v) noexcept { return buildIntList(v.data(), v.size()); }
PyObject* buildIntListList(const std::vector<IntVec>& v) noexcept;
// (int, int)
PyObject* buildIntPair(Int first, Int second) noexcept;
// (bool, int)
PyObject* buildBoolInt(bool first, Int second) noexcept;
// A tuple of the given items, taking them over; nullptr (and every item
// released) when one of them is empty.
PyObject* buildTuple(PyRef* items, std::size_t size) noexcept;
template <class... Items>
PyObject* buildTupleOf(Items... items) noexcept {
  PyRef refs[] = {PyRef(items)...};
  return buildTuple(refs, sizeof...(Items));
}
// A list of `size` items made by makeItem(i) (new references).
template <class MakeItem>
PyObject* buildList(std::size_t size, MakeItem&& makeItem) noexcept {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = makeItem(i);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}
// [(p0, v0), (p1, v1), ...]
PyObject* buildPairList(const Int* params, const Int* values, std::size_t size) noexcept;
PyObject* buildPairList(const PVVec& pairs) noexcept;
// frozenset of ints
PyObject* buildIntFrozenSet(const Int* data, std::size_t size) noexcept;
// frozenset of (p, v) 2-tuples
PyObject* buildPairFrozenSet(const Int* params, const Int* values, std::size_t size) noexcept;
// (index, [test values], covered): an item of the candidate-test iterators
PyObject* buildCandidateItem(Int index, const IntVec& test, bool covered) noexcept;

// The result of a procedure by its C++ type (py_procedure.hpp).
inline PyObject* toPython(Int value) noexcept { return buildInt(value); }
inline PyObject* toPython(bool value) noexcept { return buildBool(value); }
inline PyObject* toPython(const IntVec& value) noexcept { return buildIntList(value); }
inline PyObject* toPython(const std::vector<IntVec>& value) noexcept {
  return buildIntListList(value);
}
inline PyObject* toPython(const PVVec& value) noexcept { return buildPairList(value); }
inline PyObject* toPython(const std::pair<bool, Int>& value) noexcept {
  return buildBoolInt(value.first, value.second);
}

}  // namespace arrion_core
