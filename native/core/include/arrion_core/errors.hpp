// Native errors: C++ exceptions thrown by core code and module operations,
// and their translation into the module's own Python exception classes.
#pragma once

#include <stdexcept>
#include <string>

namespace arrion_core {

// The kinds of native error, written once: each becomes a Python class of
// that name derived from the module's `NativeError` base class.
#define ARRION_ERROR_KINDS(X) \
  X(ValueError)               \
  X(IndexError)               \
  X(KeyError)                 \
  X(OverflowError)            \
  X(MemoryError)              \
  X(RuntimeError)

#define ARRION_ERROR_KIND_ENUM(kind) kind,
enum class ErrorKind { ARRION_ERROR_KINDS(ARRION_ERROR_KIND_ENUM) };
#undef ARRION_ERROR_KIND_ENUM

// Every kind, in declaration order.
#define ARRION_ERROR_KIND_ENTRY(kind) ErrorKind::kind,
inline constexpr ErrorKind kAllErrorKinds[] = {ARRION_ERROR_KINDS(ARRION_ERROR_KIND_ENTRY)};
#undef ARRION_ERROR_KIND_ENTRY

const char* errorKindName(ErrorKind kind) noexcept;

class NativeError : public std::runtime_error {
 public:
  NativeError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

[[noreturn]] void throwValueError(const std::string& message);
[[noreturn]] void throwIndexError(const std::string& message);
[[noreturn]] void throwOverflowError(const std::string& message);

}  // namespace arrion_core
