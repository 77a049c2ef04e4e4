// Set-based DIVEZ tuple pool: every t-way value tuple of the model is an
// object of its own, held by the set of its parameter set and by the set of
// each of its pairs. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pool_common.hpp"

namespace arrion::divez {

// t pairs with distinct parameters, kept sorted by parameter so that equal
// contents compare equal whatever order they were given in.
struct Tupl {
  PVVec pairs;
  std::size_t hash = 0;

  void assign(PVVec unsorted);
  void rehash();
};

using TuplPtr = std::shared_ptr<Tupl>;

struct TuplPtrHash {
  std::size_t operator()(const TuplPtr& t) const { return t->hash; }
};
struct TuplPtrEq {
  bool operator()(const TuplPtr& a, const TuplPtr& b) const { return a->pairs == b->pairs; }
};
using TuplSet = std::unordered_set<TuplPtr, TuplPtrHash, TuplPtrEq>;

class FastPoolManagerNaive {
 public:
  FastPoolManagerNaive(IntVec paramsDomains, int64_t strength, int64_t maxPoolSize);

  bool moreTuplesToCover() const { return poolSize_ != 0 || !isPoolComplete_; }
  // Loads every tuple once; true when this call did the loading. `poll`
  // runs at every t-set; when it throws, the pool is left empty and
  // unloaded, as before the call.
  bool fillPool(arrion_core::InterruptPoll poll = arrion_core::InterruptPoll());
  int64_t addTestCase(const IntVec& testCase);
  std::vector<std::pair<PV, int64_t>> getBestPv(const PVVec& partialTestPvs,
                                                  const PVVec& newPvs) const;
  IntVec greatestDomainParamTupl(const IntVec& allowedParams) const;
  PVVec firstValidTuple(const IntVec& paramTupl, const PVVec& notPossibleVals) const;
  void addForbiddenTuplesFromCore(const IntVec& coreParams, const IntVec& coreVals);

  const arrion_core::TestSuite& suite() const { return suite_; }
  int64_t numForbidden() const { return nForbidden_; }

 private:
  void loadAll(arrion_core::InterruptPoll& poll);
  int64_t removeTupl(const IntVec& paramTupl, const TuplPtr& tupl);

  IntVec paramsDomains_;
  int64_t strength_;
  int64_t maxPoolSize_;
  std::unordered_map<IntVec, TuplSet, IntVecHash> paramTuplsPool_;
  std::vector<std::vector<TuplSet>> pvTuplsPool_;
  int64_t poolSize_ = 0;
  bool isPoolComplete_ = false;
  arrion_core::TestSuite suite_;
  int64_t nForbidden_ = 0;
};

}  // namespace arrion::divez
