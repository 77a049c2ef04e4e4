// Coverage map of one IPOG extension step: every t-tuple that joins a value of
// the new parameter with values of t-1 parameters already placed, one byte
// per tuple (1 = still uncovered, 0 = covered). Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace arrion::ipog {

using Seq = std::vector<int64_t>;

class TuplesPool {
 public:
  // Builds the blocks in colex order of the positions their sub-tuples use
  // in `prevParams`. Throws a ValueError native error on arguments that would
  // make the map address memory outside its blocks.
  TuplesPool(Seq paramsDomains, int64_t strength, Seq prevParams, int64_t p);

  // Per candidate value of p: uncovered tuples the test would cover.
  Seq selectBestValue(const Seq& testCase, const Seq& pvs) const;
  // Marks the tuples of the test with p = val; returns how many were new.
  int64_t removeTuples(const Seq& testCase, int64_t val);
  // What removeTuples would return, without marking.
  int64_t checkCoverage(const Seq& testCase, int64_t val) const;

  // Throw ValueError unless the test has an entry, -1 or a value of its
  // domain, for every placed parameter / unless `val` is a value of p.
  void checkTest(const Seq& testCase) const;
  void checkValue(int64_t val) const;
  // selectBestValue and removeTuples for a test and values already checked.
  Seq coverageUnchecked(const Seq& testCase, const Seq& vals) const;
  int64_t markUnchecked(const Seq& testCase, int64_t val);

  int64_t param() const { return p_; }
  const Seq& paramsDomains() const { return paramsDomains_; }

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
  bool nextUncovered(Cursor& cur, Seq& params, Seq& vals) const;

  std::size_t numBlocks() const { return blockUncovered_.size(); }

 private:
  // Index in covMap_ of the entry with p = 0 for the test's values in
  // block b, or -1 when the test leaves a parameter of the sub-tuple
  // unassigned.
  int64_t blockBase(std::size_t b, const Seq& testCase) const;
  const int64_t* subTuple(std::size_t b) const {
    return blockParams_.data() + b * static_cast<std::size_t>(k_);
  }

  Seq paramsDomains_;
  int64_t strength_;
  int64_t k_;  // parameters of a sub-tuple: strength - 1
  Seq prevParams_;
  Seq prevParamsDoms_;
  int64_t p_;
  int64_t pDom_;
  // Blocks back to back: sub-tuple b is blockParams_[b*k_ .. (b+1)*k_),
  // its entries covMap_[blockStart_[b] .. blockStart_[b+1]).
  Seq blockParams_;
  Seq blockStart_;
  std::vector<uint8_t> covMap_;
  int64_t nTuples_ = 0;
  Seq blockUncovered_;
};

}  // namespace arrion::ipog
