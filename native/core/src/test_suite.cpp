/*
 * Keeps a growing list of test cases over parameters with fixed domain sizes, where -1 marks an
 * unassigned value, next to an index that maps each (parameter, value) pair to the positions of
 * the tests holding it. Each method that writes values (addTestCase, fixParam, replaceTests)
 * updates that index in step. This lets isCovered scan only the shortest candidate list, which
 * getBestPv picks. numCovered is a counter that getNumCovered reads and clears.
 */
#include "arrion_core/test_suite.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "arrion_core/errors.hpp"

namespace arrion_core {

namespace {

// Writes the values as "@[a, b, c]"; an empty list gives "@[]".
void appendList(std::string& out, const IntVec& values) {
  out += "@[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  out += "]";
}

// Throws an index error unless 0 <= indx < size, so with size 0 every index is refused.
void checkPosition(Int indx, Int size, const char* what) {
  if (indx < 0 || indx >= size) {
    throwIndexError(std::string(what) + " " + std::to_string(indx) + " is not a test of a suite of " +
                    std::to_string(size));
  }
}

}  // namespace

TestSuite::TestSuite(const IntVec& domains, bool windowActive)
    : paramsDomains(domains), isWindowActive(windowActive) {
  // testSuiteIndexs[p] gets one empty position list per value of parameter p. The sign check comes
  // before the cast, so a negative size never turns into a huge size_t count.
  testSuiteIndexs.reserve(domains.size());
  for (std::size_t p = 0; p < domains.size(); ++p) {
    if (domains[p] < 0) {
      throwValueError("parameter " + std::to_string(p) + " has the negative domain size " +
                      std::to_string(domains[p]));
    }
    testSuiteIndexs.emplace_back(static_cast<std::size_t>(domains[p]));
  }
}

// A test needs one entry per parameter, each -1 or inside 0..domain-1; with domains {2, 3}, {1,
// -1} passes and {1, 3} throws.
void TestSuite::checkTestCase(const IntVec& testCase) const {
  if (testCase.size() != paramsDomains.size()) {
    throwValueError("test case has " + std::to_string(testCase.size()) + " values for " +
                    std::to_string(paramsDomains.size()) + " parameters");
  }
  for (std::size_t p = 0; p < testCase.size(); ++p) {
    const Int v = testCase[p];
    if (v != -1 && (v < 0 || v >= paramsDomains[p])) {
      throwValueError("value " + std::to_string(v) + " of parameter " + std::to_string(p) +
                      " is outside its domain of " + std::to_string(paramsDomains[p]));
    }
  }
}

// Throws on the first pair whose parameter or value is out of range; getBestPv and isCovered index
// by p and v without checks of their own.
void TestSuite::checkPairs(const PV* tupl, std::size_t size) const {
  const auto n = static_cast<Int>(paramsDomains.size());
  for (std::size_t i = 0; i < size; ++i) {
    const PV pv = tupl[i];
    if (pv.p < 0 || pv.p >= n)
      throwValueError("parameter " + std::to_string(pv.p) + " is not below " + std::to_string(n));
    if (pv.v < 0 || pv.v >= paramsDomains[static_cast<std::size_t>(pv.p)]) {
      throwValueError("value " + std::to_string(pv.v) + " of parameter " + std::to_string(pv.p) +
                      " is outside its domain of " +
                      std::to_string(paramsDomains[static_cast<std::size_t>(pv.p)]));
    }
  }
}

// Only assigned entries are indexed, so a test with -1 on a parameter is never a candidate for any
// pair of that parameter.
void TestSuite::indexTest(const IntVec& testCase, Int position) {
  for (std::size_t p = 0; p < testCase.size(); ++p) {
    const Int v = testCase[p];
    if (v != -1) testSuiteIndexs[p][static_cast<std::size_t>(v)].push_back(position);
  }
}

void TestSuite::addTestCase(const IntVec& testCase) {
  checkTestCase(testCase);
  // Room and the copy first, so that nothing can throw once the index
  // names the new test. Capacity doubles: growing it by one test at a time
  // would move every test on each insertion.
  IntVec stored(testCase);
  if (testSuite.size() == testSuite.capacity()) {
    testSuite.reserve(std::max<std::size_t>(16, 2 * testSuite.capacity()));
  }
  // The new test's position is the current size, read before push_back makes it one larger.
  indexTest(stored, testSuiteSize());
  testSuite.push_back(std::move(stored));
}

