// Calls from native code back into Python (arguments declared Callable or
// CallableOrNone, py_args.hpp). Each throws PythonErrorSet when the call or
// the reading of its result fails, so the callback's own Python error
// reaches the caller unchanged (py_module.hpp).
//
//   bool allowed = truthOf(callPython(fn, PyRef(buildInt(i)), PyRef(buildIntList(vals))));
#pragma once

#include <cstddef>
#include <type_traits>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_ref.hpp"

namespace arrion_core {

// Takes over a new reference; throws PythonErrorSet for nullptr.
inline PyRef ownedOrThrow(PyObject* obj) {
  PyRef ref(obj);
  if (!ref) throw PythonErrorSet{};
  return ref;
}

// fn(args...). An empty argument (a builder that failed) throws before the
// call.
template <class... Refs>
PyRef callPython(PyObject* fn, const Refs&... args) {
  static_assert((std::is_same_v<Refs, PyRef> && ...), "arguments are PyRefs");
  PyObject* raw[] = {args.get()...};
  for (PyObject* a : raw)
    if (a == nullptr) throw PythonErrorSet{};
  return ownedOrThrow(PyObject_Vectorcall(fn, raw, sizeof...(Refs), nullptr));
}

// Truth value of a callback's result.
inline bool truthOf(const PyRef& result) {
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) throw PythonErrorSet{};
  return truth == 1;
}

// A callback's result as seq[int] (TypeError as for an argument).
inline IntVec intVecOf(const PyRef& result) {
  IntVec out;
  if (!toIntSeq(result.get(), out)) throw PythonErrorSet{};
  return out;
}

}  // namespace arrion_core
