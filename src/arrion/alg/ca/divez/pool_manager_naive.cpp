/*
 * Keeps every t-way value tuple of the model as one shared Tupl object, reached both from the set
 * under its sorted parameter key and from one set per (parameter, value) pair. fillPool loads the
 * whole model in one pass. addTestCase and addForbiddenTuplesFromCore remove tuples from all of
 * these sets together, through removeTupl, and erase keys whose sets become empty. poolSize_
 * counts the tuples left and nForbidden_ the tuples forbidden. getBestPv, greatestDomainParamTupl
 * and firstValidTuple only read the two indexes.
 */
#include "pool_manager_naive.hpp"

#include <algorithm>
#include <numeric>

namespace arrion::divez {

// Sorting makes the pair order canonical: TuplPtrEq compares pair vectors directly and
// addForbiddenTuplesFromCore binary-searches them. The cached hash must then be rebuilt.
void Tupl::assign(PVVec unsorted) {
  pairs = std::move(unsorted);
  std::sort(pairs.begin(), pairs.end());
  rehash();
}

void Tupl::rehash() {
  // Exclusive-or of the pair hashes ignores their order; the final mix
  // spreads the bits again.
  uint64_t h = 0;
  for (const PV& pv : pairs) h ^= PVHash{}(pv);
  hash = static_cast<std::size_t>(mix64(h));
}

FastPoolManagerNaive::FastPoolManagerNaive(IntVec paramsDomains, int64_t strength,
                                           int64_t maxPoolSize)
    : paramsDomains_(std::move(paramsDomains)),
      strength_(strength),
      maxPoolSize_(maxPoolSize),
      suite_(checkModel(paramsDomains_, strength), false) {
  // Gives each parameter one empty TuplSet per value of its domain, so pvTuplsPool_[p][v] is valid
  // for every pair of the model.
  pvTuplsPool_.reserve(paramsDomains_.size());
  for (int64_t d : paramsDomains_) pvTuplsPool_.emplace_back(static_cast<std::size_t>(d));
}

bool FastPoolManagerNaive::fillPool(arrion_core::InterruptPoll poll) {
  if (isPoolComplete_) return false;
  // With a limit other than -1, nothing is loaded once poolSize_ has reached it.
  if (maxPoolSize_ != -1 && poolSize_ >= maxPoolSize_) return false;
  try {
    loadAll(poll);
  } catch (...) {
    paramTuplsPool_.clear();
    for (auto& sets : pvTuplsPool_)
      for (TuplSet& set : sets) set.clear();
    poolSize_ = 0;
    throw;
  }
  isPoolComplete_ = true;
  return true;
}

void FastPoolManagerNaive::loadAll(arrion_core::InterruptPoll& poll) {
  arrion_core::ParamTupleWalk params(paramsDomains_, strength_, true, IntVec{-1}, IntVec{-1});
  arrion_core::ValueTupleWalk values;
  PVVec pairs;
  while (params.next()) {
    poll();
    const IntVec& paramTupl = params.tuple();
    IntVec key = paramTupl;
    std::sort(key.begin(), key.end());
    TuplSet& keySet = paramTuplsPool_[key];
    values.reset(arrion_core::maxValsOf(paramTupl, paramsDomains_), IntVec{-1}, IntVec{-1});
    while (values.next()) {
      const IntVec& vals = values.values();
      pairs.clear();
      for (std::size_t i = 0; i < paramTupl.size(); ++i) pairs.push_back(PV{paramTupl[i], vals[i]});
      // The same object goes into the key's set and into the set of each of its pairs, which share
      // ownership of it.
      auto tupl = std::make_shared<Tupl>();
      tupl->assign(pairs);
      keySet.insert(tupl);
      ++poolSize_;
      for (const auto& [p, v] : tupl->pairs) pvTuplsPool_[p][v].insert(tupl);
    }
  }
}

int64_t FastPoolManagerNaive::removeTupl(const IntVec& paramTupl, const TuplPtr& tupl) {
  const auto entry = paramTuplsPool_.find(paramTupl);
  if (entry == paramTuplsPool_.end())
    throwKeyError("key not found: " + listText(paramTupl, "{", "}"));
  const auto it = entry->second.find(tupl);
  // Lookup goes by pair contents, so a freshly built probe finds the stored object, and an absent
  // tuple is not an error. The key's set stays in place even when emptied, and callers erase it.
  if (it == entry->second.end()) return 0;
  const TuplPtr stored = *it;  // keeps the object alive while it leaves its sets
  entry->second.erase(it);
  for (const auto& [p, v] : stored->pairs) pvTuplsPool_[p][v].erase(stored);
  --poolSize_;
  return 1;
}

int64_t FastPoolManagerNaive::addTestCase(const IntVec& testCase) {
  suite_.checkTestCase(testCase);
  auto probe = std::make_shared<Tupl>();
  int64_t removed = 0;
  std::vector<IntVec> emptied;
  for (auto& [key, tupls] : paramTuplsPool_) {
    probe->pairs.clear();
    // Keys are sorted with distinct parameters, so pairs built in key order are already sorted and
    // need only a rehash. Example: key {1,4} and test {0,2,0,0,3} give the probe {(1,2),(4,3)}.
    for (int64_t p : key) probe->pairs.push_back(PV{p, testCase[p]});
    probe->rehash();
    removed += removeTupl(key, probe);
    if (tupls.empty()) emptied.push_back(key);
  }
  // Empty keys are erased after the walk, because erasing inside the range-for would invalidate
  // its iterator.
  for (const IntVec& key : emptied) paramTuplsPool_.erase(key);
  suite_.addTestCase(testCase);
  return removed;
}

std::vector<std::pair<PV, int64_t>> FastPoolManagerNaive::getBestPv(
    const PVVec& partialTestPvs, const PVVec& newPvs) const {
  std::vector<std::pair<PV, int64_t>> result;
  if (newPvs.empty()) return result;
  checkPairs(paramsDomains_, newPvs);
  PVSet fixed;
  for (const PV& pv : partialTestPvs) fixed.insert(pv);
  std::unordered_set<const Tupl*> seen;
  std::unordered_map<PV, int64_t, PVHash> counts;
  std::vector<PV> order;  // keeps the result in first-counted order
  for (const PV& pv : newPvs) {
    for (const TuplPtr& tupl : pvTuplsPool_[pv.p][pv.v]) {
      // A tuple is counted once (seen) and only when exactly one of its pairs lies outside the
      // partial test, and that pair gets the credit. Example, t=2 with fixed {(0,1)}:
      // {(0,1),(1,0)} credits (1,0), while {(1,0),(2,3)} has two missing pairs and is skipped.
      if (!seen.insert(tupl.get()).second) continue;
      const PV* missing = nullptr;
      int64_t nMissing = 0;
      for (const PV& pv : tupl->pairs) {
        if (fixed.count(pv)) continue;
        missing = &pv;
        if (++nMissing > 1) break;
      }
      if (nMissing != 1) continue;
      auto [it, fresh] = counts.try_emplace(*missing, 0);
      if (fresh) order.push_back(*missing);
      ++it->second;
    }
  }
  result.reserve(order.size());
  for (const PV& pv : order) result.emplace_back(pv, counts[pv]);
  return result;
}

IntVec FastPoolManagerNaive::greatestDomainParamTupl(const IntVec& allowedParams) const {
  const auto m = static_cast<int64_t>(allowedParams.size());
  const int64_t t = strength_;
  // With fewer allowed parameters than t no key can be formed. An empty list instead makes every
  // loaded key a candidate.
  if (m > 0 && m < t) return {};
  const IntVec* best = nullptr;
  std::size_t bestCount = 0;
  auto consider = [&](const IntVec& key) {
    const auto it = paramTuplsPool_.find(key);
    // Only a strictly larger set replaces the best, so ties keep the first one met and empty sets
    // are never chosen.
    if (it == paramTuplsPool_.end() || it->second.size() <= bestCount) return;
    best = &it->first;
    bestCount = it->second.size();
  };
  if (m == 0) {
    for (const auto& entry : paramTuplsPool_) consider(entry.first);
    return best ? *best : IntVec{};
  }
  // pos holds t positions into allowedParams, starting at {0,...,t-1} and advanced by lexSuccessor
  // until it returns false.
  IntVec pos(static_cast<std::size_t>(t));
  std::iota(pos.begin(), pos.end(), int64_t{0});
  IntVec key;
  do {
    key.clear();
    for (int64_t i : pos) key.push_back(allowedParams[static_cast<std::size_t>(i)]);
    std::sort(key.begin(), key.end());
    // A repeated parameter makes a set of fewer than t, which is never a key.
    if (std::adjacent_find(key.begin(), key.end()) == key.end()) consider(key);
  } while (arrion_core::lexSuccessor(pos, m));
  return best ? *best : IntVec{};
}

PVVec FastPoolManagerNaive::firstValidTuple(const IntVec& paramTupl,
                                              const PVVec& notPossibleVals) const {
  PVSet excluded;
  for (const PV& pv : notPossibleVals) excluded.insert(pv);
  IntVec key = paramTupl;
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const auto entry = paramTuplsPool_.find(key);
  if (entry == paramTuplsPool_.end())
    throwKeyError("key not found: " + listText(key, "{", "}"));
  // Returns the first tuple, in the unordered set's iteration order, that avoids every excluded
  // pair, or an empty list when none does.
  for (const TuplPtr& tupl : entry->second) {
    const bool usable = std::none_of(tupl->pairs.begin(), tupl->pairs.end(),
                                     [&](const PV& pv) { return excluded.count(pv) > 0; });
    if (usable) return tupl->pairs;
  }
  return {};
}

void FastPoolManagerNaive::addForbiddenTuplesFromCore(const IntVec& coreParams, const IntVec& coreVals) {
  checkCore(paramsDomains_, coreParams, coreVals);
  // A core with more pairs than t fits in no t-tuple.
  if (static_cast<int64_t>(coreVals.size()) > strength_) return;
  PVVec core;
  for (std::size_t i = 0; i < coreVals.size(); ++i) core.push_back(PV{coreParams[i], coreVals[i]});
  IntVec key = coreParams;
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());

