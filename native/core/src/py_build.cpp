/*
 * Builds Python objects for native results: bools, int lists, nested lists, int pairs, (bool, int)
 * pairs, pair lists, frozensets and (index, test, covered) candidate tuples. Each builder returns
 * a new reference, or nullptr with the Python error left set after releasing everything it
 * created. buildTupleSteal is the shared tuple step: it takes ownership of already-built items, so
 * callers build the items inline and hand them over without checking each one.
 */
#include "arrion_core/py_build.hpp"

namespace arrion_core {

namespace {

// Fills a brand-new frozenset; falls back to building it from a tuple if
// the interpreter hands out a shared empty frozenset.
template <class MakeItem>
PyObject* buildFrozenSet(std::size_t size, MakeItem&& makeItem) noexcept {
  // Created empty so items can be added one at a time with PySet_Add.
  PyObject* set = PyFrozenSet_New(nullptr);
  if (set == nullptr) return nullptr;
  // Only a set with a single reference is mutated; otherwise it is released and the items are
  // gathered into a tuple instead.
  if (Py_REFCNT(set) == 1) {
    for (std::size_t i = 0; i < size; ++i) {
      PyObject* item = makeItem(i);
      // Py_XDECREF also covers the case where item itself is nullptr.
      if (item == nullptr || PySet_Add(set, item) != 0) {
        Py_XDECREF(item);
        Py_DECREF(set);
        return nullptr;
      }
      // PySet_Add took its own reference to the item.
      Py_DECREF(item);
    }
    return set;
  }
  Py_DECREF(set);
  PyObject* items = PyTuple_New(static_cast<Py_ssize_t>(size));
  if (items == nullptr) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = makeItem(i);
    if (item == nullptr) {
      Py_DECREF(items);
      return nullptr;
    }
    // The tuple steals each item, so releasing the tuple on a later failure frees the items built
    // so far.
    PyTuple_SET_ITEM(items, static_cast<Py_ssize_t>(i), item);
  }
  // PyFrozenSet_New takes its own references; items is released either way, and a nullptr set is
  // returned as it is.
  set = PyFrozenSet_New(items);
  Py_DECREF(items);
  return set;
}

}  // namespace

// Returns a new reference to Py_True or Py_False.
PyObject* buildBool(bool value) noexcept { return PyBool_FromLong(value ? 1 : 0); }

PyObject* buildIntList(const Int* data, std::size_t size) noexcept {
  // PyList_New makes a list of NULL slots and PyList_SET_ITEM steals each item; releasing a partly
  // filled list is fine because NULL slots are skipped.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = PyLong_FromLongLong(data[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* buildIntListList(const std::vector<IntVec>& v) noexcept {
  // Each row is a fresh list from buildIntList; a failed row releases the outer list and the rows
  // before it.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = buildIntList(v[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Takes ownership of every items[i] whatever the outcome: if any is nullptr or the tuple cannot be
// allocated, all non-null items are released. E.g. items {obj, nullptr}: obj is released and
// nullptr returned.
PyObject* buildTupleSteal(PyObject* const* items, std::size_t size) noexcept {
  bool complete = true;
  for (std::size_t i = 0; i < size; ++i) complete = complete && items[i] != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(size)) : nullptr;
  if (tuple == nullptr) {
    for (std::size_t i = 0; i < size; ++i) Py_XDECREF(items[i]);
    return nullptr;
  }
  // PyTuple_SET_ITEM steals each item, so the caller keeps no references.
  for (std::size_t i = 0; i < size; ++i) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i]);
  return tuple;
}

PyObject* buildIntPair(Int first, Int second) noexcept {
  // Either conversion may fail; buildTupleSteal then releases the other one.
  PyObject* items[] = {PyLong_FromLongLong(first), PyLong_FromLongLong(second)};
  return buildTupleSteal(items, 2);
}

PyObject* buildBoolInt(bool first, Int second) noexcept {
  PyObject* items[] = {buildBool(first), PyLong_FromLongLong(second)};
  return buildTupleSteal(items, 2);
}

PyObject* buildPairList(const Int* params, const Int* values, std::size_t size) noexcept {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = buildIntPair(params[i], values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Same layout as the array form, reading p and v from each element.
PyObject* buildPairList(const std::vector<PV>& pairs) noexcept {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    PyObject* item = buildIntPair(pairs[i].p, pairs[i].v);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* buildIntFrozenSet(const Int* data, std::size_t size) noexcept {
  return buildFrozenSet(size, [&](std::size_t i) { return PyLong_FromLongLong(data[i]); });
}

PyObject* buildPairFrozenSet(const Int* params, const Int* values, std::size_t size) noexcept {
  return buildFrozenSet(size, [&](std::size_t i) { return buildIntPair(params[i], values[i]); });
}

PyObject* buildCandidateItem(Int index, const IntVec& test, bool covered) noexcept {
  // Any element that fails to build makes the whole tuple fail, and the other elements are
  // released.
  PyObject* items[] = {buildInt(index), buildIntList(test), buildBool(covered)};
  return buildTupleSteal(items, 3);
}

}  // namespace arrion_core
