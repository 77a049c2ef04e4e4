#include "pool_manager.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace arrion::divez {

ParamTuplPool::ParamTuplPool(std::shared_ptr<const Seq> domains, const Seq& paramTupl)
    : paramsDomains(std::move(domains)) {
  // Saturates instead of overflowing: a t-set too large to count must fail,
  // not get a wrapped-around, too small byte list.
  int64_t size = 1;
  for (int64_t q : paramTupl) size = arrion_core::saturatingMul(size, (*paramsDomains)[q]);
  if (size == std::numeric_limits<int64_t>::max())
    throw arrion_core::NativeError(arrion_core::ErrorKind::MemoryError,
                                   "t-set " + listText(paramTupl, "[", "]") +
                                       " has too many value tuples to hold");
  pool.assign(static_cast<std::size_t>(size), 0);
  nTupls = size;
}

int64_t ParamTuplPool::pack(const Seq& paramTupl, const Seq& valTupl) const {
  int64_t index = 0;
  for (std::size_t i = 0; i < paramTupl.size(); ++i)
    index = index * (*paramsDomains)[paramTupl[i]] + valTupl[i];
  return index;
}

Seq ParamTuplPool::unpack(const Seq& paramTupl, int64_t index) const {
  Seq vals;
  arrion_core::unpackIndex(paramTupl, *paramsDomains, index, vals);
  return vals;
}

int64_t ParamTuplPool::removeTupl(const Seq& paramTupl, const Seq& tupl) {
  return markIndex(pack(paramTupl, tupl));
}

int64_t ParamTuplPool::checkCoverage(const Seq& paramTupl, const Seq& tupl) const {
  return pool[static_cast<std::size_t>(pack(paramTupl, tupl))] ? 0 : 1;
}

void ParamTuplPool::countUncovered(const Seq& paramTupl, const Seq& valTupl, std::size_t slot,
                                   const Seq& candidates, Seq& counts) const {
  // The value at `slot` moves the index by the product of the domains after it.
  int64_t stride = 1;
  for (std::size_t j = slot + 1; j < paramTupl.size(); ++j)
    stride *= (*paramsDomains)[static_cast<std::size_t>(paramTupl[j])];
  const int64_t base = pack(paramTupl, valTupl) - valTupl[slot] * stride;
  for (std::size_t j = 0; j < candidates.size(); ++j)
    counts[j] += pool[static_cast<std::size_t>(base + candidates[j] * stride)] ? 0 : 1;
}

int64_t ParamTuplPool::removeSet(const Seq& paramTupl, const Seq& paramSubTupl,
                                 const Seq& subTupl) {
  // Fixed positions take the core's values; the free ones run an odometer.
  const std::size_t t = paramTupl.size();
  Seq vals(t, 0);
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < t; ++i) {
    const auto it = std::find(paramSubTupl.begin(), paramSubTupl.end(), paramTupl[i]);
    if (it == paramSubTupl.end())
      free.push_back(i);
    else
      vals[i] = subTupl[static_cast<std::size_t>(it - paramSubTupl.begin())];
  }
  int64_t marked = 0;
  while (true) {
    marked += removeTupl(paramTupl, vals);
    std::size_t f = 0;
    for (; f < free.size(); ++f) {
      const std::size_t i = free[f];
      if (++vals[i] < (*paramsDomains)[paramTupl[i]]) break;
      vals[i] = 0;
    }
    if (f == free.size()) return marked;
  }
}

std::optional<Seq> ParamTuplPool::firstValid(const Seq& paramTupl) {
  const auto begin = pool.begin() + firstValidTupl;
  const auto it = std::find(begin, pool.end(), uint8_t{0});
  firstValidTupl = 0;
  if (it == pool.end()) return std::nullopt;
  return unpack(paramTupl, it - pool.begin());
}

uint64_t nCr(int64_t n, int64_t k) {
  if (k < 0 || k > n) return 0;
  k = std::min(k, n - k);  // C(n, i) rises up to i = n / 2, so saturation sticks.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  unsigned __int128 result = 1;
  for (int64_t i = 1; i <= k; ++i) {
    result = result * static_cast<uint64_t>(n - i + 1) / static_cast<uint64_t>(i);
    if (result > kMax) return kMax;
  }
  return static_cast<uint64_t>(result);
}

