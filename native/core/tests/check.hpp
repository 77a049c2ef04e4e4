// A tiny test harness: a Checker counts failed checks and prints each one.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "arrion_core/errors.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core::tests {

class Checker {
 public:
  void check(bool ok, const char* what, const char* file, int line) {
    ++checks_;
    if (ok) return;
    ++failures_;
    std::fprintf(stderr, "%s:%d: check failed: %s%s%s\n", file, line, what,
                 context_.empty() ? "" : " | ", context_.c_str());
  }
  // Printed with every failure until replaced: the case being checked.
  void context(std::string text) { context_ = std::move(text); }
  int failures() const { return failures_; }
  int checks() const { return checks_; }

 private:
  int checks_ = 0;
  int failures_ = 0;
  std::string context_;
};

// Whether `body` throws a NativeError of `kind`.
template <class Body>
bool throwsNative(ErrorKind kind, Body&& body) {
  try {
    body();
  } catch (const NativeError& e) {
    return e.kind() == kind;
  } catch (...) {
    return false;
  }
  return false;
}

// All k-subsets of 0..n-1, each ascending, in the order of their bit masks:
// the brute-force side of the parameter-tuple checks.
inline std::vector<IntVec> subsets(Int n, Int k) {
  std::vector<IntVec> out;
  for (unsigned bits = 0; bits < (1u << n); ++bits) {
    IntVec s;
    for (Int i = 0; i < n; ++i)
      if (bits & (1u << i)) s.push_back(i);
    if (static_cast<Int>(s.size()) == k) out.push_back(s);
  }
  return out;
}

}  // namespace arrion_core::tests

#define CHECK(c, cond) (c).check((cond), #cond, __FILE__, __LINE__)

// The test functions, written once: declared here, run by test_main.cpp in
// this order.
#define ARRION_CORE_TESTS(X) \
  X(testParamTupleWalk)      \
  X(testValueTupleWalk)      \
  X(testChunkWalk)           \
  X(testLexSuccessor)        \
  X(testTestSuite)           \
  X(testUncoveredWalks)      \
  X(testIpogPool)             \
  X(testDivezPools)

namespace arrion_core::tests {
#define ARRION_DECLARE_TEST(name) void name(Checker& c);
ARRION_CORE_TESTS(ARRION_DECLARE_TEST)
#undef ARRION_DECLARE_TEST
}  // namespace arrion_core::tests
