// The tuple walks against brute force on small domains: their orders are a
// contract between a master that cuts ranges and the jobs that walk them.
#include <algorithm>
#include <string>
#include <vector>

#include "arrion_core/tuples.hpp"
#include "check.hpp"

namespace arrion_core::tests {

namespace {

// Includes no parameters, a domain of 1, and {3, 0, 2} with an empty domain.
const std::vector<IntVec> kDomainLists = {
    {}, {2}, {3, 1}, {2, 3, 2}, {1, 3, 3, 2}, {4, 1, 2, 3, 2}, {2, 2, 2, 2, 2, 2}, {3, 0, 2},
};

// Formats a vector as [a, b] for check contexts.
std::string text(const IntVec& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// Colexicographic: the larger largest element comes later.
bool colexLess(const IntVec& a, const IntVec& b) {
  // Compares from the last element back; [1, 2] comes before [0, 3] because 2 < 3.
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

// The walk is taken by value and drained.
std::vector<IntVec> walkAll(ParamTupleWalk walk) {
  std::vector<IntVec> out;
  while (walk.next()) out.push_back(walk.tuple());
  return out;
}

// Every value tuple of `maxVals`, entry 0 changing fastest.
std::vector<IntVec> odometer(const IntVec& maxVals) {
  std::vector<IntVec> out;
  // Any negative maximum gives no tuples, as {1, -1} expects; an empty maxVals gives one empty
  // tuple.
  if (std::any_of(maxVals.begin(), maxVals.end(), [](Int m) { return m < 0; })) return out;
  IntVec v(maxVals.size(), 0);
  for (;;) {
    out.push_back(v);
    std::size_t i = 0;
    while (i < v.size() && v[i] == maxVals[i]) v[i++] = 0;
    if (i == v.size()) return out;
    ++v[i];
  }
}

std::vector<IntVec> walkValues(const IntVec& maxVals, const IntVec& start, const IntVec& end) {
  ValueTupleWalk walk;
  walk.reset(maxVals, start, end);
  std::vector<IntVec> out;
  while (walk.next()) out.push_back(walk.values());
  return out;
}

}  // namespace

void testParamTupleWalk(Checker& c) {
  for (const IntVec& domains : kDomainLists) {
    const auto n = static_cast<Int>(domains.size());
    for (bool argsort : {false, true}) {
      // Positions are mapped through this list, which is argsorted when argsort is set.
      const IntVec params = positionParams(domains, argsort);
      // k runs to n+1 so that strength 0 and a strength above n are also compared against subsets.
      for (Int k = 0; k <= n + 1; ++k) {
        c.context("domains " + text(domains) + " k " + std::to_string(k) +
                  (argsort ? " argsort" : ""));
        std::vector<IntVec> positions = subsets(n, k);
        // Position subsets in colex order, mapped to parameters, give the order the walk must
        // follow.
        std::sort(positions.begin(), positions.end(), colexLess);
        std::vector<IntVec> expected;
        for (const IntVec& s : positions) {
          IntVec tuple;
          for (Int i : s) tuple.push_back(params[static_cast<std::size_t>(i)]);
          expected.push_back(tuple);
        }
        CHECK(c, walkAll(ParamTupleWalk(domains, k, argsort, {-1}, {-1})) == expected);
        if (k == 0 || k > n) continue;
        // Bounds name their parameters in any order; both are inclusive and
        // a start after the end runs to the last tuple.
        for (std::size_t i = 0; i < expected.size(); ++i) {
          for (std::size_t j = 0; j < expected.size(); ++j) {
            IntVec start = expected[i];
            // Reversing the start checks that a bound may list its parameters in any order.
            std::reverse(start.begin(), start.end());
            // With i after j, the slice runs from i to the last tuple; for three tuples, i=2 and
            // j=0 give only tuple 2.
            const auto last = i <= j ? j : expected.size() - 1;
            const std::vector<IntVec> slice(expected.begin() + static_cast<std::ptrdiff_t>(i),
                                            expected.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            CHECK(c, walkAll(ParamTupleWalk(domains, k, argsort, start, expected[j])) == slice);
          }
        }
      }
    }
  }
  c.context("bad walks");
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { ParamTupleWalk({2, 2}, -1, false, {-1}, {-1}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { ParamTupleWalk({2, 2}, 2, false, {0, 0}, {-1}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { ParamTupleWalk({2, 2}, 2, false, {-1}, {0, 5}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { ParamTupleWalk({2, 2}, 1, false, {0, 1}, {-1}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { ParamTupleWalk({2}, 3, false, {0, 1, 2}, {-1}); }));
}

void testValueTupleWalk(Checker& c) {
  // Covers empty, zero and negative maxima; {1, -1} yields nothing.
  const std::vector<IntVec> maxValsList = {{}, {0}, {2}, {1, 2}, {2, 0, 1}, {1, 1, 1, 1}, {1, -1}};
  for (const IntVec& maxVals : maxValsList) {
    c.context("maxVals " + text(maxVals));
    const std::vector<IntVec> all = odometer(maxVals);
    CHECK(c, walkValues(maxVals, {-1}, {-1}) == all);
    // From a start (inclusive) to an end (exclusive), or to the last one.
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::vector<IntVec> rest(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
      if (all[i] != IntVec{-1}) CHECK(c, walkValues(maxVals, all[i], {-1}) == rest);
      // The end is exclusive, so j equal to i expects an empty walk.
      for (std::size_t j = i; j < all.size(); ++j) {
        if (all[j] == IntVec{-1}) continue;
        const std::vector<IntVec> slice(all.begin() + static_cast<std::ptrdiff_t>(i),
                                        all.begin() + static_cast<std::ptrdiff_t>(j));
        CHECK(c, walkValues(maxVals, all[i], all[j]) == slice);
      }
    }
  }
  c.context("unpackIndex");
  IntVec values;
  // Parameters 0 and 2 have domains 3 and 4: 7 = 1*4 + 3, giving {1, 3}.
  unpackIndex({0, 2}, {3, 5, 4}, 7, values);  // last parameter least significant
  CHECK(c, (values == IntVec{1, 3}));
}

void testChunkWalk(Checker& c) {
  for (const IntVec& domains : kDomainLists) {
    const auto n = static_cast<Int>(domains.size());
    for (Int t = 1; t <= n; ++t) {
      // Chunk sizes of -1 and 0 make every nonempty parameter tuple start a chunk at values[0].
      for (Int chunk : {-1, 0, 1, 2, 3, 5, 7, 100}) {
        c.context("domains " + text(domains) + " t " + std::to_string(t) + " chunk " +
                  std::to_string(chunk));
        // Reference: count value tuples one by one, parameter tuples over
        // decreasing domain sizes; where a tuple would overflow the chunk,
        // the next chunk begins inside it and counting restarts after it.
        std::vector<std::pair<IntVec, IntVec>> expected;
        ParamTupleWalk params(domains, t, true, {-1}, {-1});
        Int count = 0;
        while (params.next()) {
          const std::vector<IntVec> values = odometer(maxValsOf(params.tuple(), domains));
          const auto size = static_cast<Int>(values.size());
          // A tuple with an empty domain has no values and takes no part in chunking.
          if (size == 0) continue;
          if (count + size <= chunk) {
            count += size;
            continue;
          }
          expected.emplace_back(params.tuple(),
                                values[static_cast<std::size_t>(std::max<Int>(chunk - count, 0))]);
          count = 0;
        }
        std::vector<std::pair<IntVec, IntVec>> got;
        ChunkWalk walk(domains, t, chunk);
        while (walk.next()) got.emplace_back(walk.params(), walk.values());
        CHECK(c, got == expected);
      }
    }
  }
}

void testLexSuccessor(Checker& c) {
  for (Int m = 0; m <= 6; ++m) {
    for (Int k = 0; k <= m; ++k) {
      c.context("m " + std::to_string(m) + " k " + std::to_string(k));
      const std::vector<IntVec> expected = subsets(m, k);  // sorted below
      std::vector<IntVec> sorted = expected;
      std::sort(sorted.begin(), sorted.end());
      IntVec pos;
      // Starts from the first subset 0..k-1, since lexSuccessor only advances.
      for (Int i = 0; i < k; ++i) pos.push_back(i);
      std::vector<IntVec> got = {pos};
      while (lexSuccessor(pos, m)) got.push_back(pos);
      CHECK(c, got == sorted);
      CHECK(c, got.back() == pos);  // left unchanged after the last
    }
  }
  c.context("saturatingMul");
  // 2^40 times 2^40 is 2^80, past the Int range, so the product clamps to its maximum.
  CHECK(c, saturatingMul<Int>(Int{1} << 40, Int{1} << 40) == std::numeric_limits<Int>::max());
  // Without overflow, the plain product comes back.
  CHECK(c, saturatingMul<std::uint64_t>(3, 5) == 15u);
}

}  // namespace arrion_core::tests