namespace {

// The values that `test` gives the parameters of `key`, in key order; false
// when it leaves one of them unassigned.
bool valuesAt(const Seq& test, const Seq& key, Seq& vals) {
  vals.resize(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    vals[i] = test[static_cast<std::size_t>(key[i])];
    if (vals[i] == -1) return false;
  }
  return true;
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

}  // namespace

FastPoolManager::FastPoolManager(Seq paramsDomains, int64_t strength, int64_t maxPoolSize)
    : paramsDomains_(std::make_shared<const Seq>(std::move(paramsDomains))),
      strength_(strength),
      maxPoolSize_(maxPoolSize) {
  checkModel(*paramsDomains_, strength_);
  suite_ = std::make_shared<arrion_core::TestSuite>(*paramsDomains_, false);
}

bool FastPoolManager::fillPool() {
  // Entries whose tuples were all placed into existing tests (fix_tupl) or
  // found covered (pict_heuristic) hold nothing to cover; left in place
  // they would keep a bounded pool full for good and stop the loading.
  std::vector<Seq> emptied;
  for (const auto& [key, entry] : pool_)
    if (entry.nTupls == 0) emptied.push_back(key);
  dropEntries(emptied);
  if (isPoolComplete_) return false;
  if (maxPoolSize_ != -1 && poolSize_ >= maxPoolSize_) return false;
  isPoolComplete_ = true;
  const Seq& domains = *paramsDomains_;
  // Parameters ranked by decreasing domain size; resume where the last
  // call stopped.
  arrion_core::ParamTupleWalk walk(domains, strength_, true, lastParamTupl_, Seq{-1});
  Seq key;
  while (walk.next()) {
    const Seq& rankOrder = walk.tuple();
    if (maxPoolSize_ >= 0 && poolSize_ >= maxPoolSize_) {
      lastParamTupl_ = rankOrder;
      isPoolComplete_ = false;
      return false;
    }
    key = rankOrder;
    std::sort(key.begin(), key.end());
    std::optional<ParamTuplPool> made;
    try {
      made.emplace(paramsDomains_, key);
    } catch (...) {
      // A t-set too large to hold: the next call starts again with it
      // instead of taking the pool as complete without it.
      lastParamTupl_ = rankOrder;
      isPoolComplete_ = false;
      throw;
    }
    ParamTuplPool& entry = *made;
    Seq vals;
    for (const Seq& test : suite_->testSuite)
      if (valuesAt(test, key, vals)) entry.removeTupl(key, vals);
    if (entry.nTupls > 0) {
      poolSize_ += static_cast<int64_t>(entry.pool.size());
      pool_.emplace(key, std::move(entry));
    }
  }
  return true;
}

void FastPoolManager::dropEntry(PoolTable::iterator it) {
  poolSize_ -= static_cast<int64_t>(it->second.pool.size());
  pool_.erase(it);
}

void FastPoolManager::dropEntries(const std::vector<Seq>& keys) {
  for (const Seq& key : keys) dropEntry(pool_.find(key));
}

int64_t FastPoolManager::addTestCase(const Seq& testCase) {
  suite_->checkTestCase(testCase);
  int64_t marked = 0;
  std::vector<Seq> emptied;
  Seq vals;
  for (auto& [key, entry] : pool_) {
    if (!valuesAt(testCase, key, vals)) continue;
    marked += entry.removeTupl(key, vals);
    if (entry.nTupls == 0) emptied.push_back(key);
  }
  dropEntries(emptied);
  suite_->addTestCase(testCase);
  return marked;
}

void FastPoolManager::fixTupl(const PVSeq& tupl, int64_t indx) {
  // Check every pair first: a late failure must not leave the test half fixed.
  checkPairs(*paramsDomains_, tupl);
  if (indx < 0 || indx >= suite_->testSuiteSize())
    arrion_core::throwIndexError("test index " + std::to_string(indx) + " out of range");
  Seq params, vals;
  for (const PV& pv : tupl) {
    suite_->fixParam(pv.p, pv.v, indx);
    params.push_back(pv.p);
    vals.push_back(pv.v);
  }
  const auto it = pool_.find(params);
  if (it != pool_.end()) it->second.removeTupl(params, vals);
}

void FastPoolManager::addForbiddenTuplesFromCore(const Seq& coreParams, const Seq& coreVals) {
  checkCore(*paramsDomains_, coreParams, coreVals);
  const auto k = static_cast<int64_t>(coreVals.size());
  if (k > strength_) return;
  if (k == strength_) {
    const auto it = pool_.find(coreParams);
    if (it != pool_.end()) {
      nForbidden_ += it->second.removeTupl(coreParams, coreVals);
      if (it->second.nTupls == 0) dropEntry(it);
      return;
    }
  }
  std::vector<Seq> emptied;
  for (auto& [key, entry] : pool_) {
    const bool holdsCore = std::all_of(coreParams.begin(), coreParams.end(), [&](int64_t q) {
      return std::find(key.begin(), key.end(), q) != key.end();
    });
    if (!holdsCore) continue;
    nForbidden_ += entry.removeSet(key, coreParams, coreVals);
    if (entry.nTupls == 0) emptied.push_back(key);
  }
  dropEntries(emptied);
}

std::vector<Seq> FastPoolManager::getBestPv(const Seq& partialTest, const Seq& params,
                                            const std::vector<Seq>& vals) const {
  // The counts are written per candidate and the test is read at every
  // key parameter: a missing list or a short test must not send either
  // past its end.
  if (vals.size() != params.size())
    arrion_core::throwValueError("vals has " + std::to_string(vals.size()) + " lists for " +
                                 std::to_string(params.size()) + " candidate parameters");
  if (partialTest.size() != paramsDomains_->size())
    arrion_core::throwValueError("partial test has " + std::to_string(partialTest.size()) +
                                 " values for " + std::to_string(paramsDomains_->size()) +
                                 " parameters");
  const auto assigned = static_cast<int64_t>(
      std::count_if(partialTest.begin(), partialTest.end(), [](int64_t x) { return x != -1; }));
  const uint64_t estimate = saturatingMul(nCr(assigned, strength_ - 1), params.size());
  if (pool_.size() > estimate) return getBestPvFromTest(partialTest, params, vals);
  return getBestPvFromPool(partialTest, params, vals);
}

namespace {

std::vector<Seq> zerosLike(const std::vector<Seq>& vals) {
  std::vector<Seq> coverage;
  coverage.reserve(vals.size());
  for (const Seq& v : vals) coverage.emplace_back(v.size(), 0);
  return coverage;
}

}  // namespace

std::vector<Seq> FastPoolManager::getBestPvFromTest(const Seq& partialTest, const Seq& params,
                                                    const std::vector<Seq>& vals) const {
  std::vector<Seq> coverage = zerosLike(vals);
  Seq indexs;
  for (std::size_t q = 0; q < partialTest.size(); ++q)
    if (partialTest[q] != -1) indexs.push_back(static_cast<int64_t>(q));
  const auto m = static_cast<int64_t>(indexs.size());
  const int64_t k = strength_ - 1;
  if (m < k) return coverage;

  Seq pos(static_cast<std::size_t>(k));
  std::iota(pos.begin(), pos.end(), int64_t{0});
  Seq key(static_cast<std::size_t>(k + 1));
  Seq keyVals(static_cast<std::size_t>(k + 1));
  while (true) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int64_t p = params[i];
      // Insert p into the subset at its ascending place.
      std::size_t slot = 0, out = 0;
      bool placed = false;
      for (int64_t j = 0; j < k; ++j) {
        const int64_t q = indexs[pos[j]];
        if (!placed && p < q) {
          slot = out++;
          placed = true;
        }
        key[out] = q;
        keyVals[out] = partialTest[q];
        ++out;
      }
      if (!placed) slot = out;
      key[slot] = p;
      const auto it = pool_.find(key);
      if (it == pool_.end()) continue;
      it->second.countUncovered(key, keyVals, slot, vals[i], coverage[i]);
    }
    if (!arrion_core::lexSuccessor(pos, m)) break;
  }
  return coverage;
}

