#include "arrion_core/pool_binding.hpp"

#include <cstdio>

namespace arrion_core {

bool poolProgressLine(const char* line) noexcept {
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

}  // namespace arrion_core
