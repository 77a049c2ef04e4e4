// Interrupts noticed inside long native loops. A loop calls its poll at
// every step; every `interval` steps the poll runs the check its owner gave
// (the Python binding asks the interpreter to run the handlers of pending
// signals, and a handler that raises makes the check throw), so a loop of
// minutes ends within moments of Ctrl-C or a termination request handled
// in Python. Without a check (native callers, the C++ tests) it does
// nothing. Pure C++.
#pragma once

#include <cstdint>

namespace arrion_core {

class InterruptPoll {
 public:
  // Throws to abandon the loop; returns when nothing is pending.
  using Check = void (*)();

  // A step costs from nanoseconds (one tuple looked up) to microseconds.
  static constexpr std::uint32_t kDefaultInterval = 1024;

  constexpr InterruptPoll() noexcept = default;
  explicit constexpr InterruptPoll(Check check, std::uint32_t interval = kDefaultInterval) noexcept
      : check_(check), interval_(interval == 0 ? 1 : interval), left_(interval_) {}

  void operator()() {
    if (check_ == nullptr || --left_ != 0) return;
    left_ = interval_;
    check_();
  }

 private:
  Check check_ = nullptr;
  std::uint32_t interval_ = kDefaultInterval;
  std::uint32_t left_ = kDefaultInterval;
};

}  // namespace arrion_core
