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
  std::shared_ptr<const Seq> paramsDomains;
  std::vector<uint8_t> pool;
  int64_t nTupls = 0;
  int64_t firstValidTupl = 0;

  ParamTuplPool(std::shared_ptr<const Seq> domains, const Seq& paramTupl);

  int64_t pack(const Seq& paramTupl, const Seq& valTupl) const;
  Seq unpack(const Seq& paramTupl, int64_t index) const;
  int64_t removeTupl(const Seq& paramTupl, const Seq& tupl);
  int64_t checkCoverage(const Seq& paramTupl, const Seq& tupl) const;
  // Adds 1 to counts[j] when the value tuple `valTupl`, with candidates[j]
  // in place of its value at position `slot` (whatever that is), is
  // uncovered.
  void countUncovered(const Seq& paramTupl, const Seq& valTupl, std::size_t slot,
                      const Seq& candidates, Seq& counts) const;
  // Marks every tuple whose values at `paramSubTupl` are `subTupl`.
  int64_t removeSet(const Seq& paramTupl, const Seq& paramSubTupl, const Seq& subTupl);
  // Values of the first uncovered tuple, if any; every scan starts at 0.
  std::optional<Seq> firstValid(const Seq& paramTupl);

  int64_t markIndex(int64_t index) {
    uint8_t& byte = pool[static_cast<std::size_t>(index)];
    if (byte) return 0;
    byte = 1;
    --nTupls;
    return 1;
  }
};

using PoolTable = std::unordered_map<Seq, ParamTuplPool, SeqHash>;

// Saturating binomial coefficient: the exact value, or UINT64_MAX when it
// does not fit.
uint64_t nCr(int64_t n, int64_t k);

class FastPoolManager {
 public:
  FastPoolManager(Seq paramsDomains, int64_t strength, int64_t maxPoolSize);

  bool moreTuplesToCover() const { return !pool_.empty() || !isPoolComplete_; }
  // Loads t-sets until the limit; true when this call finished loading
  // (the caller prints the progress line then).
  bool fillPool();
  int64_t addTestCase(const Seq& testCase);
  void fixTupl(const PVSeq& tupl, int64_t indx);
  void addForbiddenTuplesFromCore(const Seq& coreParams, const Seq& coreVals);

  // Per candidate pair: uncovered pool tuples it completes with t-1 pairs
  // of the partial test. Picks the cheaper of two equal counts.
  std::vector<Seq> getBestPv(const Seq& partialTest, const Seq& params,
                             const std::vector<Seq>& vals) const;
  // One key lookup per (t-1)-subset of the assigned parameters and candidate.
  std::vector<Seq> getBestPvFromTest(const Seq& partialTest, const Seq& params,
                                     const std::vector<Seq>& vals) const;
  // One pass over the table.
  std::vector<Seq> getBestPvFromPool(const Seq& partialTest, const Seq& params,
                                     const std::vector<Seq>& vals) const;
  // First pool tuple that no test covers; suite-covered ones met on the
  // way are marked.
  PVSeq pictHeuristic();
  Seq greatestDomainParamTupl() const;
  Seq nextParamTupl() const;
  Seq firstValidTuple(const Seq& paramTupl);

  const std::shared_ptr<arrion_core::TestSuite>& suite() const { return suite_; }
  int64_t numForbidden() const { return nForbidden_; }

 private:
  // Removes entries from the table, taking their full size off poolSize_.
  void dropEntry(PoolTable::iterator it);
  void dropEntries(const std::vector<Seq>& keys);

  std::shared_ptr<const Seq> paramsDomains_;
  int64_t strength_;
  int64_t maxPoolSize_;
  PoolTable pool_;
  int64_t poolSize_ = 0;
  bool isPoolComplete_ = false;
  Seq lastParamTupl_{-1};
  std::shared_ptr<arrion_core::TestSuite> suite_;
  int64_t nForbidden_ = 0;
};

}  // namespace arrion::divez
