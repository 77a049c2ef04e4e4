#include "pool_manager.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace arrion::divez {

ParamTuplPool::ParamTuplPool(std::shared_ptr<const IntVec> domains, const IntVec& paramTupl)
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

int64_t ParamTuplPool::pack(const IntVec& paramTupl, const IntVec& valTupl) const {
  int64_t index = 0;
  for (std::size_t i = 0; i < paramTupl.size(); ++i)
    index = index * (*paramsDomains)[paramTupl[i]] + valTupl[i];
  return index;
}

IntVec ParamTuplPool::unpack(const IntVec& paramTupl, int64_t index) const {
  IntVec vals;
  arrion_core::unpackIndex(paramTupl, *paramsDomains, index, vals);
  return vals;
}

int64_t ParamTuplPool::removeTupl(const IntVec& paramTupl, const IntVec& tupl) {
  return markIndex(pack(paramTupl, tupl));
}

int64_t ParamTuplPool::checkCoverage(const IntVec& paramTupl, const IntVec& tupl) const {
  return pool[static_cast<std::size_t>(pack(paramTupl, tupl))] ? 0 : 1;
}

void ParamTuplPool::countUncovered(const IntVec& paramTupl, const IntVec& valTupl, std::size_t slot,
                                   const IntVec& candidates, IntVec& counts) const {
  // The value at `slot` moves the index by the product of the domains after it.
  int64_t stride = 1;
  for (std::size_t j = slot + 1; j < paramTupl.size(); ++j)
    stride *= (*paramsDomains)[static_cast<std::size_t>(paramTupl[j])];
  const int64_t base = pack(paramTupl, valTupl) - valTupl[slot] * stride;
  for (std::size_t j = 0; j < candidates.size(); ++j)
    counts[j] += pool[static_cast<std::size_t>(base + candidates[j] * stride)] ? 0 : 1;
}

