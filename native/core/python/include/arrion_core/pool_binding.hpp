// Helpers shared by the bindings of the native pool managers.
#pragma once

#include "arrion_core/python.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

// Result of fill_pool: None, after the progress line that the loading is
// complete when `loadedAll` is true; nullptr with an error set when the
// line cannot be written.
PyObject* fillPoolResult(bool loadedAll) noexcept;

}  // namespace arrion_core
