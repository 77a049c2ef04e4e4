#include "pool_manager_naive.hpp"

#include <algorithm>
#include <numeric>

namespace arrion::divez {

void Tupl::assign(PairSeq unsorted) {
  pairs = std::move(unsorted);
  std::sort(pairs.begin(), pairs.end());
  rehash();
}

void Tupl::rehash() {
  // Exclusive-or of the pair hashes ignores their order; the final mix
  // spreads the bits again.
  uint64_t h = 0;
  for (const Pair& pv : pairs) h ^= PairHash{}(pv);
  hash = static_cast<std::size_t>(mix64(h));
}

FastPoolManagerNaive::FastPoolManagerNaive(Seq paramsDomains, int64_t strength,
                                           int64_t maxPoolSize)
    : paramsDomains_(std::move(paramsDomains)),
      strength_(strength),
      maxPoolSize_(maxPoolSize),
      suite_(checkModel(paramsDomains_, strength), false) {
  pvTuplsPool_.reserve(paramsDomains_.size());
  for (int64_t d : paramsDomains_) pvTuplsPool_.emplace_back(static_cast<std::size_t>(d));
}

bool FastPoolManagerNaive::fillPool() {
  if (isPoolComplete_) return false;
  if (maxPoolSize_ != -1 && poolSize_ >= maxPoolSize_) return false;
  isPoolComplete_ = true;
  arrion_core::ParamTupleWalk params(paramsDomains_, strength_, true, Seq{-1}, Seq{-1});
  arrion_core::ValueTupleWalk values;
  PairSeq pairs;
  while (params.next()) {
    const Seq& paramTupl = params.tuple();
    Seq key = paramTupl;
    std::sort(key.begin(), key.end());
    TuplSet& keySet = paramTuplsPool_[key];
    values.reset(arrion_core::maxValsOf(paramTupl, paramsDomains_), Seq{-1}, Seq{-1});
    while (values.next()) {
      const Seq& vals = values.values();
      pairs.clear();
      for (std::size_t i = 0; i < paramTupl.size(); ++i) pairs.emplace_back(paramTupl[i], vals[i]);
      auto tupl = std::make_shared<Tupl>();
      tupl->assign(pairs);
      keySet.insert(tupl);
      ++poolSize_;
      for (const auto& [p, v] : tupl->pairs) pvTuplsPool_[p][v].insert(tupl);
    }
  }
  return true;
}

int64_t FastPoolManagerNaive::removeTupl(const Seq& paramTupl, const TuplPtr& tupl) {
  const auto entry = paramTuplsPool_.find(paramTupl);
  if (entry == paramTuplsPool_.end())
    throwKeyError("key not found: " + listText(paramTupl, "{", "}"));
  const auto it = entry->second.find(tupl);
  if (it == entry->second.end()) return 0;
  const TuplPtr stored = *it;  // keeps the object alive while it leaves its sets
  entry->second.erase(it);
  for (const auto& [p, v] : stored->pairs) pvTuplsPool_[p][v].erase(stored);
  --poolSize_;
  return 1;
}

int64_t FastPoolManagerNaive::addTestCase(const Seq& testCase) {
  suite_.checkTestCase(testCase);
  auto probe = std::make_shared<Tupl>();
  int64_t removed = 0;
  std::vector<Seq> emptied;
  for (auto& [key, tupls] : paramTuplsPool_) {
    probe->pairs.clear();
    for (int64_t p : key) probe->pairs.emplace_back(p, testCase[p]);
    probe->rehash();
    removed += removeTupl(key, probe);
    if (tupls.empty()) emptied.push_back(key);
  }
  for (const Seq& key : emptied) paramTuplsPool_.erase(key);
  suite_.addTestCase(testCase);
  return removed;
}

std::vector<std::pair<Pair, int64_t>> FastPoolManagerNaive::getBestPv(
    const PVSeq& partialTestPvs, const PVSeq& newPvs) const {
  std::vector<std::pair<Pair, int64_t>> result;
  if (newPvs.empty()) return result;
  checkPairs(paramsDomains_, newPvs);
  PairSet fixed;
  for (const PV& pv : partialTestPvs) fixed.emplace(pv.p, pv.v);
  std::unordered_set<const Tupl*> seen;
  std::unordered_map<Pair, int64_t, PairHash> counts;
  std::vector<Pair> order;  // keeps the result in first-counted order
  for (const PV& pv : newPvs) {
    for (const TuplPtr& tupl : pvTuplsPool_[pv.p][pv.v]) {
      if (!seen.insert(tupl.get()).second) continue;
      const Pair* missing = nullptr;
      int64_t nMissing = 0;
      for (const Pair& pv : tupl->pairs) {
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
  for (const Pair& pv : order) result.emplace_back(pv, counts[pv]);
  return result;
}

Seq FastPoolManagerNaive::greatestDomainParamTupl(const Seq& allowedParams) const {
  const auto m = static_cast<int64_t>(allowedParams.size());
  const int64_t t = strength_;
  if (m > 0 && m < t) return {};
  const Seq* best = nullptr;
  std::size_t bestCount = 0;
  auto consider = [&](const Seq& key) {
    const auto it = paramTuplsPool_.find(key);
    if (it == paramTuplsPool_.end() || it->second.size() <= bestCount) return;
    best = &it->first;
    bestCount = it->second.size();
  };
  if (m == 0) {
    for (const auto& entry : paramTuplsPool_) consider(entry.first);
    return best ? *best : Seq{};
  }
  Seq pos(static_cast<std::size_t>(t));
  std::iota(pos.begin(), pos.end(), int64_t{0});
  Seq key;
  do {
    key.clear();
    for (int64_t i : pos) key.push_back(allowedParams[static_cast<std::size_t>(i)]);
    std::sort(key.begin(), key.end());
    // A repeated parameter makes a set of fewer than t, which is never a key.
    if (std::adjacent_find(key.begin(), key.end()) == key.end()) consider(key);
  } while (arrion_core::lexSuccessor(pos, m));
  return best ? *best : Seq{};
}

PairSeq FastPoolManagerNaive::firstValidTuple(const Seq& paramTupl,
                                              const PVSeq& notPossibleVals) const {
  PairSet excluded;
  for (const PV& pv : notPossibleVals) excluded.emplace(pv.p, pv.v);
  Seq key = paramTupl;
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const auto entry = paramTuplsPool_.find(key);
  if (entry == paramTuplsPool_.end())
    throwKeyError("key not found: " + listText(key, "{", "}"));
  for (const TuplPtr& tupl : entry->second) {
    const bool usable = std::none_of(tupl->pairs.begin(), tupl->pairs.end(),
                                     [&](const Pair& pv) { return excluded.count(pv) > 0; });
    if (usable) return tupl->pairs;
  }
  return {};
}

void FastPoolManagerNaive::addForbiddenTuplesFromCore(const Seq& coreParams, const Seq& coreVals) {
  checkCore(paramsDomains_, coreParams, coreVals);
  if (static_cast<int64_t>(coreVals.size()) > strength_) return;
  PairSeq core;
  for (std::size_t i = 0; i < coreVals.size(); ++i) core.emplace_back(coreParams[i], coreVals[i]);
  Seq key = coreParams;
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());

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
  std::vector<TuplPtr> holding;
  for (const TuplPtr& tupl : *smallest) {
    const bool all = std::all_of(core.begin(), core.end(), [&](const Pair& pv) {
      return std::binary_search(tupl->pairs.begin(), tupl->pairs.end(), pv);
    });
    if (all) holding.push_back(tupl);
  }
  std::vector<Seq> emptied;
  Seq params;
  for (const TuplPtr& tupl : holding) {
    params.clear();
    for (const auto& pv : tupl->pairs) params.push_back(pv.first);
    nForbidden_ += removeTupl(params, tupl);
    if (paramTuplsPool_.at(params).empty()) emptied.push_back(params);
  }
  for (const Seq& k : emptied) paramTuplsPool_.erase(k);
}

}  // namespace arrion::divez
