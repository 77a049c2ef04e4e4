// DIVEZ tuple pool: whole parameter t-sets loaded on demand, one coverage
// byte per value tuple (0 = uncovered, 1 = covered or forbidden), with the
// suite built so far kept beside it. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pool_common.hpp"

namespace arrion::divez {

// One loaded t-set: its coverage bytes and the number still at 0.
struct ParamTuplPool {
  std::shared_ptr<const IntVec> paramsDomains;
  std::vector<uint8_t> pool;
  int64_t nTupls = 0;
  int64_t firstValidTupl = 0;

  ParamTuplPool(std::shared_ptr<const IntVec> domains, const IntVec& paramTupl);

  int64_t pack(const IntVec& paramTupl, const IntVec& valTupl) const;
  IntVec unpack(const IntVec& paramTupl, int64_t index) const;
  int64_t removeTupl(const IntVec& paramTupl, const IntVec& tupl);
  int64_t checkCoverage(const IntVec& paramTupl, const IntVec& tupl) const;
  // Adds 1 to counts[j] when the value tuple `valTupl`, with candidates[j]
  // in place of its value at position `slot` (whatever that is), is
  // uncovered.
  void countUncovered(const IntVec& paramTupl, const IntVec& valTupl, std::size_t slot,
                      const IntVec& candidates, IntVec& counts) const;
  // Marks every tuple whose values at `paramSubTupl` are `subTupl`.
  int64_t removeSet(const IntVec& paramTupl, const IntVec& paramSubTupl, const IntVec& subTupl);
  // Values of the first uncovered tuple, if any; every scan starts at 0.
  std::optional<IntVec> firstValid(const IntVec& paramTupl);

  int64_t markIndex(int64_t index) {
    uint8_t& byte = pool[static_cast<std::size_t>(index)];
    if (byte) return 0;
    byte = 1;
    --nTupls;
    return 1;
  }
};

using PoolTable = std::unordered_map<IntVec, ParamTuplPool, IntVecHash>;

// Saturating binomial coefficient: the exact value, or UINT64_MAX when it
// does not fit.
uint64_t nCr(int64_t n, int64_t k);

// Finds the coverage bytes of a loaded t-set by its rank in the
// combinatorial number system (sum of C(key[i], i + 1) over the ascending
// key) instead of hashing a vector: the counting loop looks up hundreds of
// thousands of t-sets per call. Small models get a flat table, others a map
// on the rank. Off when some C(n, j), j <= t, does not fit 64 bits; the
// callers then use the keys.
class TsetIndex {
 public:
  TsetIndex(int64_t nParams, int64_t strength);

  bool enabled() const { return enabled_; }
  // C(x, j) for 0 <= x <= nParams and 1 <= j <= strength.
  uint64_t choose(int64_t x, int64_t j) const {
    return binom_[static_cast<std::size_t>((j - 1) * (nParams_ + 1) + x)];
  }
  uint64_t rank(const IntVec& key) const;
  // The entry's byte list never grows or shrinks once loaded, so its
  // address holds until the entry is dropped.
  void insert(const IntVec& key, const ParamTuplPool& entry);
  void erase(const IntVec& key);
  const uint8_t* find(uint64_t rank) const {
    if (!flat_.empty()) return flat_[static_cast<std::size_t>(rank)];
    const auto it = sparse_.find(rank);
    return it == sparse_.end() ? nullptr : it->second;
  }
  void prefetch(uint64_t rank) const {
    if (!flat_.empty()) __builtin_prefetch(&flat_[static_cast<std::size_t>(rank)]);
  }

 private:
  int64_t nParams_;
  bool enabled_ = false;
  std::vector<uint64_t> binom_;
  std::vector<const uint8_t*> flat_;
  std::unordered_map<uint64_t, const uint8_t*> sparse_;
};

class FastPoolManager {
 public:
  FastPoolManager(IntVec paramsDomains, int64_t strength, int64_t maxPoolSize);

  bool moreTuplesToCover() const { return !pool_.empty() || !isPoolComplete_; }
  // Loads t-sets until the limit; true when this call finished loading
  // (the caller prints the progress line then). `poll` runs at every
  // t-set; when it throws, the next call resumes with that t-set.
  bool fillPool(arrion_core::InterruptPoll poll = arrion_core::InterruptPoll());
  int64_t addTestCase(const IntVec& testCase);
  void fixTupl(const PVVec& tupl, int64_t indx);
  void addForbiddenTuplesFromCore(const IntVec& coreParams, const IntVec& coreVals);

  // Per candidate pair: uncovered pool tuples it completes with t-1 pairs
  // of the partial test. Picks the cheaper of two equal counts.
  std::vector<IntVec> getBestPv(const IntVec& partialTest, const IntVec& params,
                             const std::vector<IntVec>& vals) const;
  // One key lookup per (t-1)-subset of the assigned parameters and candidate.
  std::vector<IntVec> getBestPvFromTest(const IntVec& partialTest, const IntVec& params,
                                     const std::vector<IntVec>& vals) const;
  // The same count, finding t-sets by rank through index_. With
  // `asPoolWalk` it counts what getBestPvFromPool counts: only the first
  // listing of each unassigned candidate parameter.
  std::vector<IntVec> getBestPvFromTestRanked(const IntVec& partialTest, const IntVec& params,
                                           const std::vector<IntVec>& vals,
                                           bool asPoolWalk) const;
  // One pass over the table.
  std::vector<IntVec> getBestPvFromPool(const IntVec& partialTest, const IntVec& params,
                                     const std::vector<IntVec>& vals) const;
  // First pool tuple that no test covers; suite-covered ones met on the
  // way are marked.
  PVVec pictHeuristic();
  IntVec greatestDomainParamTupl() const;
  IntVec nextParamTupl() const;
  IntVec firstValidTuple(const IntVec& paramTupl);

  const std::shared_ptr<arrion_core::TestSuite>& suite() const { return suite_; }
  int64_t numForbidden() const { return nForbidden_; }

 private:
  // Removes entries from the table, taking their full size off poolSize_.
  void dropEntry(PoolTable::iterator it);
  void dropEntries(const std::vector<IntVec>& keys);
  // Marks the core in every loaded t-set that holds it, by looking up
  // the t-sets around the core; false (nothing done) when that would take
  // more lookups than walking the table.
  bool forbidCoreByLookups(const IntVec& coreParams, const IntVec& coreVals);
  // Notes an entry that a mark left empty but in place, for fillPool.
  void noteIfEmptied(const IntVec& key, const ParamTuplPool& entry) {
    if (entry.nTupls == 0) emptiedInPlace_.push_back(key);
  }

  std::shared_ptr<const IntVec> paramsDomains_;
  int64_t strength_;
  int64_t maxPoolSize_;
  PoolTable pool_;
  // Mirrors the keys of pool_.
  TsetIndex index_;
  // Keys of entries emptied by fixTupl or pictHeuristic (the only marks
  // that keep an empty entry): fillPool drops them without a table walk.
  std::vector<IntVec> emptiedInPlace_;
  int64_t poolSize_ = 0;
  bool isPoolComplete_ = false;
  IntVec lastParamTupl_{-1};
  std::shared_ptr<arrion_core::TestSuite> suite_;
  int64_t nForbidden_ = 0;
};

}  // namespace arrion::divez