// All checks run before any write, so a throw leaves the test and the index unchanged.
void TestSuite::fixParam(Int p, Int v, Int indx) {
  checkPosition(indx, testSuiteSize(), "test");
  const auto n = static_cast<Int>(paramsDomains.size());
  if (p < 0 || p >= n) {
    throwIndexError("parameter " + std::to_string(p) + " is not below " + std::to_string(n));
  }
  const auto pi = static_cast<std::size_t>(p);
  if (v < 0 || v >= paramsDomains[pi]) {
    throwValueError("value " + std::to_string(v) + " of parameter " + std::to_string(p) +
                    " is outside its domain of " + std::to_string(paramsDomains[pi]));
  }
  Int& slot = testSuite[static_cast<std::size_t>(indx)][pi];
  // An assigned value is never overwritten, even by a different v, and the call returns without
  // error; the index therefore never keeps a stale entry for this slot.
  if (slot != -1) return;
  testSuiteIndexs[pi][static_cast<std::size_t>(v)].push_back(indx);
  slot = v;
}

// Every new test is validated before anything is dropped, so a bad one leaves the suite as it was;
// startIndex equal to the size only appends.
void TestSuite::replaceTests(const std::vector<IntVec>& tests, Int startIndex) {
  const Int size = testSuiteSize();
  if (startIndex < 0 || startIndex > size) {
    throwIndexError("start index " + std::to_string(startIndex) + " is outside 0.." +
                    std::to_string(size));
  }
  for (const IntVec& test : tests) checkTestCase(test);
  // Each dropped test's position leaves the list of every pair it assigns, so no index entry
  // outlives its test.
  for (Int k = startIndex; k < size; ++k) {
    const IntVec& test = testSuite[static_cast<std::size_t>(k)];
    for (std::size_t p = 0; p < test.size(); ++p) {
      if (test[p] == -1) continue;
      IntVec& list = testSuiteIndexs[p][static_cast<std::size_t>(test[p])];
      // k occurs exactly once; dropped tests are the latest, so look from
      // the back. The remaining entries keep their order.
      const auto it = std::find(list.rbegin(), list.rend(), k);
      // std::next(it).base() is the forward iterator to the element that the reverse iterator it
      // points at.
      if (it != list.rend()) list.erase(std::next(it).base());
    }
  }
  // The suite shrinks only after the index no longer names the dropped positions.
  testSuite.resize(static_cast<std::size_t>(startIndex));
  for (const IntVec& test : tests) {
    indexTest(test, testSuiteSize());
    testSuite.push_back(test);
  }
}

// Picks the pair with the shortest position list, keeping the earliest on ties; list lengths 5, 2,
// 2 choose the second pair. Size 0 returns {-1, -1}.
PV TestSuite::getBestPv(const PV* tupl, std::size_t size) const noexcept {
  PV best{-1, -1};
  std::size_t bestLength = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t length =
        testSuiteIndexs[static_cast<std::size_t>(tupl[i].p)][static_cast<std::size_t>(tupl[i].v)].size();
    if (length < bestLength) {
      bestLength = length;
      best = tupl[i];
    }
  }
  return best;
}

// Any test covering the tuple must hold the best pair, so scanning that pair's list is enough. The
// first match in list order is returned, and an unassigned -1 never equals a valid value.
std::pair<bool, Int> TestSuite::isCovered(const PV* tupl, std::size_t size) const noexcept {
  if (size == 0) return {false, -1};
  const PV best = getBestPv(tupl, size);
  const IntVec& candidates =
      testSuiteIndexs[static_cast<std::size_t>(best.p)][static_cast<std::size_t>(best.v)];
  for (Int k : candidates) {
    const Int* test = testSuite[static_cast<std::size_t>(k)].data();
    std::size_t i = 0;
    while (i < size && test[tupl[i].p] == tupl[i].v) ++i;
    if (i == size) return {true, k};
  }
  return {false, -1};
}

std::vector<IntVec> TestSuite::getTestSuite(Int start) const {
  const Int size = testSuiteSize();
  // start equal to the size is allowed and returns an empty list.
  if (start < 0 || start > size) {
    throwIndexError("start " + std::to_string(start) + " is outside 0.." + std::to_string(size));
  }
  return std::vector<IntVec>(testSuite.begin() + static_cast<std::ptrdiff_t>(start), testSuite.end());
}

IntVec TestSuite::get(Int indx) const {
  checkPosition(indx, testSuiteSize(), "test");
  return testSuite[static_cast<std::size_t>(indx)];
}

// Each call reports only what was counted since the previous call.
Int TestSuite::getNumCovered() noexcept {
  const Int count = numCovered;
  numCovered = 0;
  return count;
}

// Prints the domains on one line and the tests on the next, e.g. "@[2, 3]\n@[@[0, 1], @[1,
// -1]]\n".
std::string TestSuite::show() const {
  std::string out;
  appendList(out, paramsDomains);
  out += "\n@[";
  for (std::size_t k = 0; k < testSuite.size(); ++k) {
    if (k > 0) out += ", ";
    appendList(out, testSuite[k]);
  }
  out += "]\n";
  return out;
}

}  // namespace arrion_core
