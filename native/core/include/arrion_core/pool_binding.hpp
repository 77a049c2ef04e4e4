// Helpers shared by the bindings of the native pool managers.
#pragma once

#include "arrion_core/py_args.hpp"
#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

// Binds and converts the constructor arguments of a pool manager:
// paramsDomains, strength and maxPoolSize (default -1). False with a
// TypeError set when one is refused.
bool toManagerArgs(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, IntVec& paramsDomains, Int& strength,
                   Int& maxPoolSize);

// Result of fill_pool: None, after the progress line that the loading is
// complete when `loadedAll` is true; nullptr with an error set when the
// line cannot be written.
PyObject* fillPoolResult(bool loadedAll) noexcept;

}  // namespace arrion_core
