// Argument layer of the native modules: binds positional and keyword
// arguments to declared names and converts them, by the C++ type a
// procedure declares, into native values, raising TypeError with fixed
// messages before any native work is done.
//
//   constexpr auto kFoo = signature("foo", 2, "this", "strength", "argsort");
//
// declares three arguments, the first two required; every array of bound
// arguments is sized from it. Converters are picked by type through
// Arg<T> (below; handles in py_handle.hpp); py_procedure.hpp turns a plain
// C++ function into a procedure.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

// Declared arguments of one procedure, method or iterator type: N names in
// declaration order, the first `required` without default.
template <std::size_t N>
struct Signature {
  const char* name;  // registered name, used in messages
  std::array<const char*, N> params;
  int required;
  static constexpr std::size_t count = N;
};

namespace detail {
// Not constexpr on purpose: reaching it while a declaration is evaluated
// at compile time fails the build, naming the fault.
inline void requiredArgumentsOutOfRange() {}
}  // namespace detail

// `required` must lie between 0 and the number of names: declared as a
// constexpr variable, a signature that cannot be called does not compile.
template <class... Names>
constexpr Signature<sizeof...(Names)> signature(const char* name, int required,
                                                Names... params) {
  if (required < 0 || required > static_cast<int>(sizeof...(Names)))
    detail::requiredArgumentsOutOfRange();
  return {name, {params...}, required};
}

// Borrowed references to the bound arguments; nullptr = optional not given.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

namespace detail {

// Checks, in order: count, missing required argument, repeated argument,
// unexpected keyword. On failure a TypeError is set and false returned.
bool bindArgs(const char* name, const char* const* params, int count, int required,
              PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);
// The same for an argument tuple and keyword dict (tp_new style).
bool bindArgsTuple(const char* name, const char* const* params, int count, int required,
                   PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace detail

// Binds vectorcall-style arguments into `out`.
template <std::size_t N>
bool bindArgs(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf,
              PyObject* kwnames, Bound<N>& out) {
  return detail::bindArgs(sig.name, sig.params.data(), static_cast<int>(N), sig.required, args,
                          nargsf, kwnames, out.data());
}

template <std::size_t N>
bool bindArgsTuple(const Signature<N>& sig, PyObject* args, PyObject* kwargs, Bound<N>& out) {
  return detail::bindArgsTuple(sig.name, sig.params.data(), static_cast<int>(N), sig.required,
                               args, kwargs, out.data());
}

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
bool toIntPair(PyObject* obj, PV& out);
// "seq[(int, int)]".
bool toPairSeq(PyObject* obj, PVVec& out);

// A tuple bound given as (parameters, values); [-1] for either = not given.
struct TupleBound {
  IntVec params{-1};
  IntVec values{-1};
};
// "(seq[int], seq[int])": a list or tuple of exactly two seq[int].
bool toSeqPair(PyObject* obj, TupleBound& out);

// A callable argument, borrowed for the call: "callable".
struct Callable {
  PyObject* fn = nullptr;
};
bool toCallable(PyObject* obj, Callable& out);
// A callable or None ("callable"); fn is nullptr for None. Unlike an
// optional argument, it must be given.
struct CallableOrNone {
  PyObject* fn = nullptr;
  explicit operator bool() const noexcept { return fn != nullptr; }
};
bool toCallableOrNone(PyObject* obj, CallableOrNone& out);

// "seq[(int, int)]" converted without allocating when it holds at most
// kInline pairs (tuples of ordinary strengths); longer ones spill.
class SmallPairs {
 public:
  static constexpr std::size_t kInline = 16;
  SmallPairs() = default;
  SmallPairs(const SmallPairs&) = delete;
  SmallPairs& operator=(const SmallPairs&) = delete;

  bool convert(PyObject* obj);
  const PV* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  bool spillFrom(PyObject* obj);

  PV buffer_[kInline];
  PVVec spill_;
  const PV* data_ = buffer_;
  std::size_t size_ = 0;
};

// Arg<T>: how an argument declared as T is kept (Stored), converted and
// handed to the function. Declare an optional argument as std::optional<T>.
template <class T, class = void>
struct Arg;

template <class T, bool (*Convert)(PyObject*, T&)>
struct ValueArg {
  using Stored = T;
  static bool convert(PyObject* obj, Stored& out) { return Convert(obj, out); }
  static const T& get(const Stored& s) noexcept { return s; }
};

template <> struct Arg<Int> : ValueArg<Int, toInt> {};
template <> struct Arg<bool> : ValueArg<bool, toFlag> {};
template <> struct Arg<IntVec> : ValueArg<IntVec, toIntSeq> {};
template <> struct Arg<std::vector<IntVec>> : ValueArg<std::vector<IntVec>, toIntSeqSeq> {};
template <> struct Arg<PVVec> : ValueArg<PVVec, toPairSeq> {};
template <> struct Arg<TupleBound> : ValueArg<TupleBound, toSeqPair> {};
template <> struct Arg<Callable> : ValueArg<Callable, toCallable> {};
template <> struct Arg<CallableOrNone> : ValueArg<CallableOrNone, toCallableOrNone> {};

template <>
struct Arg<SmallPairs> {
  using Stored = SmallPairs;
  static bool convert(PyObject* obj, Stored& out) { return out.convert(obj); }
  static const SmallPairs& get(const Stored& s) noexcept { return s; }
};

// `const T&` is converted as T.
template <class T>
struct Arg<const T&> : Arg<T> {};

template <class T>
struct Arg<std::optional<T>> {
  using Stored = std::optional<typename Arg<T>::Stored>;
  static bool convert(PyObject* obj, Stored& out) {
    if (obj == nullptr) return true;  // not given
    return Arg<T>::convert(obj, out.emplace());
  }
  static std::optional<T> get(const Stored& s) {
    if (!s) return std::nullopt;
    return Arg<T>::get(*s);
  }
};

template <class T>
struct Arg<const std::optional<T>&> : Arg<std::optional<T>> {};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Whether every argument from `required` on is declared std::optional.
template <class... A, std::size_t... I>
constexpr bool optionalsDeclared(int required, std::index_sequence<I...>) {
  return ((static_cast<int>(I) < required || IsOptional<std::decay_t<A>>::value) && ...);
}

// Converts bound arguments into `stored`, in declaration order, stopping at
// the first refusal.
template <class... A, std::size_t... I>
bool convertArgs(PyObject* const* bound, std::tuple<typename Arg<A>::Stored...>& stored,
                 std::index_sequence<I...>) {
  return (Arg<A>::convert(bound[I], std::get<I>(stored)) && ...);
}

}  // namespace detail

}  // namespace arrion_core
