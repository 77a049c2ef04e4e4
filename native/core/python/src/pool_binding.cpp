#include "arrion_core/pool_binding.hpp"

#include <cstdio>

#include "arrion_core/py_module.hpp"
#include "arrion_core/py_ref.hpp"

namespace arrion_core {

namespace {

constexpr const char* kNoMoreTuples = "c [FastPoolManager] No more unseen tuples";

// Writes one progress line through the interpreter's sys.stdout and flushes
// it, so that it keeps its place among the lines Python prints. Falls back
// to the process's standard output when sys.stdout is missing. Returns
// false with a Python error set when writing fails.
bool progressLine(const char* line) noexcept {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return true;
  }
  const PyRef text(PyUnicode_FromFormat("%s\n", line));
  if (!text) return false;
  const PyRef written(PyObject_CallMethod(out, "write", "O", text.get()));
  if (!written) return false;
  return PyRef(PyObject_CallMethod(out, "flush", nullptr)).get() != nullptr;
}

}  // namespace

PyObject* fillPoolResult(bool loadedAll) noexcept {
  if (loadedAll && !progressLine(kNoMoreTuples)) return nullptr;
  return noneResult();
}

}  // namespace arrion_core
