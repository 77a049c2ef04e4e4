// Helpers shared by the bindings of the native pool modules.
#pragma once

#include "arrion_core/python.hpp"

namespace arrion_core {

using FastProcedure = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Method-table entry of a procedure bound with bindArgs.
inline PyMethodDef poolProcedure(const char* name, FastProcedure fn) noexcept {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
          METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// Writes one progress line through the interpreter's sys.stdout and flushes
// it, so that it keeps its place among the lines Python prints. Falls back
// to the process's standard output when sys.stdout is missing. Returns
// false with a Python error set when writing fails.
bool poolProgressLine(const char* line) noexcept;

}  // namespace arrion_core
