// The native test suite and its uncovered-tuple walks against brute force
// over random small suites.
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arrion_core/test_suite.hpp"
#include "arrion_core/uncovered.hpp"
#include "check.hpp"

namespace arrion_core::tests {

namespace {

// Four parameters of sizes 2, 3, 2 and 4, small enough to enumerate every tuple of strength 1 to
// 3.
const IntVec kDomains = {2, 3, 2, 4};

// Each entry is uniform in -1..d-1, so tests have -1 cells, and since tuple values are never
// negative such a cell covers nothing.
IntVec randomTest(std::mt19937& rng, const IntVec& domains) {
  IntVec test;
  for (Int d : domains) test.push_back(std::uniform_int_distribution<Int>(-1, d - 1)(rng));
  return test;
}

// A test covers a tuple only when, for every (p, v), test[p] equals v.
bool covers(const IntVec& test, const PVVec& tupl) {
  return std::all_of(tupl.begin(), tupl.end(),
                     [&](const PV& pv) { return test[static_cast<std::size_t>(pv.p)] == pv.v; });
}

// Every t-way value tuple over the domains, as (parameters, values).
std::vector<PVVec> allTuples(const IntVec& domains, Int t) {
  std::vector<PVVec> out;
  const auto n = static_cast<Int>(domains.size());
  // Masks over all n parameters keep subsets of exactly t, which come out ascending; for t=2 the
  // mask 0b0101 gives {0, 2}.
  for (unsigned bits = 0; bits < (1u << n); ++bits) {
    IntVec params;
    for (Int p = 0; p < n; ++p)
      if (bits & (1u << p)) params.push_back(p);
    if (static_cast<Int>(params.size()) != t) continue;
    PVVec tupl;
    for (Int p : params) tupl.push_back(PV{p, 0});
    for (;;) {
      out.push_back(tupl);
      std::size_t i = 0;
      // Entries at their domain's maximum wrap to 0 and carry; params {0, 1} give (0,0), (1,0),
      // (0,1), (1,1), (0,2), (1,2), then the carry runs out.
      while (i < tupl.size() && tupl[i].v == domains[static_cast<std::size_t>(tupl[i].p)] - 1)
        tupl[i++].v = 0;
      if (i == tupl.size()) break;
      ++tupl[i].v;
    }
  }
  return out;
}

// Sorting the pairs lets tuples from a walk given parameters in another order, such as {3, 1, 0,
// 2}, match those from allTuples.
PVVec sortedPairs(const IntVec& params, const IntVec& values) {
  PVVec out;
  for (std::size_t i = 0; i < params.size(); ++i) out.push_back(PV{params[i], values[i]});
  std::sort(out.begin(), out.end());
  return out;
}

// Whether every index list holds exactly the tests that have its pair.
bool indexConsistent(const TestSuite& ts) {
  for (std::size_t p = 0; p < ts.paramsDomains.size(); ++p) {
    for (std::size_t v = 0; v < static_cast<std::size_t>(ts.paramsDomains[p]); ++v) {
      // The lists are sorted before comparing, so this check ignores their order.
      IntVec listed = ts.testSuiteIndexs[p][v];
      std::sort(listed.begin(), listed.end());
      IntVec holding;
      for (std::size_t k = 0; k < ts.testSuite.size(); ++k)
        if (ts.testSuite[k][p] == static_cast<Int>(v)) holding.push_back(static_cast<Int>(k));
      if (listed != holding) return false;
    }
  }
  return true;
}

}  // namespace

void testTestSuite(Checker& c) {
  // A fixed seed makes every round repeat exactly.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    c.context("round " + std::to_string(round));
    TestSuite ts(kDomains, false);
    // Suite sizes cycle through 0..7, so empty suites are covered too.
    const int size = round % 8;
    for (int k = 0; k < size; ++k) ts.addTestCase(randomTest(rng, kDomains));
    // Sets parameter 1 to 2 in the last test; together with replaceTests below, these rounds can
    // leave index lists out of order.
    if (size > 0 && round % 3 == 0) ts.fixParam(1, 2, size - 1);
    if (size > 2 && round % 4 == 0) ts.replaceTests({randomTest(rng, kDomains)}, 1);
    CHECK(c, indexConsistent(ts));
    for (Int t = 1; t <= 3; ++t) {
      for (const PVVec& tupl : allTuples(kDomains, t)) {
        // A brute-force scan finds the index of the first covering test, or -1 if no test covers
        // the tuple.
        Int first = -1;
        for (std::size_t k = 0; k < ts.testSuite.size() && first < 0; ++k)
          if (covers(ts.testSuite[k], tupl)) first = static_cast<Int>(k);
        const auto [covered, indx] = ts.isCovered(tupl);
        CHECK(c, covered == (first >= 0));
        // Tests only added: index lists ascend, so the first coverer is found.
        if (round % 3 != 0 && round % 4 != 0) CHECK(c, indx == first);
        // Where a tuple is covered, the returned index must point at a test that really covers it,
        // even when it is not the first.
        if (covered) CHECK(c, covers(ts.testSuite[static_cast<std::size_t>(indx)], tupl));
      }
    }
  }
  c.context("checks");
  TestSuite ts({2, 3}, false);
  ts.addTestCase({0, 2});
  // Out of range: parameter 2 of two, value 2 of domain 2, a negative parameter, and a negative
  // value.
  const PV outside[] = {PV{2, 0}, PV{0, 2}, PV{-1, 0}, PV{1, -1}};
  for (const PV& pv : outside)
    CHECK(c, throwsNative(ErrorKind::ValueError, [&] { ts.checkPairs(&pv, 1); }));
  const PV inside[] = {PV{0, 1}, PV{1, 2}};
  ts.checkPairs(inside, 2);
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { ts.addTestCase({0, 3}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { ts.addTestCase({0}); }));
  // Test index 1 when the suite holds only one test.
  CHECK(c, throwsNative(ErrorKind::IndexError, [&] { ts.fixParam(0, 0, 1); }));
  CHECK(c, throwsNative(ErrorKind::IndexError, [&] { ts.get(-1); }));
  // Replacing from index 2, past the end of a one-test suite.
  CHECK(c, throwsNative(ErrorKind::IndexError, [&] { ts.replaceTests({}, 2); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { TestSuite({2, -1}, false); }));
  CHECK(c, ts.testSuiteSize() == 1 && indexConsistent(ts));
  // show prints the domains, then the tests, each list prefixed by @.
  CHECK(c, ts.show() == "@[2, 3]\n@[@[0, 2]]\n");
}

void testUncoveredWalks(Checker& c) {
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    auto ts = std::make_shared<TestSuite>(kDomains, false);
    // Round r adds r random tests, so round 0 walks an empty suite where every tuple is uncovered.
    for (int k = 0; k < round; ++k) ts->addTestCase(randomTest(rng, kDomains));
    for (Int t = 1; t <= 3; ++t) {
      c.context("round " + std::to_string(round) + " t " + std::to_string(t));
      std::set<PVVec> expected;
      Int total = 0;
      for (const PVVec& tupl : allTuples(kDomains, t)) {
        ++total;
        if (!ts->isCovered(tupl).first) expected.insert(tupl);
      }
      ts->getNumCovered();
      std::set<PVVec> got;
      Int handed = 0;
      // Parameters are given as 3, 1, 0, 2, so the walk's tuples are sorted before comparing.
      UncovTupleWalk walk(ts, {3, 1, 0, 2}, t);
      while (walk.next()) {
        ++handed;
        got.insert(sortedPairs(walk.paramTupl(), walk.values()));
      }
      CHECK(c, got == expected && handed == static_cast<Int>(expected.size()));
      // After the walk, the covered count must equal the total minus the tuples the walk handed
      // out.
      CHECK(c, ts->getNumCovered() == total - handed);

      std::set<PVVec> lazy;
      // With every bound {-1}, the lazy walk must yield the same set, compared as a set without a
      // count.
      LazyUncovTupleWalk lazyWalk(ts, t, true, {-1}, {-1}, {-1}, {-1});
      while (lazyWalk.next()) lazy.insert(sortedPairs(lazyWalk.paramTupl(), lazyWalk.values()));
      CHECK(c, lazy == expected);
    }
  }
  c.context("bad walks");
  auto ts = std::make_shared<TestSuite>(kDomains, false);
  // Parameter 9 lies outside the four parameters.
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { UncovTupleWalk(ts, {0, 9}, 2).next(); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] {
    LazyUncovTupleWalk(ts, 2, false, {0, 1}, {0, 5}, {-1}, {-1}).next();
  }));
  // A strength outside 1..n is refused before it sizes anything: 1 << 40
  // pairs could not be allocated.
  const auto n = static_cast<Int>(kDomains.size());
  // The strengths -1, 0, n+1 and 2^40 all lie outside 1..n.
  for (Int t : {Int{-1}, Int{0}, n + 1, Int{1} << 40}) {
    c.context("lazy strength " + std::to_string(t));
    CHECK(c, throwsNative(ErrorKind::ValueError, [&] {
      LazyUncovTupleWalk(ts, t, true, {-1}, {-1}, {-1}, {-1}).next();
    }));
  }
  // Parameter 4 is one past the last parameter.
  CHECK(c, throwsNative(ErrorKind::ValueError,
                        [&] { CandidateTestWalk(ts, {PV{4, 0}}).next(); }));
}

}  // namespace arrion_core::tests
