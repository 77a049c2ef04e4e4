/*
 * Maps each ErrorKind to its enumerator name through the ARRION_ERROR_KINDS X-macro, and offers
 * helpers that throw NativeError of a fixed kind with a given message.
 */
#include "arrion_core/errors.hpp"

namespace arrion_core {

const char* errorKindName(ErrorKind kind) noexcept {
  switch (kind) {
#define ARRION_ERROR_KIND_CASE(name) \
  case ErrorKind::name:              \
    return #name;
    ARRION_ERROR_KINDS(ARRION_ERROR_KIND_CASE)
#undef ARRION_ERROR_KIND_CASE
  }
  // Reached only for a value outside the enumerators, which falls back to the RuntimeError name.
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
