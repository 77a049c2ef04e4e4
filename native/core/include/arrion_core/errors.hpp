// Native errors: C++ exceptions thrown by core code and module operations,
// and their translation into the module's own Python exception classes.
#pragma once

#include <stdexcept>
#include <string>

namespace arrion_core {

// The kinds of native error; each becomes a Python class of that name
// derived from the module's `NativeError` base class.
enum class ErrorKind { ValueError, IndexError, KeyError, OverflowError, MemoryError, RuntimeError };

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