int64_t ParamTuplPool::removeSet(const IntVec& paramTupl, const IntVec& paramSubTupl,
                                 const IntVec& subTupl) {
  // Fixed positions take the core's values; the free ones run an odometer.
  const std::size_t t = paramTupl.size();
  IntVec vals(t, 0);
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

std::optional<IntVec> ParamTuplPool::firstValid(const IntVec& paramTupl) {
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

// Above this many t-sets the index keeps a map instead of a flat table of
// one pointer per t-set (32 MiB at the limit).
constexpr uint64_t kFlatIndexLimit = uint64_t{1} << 22;

// Rank lookups that take about as long as one step of a walk over the
// table (measured on a model of 1.3 million triples).
constexpr uint64_t kLookupsPerTableStep = 8;

constexpr std::size_t kLookupBatch = 64;

}  // namespace

TsetIndex::TsetIndex(int64_t nParams, int64_t strength) : nParams_(nParams) {
  // A bad model is rejected by the manager right after; stay off for it.
  if (strength < 1 || strength > nParams) return;
  const auto width = static_cast<std::size_t>(nParams + 1);
  binom_.assign(static_cast<std::size_t>(strength) * width, 0);
  // Row j holds C(x, j); Pascal's rule from row j - 1 (row 0 is all ones).
  for (int64_t j = 1; j <= strength; ++j) {
    uint64_t* row = &binom_[static_cast<std::size_t>(j - 1) * width];
    const uint64_t* prev = j > 1 ? row - width : nullptr;
    for (int64_t x = 1; x <= nParams; ++x) {
      const uint64_t below = prev ? prev[x - 1] : 1;
      if (__builtin_add_overflow(row[x - 1], below, &row[x])) {
        binom_.clear();
        return;
      }
    }
  }
  enabled_ = true;
  const uint64_t nSets = choose(nParams, strength);
  if (nSets <= kFlatIndexLimit) flat_.assign(static_cast<std::size_t>(nSets), nullptr);
}

uint64_t TsetIndex::rank(const IntVec& key) const {
  uint64_t r = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    r += choose(key[i], static_cast<int64_t>(i + 1));
  return r;
}

void TsetIndex::insert(const IntVec& key, const ParamTuplPool& entry) {
  if (!enabled_) return;
  if (!flat_.empty())
    flat_[static_cast<std::size_t>(rank(key))] = entry.pool.data();
  else
    sparse_[rank(key)] = entry.pool.data();
}

void TsetIndex::erase(const IntVec& key) {
  if (!enabled_) return;
  if (!flat_.empty())
    flat_[static_cast<std::size_t>(rank(key))] = nullptr;
  else
    sparse_.erase(rank(key));
}

namespace {

// The values that `test` gives the parameters of `key`, in key order; false
// when it leaves one of them unassigned.
bool valuesAt(const IntVec& test, const IntVec& key, IntVec& vals) {
  vals.resize(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    vals[i] = test[static_cast<std::size_t>(key[i])];
    if (vals[i] == -1) return false;
  }
  return true;
}

}  // namespace

FastPoolManager::FastPoolManager(IntVec paramsDomains, int64_t strength, int64_t maxPoolSize)
    : paramsDomains_(std::make_shared<const IntVec>(std::move(paramsDomains))),
      strength_(strength),
      maxPoolSize_(maxPoolSize),
      index_(static_cast<int64_t>(paramsDomains_->size()), strength) {
  checkModel(*paramsDomains_, strength_);
  suite_ = std::make_shared<arrion_core::TestSuite>(*paramsDomains_, false);
}

bool FastPoolManager::fillPool(arrion_core::InterruptPoll poll) {
  // Entries whose tuples were all placed into existing tests (fix_tupl) or
  // found covered (pict_heuristic) hold nothing to cover; left in place
  // they would keep a bounded pool full for good and stop the loading.
  // An entry never regains tuples, and other marks drop what they empty;
  // one already dropped since is simply gone.
  for (const IntVec& key : emptiedInPlace_) {
    const auto it = pool_.find(key);
    if (it != pool_.end() && it->second.nTupls == 0) dropEntry(it);
  }
  emptiedInPlace_.clear();
  if (isPoolComplete_) return false;
  if (maxPoolSize_ != -1 && poolSize_ >= maxPoolSize_) return false;
  isPoolComplete_ = true;
  const IntVec& domains = *paramsDomains_;
  // Parameters ranked by decreasing domain size; resume where the last
  // call stopped.
  arrion_core::ParamTupleWalk walk(domains, strength_, true, lastParamTupl_, IntVec{-1});
  IntVec key;
  while (walk.next()) {
    const IntVec& rankOrder = walk.tuple();
    if (maxPoolSize_ >= 0 && poolSize_ >= maxPoolSize_) {
      lastParamTupl_ = rankOrder;
      isPoolComplete_ = false;
      return false;
    }
    key = rankOrder;
    std::sort(key.begin(), key.end());
    std::optional<ParamTuplPool> made;
    try {
      poll();
      made.emplace(paramsDomains_, key);
    } catch (...) {
      // An interrupt, or a t-set too large to hold: the next call starts
      // again with it instead of taking the pool as complete without it.
      lastParamTupl_ = rankOrder;
      isPoolComplete_ = false;
      throw;
    }
    ParamTuplPool& entry = *made;
    IntVec vals;
    for (const IntVec& test : suite_->testSuite)
      if (valuesAt(test, key, vals)) entry.removeTupl(key, vals);
    if (entry.nTupls > 0) {
      poolSize_ += static_cast<int64_t>(entry.pool.size());
      const auto placed = pool_.emplace(key, std::move(entry)).first;
      index_.insert(placed->first, placed->second);
    }
  }
  return true;
}

void FastPoolManager::dropEntry(PoolTable::iterator it) {
  poolSize_ -= static_cast<int64_t>(it->second.pool.size());
  index_.erase(it->first);
  pool_.erase(it);
}

void FastPoolManager::dropEntries(const std::vector<IntVec>& keys) {
  for (const IntVec& key : keys) dropEntry(pool_.find(key));
}

int64_t FastPoolManager::addTestCase(const IntVec& testCase) {
  suite_->checkTestCase(testCase);
  int64_t marked = 0;
  std::vector<IntVec> emptied;
  IntVec vals;
  for (auto& [key, entry] : pool_) {
    if (!valuesAt(testCase, key, vals)) continue;
    marked += entry.removeTupl(key, vals);
    if (entry.nTupls == 0) emptied.push_back(key);
  }
  dropEntries(emptied);
  suite_->addTestCase(testCase);
  return marked;
}

void FastPoolManager::fixTupl(const PVVec& tupl, int64_t indx) {
  // Check every pair first: a late failure must not leave the test half fixed.
  checkPairs(*paramsDomains_, tupl);
  if (indx < 0 || indx >= suite_->testSuiteSize())
    arrion_core::throwIndexError("test index " + std::to_string(indx) + " out of range");
  IntVec params, vals;
  for (const PV& pv : tupl) {
    suite_->fixParam(pv.p, pv.v, indx);
    params.push_back(pv.p);
    vals.push_back(pv.v);
  }
  const auto it = pool_.find(params);
  if (it == pool_.end()) return;
  it->second.removeTupl(params, vals);
  noteIfEmptied(it->first, it->second);
}

void FastPoolManager::addForbiddenTuplesFromCore(const IntVec& coreParams, const IntVec& coreVals) {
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
  if (forbidCoreByLookups(coreParams, coreVals)) return;
  std::vector<IntVec> emptied;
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

bool FastPoolManager::forbidCoreByLookups(const IntVec& coreParams, const IntVec& coreVals) {
  if (!index_.enabled()) return false;
  IntVec core = coreParams;
  std::sort(core.begin(), core.end());
  // A repeated parameter: the walk's matching rules apply.
  if (std::adjacent_find(core.begin(), core.end()) != core.end()) return false;
  const auto nParams = static_cast<int64_t>(paramsDomains_->size());
  const int64_t free = strength_ - static_cast<int64_t>(core.size());
  IntVec others;
  for (int64_t q = 0; q < nParams; ++q)
    if (!std::binary_search(core.begin(), core.end(), q)) others.push_back(q);
  const auto m = static_cast<int64_t>(others.size());
  if (nCr(m, free) >= pool_.size()) return false;

  std::vector<IntVec> emptied;
  IntVec pos(static_cast<std::size_t>(free));
  std::iota(pos.begin(), pos.end(), int64_t{0});
  IntVec added(static_cast<std::size_t>(free));
  IntVec key(static_cast<std::size_t>(strength_));
  while (true) {
    for (int64_t i = 0; i < free; ++i) added[i] = others[pos[i]];
    std::merge(core.begin(), core.end(), added.begin(), added.end(), key.begin());
    if (index_.find(index_.rank(key))) {
      const auto it = pool_.find(key);
      nForbidden_ += it->second.removeSet(it->first, coreParams, coreVals);
      if (it->second.nTupls == 0) emptied.push_back(it->first);
    }
    if (!arrion_core::lexSuccessor(pos, m)) break;
  }
  dropEntries(emptied);
  return true;
}

std::vector<IntVec> FastPoolManager::getBestPv(const IntVec& partialTest, const IntVec& params,
                                            const std::vector<IntVec>& vals) const {
  // The counts are written per candidate and the test is read at every
  // key parameter: a missing list or a short test must not send either
  // past its end.
  if (vals.size() != params.size())
    arrion_core::throwValueError("vals has " + std::to_string(vals.size()) + " lists for " +
                                 std::to_string(params.size()) + " candidate parameters");
  // The counting walks index coverage bytes by the test's values and the
  // candidates: each must lie in its domain. A candidate parameter outside
  // the model never matches a t-set, so its values are never read.
  if (partialTest.size() != paramsDomains_->size())
    arrion_core::throwValueError("partial test has " + std::to_string(partialTest.size()) +
                                 " values for " + std::to_string(paramsDomains_->size()) +
                                 " parameters");
  suite_->checkTestCase(partialTest);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] < 0 || params[i] >= static_cast<int64_t>(paramsDomains_->size())) continue;
    for (int64_t v : vals[i]) checkPair(*paramsDomains_, params[i], v);
  }
  const auto assigned = static_cast<int64_t>(
      std::count_if(partialTest.begin(), partialTest.end(), [](int64_t x) { return x != -1; }));
  const uint64_t estimate = arrion_core::saturatingMul<uint64_t>(nCr(assigned, strength_ - 1),
                                                                params.size());
  if (pool_.size() > estimate)
    return index_.enabled() ? getBestPvFromTestRanked(partialTest, params, vals, false)
                            : getBestPvFromTest(partialTest, params, vals);
  // A rank lookup costs a fraction of a step through the table's nodes.
  if (index_.enabled() && estimate / kLookupsPerTableStep < pool_.size())
    return getBestPvFromTestRanked(partialTest, params, vals, true);
  return getBestPvFromPool(partialTest, params, vals);
}