  // A core of exactly t pairs names one tuple, found directly under its key. When that key is not
  // loaded, the general walk below runs instead.
  if (static_cast<int64_t>(coreVals.size()) == strength_) {
    const auto entry = paramTuplsPool_.find(key);
    if (entry != paramTuplsPool_.end()) {
      auto probe = std::make_shared<Tupl>();
      probe->assign(core);
      nForbidden_ += removeTupl(key, probe);
      if (entry->second.empty()) paramTuplsPool_.erase(entry);
      return;
    }
  }

  // Pool tuples holding every core pair: walk the smallest pair set.
  const TuplSet* smallest = nullptr;
  for (const auto& [p, v] : core) {
    const TuplSet& s = pvTuplsPool_[p][v];
    if (!smallest || s.size() < smallest->size()) smallest = &s;
  }
  // Holders are gathered first because removeTupl erases from the pair sets, including the one
  // being walked. Example, t=3 with core {(2,1)}: every tuple holding (2,1) is removed and
  // counted.
  std::vector<TuplPtr> holding;
  for (const TuplPtr& tupl : *smallest) {
    const bool all = std::all_of(core.begin(), core.end(), [&](const PV& pv) {
      return std::binary_search(tupl->pairs.begin(), tupl->pairs.end(), pv);
    });
    if (all) holding.push_back(tupl);
  }
  std::vector<IntVec> emptied;
  IntVec params;
  for (const TuplPtr& tupl : holding) {
    params.clear();
    // The pairs are sorted by parameter, so their parameters already form the stored key.
    for (const auto& pv : tupl->pairs) params.push_back(pv.p);
    nForbidden_ += removeTupl(params, tupl);
    if (paramTuplsPool_.at(params).empty()) emptied.push_back(params);
  }
  for (const IntVec& k : emptied) paramTuplsPool_.erase(k);
}

}  // namespace arrion::divez
