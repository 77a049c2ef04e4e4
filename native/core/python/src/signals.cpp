#include "arrion_core/signals.hpp"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace arrion_core {

namespace {

const char* fatalSignalLine(int signum) noexcept {
  switch (signum) {
    case SIGINT: return "SIGINT: Interrupted by Ctrl-C.\n";
    case SIGSEGV: return "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n";
    case SIGABRT: return "SIGABRT: Abnormal termination.\n";
    case SIGFPE: return "SIGFPE: Arithmetic error.\n";
    case SIGILL: return "SIGILL: Illegal operation.\n";
    default: return "Fatal signal.\n";
  }
}

// Only async-signal-safe calls: write(2), sigaction(2), raise(3). The
// raised signal stays blocked until the handler returns and then ends the
// process with the default action.
extern "C" void onFatalSignal(int signum) {
  const char* line = fatalSignalLine(signum);
  ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
  (void)written;
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  sigaction(signum, &restore, nullptr);
  raise(signum);
}

}  // namespace

void installSignalHandlers() noexcept {
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  for (int signum : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL}) sigaction(signum, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace arrion_core
