// Coverage map of one IPOG extension step: every t-tuple that joins a value of
// the new parameter with values of t-1 parameters already placed, one byte
// per tuple (1 = still uncovered, 0 = covered). Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arrion_core/tuples.hpp"

namespace arrion::ipog {

using arrion_core::IntVec;

class TuplesPool {
 public:
  // Builds the blocks in colex order of the positions their sub-tuples use
  // in `prevParams`. Throws a ValueError native error on arguments that would
  // make the map address memory outside its blocks.
  TuplesPool(IntVec paramsDomains, int64_t strength, IntVec prevParams, int64_t p);

  // Per candidate value of p: uncovered tuples the test would cover.
  // Unchecked: see checkTest.
  IntVec selectBestValue(const IntVec& testCase, const IntVec& pvs) const;
  // Marks the tuples of the test with p = val; returns how many were new.
  // Checked.
  int64_t removeTuples(const IntVec& testCase, int64_t val);
  // removeTuples for a test and value already checked.
  int64_t markUnchecked(const IntVec& testCase, int64_t val);
  // What removeTuples would return, without marking. Unchecked.
  int64_t checkCoverage(const IntVec& testCase, int64_t val) const;

  // Throws ValueError unless the test holds -1 or an in-domain value for
  // every parameter of prevParams and every value in `vals` is one of p's:
  // what the unchecked reads need to stay inside the map.
  void checkTest(const IntVec& testCase, const IntVec& vals) const;
  void checkTest(const IntVec& testCase, int64_t val) const;
  // The test's part / the value's part of checkTest.
  void checkTest(const IntVec& testCase) const;
  void checkValue(int64_t val) const;

  int64_t param() const { return p_; }
  const IntVec& paramsDomains() const { return paramsDomains_; }

  int64_t numTuples() const { return nTuples_; }
  int64_t numCovered() const;
  bool isEmpty() const { return numCovered() == nTuples_; }

  // "@[@[1, 0], @[1, 1]]": the coverage map, block by block.
  std::string covMapText() const;

  // Position of a walk over the uncovered entries; the walk reads the map
  // live, so marks made between two steps are honoured.
  struct Cursor {
    std::size_t block = 0;
    int64_t entry = 0;
  };
  // Advances to the next uncovered entry and decodes it into `params`
  // (sub-tuple then p) and `vals`; false once the map is exhausted.
  bool nextUncovered(Cursor& cur, IntVec& params, IntVec& vals) const;

  std::size_t numBlocks() const { return blockUncovered_.size(); }

 private:
  // Index in covMap_ of the entry with p = 0 for the test's values in
  // block b, or -1 when the test leaves a parameter of the sub-tuple
  // unassigned.
  int64_t blockBase(std::size_t b, const IntVec& testCase) const;
  const int64_t* subTuple(std::size_t b) const {
    return blockParams_.data() + b * static_cast<std::size_t>(k_);
  }

  IntVec paramsDomains_;
  int64_t strength_;
  int64_t k_;  // parameters of a sub-tuple: strength - 1
  IntVec prevParams_;
  IntVec prevParamsDoms_;
  int64_t p_;
  int64_t pDom_;
  // Blocks back to back: sub-tuple b is blockParams_[b*k_ .. (b+1)*k_),
  // its entries covMap_[blockStart_[b] .. blockStart_[b+1]).
  IntVec blockParams_;
  IntVec blockStart_;
  std::vector<uint8_t> covMap_;
  int64_t nTuples_ = 0;
  IntVec blockUncovered_;
};

}  // namespace arrion::ipog
