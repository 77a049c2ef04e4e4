/*
 * Binds the positional and keyword arguments of a Python call to a fixed, ordered list of
 * parameter names, then converts the bound objects into native ints, flags, int vectors, pairs and
 * callables. bindArgs works on the vectorcall layout, an argument array plus a tuple of keyword
 * names, and bindArgsTuple turns a classic args tuple and kwargs dict into that layout before
 * delegating. Each converter returns false with a Python error set on failure, so calls can be
 * chained with &&. Sequence converters accept only lists and tuples, and hold a reference to each
 * item while converting it, because __index__ may run Python code that mutates the container.
 */
#include "arrion_core/py_args.hpp"

#include <vector>

#include "arrion_core/py_ref.hpp"

namespace arrion_core {

namespace {

// Linear scan of the keyword-name tuple; returns the position of `name` among the first nkw
// entries, or -1 when it is absent.
Py_ssize_t findKeyword(PyObject* kwnames, Py_ssize_t nkw, const char* name) {
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, j), name) == 0) return j;
  }
  return -1;
}

// Maps a keyword to the index of the parameter it names, or -1 if it names none; params must hold
// at least count entries.
int findParam(const char* const* params, int count, PyObject* keyword) {
  for (int i = 0; i < count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, params[i]) == 0) return i;
  }
  return -1;
}

bool isSequence(PyObject* obj) { return PyList_Check(obj) || PyTuple_Check(obj); }

// The macro does no type check, so callers must have passed isSequence first.
Py_ssize_t sizeOf(PyObject* seq) { return PySequence_Fast_GET_SIZE(seq); }

// Converts an item of a list or tuple; holds a reference while foreign code
// (__index__) may run and change the container.
template <class Convert>
bool convertItem(PyObject* item, Convert&& convert) {
  // The held reference keeps the item alive even if the container drops it while convert runs.
  const PyRef held = PyRef::borrow(item);
  return convert(held.get());
}

// Converts every item of a list or tuple into `out`, re-reading the size
// at each step since foreign code may shrink the container.
template <class T, class Convert>
bool convertItems(PyObject* obj, std::vector<T>& out, Convert&& convert) {
  out.clear();
  // The starting size is only a hint for the reservation; the container may shrink during the
  // loop.
  out.reserve(static_cast<std::size_t>(sizeOf(obj)));
  for (Py_ssize_t i = 0; i < sizeOf(obj); ++i) {
    // Value-initialised per item; on failure `out` keeps the items converted before it.
    T value{};
    if (!convertItem(PySequence_Fast_GET_ITEM(obj, i),
                     [&](PyObject* it) { return convert(it, value); }))
      return false;
    out.push_back(std::move(value));
  }
  return true;
}

}  // namespace

// Sets a TypeError naming the target type and returns false, so a converter can fail with a single
// return statement.
bool conversionError(const char* target) {
  PyErr_Format(PyExc_TypeError, "Cannot convert python object to %s", target);
  return false;
}

namespace detail {

// Fills out[0..count) with the object bound to each parameter, or nullptr for an omitted optional
// one; parameters 0..required-1 are mandatory. The pointers are borrowed from args, and out takes
// no references.
bool bindArgs(const char* name, const char* const* params, int count, int required,
              PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
  // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit from nargsf.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  const Py_ssize_t given = nargs + nkw;
  // Exact arity when every parameter is required, otherwise a range; e.g. count 3 and required 2
  // accept 2 or 3 arguments, and reject 1 or 4.
  const bool countOk =
      required == count ? given == count : given >= required && given <= count;
  if (!countOk) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %d arguments (%zd given)", name, count,
                 given);
    return false;
  }
  // The count check guarantees nargs <= count, so positional arguments fit in the leading slots.
  for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (nkw == 0) return true;

  // A required parameter not given positionally must appear as a keyword; e.g. with required 2 and
  // one positional argument, params[1] must be in kwnames.
  for (int i = static_cast<int>(nargs); i < required; ++i) {
    if (findKeyword(kwnames, nkw, params[i]) < 0) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: %s", name,
                   params[i]);
      return false;
    }
  }
  // A keyword naming a slot already filled positionally is rejected.
  for (int i = 0; i < nargs; ++i) {
    if (findKeyword(kwnames, nkw, params[i]) >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument %s", name,
                   params[i]);
      return false;
    }
  }
  // Keyword values follow the positional ones in args, value j at index nargs + j, in kwnames
  // order.
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
    const int i = findParam(params, count, keyword);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %U", name,
                   keyword);
      return false;
    }
    out[i] = args[nargs + j];
  }
  return true;
}

// Adapter for the tp_call convention: copies the tuple items and dict values into one flat array
// and builds a tuple of the dict's keys, giving bindArgs the vectorcall layout. Both come from the
// same dict iteration, so flat[nargs + j] pairs with key j.
bool bindArgsTuple(const char* name, const char* const* params, int count, int required,
                   PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // Holds borrowed pointers only; they stay valid because the caller holds args and kwargs for the
  // whole call.
  std::vector<PyObject*> flat(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
  // Without keywords the plain nargs is passed as nargsf, so it carries no offset flag.
  if (nkw == 0) return bindArgs(name, params, count, required, flat.data(), nargs, nullptr, out);

  // Owned by the PyRef, so the tuple of names is released after bindArgs returns on every path.
  const PyRef kwnames(PyTuple_New(nkw));
  if (!kwnames) return false;
  Py_ssize_t pos = 0, j = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // PyTuple_SET_ITEM steals the reference that release() gives up.
    PyTuple_SET_ITEM(kwnames.get(), j, PyRef::borrow(key).release());
    flat[nargs + j] = value;  // stays referenced by the caller's dict
    ++j;
  }
  return bindArgs(name, params, count, required, flat.data(), nargs, kwnames.get(), out);
}

}  // namespace detail

