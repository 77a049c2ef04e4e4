#include "arrion_core/pool_binding.hpp"

#include <cstdio>

#include "arrion_core/py_module.hpp"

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
  PyObject* text = PyUnicode_FromFormat("%s\n", line);
  if (text == nullptr) return false;
  PyObject* written = PyObject_CallMethod(out, "write", "O", text);
  Py_DECREF(text);
  if (written == nullptr) return false;
  Py_DECREF(written);
  PyObject* flushed = PyObject_CallMethod(out, "flush", nullptr);
  if (flushed == nullptr) return false;
  Py_DECREF(flushed);
  return true;
}

}  // namespace

bool toManagerArgs(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, IntVec& paramsDomains, Int& strength,
                   Int& maxPoolSize) {
  PyObject* a[3];
  maxPoolSize = -1;
  return bindArgs(sig, args, nargs, kwnames, a) && toIntSeq(a[0], paramsDomains) &&
         toInt(a[1], strength) && (a[2] == nullptr || toInt(a[2], maxPoolSize));
}

PyObject* fillPoolResult(bool loadedAll) noexcept {
  if (loadedAll && !progressLine(kNoMoreTuples)) return nullptr;
  return noneResult();
}

}  // namespace arrion_core
