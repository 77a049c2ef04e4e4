#include "arrion_core/errors.hpp"

namespace arrion_core {

const char* errorKindName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::ValueError: return "ValueError";
    case ErrorKind::IndexError: return "IndexError";
    case ErrorKind::KeyError: return "KeyError";
    case ErrorKind::OverflowError: return "OverflowError";
    case ErrorKind::MemoryError: return "MemoryError";
    case ErrorKind::RuntimeError: return "RuntimeError";
  }
  return "RuntimeError";
}

void throwValueError(const std::string& message) {
  throw NativeError(ErrorKind::ValueError, message);
}

void throwIndexError(const std::string& message) {
  throw NativeError(ErrorKind::IndexError, message);
}

void throwOverflowError(const std::string& message) {
  throw NativeError(ErrorKind::OverflowError, message);
}

}  // namespace arrion_core
