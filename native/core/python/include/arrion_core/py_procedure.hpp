// A procedure is one declaration: a signature and a plain C++ function.
//
//   IntVec selectBestValue(TuplesPool& pool, const IntVec& testCase, const IntVec& pvs);
//   constexpr auto kSelect = signature("selectBestValue", 3, "this", "testCase", "pvs");
//   ... procedureDef<kSelect, selectBestValue>() ...   // a PyMethodDef
//
// The function's parameter types pick the converters (py_args.hpp,
// py_handle.hpp); their number must equal the signature's, and every
// argument past `required` must be a std::optional. The arguments are bound
// and converted in declaration order (the first refusal raises TypeError);
// then the function runs inside `guarded`, so a C++ exception becomes the
// module's native error. Its result is converted by type (toPython in
// py_build.hpp); void gives None and a PyObject* is returned as it is.
//
// methodDef<Sig, Fn>() is the same for a method of an object type
// (py_object.hpp): Fn's first parameter `T&` is the receiver, which the
// signature does not list.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_object.hpp"

namespace arrion_core {

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

// A method's function: the receiver, then the declared arguments.
template <class F>
struct MethodTraits;
template <class R, class T, class... A>
struct MethodTraits<R (*)(T&, A...)> {
  using Receiver = T;
  using Result = R;
  using Args = std::tuple<A...>;
};

// The constructor procedure of an object type: the type, then the declared
// arguments.
template <class F>
struct ConstructorFnTraits;
template <class R, class... A>
struct ConstructorFnTraits<R (*)(ObjectType, A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

template <const auto& Sig, class R, class Args>
struct Invoke;

template <const auto& Sig, class R, class... A>
struct Invoke<Sig, R, std::tuple<A...>> {
  static constexpr std::size_t N = std::decay_t<decltype(Sig)>::count;
  static_assert(sizeof...(A) == N, "the function takes one parameter per declared argument");
  static_assert(Sig.required >= 0 && Sig.required <= static_cast<int>(N),
                "required arguments lie between 0 and the argument count");
  static_assert(optionalsDeclared<A...>(Sig.required, std::index_sequence_for<A...>{}),
                "arguments with a default are declared std::optional");

  // Binds and converts the arguments, then returns call(converted...) as a
  // Python object.
  template <class Call>
  static PyObject* run(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Call&& call) noexcept {
    Bound<N> bound;
    if (!bindArgs(Sig, args, nargs, kwnames, bound)) return nullptr;
    return convertAndCall(module, bound, call);
  }

  // The same for arguments already bound.
  template <class Call>
  static PyObject* convertAndCall(PyObject* module, const Bound<N>& bound, Call&& call) noexcept {
    return guarded(module, [&]() -> PyObject* {
      std::tuple<typename Arg<A>::Stored...> stored;
      if (!convertArgs<A...>(bound.data(), stored, std::index_sequence_for<A...>{}))
        return nullptr;
      return std::apply(
          [&](auto&... s) -> PyObject* {
            if constexpr (std::is_void_v<R>) {
              call(Arg<A>::get(s)...);
              return noneResult();
            } else if constexpr (std::is_same_v<R, PyObject*>) {
              return call(Arg<A>::get(s)...);
            } else {
              return toPython(call(Arg<A>::get(s)...));
            }
          },
          stored);
    });
  }
};

template <const auto& Sig, auto Fn>
PyObject* procedure(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
  using Tr = FnTraits<decltype(Fn)>;
  return Invoke<Sig, typename Tr::Result, typename Tr::Args>::run(
      module, args, nargs, kwnames, [](auto&&... a) -> decltype(auto) { return Fn(a...); });
}

// `self` is the object type the constructor was registered with.
template <const auto& Sig, auto Fn>
PyObject* constructor(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  using Tr = ConstructorFnTraits<decltype(Fn)>;
  return Invoke<Sig, typename Tr::Result, typename Tr::Args>::run(
      moduleOfType(reinterpret_cast<PyTypeObject*>(self)), args, nargs, kwnames,
      [&](auto&&... a) -> decltype(auto) { return Fn(ObjectType{self}, a...); });
}

template <const auto& Sig, auto Fn>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) noexcept {
  using Tr = MethodTraits<decltype(Fn)>;
  auto& receiver = objectRef<typename Tr::Receiver>(self);
  return Invoke<Sig, typename Tr::Result, typename Tr::Args>::run(
      moduleOfObject(self), args, nargs, kwnames,
      [&](auto&&... a) -> decltype(auto) { return Fn(receiver, a...); });
}

}  // namespace detail

template <const auto& Sig, auto Fn>
PyMethodDef procedureDef() noexcept {
  return rawProcedureDef(Sig.name, &detail::procedure<Sig, Fn>);
}

// The constructor procedure of an object type (addObjectType): its function
// takes the type first (ObjectType).
template <const auto& Sig, auto Fn>
PyMethodDef constructorDef() noexcept {
  return rawProcedureDef(Sig.name, &detail::constructor<Sig, Fn>);
}

template <const auto& Sig, auto Fn>
PyMethodDef methodDef() noexcept {
  return rawProcedureDef(Sig.name, &detail::method<Sig, Fn>);
}

}  // namespace arrion_core
