// Walks over a native test suite: the value tuples it leaves uncovered (or
// covers only inside the window), unranged or over a range of the tuple
// space, and the tests that could still take a tuple. Pure C++.
//
// Each walker keeps the suite alive and reads it afresh at every step, so
// tests added and window moves between steps take effect for the tuples
// not yet examined. Covered tuples that are not handed out only add to the
// suite's numCovered; a handed-out window-covered tuple is counted when the
// walker is asked for the next one.
#pragma once

#include <memory>
#include <vector>

#include "arrion_core/interrupt.hpp"
#include "arrion_core/test_suite.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion_core {

// Value tuples over the lexicographic position sets of a parameter list.
class UncovTupleWalk {
 public:
  // The first next() throws ValueError for a parameter outside the suite or
  // a negative strength; strength 0 or above len(params) walks nothing.
  // `poll` runs at every tuple examined.
  UncovTupleWalk(std::shared_ptr<TestSuite> suite, IntVec params, Int strength,
                 InterruptPoll poll = InterruptPoll());

  // Moves to the next tuple to hand out; false when finished.
  bool next();
  const IntVec& paramTupl() const noexcept { return paramTupl_; }
  const IntVec& values() const noexcept { return values_.values(); }
  // Covering test inside the window, or -1 when uncovered.
  Int index() const noexcept { return index_; }

 private:
  void startParamTuple();

  std::shared_ptr<TestSuite> suite_;
  IntVec params_;
  Int strength_;
  InterruptPoll poll_;
  IntVec positions_;
  IntVec paramTupl_;
  ValueTupleWalk values_;
  std::vector<PV> pairs_;
  Int index_ = -1;
  bool pending_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// Value tuples from a start bound (inclusive) to an end bound (exclusive),
// parameter tuples in the colexicographic order of ParamTupleWalk, each
// walked in its position order with the bound's values re-paired to it.
class LazyUncovTupleWalk {
 public:
  // Bounds are (parameters, values); ([-1], [-1]) means not given. Nothing
  // is checked until the first next(). `poll` runs at every tuple examined.
  LazyUncovTupleWalk(std::shared_ptr<TestSuite> suite, Int strength, bool argsort,
                     IntVec startP, IntVec startV, IntVec endP, IntVec endV,
                     InterruptPoll poll = InterruptPoll());

  // Moves to the next tuple to hand out; false when finished. The first
  // call checks the strength and the bounds and throws ValueError, before
  // anything is sized by them, for a strength outside 1..n or a bound that
  // does not list `strength` distinct parameters with in-domain values.
  bool next();
  const IntVec& paramTupl() const noexcept { return walk_->tuple(); }
  const IntVec& values() const noexcept { return values_.values(); }
  Int index() const noexcept { return index_; }

 private:
  void setUp();
  void startParamTuple();

  std::shared_ptr<TestSuite> suite_;
  Int strength_;
  bool argsort_;
  IntVec startP_, startV_, endP_, endV_;
  bool hasStart_ = false, hasEnd_ = false;
  InterruptPoll poll_;
  std::unique_ptr<ParamTupleWalk> walk_;
  ValueTupleWalk values_;
  std::vector<PV> pairs_;
  bool firstTuple_ = true;
  Int index_ = -1;
  bool pending_ = false;
  bool finished_ = false;
};

// Tests that agree with a tuple wherever they are assigned.
class CandidateTestWalk {
 public:
  CandidateTestWalk(std::shared_ptr<TestSuite> suite, std::vector<PV> tupl);

  // Moves to the next candidate; false when finished. The first call fixes
  // the number of tests visited and throws ValueError for a pair outside
  // the suite's domains.
  bool next();
  Int index() const noexcept { return position_; }
  const IntVec& test() const { return suite_->testSuite[static_cast<std::size_t>(position_)]; }
  bool covered() const noexcept { return covered_; }

 private:
  std::shared_ptr<TestSuite> suite_;
  std::vector<PV> tupl_;
  Int limit_ = -1;
  Int position_ = -1;
  bool covered_ = false;
};

}  // namespace arrion_core
