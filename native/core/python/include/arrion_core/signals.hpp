// Process-wide signal handling installed by every native module at import:
// SIGINT, SIGSEGV, SIGABRT, SIGFPE and SIGILL write one line to standard
// error and end the process by the same signal; SIGPIPE is ignored.
#pragma once

namespace arrion_core {

void installSignalHandlers() noexcept;

}  // namespace arrion_core