// Exact ints convert directly; anything else goes through __index__, so int subclasses and
// index-like objects are accepted while floats and strings are not. Values outside long long
// range, e.g. 2**63, become a TypeError rather than an OverflowError.
bool toInt(PyObject* obj, Int& out) {
  int overflow = 0;
  if (PyLong_CheckExact(obj)) {
    out = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Returns true when there was no overflow, otherwise sets the TypeError and returns false.
    return overflow == 0 || conversionError("int");
  }
  const PyRef index(PyNumber_Index(obj));
  if (!index) {
    // The error raised by __index__ is replaced by the uniform conversion TypeError.
    PyErr_Clear();
    return conversionError("int");
  }
  out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // A result of -1 with an error pending marks a failed conversion; a genuine -1 has no error set.
  if (overflow != 0 || (out == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return conversionError("int");
  }
  return true;
}

// Uses Python truthiness, so any object is accepted; only an exception from __bool__ or __len__
// fails, and that error stays set.
bool toFlag(PyObject* obj, bool& out) {
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool toIntSeq(PyObject* obj, IntVec& out) {
  if (!isSequence(obj)) return conversionError("seq[int]");
  out.clear();
  out.reserve(static_cast<std::size_t>(sizeOf(obj)));
  // The size is re-read each step because a non-exact item's __index__ may shrink the container.
  for (Py_ssize_t i = 0; i < sizeOf(obj); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
    Int value;
    // Exact ints run no foreign code: no reference needed.
    const bool ok = PyLong_CheckExact(item)
                        ? toInt(item, value)
                        : convertItem(item, [&](PyObject* it) { return toInt(it, value); });
    if (!ok) return false;
    out.push_back(value);
  }
  return true;
}

bool toIntSeqSeq(PyObject* obj, std::vector<IntVec>& out) {
  if (!isSequence(obj)) return conversionError("seq[seq[int]]");
  // Each row goes through toIntSeq, so the inner rows may themselves be lists or tuples.
  return convertItems(obj, out, toIntSeq);
}

// Requires exactly two items; e.g. (3, 1) gives p 3 and v 1, while a three-item list or a set
// fails with TypeError.
bool toIntPair(PyObject* obj, PV& out) {
  if (!isSequence(obj) || sizeOf(obj) != 2) return conversionError("(int, int)");
  PyObject* a = PySequence_Fast_GET_ITEM(obj, 0);
  PyObject* b = PySequence_Fast_GET_ITEM(obj, 1);
  // Two exact ints run no Python code, so no extra references are needed.
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) return toInt(a, out.p) && toInt(b, out.v);
  // Both items are held before either converts, since a's __index__ could drop b from a list.
  const PyRef heldA = PyRef::borrow(a), heldB = PyRef::borrow(b);
  return toInt(a, out.p) && toInt(b, out.v);
}

bool toPairSeq(PyObject* obj, PVVec& out) {
  if (!isSequence(obj)) return conversionError("seq[(int, int)]");
  return convertItems(obj, out, toIntPair);
}

bool toSeqPair(PyObject* obj, TupleBound& out) {
  if (!isSequence(obj) || sizeOf(obj) != 2) return conversionError("(seq[int], seq[int])");
  // Both halves are held because converting the items of the first may run __index__ code that
  // replaces the items of obj.
  const PyRef a = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, 0));
  const PyRef b = PyRef::borrow(PySequence_Fast_GET_ITEM(obj, 1));
  return toIntSeq(a.get(), out.params) && toIntSeq(b.get(), out.values);
}

bool toCallable(PyObject* obj, Callable& out) {
  // Only checks PyCallable_Check; nothing is called here.
  if (!PyCallable_Check(obj)) return conversionError("callable");
  out.fn = obj;
  return true;
}

bool toCallableOrNone(PyObject* obj, CallableOrNone& out) {
  Callable given;
  // None skips toCallable, so out.fn receives the default value of a freshly made Callable.
  if (obj != Py_None && !toCallable(obj, given)) return false;
  out.fn = given.fn;
  return true;
}

// Converts the whole sequence into the heap vector spill_ and points data_ and size_ at it; used
// when the items do not fit the inline buffer or the container changed size during conversion.
bool SmallPairs::spillFrom(PyObject* obj) {
  if (!toPairSeq(obj, spill_)) return false;
  data_ = spill_.data();
  size_ = spill_.size();
  return true;
}

// Sequences of at most kInline items convert straight into buffer_ without allocating; on success
// data_ points at either buffer_ or spill_.
bool SmallPairs::convert(PyObject* obj) {
  if (!isSequence(obj)) return conversionError("seq[(int, int)]");
  const auto count = static_cast<std::size_t>(sizeOf(obj));
  if (count > kInline) return spillFrom(obj);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(obj, static_cast<Py_ssize_t>(i));
    // buffer_[i] is in bounds because i < count <= kInline.
    if (!convertItem(item, [&](PyObject* it) { return toIntPair(it, buffer_[i]); }))
      return false;
    // Foreign code (__index__) changed the container: start again, safely.
    if (static_cast<std::size_t>(sizeOf(obj)) != count) return spillFrom(obj);
  }
  // Reached only when the size stayed at count through every item, so all count slots of buffer_
  // are filled.
  data_ = buffer_;
  size_ = count;
  return true;
}

}  // namespace arrion_core
