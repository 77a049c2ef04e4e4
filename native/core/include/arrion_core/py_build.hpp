// Builders of the Python results of native operations. Each returns a new
// reference, or nullptr with a Python error set.
#pragma once

#include <cstddef>
#include <vector>

#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

inline PyObject* buildInt(Int value) noexcept { return PyLong_FromLongLong(value); }
PyObject* buildBool(bool value) noexcept;
PyObject* buildIntList(const Int* data, std::size_t size) noexcept;
inline PyObject* buildIntList(const IntVec& v) noexcept { return buildIntList(v.data(), v.size()); }
PyObject* buildIntListList(const std::vector<IntVec>& v) noexcept;
// (int, int)
PyObject* buildIntPair(Int first, Int second) noexcept;
// (bool, int)
PyObject* buildBoolInt(bool first, Int second) noexcept;
// A tuple of `size` items, stealing the references (nullptr items allowed:
// then every item is released and nullptr returned).
PyObject* buildTupleSteal(PyObject* const* items, std::size_t size) noexcept;
// [(p0, v0), (p1, v1), ...]
PyObject* buildPairList(const Int* params, const Int* values, std::size_t size) noexcept;
PyObject* buildPairList(const std::vector<PV>& pairs) noexcept;
// frozenset of ints
PyObject* buildIntFrozenSet(const Int* data, std::size_t size) noexcept;
// frozenset of (p, v) 2-tuples
PyObject* buildPairFrozenSet(const Int* params, const Int* values, std::size_t size) noexcept;
// (index, [test values], covered): an item of the candidate-test iterators
PyObject* buildCandidateItem(Int index, const IntVec& test, bool covered) noexcept;

}  // namespace arrion_core
