// Argument layer of the native modules: binds positional and keyword
// arguments to declared names and converts them into native values, raising
// TypeError with fixed messages before any native work is done.
//
// A procedure is a METH_FASTCALL | METH_KEYWORDS function:
//
//   static constexpr const char* kFooArgs[] = {"this", "strength", "argsort"};
//   static constexpr Signature kFoo{"foo", kFooArgs, 3, 2};  // 2 required
//
//   PyObject* foo(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
//                 PyObject* kwnames) {
//     PyObject* a[3];
//     if (!bindArgs(kFoo, args, nargs, kwnames, a)) return nullptr;
//     Int strength; bool argsort = false;
//     if (!toInt(a[1], strength) || (a[2] && !toFlag(a[2], argsort)))
//       return nullptr;
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

// Declared arguments of one procedure or iterator type. The first
// `required` arguments have no default; the rest are optional.
struct Signature {
  const char* name;            // registered name, used in messages
  const char* const* params;   // argument names in declaration order
  int count;                   // number of declared arguments
  int required;                // number of arguments without default
};

// Binds vectorcall-style arguments. On success out[i] is a borrowed
// reference to argument i, or nullptr when an optional one was not given.
// On failure a TypeError is set and false returned. Checks, in order:
// count, missing required argument, repeated argument, unexpected keyword.
bool bindArgs(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
              PyObject* kwnames, PyObject** out);

// The same for an argument tuple and keyword dict (tp_new style).
bool bindArgsTuple(const Signature& sig, PyObject* args, PyObject* kwargs,
                   PyObject** out);

// Sets TypeError "Cannot convert python object to <target>"; returns false.
bool conversionError(const char* target);

// Conversions: each returns false with the TypeError above set on failure.
// "int": anything with the integer protocol that fits a signed 64-bit int.
bool toInt(PyObject* obj, Int& out);
// Truth value of any object (false only when __bool__ itself raises).
bool toFlag(PyObject* obj, bool& out);
// "seq[int]": a list or tuple (subclasses too) of ints.
bool toIntSeq(PyObject* obj, IntVec& out);
// "seq[seq[int]]".
bool toIntSeqSeq(PyObject* obj, std::vector<IntVec>& out);
// "(int, int)": a list or tuple of exactly two ints.
bool toIntPair(PyObject* obj, Int& first, Int& second);
// "seq[(int, int)]".
bool toPairSeq(PyObject* obj, std::vector<PV>& out);
// "(seq[int], seq[int])": a list or tuple of exactly two seq[int].
bool toSeqPair(PyObject* obj, IntVec& first, IntVec& second);

// "seq[(int, int)]" into a caller buffer without allocating when the
// sequence has at most `capacity` items; larger ones go to `spill`.
// On success `data` points at the converted pairs and `size` is their count.
bool toPairSeqBuffered(PyObject* obj, PV* buffer, std::size_t capacity,
                       std::vector<PV>& spill, const PV*& data,
                       std::size_t& size);

}  // namespace arrion_core
