// IPOG's coverage map and extension steps under the sanitizers: the map's
// blocks against brute force, and the two steps ending with every tuple
// covered.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../../src/arrion/alg/ca/ipog/extension_steps.hpp"
#include "check.hpp"

namespace arrion_core::tests {

namespace {

using arrion::ipog::TuplesPool;
using Tuple = std::pair<IntVec, IntVec>;  // (params, values)

// Domain sizes per parameter, with the last entry as the new parameter p. The lists run from two
// to six parameters, and {3, 1, 2} has a domain of one.
const std::vector<IntVec> kDomainLists = {
    {2, 2}, {3, 1, 2}, {2, 3, 2, 2}, {4, 1, 2, 3, 2}, {2, 2, 2, 2, 2, 2},
};

// Every t-tuple joining parameter p with t-1 of the ones before it.
std::set<Tuple> bruteForce(const IntVec& doms, Int t) {
  // p indexes the last parameter, the one every expected tuple must contain; for {2, 3, 2, 2}, p
  // is 3.
  const Int p = static_cast<Int>(doms.size()) - 1;
  std::set<Tuple> out;
  // Each mask over the first p parameters picks a subset, and only subsets of size t-1 are kept
  // before p is appended; for p=3, t=2 the masks 1, 2 and 4 give {0,3}, {1,3} and {2,3}.
  for (unsigned bits = 0; bits < (1u << p); ++bits) {
    IntVec params;
    for (Int q = 0; q < p; ++q)
      if (bits & (1u << q)) params.push_back(q);
    if (static_cast<Int>(params.size()) != t - 1) continue;
    params.push_back(p);
    IntVec vals(params.size(), 0);
    while (true) {
      out.insert({params, vals});
      // An odometer with entry 0 fastest: entries that reach their domain wrap to 0 and carry, and
      // a carry past the end stops the loop; for domains {2, 2} it yields (0,0), (1,0), (0,1),
      // (1,1).
      std::size_t i = 0;
      while (i < vals.size() && ++vals[i] == doms[params[i]]) vals[i++] = 0;
      if (i == vals.size()) break;
    }
  }
  return out;
}

// Returns 0..n-1, used both as the list of earlier parameters and as the candidate values of p.
IntVec upTo(Int n) {
  IntVec v(static_cast<std::size_t>(n));
  for (Int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Hooks that impose nothing: every tuple and union is allowed and place records nothing. shuffle
// reverses the positions, so runs repeat exactly.
struct AllAllowed : arrion::ipog::HorizontalHooks, arrion::ipog::VerticalHooks {
  IntVec allowedValues(std::size_t) override { return {}; }
  void shuffle(IntVec& positions) override { std::reverse(positions.begin(), positions.end()); }
  bool tupleAllowed(const IntVec&, const IntVec&) override { return true; }
  bool unionAllowed(std::size_t, const IntVec&, const IntVec&) override { return true; }
  void place(std::size_t, const IntVec&, const IntVec&) override {}
};

}  // namespace

void testIpogPool(Checker& c) {
  for (const IntVec& doms : kDomainLists) {
    const Int p = static_cast<Int>(doms.size()) - 1;
    // A t-tuple needs t distinct parameters out of p+1, so t stops at min(3, p+1); {2, 2} gets
    // only t=2.
    for (Int t = 2; t <= std::min<Int>(3, p + 1); ++t) {
      c.context("domains of " + std::to_string(doms.size()) + ", t=" + std::to_string(t));
      const std::set<Tuple> expected = bruteForce(doms, t);
      TuplesPool pool(doms, t, upTo(p), p);
      CHECK(c, pool.numTuples() == static_cast<Int>(expected.size()));

      std::set<Tuple> walked;
      TuplesPool::Cursor cur;
      IntVec params, vals;
      Int steps = 0;
      // Each tuple must come out exactly once: a repeat would leave the set equal but push steps
      // past numTuples.
      while (pool.nextUncovered(cur, params, vals)) {
        walked.insert({params, vals});
        ++steps;
      }
      CHECK(c, walked == expected && steps == pool.numTuples());

      // A full test covers one tuple per block; marking twice finds none.
      IntVec test(doms.size(), 0);
      // checkCoverage only counts, since the removeTuples after it still finds numBlocks tuples;
      // the second removeTuples finds 0 because the first one marked them.
      CHECK(c, pool.checkCoverage(test, 0) == static_cast<Int>(pool.numBlocks()));
      CHECK(c, pool.removeTuples(test, 0) == static_cast<Int>(pool.numBlocks()));
      CHECK(c, pool.removeTuples(test, 0) == 0);

      // The two steps, every pair allowed, leave nothing uncovered.
      std::vector<IntVec> rows;
      // Every list above has a positive first domain, so the array always starts with one all-zero
      // row.
      if (doms[0] > 0) rows.push_back(IntVec(doms.size(), 0));
      AllAllowed hooks;
      // Rows whose entry in h.vals is below 0 keep their value of p.
      const auto h = arrion::ipog::extendHorizontally(pool, rows, upTo(doms[p]), false, true, hooks);
      for (std::size_t i = 0; i < h.vals.size(); ++i)
        if (h.vals[i] >= 0) rows[i][p] = h.vals[i];
      std::vector<IntVec> status;
      // One entry per value of each parameter, all set to 1; growVertically refuses a status of
      // the wrong shape, as the bad-argument cases show.
      for (Int d : doms) status.push_back(IntVec(static_cast<std::size_t>(d), 1));
      arrion::ipog::growVertically(pool, rows, status, hooks);
      // A fresh pool replays the coverage: the all-zero test first, then every row, and it must
      // end empty.
      TuplesPool check(doms, t, upTo(p), p);
      check.removeTuples(test, 0);  // marked before the steps
      for (IntVec& row : rows) {
        // Cells still -1 become 0, so each row is a full assignment before it is marked.
        for (std::size_t q = 0; q < row.size(); ++q)
          if (row[q] == -1) row[q] = 0;
        check.removeTuples(row, row[p]);
      }
      CHECK(c, check.isEmpty());
    }
  }

  c.context("bad arguments");
  TuplesPool pool({2, 3, 2}, 2, {0, 1}, 2);
  // A test with one entry for three parameters.
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { pool.removeTuples({0}, 0); }));
  // Value 3 lies outside parameter 1's domain of 3.
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { pool.removeTuples({0, 3, -1}, 0); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { pool.checkTest({0, 0, -1}, IntVec{2}); }));
  // Strength INT64_MIN is refused at construction.
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { TuplesPool({2, 2}, INT64_MIN, {0}, 1); }));
  AllAllowed hooks;
  std::vector<IntVec> rows = {{0, 0}};
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] {
          // The single row has two cells for three parameters.
          arrion::ipog::growVertically(pool, rows, {{1, 1}, {1, 1, 1}, {1, 1}}, hooks);
        }));
  rows = {};
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] {
          // A status entry of 5 is refused even when there are no rows.
          arrion::ipog::growVertically(pool, rows, {{1, 1}, {1, 1, 1}, {1, 5}}, hooks);
        }));
  // None of the refused calls marked a tuple.
  CHECK(c, pool.numCovered() == 0);
}

}  // namespace arrion_core::tests