namespace {

std::vector<IntVec> zerosLike(const std::vector<IntVec>& vals) {
  std::vector<IntVec> coverage;
  coverage.reserve(vals.size());
  for (const IntVec& v : vals) coverage.emplace_back(v.size(), 0);
  return coverage;
}

// The assigned positions of a partial test, ascending; false when there are
// fewer than k of them, so no (k+1)-set can pair the test with a candidate.
bool assignedPositions(const IntVec& partialTest, int64_t k, IntVec& indexs) {
  for (std::size_t q = 0; q < partialTest.size(); ++q)
    if (partialTest[q] != -1) indexs.push_back(static_cast<int64_t>(q));
  return static_cast<int64_t>(indexs.size()) >= k;
}

}  // namespace

std::vector<IntVec> FastPoolManager::getBestPvFromTest(const IntVec& partialTest, const IntVec& params,
                                                    const std::vector<IntVec>& vals) const {
  std::vector<IntVec> coverage = zerosLike(vals);
  const int64_t k = strength_ - 1;
  IntVec indexs;
  if (!assignedPositions(partialTest, k, indexs)) return coverage;
  const auto m = static_cast<int64_t>(indexs.size());

  IntVec pos(static_cast<std::size_t>(k));
  std::iota(pos.begin(), pos.end(), int64_t{0});
  IntVec key(static_cast<std::size_t>(k + 1));
  IntVec keyVals(static_cast<std::size_t>(k + 1));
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

std::vector<IntVec> FastPoolManager::getBestPvFromTestRanked(const IntVec& partialTest,
                                                          const IntVec& params,
                                                          const std::vector<IntVec>& vals,
                                                          bool asPoolWalk) const {
  std::vector<IntVec> coverage = zerosLike(vals);
  const IntVec& domains = *paramsDomains_;
  const auto nParams = static_cast<int64_t>(domains.size());
  // A candidate outside the model never matches a t-set. The pool walk
  // meets a t-set once, through its one unassigned parameter, and credits
  // the first listing of that parameter.
  std::vector<bool> counted(params.size());
  std::vector<bool> seen(asPoolWalk ? domains.size() : 0, false);
  for (std::size_t c = 0; c < params.size(); ++c) {
    const int64_t p = params[c];
    bool usable = p >= 0 && p < nParams;
    if (usable && asPoolWalk) {
      usable = partialTest[p] == -1 && !seen[p];
      if (usable) seen[p] = true;
    }
    counted[c] = usable;
  }
  const int64_t k = strength_ - 1;
  IntVec indexs;
  if (!assignedPositions(partialTest, k, indexs)) return coverage;
  const auto m = static_cast<int64_t>(indexs.size());

  // For a subset q_0 < ... < q_{k-1} with the candidate p at slot s (the
  // number of q_i below p), the key is q_0..q_{s-1}, p, q_s..q_{k-1}:
  //   rank   = low[s] + C(p, s + 1) + high[s]
  //   index  = d_p * before[s] + after[s] + value(p) * stride[s]
  // where q_i sits at position i before the slot and i + 1 after it, and
  // weighs the product of the domains behind it (times d_p before the slot).
  // Unsigned arithmetic: sums for keys that are not loaded may wrap, but
  // those of a loaded t-set are its true rank and index.
  const auto n1 = static_cast<std::size_t>(k + 1);
  std::vector<uint64_t> low(n1), high(n1), before(n1), after(n1), stride(n1);
  IntVec pos(static_cast<std::size_t>(k));
  std::iota(pos.begin(), pos.end(), int64_t{0});
  IntVec subset(static_cast<std::size_t>(k));
  // Lookups go in batches: all index slots of a batch are fetched first,
  // then all byte lists, so that the cache misses overlap.
  struct Lookup {
    uint64_t rank, base, step;
    std::size_t c;
    const uint8_t* bytes;
  };
  std::vector<Lookup> batch;
  batch.reserve(kLookupBatch);
  const auto flush = [&] {
    for (const Lookup& l : batch) index_.prefetch(l.rank);
    for (Lookup& l : batch) {
      l.bytes = index_.find(l.rank);
      if (l.bytes) __builtin_prefetch(l.bytes + l.base);
    }
    for (const Lookup& l : batch) {
      if (!l.bytes) continue;
      IntVec& counts = coverage[l.c];
      const IntVec& candidates = vals[l.c];
      for (std::size_t j = 0; j < candidates.size(); ++j)
        counts[j] += l.bytes[l.base + static_cast<uint64_t>(candidates[j]) * l.step] ? 0 : 1;
    }
    batch.clear();
  };
  while (true) {
    for (int64_t i = 0; i < k; ++i) subset[i] = indexs[pos[i]];
    // weight[i] = product of the domains of q_{i+1}..q_{k-1}; stride[s] = weight[s-1].
    stride[k] = 1;
    high[k] = 0;
    after[k] = 0;
    for (int64_t i = k; i-- > 0;) {
      const int64_t q = subset[i];
      const auto weight = stride[i + 1];
      stride[i] = weight * static_cast<uint64_t>(domains[q]);
      high[i] = high[i + 1] + index_.choose(q, i + 2);
      after[i] = after[i + 1] + static_cast<uint64_t>(partialTest[q]) * weight;
    }
    low[0] = 0;
    before[0] = 0;
    for (int64_t i = 0; i < k; ++i) {
      const int64_t q = subset[i];
      low[i + 1] = low[i] + index_.choose(q, i + 1);
      before[i + 1] = before[i] + static_cast<uint64_t>(partialTest[q]) * stride[i + 1];
    }
    for (std::size_t c = 0; c < params.size(); ++c) {
      const int64_t p = params[c];
      // Already in the subset: no such t-set.
      if (!counted[c]) continue;
      int64_t s = 0;
      bool taken = false;
      for (int64_t i = 0; i < k; ++i) {
        s += subset[i] < p;
        taken |= subset[i] == p;
      }
      if (taken) continue;
      batch.push_back({low[s] + index_.choose(p, s + 1) + high[s],
                       static_cast<uint64_t>(domains[p]) * before[s] + after[s], stride[s], c,
                       nullptr});
      if (batch.size() == kLookupBatch) flush();
    }
    if (!arrion_core::lexSuccessor(pos, m)) break;
  }
  flush();
  return coverage;
}

std::vector<IntVec> FastPoolManager::getBestPvFromPool(const IntVec& partialTest, const IntVec& params,
                                                    const std::vector<IntVec>& vals) const {
  std::vector<IntVec> coverage = zerosLike(vals);
  // First position of each candidate parameter in `params`, -1 if none; a
  // parameter outside the model can never match and is left out.
  const auto nParams = static_cast<int64_t>(paramsDomains_->size());
  IntVec firstPos(paramsDomains_->size(), -1);
  for (std::size_t i = params.size(); i-- > 0;)
    if (params[i] >= 0 && params[i] < nParams) firstPos[params[i]] = static_cast<int64_t>(i);

  IntVec keyVals;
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

PVVec FastPoolManager::pictHeuristic() {
  PVVec pairs;
  for (auto& [key, entry] : pool_) {
    const std::optional<IntVec> first = entry.firstValid(key);
    if (!first) continue;
    pairs.clear();
    for (std::size_t i = 0; i < key.size(); ++i) pairs.push_back(PV{key[i], (*first)[i]});
    if (!suite_->isCovered(pairs).first) return pairs;
    entry.removeTupl(key, *first);
    noteIfEmptied(key, entry);
  }
  return {};
}

IntVec FastPoolManager::greatestDomainParamTupl() const {
  const IntVec* best = nullptr;
  int64_t bestCount = 0;
  for (const auto& [key, entry] : pool_) {
    if (entry.nTupls > bestCount) {
      best = &key;
      bestCount = entry.nTupls;
    }
  }
  return best ? *best : IntVec{};
}

IntVec FastPoolManager::nextParamTupl() const {
  return pool_.empty() ? IntVec{} : pool_.begin()->first;
}

IntVec FastPoolManager::firstValidTuple(const IntVec& paramTupl) {
  const auto it = pool_.find(paramTupl);
  if (it == pool_.end()) throwKeyError("key not found: " + listText(paramTupl, "[", "]"));
  return it->second.firstValid(it->first).value_or(IntVec{});
}

}  // namespace arrion::divez