std::vector<Seq> FastPoolManager::getBestPvFromPool(const Seq& partialTest, const Seq& params,
                                                    const std::vector<Seq>& vals) const {
  std::vector<Seq> coverage = zerosLike(vals);
  // First position of each candidate parameter in `params`, -1 if none; a
  // parameter outside the model can never match and is left out.
  const auto nParams = static_cast<int64_t>(paramsDomains_->size());
  Seq firstPos(paramsDomains_->size(), -1);
  for (std::size_t i = params.size(); i-- > 0;)
    if (params[i] >= 0 && params[i] < nParams) firstPos[params[i]] = static_cast<int64_t>(i);

  Seq keyVals;
  for (const auto& [key, entry] : pool_) {
    keyVals.resize(key.size());
    std::size_t slot = key.size();
    bool skip = false;
    for (std::size_t j = 0; j < key.size(); ++j) {
      keyVals[j] = partialTest[key[j]];
      if (keyVals[j] != -1) continue;
      if (slot != key.size() || firstPos[key[j]] < 0) {
        skip = true;
        break;
      }
      slot = j;
    }
    if (skip || slot == key.size()) continue;
    const auto i = static_cast<std::size_t>(firstPos[key[slot]]);
    entry.countUncovered(key, keyVals, slot, vals[i], coverage[i]);
  }
  return coverage;
}

PVSeq FastPoolManager::pictHeuristic() {
  PVSeq pairs;
  for (auto& [key, entry] : pool_) {
    const std::optional<Seq> first = entry.firstValid(key);
    if (!first) continue;
    pairs.clear();
    for (std::size_t i = 0; i < key.size(); ++i) pairs.push_back(PV{key[i], (*first)[i]});
    if (!suite_->isCovered(pairs).first) return pairs;
    entry.removeTupl(key, *first);
  }
  return {};
}

Seq FastPoolManager::greatestDomainParamTupl() const {
  const Seq* best = nullptr;
  int64_t bestCount = 0;
  for (const auto& [key, entry] : pool_) {
    if (entry.nTupls > bestCount) {
      best = &key;
      bestCount = entry.nTupls;
    }
  }
  return best ? *best : Seq{};
}

Seq FastPoolManager::nextParamTupl() const {
  return pool_.empty() ? Seq{} : pool_.begin()->first;
}

Seq FastPoolManager::firstValidTuple(const Seq& paramTupl) {
  const auto it = pool_.find(paramTupl);
  if (it == pool_.end()) throwKeyError("key not found: " + listText(paramTupl, "[", "]"));
  return it->second.firstValid(it->first).value_or(Seq{});
}

}  // namespace arrion::divez
