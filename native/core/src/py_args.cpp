/*
 * Parses Python call arguments for native functions described by a Signature (name, ordered
 * parameter names, total and required counts) and converts the bound objects into native integers,
 * flags, vectors and (p, v) pairs. bindArgs handles the vectorcall layout, and bindArgsTuple
 * adapts an args tuple plus a kwargs dict to it. Converters signal failure by returning false with
 * a Python exception set, and accept only lists and tuples as sequences. Items that are not exact
 * ints get an extra reference while converting, since their __index__ may run Python code that
 * mutates the container.
 */
#include "arrion_core/py_args.hpp"

#include <vector>

namespace arrion_core {

namespace {

// Returns the index of `name` among the first nkw keyword names, or -1.
Py_ssize_t findKeyword(PyObject* kwnames, Py_ssize_t nkw, const char* name) {
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, j), name) == 0) return j;
  }
  return -1;
}

// Index of the parameter a keyword names, or -1 when it names none of the sig.count parameters.
int findParam(const Signature& sig, PyObject* keyword) {
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i]) == 0) return i;
  }
  return -1;
}

// Other iterables such as generators, sets and ranges are rejected with TypeError.
bool isSequence(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj); }

// Converts an item of a list or tuple; holds a reference while foreign code
// (__index__) may run and change the container.
template <class Convert>
bool convertItem(PyObject* item, Convert&& convert) {
  // The extra reference keeps item alive if foreign code inside convert removes it from the list.
  Py_INCREF(item);
  bool ok = convert(item);
  Py_DECREF(item);
  return ok;
}

}  // namespace

bool conversionError(const char* target) {
  PyErr_Format(PyExc_TypeError, "Cannot convert python object to %s", target);
  return false;
}

// Binds into out[0..sig.count): positional slots first, then keywords by name, with nullptr for
// absent optional parameters; all pointers are borrowed from args. E.g. params (a, b, c), required
// 1, call f(1, c=5): given 2 passes, out is {1, nullptr, 5}.
bool bindArgs(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
              PyObject* kwnames, PyObject** out) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  const Py_ssize_t given = nargs + nkw;
  // Exact arity when every parameter is required, otherwise any count in [required, count].
  const bool countOk = sig.required == sig.count
                           ? given == sig.count
                           : given >= sig.required && given <= sig.count;
  if (!countOk) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %d arguments (%zd given)", sig.name,
                 sig.count, given);
    return false;
  }
  for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (nkw == 0) return true;

  // Each required slot not given positionally must be named among the keywords.
  for (int i = static_cast<int>(nargs); i < sig.required; ++i) {
    if (findKeyword(kwnames, nkw, sig.params[i]) < 0) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: %s",
                   sig.name, sig.params[i]);
      return false;
    }
  }
  // A keyword naming an already-filled positional slot is a duplicate.
  for (int i = 0; i < nargs; ++i) {
    if (findKeyword(kwnames, nkw, sig.params[i]) >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument %s", sig.name,
                   sig.params[i]);
      return false;
    }
  }
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
    const int i = findParam(sig, keyword);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %U", sig.name,
                   keyword);
      return false;
    }
    // Keyword j's value sits right after the positional arguments in args.
    out[i] = args[nargs + j];
  }
  return true;
}

// Builds a temporary flat array and keyword-name tuple from the dict so bindArgs sees the
// vectorcall layout; the tuple lives only for the call.
bool bindArgsTuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  std::vector<PyObject*> flat(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
  if (nkw == 0) return bindArgs(sig, flat.data(), nargs, nullptr, out);

  PyObject* kwnames = PyTuple_New(nkw);
  // PyTuple_New has already set MemoryError.
  if (kwnames == nullptr) return false;
  Py_ssize_t pos = 0, j = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // The tuple steals a reference to each key, so one is added first.
    Py_INCREF(key);
    PyTuple_SET_ITEM(kwnames, j, key);
    flat[nargs + j] = value;
    ++j;
  }
  // out points at objects borrowed from args and kwargs, not at flat or kwnames, so it stays valid
  // after both are freed.
  const bool ok = bindArgs(sig, flat.data(), nargs, kwnames, out);
  Py_DECREF(kwnames);  // values stay referenced by the caller's dict
  return ok;
}

// Exact ints convert directly; others must support __index__. Values beyond long long range, e.g.
// 2**63, fail with TypeError.
bool toInt(PyObject* obj, Int& out) {
  int overflow = 0;
  if (PyLong_CheckExact(obj)) {
    out = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return conversionError("int");
    return true;
  }
  // Fallback for int subclasses and objects with __index__; PyNumber_Index returns a new
  // reference.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    PyErr_Clear();
    return conversionError("int");
  }
  out = PyLong_AsLongLongAndOverflow(index, &overflow);
  // Released right away; the value is already copied into out.
  Py_DECREF(index);
  // A -1 result with an error pending marks a failed conversion, which is replaced by the uniform
  // TypeError.
  if (overflow != 0 || (out == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return conversionError("int");
  }
  return true;
}

