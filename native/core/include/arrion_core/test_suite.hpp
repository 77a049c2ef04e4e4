// The native test suite: tests in insertion order, an index from every
// (parameter, value) pair to the tests holding it, a read-and-reset count
// of covered tuples and the sliding window. Pure C++: no interpreter.
//
// The fields are public so that pool modules can read them directly;
// change them only through the member functions, which keep the index
// consistent with the tests.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arrion_core/tuples.hpp"

namespace arrion_core {

class TestSuite {
 public:
  // Throws ValueError for a negative domain size.
  TestSuite(const IntVec& paramsDomains, bool isWindowActive);

  IntVec paramsDomains;
  std::vector<IntVec> testSuite;
  // testSuiteIndexs[p][v]: positions of the tests holding (p, v), in the
  // order the tests acquired the pair.
  std::vector<std::vector<IntVec>> testSuiteIndexs;
  Int numCovered = 0;
  bool isWindowActive = false;
  Int windowIndex = 0;

  // Range-checked mutators; they throw ValueError / IndexError and leave
  // the suite unchanged on bad input.
  void addTestCase(const IntVec& testCase);
  void fixParam(Int p, Int v, Int indx);
  void replaceTests(const std::vector<IntVec>& tests, Int startIndex);

  // Pair of `tupl` with the shortest index list (first one on ties);
  // (-1, -1) for an empty tuple. Unchecked, allocation-free.
  PV getBestPv(const PV* tupl, std::size_t size) const noexcept;
  // (true, first covering test in index-list order) or (false, -1).
  // Unchecked (pairs must be in range), allocation-free; an empty tuple
  // gives (false, -1).
  std::pair<bool, Int> isCovered(const PV* tupl, std::size_t size) const noexcept;
  std::pair<bool, Int> isCovered(const std::vector<PV>& tupl) const noexcept {
    return isCovered(tupl.data(), tupl.size());
  }

  // Copies of the tests from `start` on; throws IndexError outside 0..size.
  std::vector<IntVec> getTestSuite(Int start = 0) const;
  // Copy of one test; throws IndexError for a bad position.
  IntVec get(Int indx) const;
  IntVec operator[](Int indx) const { return get(indx); }
  Int testSuiteSize() const noexcept { return static_cast<Int>(testSuite.size()); }
  // Returns the covered count and resets it to 0.
  Int getNumCovered() noexcept;

  // Saturates: a window start set to the largest Int stays there.
  void shrinkWindow() noexcept {
    if (windowIndex < std::numeric_limits<Int>::max()) ++windowIndex;
  }
  void setWindowStart(Int windowStart) noexcept { windowIndex = windowStart; }
  void deactivateWindow() noexcept { isWindowActive = false; }

  // The two lines "@[domains]" and "@[@[test], ...]", each with "\n".
  std::string show() const;

  // Throws ValueError unless `testCase` has one entry per parameter, each
  // -1 or a value of its domain.
  void checkTestCase(const IntVec& testCase) const;
  // Throws ValueError unless every pair names a parameter of the suite and
  // a value of its domain: what the unchecked reads need.
  void checkPairs(const PV* tupl, std::size_t size) const;

 private:
  void indexTest(const IntVec& testCase, Int position);
};

}  // namespace arrion_core
