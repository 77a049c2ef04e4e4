/*
 * Builds Python result objects from native values: int lists, nested lists, tuples, int pairs,
 * pair lists, frozensets and (index, test, covered) candidate tuples. The list and tuple builders
 * hand element factories to buildList and buildTupleOf, while the frozenset helper and buildTuple
 * return nullptr as soon as any element fails to build.
 */
#include "arrion_core/py_build.hpp"

namespace arrion_core {

namespace {

// Fills a brand-new frozenset; falls back to building it from a tuple if
// the interpreter hands out a shared empty frozenset.
template <class MakeItem>
PyObject* buildFrozenSet(std::size_t size, MakeItem&& makeItem) noexcept {
  // PyRef owns the set, so every early return below releases it.
  PyRef set(PyFrozenSet_New(nullptr));
  if (!set) return nullptr;
  // A refcount of 1 means the set is private and may be filled with PySet_Add; a shared empty
  // frozenset must not be mutated.
  if (Py_REFCNT(set.get()) == 1) {
    for (std::size_t i = 0; i < size; ++i) {
      const PyRef item(makeItem(i));
      if (!item || PySet_Add(set.get(), item.get()) != 0) return nullptr;
    }
    return set.release();
  }
  // Fallback: gather the items into a tuple and let PyFrozenSet_New build a fresh set from it.
  PyRef items(PyTuple_New(static_cast<Py_ssize_t>(size)));
  if (!items) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = makeItem(i);
    if (item == nullptr) return nullptr;
    // The tuple steals each item, so on a later failure the items built so far are released with
    // the tuple.
    PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), item);
  }
  // PyFrozenSet_New takes its own references to the items, and the tuple is then released by its
  // PyRef.
  return PyFrozenSet_New(items.get());
}

}  // namespace

PyObject* buildIntList(const Int* data, std::size_t size) noexcept {
  return buildList(size, [&](std::size_t i) { return PyLong_FromLongLong(data[i]); });
}

PyObject* buildIntListList(const std::vector<IntVec>& v) noexcept {
  return buildList(v.size(), [&](std::size_t i) { return buildIntList(v[i]); });
}

// Checks every item before allocating, so on a missing element the PyRefs still own their objects
// and release them; on success each is released into the tuple, which steals it.
PyObject* buildTuple(PyRef* items, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i)
    if (!items[i]) return nullptr;
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(size)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < size; ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return tuple.release();
}

PyObject* buildIntPair(Int first, Int second) noexcept {
  return buildTupleOf(PyLong_FromLongLong(first), PyLong_FromLongLong(second));
}

PyObject* buildBoolInt(bool first, Int second) noexcept {
  return buildTupleOf(buildBool(first), PyLong_FromLongLong(second));
}

PyObject* buildPairList(const Int* params, const Int* values, std::size_t size) noexcept {
  return buildList(size, [&](std::size_t i) { return buildIntPair(params[i], values[i]); });
}

PyObject* buildPairList(const PVVec& pairs) noexcept {
  return buildList(pairs.size(), [&](std::size_t i) { return buildIntPair(pairs[i].p, pairs[i].v); });
}

PyObject* buildIntFrozenSet(const Int* data, std::size_t size) noexcept {
  return buildFrozenSet(size, [&](std::size_t i) { return PyLong_FromLongLong(data[i]); });
}

PyObject* buildPairFrozenSet(const Int* params, const Int* values, std::size_t size) noexcept {
  return buildFrozenSet(size, [&](std::size_t i) { return buildIntPair(params[i], values[i]); });
}

PyObject* buildCandidateItem(Int index, const IntVec& test, bool covered) noexcept {
  return buildTupleOf(buildInt(index), buildIntList(test), buildBool(covered));
}

}  // namespace arrion_core
