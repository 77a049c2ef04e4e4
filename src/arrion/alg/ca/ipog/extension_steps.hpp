// The two steps that add one parameter to IPOG's partial suite: the
// horizontal extension (one value of the new parameter per test) and the
// vertical growth (every tuple still uncovered into the first test that can
// take it). Plain C++: what only the caller knows (the solver's answers, the
// random tie breaks, its own copy of the tests) is asked through hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tuples_pool.hpp"

namespace arrion::ipog {

using Rows = std::vector<IntVec>;

// What the constraints say about a (parameter, value) pair on its own, for
// any allowed partial test that leaves the parameter open.
enum PairStatus : int64_t {
  kDependsOnTest = -1,  // the parameter shares constraints with others
  kNeverAllowed = 0,
  kAlwaysAllowed = 1,
};

class HorizontalHooks {
 public:
  virtual ~HorizontalHooks() = default;
  // The values of the new parameter that test `test` allows.
  virtual IntVec allowedValues(std::size_t test) = 0;
  // Puts `positions` in a random order (one call per group of tied values
  // holding more than one).
  virtual void shuffle(IntVec& positions) = 0;
};

class VerticalHooks {
 public:
  virtual ~VerticalHooks() = default;
  // Whether the tuple on its own is allowed.
  virtual bool tupleAllowed(const IntVec& params, const IntVec& vals) = 0;
  // Whether test `test` joined with the tuple is allowed.
  virtual bool unionAllowed(std::size_t test, const IntVec& params, const IntVec& vals) = 0;
  // The tuple joins test `test`; `test` == number of tests starts a new one.
  virtual void place(std::size_t test, const IntVec& params, const IntVec& vals) = 0;
};

struct HorizontalResult {
  int64_t covered = 0;
  // One entry per visited test: the value given, or -1 for none.
  IntVec vals;
};

// Visits the tests in order and gives each the allowed value of the pool's
// parameter that covers the most uncovered tuples (the first such value in
// `values` order, or the first of the shuffled top group when `breakTies`);
// tests where no value covers anything get none. Stops once the pool is
// covered. Candidates are `values` for every test, or hooks.allowedValues
// when `askEachTest`. The tuples covered are marked in the pool; `tests`
// are left unchanged. Throws ValueError on tests or values outside the
// domains.
HorizontalResult extendHorizontally(TuplesPool& pool, const Rows& tests, const IntVec& values,
                                    bool askEachTest, bool breakTies, HorizontalHooks& hooks);

struct GrowthCounts {
  int64_t nNew = 0;
  int64_t nFit = 0;
  int64_t nFitInNew = 0;
  int64_t nForbidden = 0;
};

// Places every uncovered tuple of the pool that is allowed into the first
// test that holds no other value for its parameters and stays allowed with
// it, or else into a new test appended to `tests`. `status[p][v]` is the
// PairStatus of each pair; the hooks are asked only what it leaves open,
// and not again, while this call lasts, about a test and an open pair
// already found forbidden together. The tests must be allowed partial
// tests.
// Throws ValueError on malformed tests or statuses.
GrowthCounts growVertically(const TuplesPool& pool, Rows& tests, const Rows& status,
                            VerticalHooks& hooks);

}  // namespace arrion::ipog