// Any object is accepted by truthiness; only an exception from __bool__ or __len__ fails, leaving
// that error set.
bool toFlag(PyObject* obj, bool& out) {
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

// out is cleared first, so after a failure it holds only the items converted before it; the size
// is re-read each step in case __index__ shrinks the container.
bool toIntSeq(PyObject* obj, IntVec& out) {
  if (!isSequence(obj)) return conversionError("seq[int]");
  out.clear();
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
    Int value;
    // An exact int runs no Python code while converting, so it needs no extra reference.
    if (PyLong_CheckExact(item)) {
      if (!toInt(item, value)) return false;
    } else if (!convertItem(item, [&](PyObject* it) { return toInt(it, value); })) {
      return false;
    }
    out.push_back(value);
  }
  return true;
}

// Converts row by row; each row is held while its items' __index__ may run code that alters obj.
bool toIntSeqSeq(PyObject* obj, std::vector<IntVec>& out) {
  if (!isSequence(obj)) return conversionError("seq[seq[int]]");
  out.clear();
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
    IntVec row;
    if (!convertItem(PySequence_Fast_GET_ITEM(obj, i),
                     [&](PyObject* it) { return toIntSeq(it, row); }))
      return false;
    out.push_back(std::move(row));
  }
  return true;
}

// Accepts a list or tuple of exactly two items, e.g. [4, 0] gives first 4 and second 0.
bool toIntPair(PyObject* obj, Int& first, Int& second) {
  if (!isSequence(obj) || PySequence_Fast_GET_SIZE(obj) != 2) return conversionError("(int, int)");
  PyObject* a = PySequence_Fast_GET_ITEM(obj, 0);
  PyObject* b = PySequence_Fast_GET_ITEM(obj, 1);
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) return toInt(a, first) && toInt(b, second);
  // Both are held before either converts, since a's __index__ could remove b from a list.
  Py_INCREF(a);
  Py_INCREF(b);
  const bool ok = toInt(a, first) && toInt(b, second);
  Py_DECREF(a);
  Py_DECREF(b);
  return ok;
}

// Each item must itself be a two-item list or tuple; out keeps the pairs converted before a
// failure.
bool toPairSeq(PyObject* obj, std::vector<PV>& out) {
  if (!isSequence(obj)) return conversionError("seq[(int, int)]");
  out.clear();
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
    PV pv;
    if (!convertItem(PySequence_Fast_GET_ITEM(obj, i),
                     [&](PyObject* it) { return toIntPair(it, pv.p, pv.v); }))
      return false;
    out.push_back(pv);
  }
  return true;
}

// Writes into the caller's buffer when the sequence has at most capacity items, otherwise into
// spill; on success data and size describe whichever was used, so data is valid only while that
// storage lives. E.g. capacity 8 and 10 items: spill gets all 10 and data is spill.data().
bool toPairSeqBuffered(PyObject* obj, PV* buffer, std::size_t capacity, std::vector<PV>& spill,
                       const PV*& data, std::size_t& size) {
  if (!isSequence(obj)) return conversionError("seq[(int, int)]");
  const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj));
  if (count > capacity) {
    if (!toPairSeq(obj, spill)) return false;
    data = spill.data();
    size = spill.size();
    return true;
  }
  // Items are exact pairs of exact ints on the hot path: nothing foreign
  // runs, so the container cannot change under us. Otherwise fall back.
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(obj, static_cast<Py_ssize_t>(i));
    if (!convertItem(item, [&](PyObject* it) { return toIntPair(it, buffer[i].p, buffer[i].v); }))
      return false;
    // A size change means the buffer may hold pairs from a stale layout, so conversion restarts
    // from scratch into spill.
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj)) != count) {
      if (!toPairSeq(obj, spill)) return false;
      data = spill.data();
      size = spill.size();
      return true;
    }
  }
  // Reached only when the size stayed at count, so all count slots of the buffer are filled.
  data = buffer;
  size = count;
  return true;
}

// Both halves are held because converting the first may run __index__ code that replaces the items
// of obj.
bool toSeqPair(PyObject* obj, IntVec& first, IntVec& second) {
  if (!isSequence(obj) || PySequence_Fast_GET_SIZE(obj) != 2)
    return conversionError("(seq[int], seq[int])");
  PyObject* a = PySequence_Fast_GET_ITEM(obj, 0);
  PyObject* b = PySequence_Fast_GET_ITEM(obj, 1);
  Py_INCREF(a);
  Py_INCREF(b);
  const bool ok = toIntSeq(a, first) && toIntSeq(b, second);
  Py_DECREF(a);
  Py_DECREF(b);
  return ok;
}

}  // namespace arrion_core
