// C++ tests of the pure native code; exit status 1 on any failed check.
#include <cstdio>

#include "check.hpp"

int main() {
  using namespace arrion_core::tests;
  Checker c;
#define ARRION_TEST_ENTRY(name) name,
  void (*const tests[])(Checker&) = {ARRION_CORE_TESTS(ARRION_TEST_ENTRY)};
#undef ARRION_TEST_ENTRY
  for (auto* test : tests) test(c);
  std::printf("arrion_core_tests: %d checks, %d failed\n", c.checks(), c.failures());
  return c.failures() == 0 ? 0 : 1;
}
