// DIVEZ's two pool managers under the sanitizers: random operation
// sequences on small models, each step compared with a brute-force
// reference pool (a set of uncovered value tuples per loaded t-set).
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../../src/arrion/alg/ca/divez/pool_manager.hpp"
#include "../../../src/arrion/alg/ca/divez/pool_manager_naive.hpp"
#include "check.hpp"

namespace arrion_core::tests {

namespace {

using arrion::divez::FastPoolManager;
using arrion::divez::FastPoolManagerNaive;
using Tuple = std::pair<IntVec, IntVec>;  // (ascending params, values)
using Rng = std::mt19937_64;

Int pick(Rng& rng, Int lo, Int hi) { return std::uniform_int_distribution<Int>(lo, hi)(rng); }

// What an interrupt check throws to end a fill part way.
struct Interrupted {};
void interrupt() { throw Interrupted{}; }

// A poll that interrupts at one of the first `steps` steps.
InterruptPoll interruptWithin(Rng& rng, std::size_t steps) {
  return InterruptPoll(&interrupt, static_cast<std::uint32_t>(pick(rng, 1, static_cast<Int>(steps))));
}

// Every ascending t-subset of 0..n-1, sorted.
std::vector<IntVec> allKeys(Int n, Int t) {
  std::vector<IntVec> out = subsets(n, t);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<IntVec> valueTuples(const IntVec& doms, const IntVec& key) {
  std::vector<IntVec> out;
  IntVec vals(key.size(), 0);
  while (true) {
    out.push_back(vals);
    std::size_t i = 0;
    while (i < vals.size() && ++vals[i] == doms[key[i]]) vals[i++] = 0;
    if (i == vals.size()) return out;
  }
}

Int keySize(const IntVec& doms, const IntVec& key) {
  Int size = 1;
  for (Int q : key) size *= doms[q];
  return size;
}

bool covers(const IntVec& test, const IntVec& key, const IntVec& vals) {
  for (std::size_t i = 0; i < key.size(); ++i)
    if (test[key[i]] != vals[i]) return false;
  return true;
}

// Whether the tuple holds every (params[i], values[i]).
bool holdsCore(const Tuple& tuple, const IntVec& params, const IntVec& values) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto it = std::find(tuple.first.begin(), tuple.first.end(), params[i]);
    if (it == tuple.first.end() || tuple.second[it - tuple.first.begin()] != values[i])
      return false;
  }
  return true;
}

// The brute-force pool: uncovered tuples of the loaded t-sets.
struct Reference {
  IntVec doms;
  Int t;
  std::set<Tuple> pool;
  std::vector<IntVec> suite;
  Int forbidden = 0;
  std::set<Tuple> forbiddenTuples;  // the pool tuples forbid() took out

  Int addTest(const IntVec& test) {
    Int removed = 0;
    for (auto it = pool.begin(); it != pool.end();) {
      if (covers(test, it->first, it->second)) {
        it = pool.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    suite.push_back(test);
    return removed;
  }

  void forbid(const IntVec& params, const IntVec& values) {
    if (static_cast<Int>(params.size()) > t) return;
    for (auto it = pool.begin(); it != pool.end();) {
      if (holdsCore(*it, params, values)) {
        forbiddenTuples.insert(*it);
        it = pool.erase(it);
        ++forbidden;
      } else {
        ++it;
      }
    }
  }

  bool suiteCovers(const Tuple& tuple) const {
    return std::any_of(suite.begin(), suite.end(),
                       [&](const IntVec& test) { return covers(test, tuple.first, tuple.second); });
  }

  // Uncovered pool tuples completed by candidate value v of p with t-1
  // assigned values of the partial test (p itself unassigned).
  Int count(const IntVec& partial, Int p, Int v) const {
    Int n = 0;
    for (const Tuple& tuple : pool) {
      bool match = std::find(tuple.first.begin(), tuple.first.end(), p) != tuple.first.end();
      for (std::size_t i = 0; match && i < tuple.first.size(); ++i)
        match = tuple.second[i] == (tuple.first[i] == p ? v : partial[tuple.first[i]]);
      n += match;
    }
    return n;
  }
};

IntVec randomTest(Rng& rng, const IntVec& doms, Int unassignedPercent) {
  IntVec test;
  for (Int d : doms)
    test.push_back(pick(rng, 1, 100) <= unassignedPercent ? -1 : pick(rng, 0, d - 1));
  return test;
}

// A test covering `tuple`, other values random.
IntVec testCovering(Rng& rng, const IntVec& doms, const Tuple& tuple) {
  IntVec test = randomTest(rng, doms, 0);
  for (std::size_t i = 0; i < tuple.first.size(); ++i) test[tuple.first[i]] = tuple.second[i];
  return test;
}

// Adds a random test, or one covering a random pooled tuple when `covering`
// and the pool has one, to both the manager and the reference; they must
// agree on what it newly covers.
template <typename Manager>
void addTestToBoth(Checker& c, Rng& rng, Manager& m, Reference& ref, bool covering) {
  IntVec test;
  if (covering && !ref.pool.empty()) {
    auto it = ref.pool.begin();
    std::advance(it, pick(rng, 0, static_cast<Int>(ref.pool.size()) - 1));
    test = testCovering(rng, ref.doms, *it);
  } else {
    test = randomTest(rng, ref.doms, 20);
  }
  CHECK(c, m.addTestCase(test) == ref.addTest(test));
}

// A core of distinct parameters, 1 to t+1 of them.
std::pair<IntVec, IntVec> randomCore(Rng& rng, const IntVec& doms, Int t) {
  const auto n = static_cast<Int>(doms.size());
  IntVec params;
  const Int k = std::min(n, pick(rng, 1, t + 1));
  while (static_cast<Int>(params.size()) < k) {
    const Int p = pick(rng, 0, n - 1);
    if (std::find(params.begin(), params.end(), p) == params.end()) params.push_back(p);
  }
  IntVec values;
  for (Int p : params) values.push_back(pick(rng, 0, doms[p] - 1));
  return {params, values};
}

const std::vector<IntVec> kModels = {
    {2, 2}, {2, 3, 2}, {3, 1, 2, 2}, {2, 2, 2, 2, 2}, {3, 2, 3, 2}, {1, 2, 3, 2, 2},
};

// --- the table-based manager --------------------------------------------

// Every way the manager counts completions, which must agree.
std::vector<std::vector<IntVec>> fastCounts(const FastPoolManager& m, const IntVec& partial,
                                            const IntVec& params, const std::vector<IntVec>& vals) {
  return {m.getBestPv(partial, params, vals), m.getBestPvFromTest(partial, params, vals),
          m.getBestPvFromTestRanked(partial, params, vals, false),
          m.getBestPvFromTestRanked(partial, params, vals, true),
          m.getBestPvFromPool(partial, params, vals)};
}

// Whether the manager's pool holds the tuple uncovered, read as the count
// of its last value completing the others.
bool fastHolds(const FastPoolManager& m, const IntVec& doms, const Tuple& tuple) {
  IntVec partial(doms.size(), -1);
  for (std::size_t i = 0; i + 1 < tuple.first.size(); ++i)
    partial[tuple.first[i]] = tuple.second[i];
  const auto counts =
      m.getBestPvFromTest(partial, {tuple.first.back()}, {{tuple.second.back()}});
  return counts[0][0] == 1;
}

// The loaded t-sets: firstValidTuple refuses the others with KeyError.
std::set<IntVec> fastLoaded(FastPoolManager& m, const std::vector<IntVec>& keys) {
  std::set<IntVec> out;
  for (const IntVec& key : keys)
    if (!throwsNative(ErrorKind::KeyError, [&] { m.firstValidTuple(key); })) out.insert(key);
  return out;
}

void checkFastPool(Checker& c, const FastPoolManager& m, const Reference& ref,
                   const std::vector<IntVec>& keys) {
  for (const IntVec& key : keys)
    for (const IntVec& vals : valueTuples(ref.doms, key))
      CHECK(c, fastHolds(m, ref.doms, {key, vals}) == (ref.pool.count({key, vals}) == 1));
  CHECK(c, m.suite()->testSuite == ref.suite);
  CHECK(c, m.numForbidden() == ref.forbidden);
}

void checkFastBestPv(Checker& c, Rng& rng, const FastPoolManager& m, const Reference& ref) {
  const IntVec partial = randomTest(rng, ref.doms, 40);
  // Distinct unassigned candidates, in any order, with some of their values.
  IntVec params;
  for (std::size_t p = 0; p < ref.doms.size(); ++p)
    if (partial[p] == -1 && pick(rng, 0, 3) != 0) params.push_back(static_cast<Int>(p));
  std::shuffle(params.begin(), params.end(), rng);
  std::vector<IntVec> vals(params.size());
  for (std::size_t i = 0; i < params.size(); ++i)
    for (Int v = 0; v < ref.doms[params[i]]; ++v)
      if (pick(rng, 0, 3) != 0) vals[i].push_back(v);
  std::vector<IntVec> expected;
  for (std::size_t i = 0; i < params.size(); ++i) {
    expected.emplace_back();
    for (Int v : vals[i]) expected.back().push_back(ref.count(partial, params[i], v));
  }
  for (const auto& counts : fastCounts(m, partial, params, vals)) CHECK(c, counts == expected);
}

void runFast(Checker& c, Rng& rng, const IntVec& doms, Int t, Int bound) {
  c.context("fast manager, domains " + std::to_string(doms.size()) + ", t " + std::to_string(t) +
            ", bound " + std::to_string(bound));
  FastPoolManager m(doms, t, bound);
  Reference ref{doms, t, {}, {}, 0, {}};
  const auto keys = allKeys(static_cast<Int>(doms.size()), t);
  Int maxKey = 0;
  for (const IntVec& key : keys) maxKey = std::max(maxKey, keySize(doms, key));
  std::set<IntVec> everLoaded;
  std::set<Tuple> fixed;  // left the pool by fixTupl, covered or not

  // Fill: the new t-sets hold exactly the tuples no test covers; a bound
  // is passed by at most one t-set; no t-set comes back once dropped.
  const auto fill = [&] {
    const std::set<IntVec> before = fastLoaded(m, keys);
    // An interrupt may end a first call part way; the next one resumes
    // where it stopped.
    if (pick(rng, 0, 2) == 0) {
      try {
        m.fillPool(interruptWithin(rng, keys.size()));
      } catch (const Interrupted&) {
      }
    }
    m.fillPool();
    const std::set<IntVec> after = fastLoaded(m, keys);
    Int poolSize = 0;
    for (const IntVec& key : after) {
      poolSize += keySize(doms, key);
      if (before.count(key)) continue;
      CHECK(c, everLoaded.insert(key).second);
      for (const IntVec& vals : valueTuples(doms, key))
        if (!ref.suiteCovers({key, vals})) ref.pool.insert({key, vals});
    }
    if (bound >= 0 && after != before) CHECK(c, poolSize < bound + maxKey);
  };

  for (int step = 0; step < 40; ++step) {
    const Int op = pick(rng, 0, 6);
    if (op == 0) {
      fill();
    } else if (op == 1 || op == 2) {
      addTestToBoth(c, rng, m, ref, op == 2);
    } else if (op == 3 && !ref.suite.empty()) {
      // Fix a t-set's values into a test: the tuple leaves the pool.
      const IntVec& key = keys[pick(rng, 0, static_cast<Int>(keys.size()) - 1)];
      const Int indx = pick(rng, 0, static_cast<Int>(ref.suite.size()) - 1);
      PVVec tupl;
      IntVec vals;
      for (Int p : key) {
        vals.push_back(pick(rng, 0, doms[p] - 1));
        tupl.push_back(PV{p, vals.back()});
      }
      m.fixTupl(tupl, indx);
      for (std::size_t i = 0; i < key.size(); ++i)
        if (ref.suite[indx][key[i]] == -1) ref.suite[indx][key[i]] = vals[i];
      ref.pool.erase({key, vals});
      fixed.insert({key, vals});
    } else if (op == 4) {
      const auto [params, values] = randomCore(rng, doms, t);
      m.addForbiddenTuplesFromCore(params, values);
      ref.forbid(params, values);
    } else if (op == 5) {
      checkFastBestPv(c, rng, m, ref);
    } else if (op == 6) {
      // The first pool tuple no test covers; the suite-covered first
      // tuples of the t-sets met on the way leave the pool.
      const PVVec pairs = m.pictHeuristic();
      std::set<Tuple> kept;
      for (const Tuple& tuple : ref.pool)
        if (fastHolds(m, doms, tuple)) kept.insert(tuple);
      for (const Tuple& tuple : ref.pool)
        if (!kept.count(tuple)) CHECK(c, ref.suiteCovers(tuple));
      ref.pool = kept;
      if (!pairs.empty()) {
        Tuple tuple;
        for (const PV& pv : pairs) {
          tuple.first.push_back(pv.p);
          tuple.second.push_back(pv.v);
        }
        CHECK(c, ref.pool.count(tuple) == 1 && !ref.suiteCovers(tuple));
      }
    }
    checkFastPool(c, m, ref, keys);
    CHECK(c, m.moreTuplesToCover() || ref.pool.empty());
  }

  // Refill until done, covering what each fill loads: in the end every
  // tuple of the model is covered by a test, fixed, or one that a core
  // took out of the pool.
  for (int round = 0; m.moreTuplesToCover(); ++round) {
    CHECK(c, round < 1000);
    if (round >= 1000) return;
    fill();
    while (!ref.pool.empty()) {
      const IntVec test = testCovering(rng, doms, *ref.pool.begin());
      CHECK(c, m.addTestCase(test) == ref.addTest(test));
    }
    checkFastPool(c, m, ref, keys);
  }
  for (const IntVec& key : keys)
    for (const IntVec& vals : valueTuples(doms, key))
      CHECK(c, ref.suiteCovers({key, vals}) || fixed.count({key, vals}) ||
                   ref.forbiddenTuples.count({key, vals}));
}

// --- the set-based manager ----------------------------------------------

// [(pair, count)] sorted: the manager lists them in the order it met them.
std::vector<std::pair<PV, Int>> sortedCounts(std::vector<std::pair<PV, Int>> counts) {
  std::sort(counts.begin(), counts.end());
  return counts;
}

// Counts of the reference: each pool tuple holding a new pair and
// missing exactly one pair of the partial test counts for that pair.
std::vector<std::pair<PV, Int>> naiveExpected(const Reference& ref, const PVVec& partial,
                                              const PVVec& newPvs) {
  std::map<PV, Int> counts;
  const std::set<PV> fixed(partial.begin(), partial.end());
  const std::set<PV> fresh(newPvs.begin(), newPvs.end());
  for (const Tuple& tuple : ref.pool) {
    bool holdsNew = false;
    std::vector<PV> missing;
    for (std::size_t i = 0; i < tuple.first.size(); ++i) {
      const PV pv{tuple.first[i], tuple.second[i]};
      holdsNew = holdsNew || fresh.count(pv);
      if (!fixed.count(pv)) missing.push_back(pv);
    }
    if (holdsNew && missing.size() == 1) ++counts[missing[0]];
  }
  return {counts.begin(), counts.end()};
}

// Whether the manager's pool holds the tuple, read as a lookup that
// excludes every other value of its parameters: the counts of getBestPv,
// checked against the reference below, play no part.
bool naiveHolds(const FastPoolManagerNaive& m, const IntVec& doms, const Tuple& tuple) {
  PVVec others;
  for (std::size_t i = 0; i < tuple.first.size(); ++i)
    for (Int v = 0; v < doms[tuple.first[i]]; ++v)
      if (v != tuple.second[i]) others.push_back(PV{tuple.first[i], v});
  PVVec found;
  if (throwsNative(ErrorKind::KeyError, [&] { found = m.firstValidTuple(tuple.first, others); }))
    return false;  // no pool tuple of this t-set at all
  PVVec expected;
  for (std::size_t i = 0; i < tuple.first.size(); ++i)
    expected.push_back(PV{tuple.first[i], tuple.second[i]});
  return found == expected;
}

void checkNaivePool(Checker& c, const FastPoolManagerNaive& m, const Reference& ref,
                    const std::vector<IntVec>& keys) {
  for (const IntVec& key : keys)
    for (const IntVec& vals : valueTuples(ref.doms, key))
      CHECK(c, naiveHolds(m, ref.doms, {key, vals}) == (ref.pool.count({key, vals}) == 1));
  CHECK(c, m.suite().testSuite == ref.suite);
  CHECK(c, m.numForbidden() == ref.forbidden);
  CHECK(c, m.moreTuplesToCover() || ref.pool.empty());
}

void checkNaiveQueries(Checker& c, Rng& rng, FastPoolManagerNaive& m, const Reference& ref,
                       const std::vector<IntVec>& keys) {
  // get_best_pv on a random partial test and random new pairs.
  const IntVec test = randomTest(rng, ref.doms, 40);
  PVVec partial, newPvs;
  // New pairs mostly of unassigned parameters, some of the partial test.
  for (std::size_t p = 0; p < test.size(); ++p) {
    const auto q = static_cast<Int>(p);
    if (test[p] != -1) {
      partial.push_back(PV{q, test[p]});
      if (pick(rng, 0, 4) == 0) newPvs.push_back(PV{q, test[p]});
    } else {
      for (Int v = 0; v < ref.doms[p]; ++v)
        if (pick(rng, 0, 2) == 0) newPvs.push_back(PV{q, v});
    }
  }
  std::shuffle(newPvs.begin(), newPvs.end(), rng);
  CHECK(c, sortedCounts(m.getBestPv(partial, newPvs)) == naiveExpected(ref, partial, newPvs));

  // The t-set with the most pool tuples, among all or among allowed ones.
  std::map<IntVec, Int> sizes;
  for (const Tuple& tuple : ref.pool) ++sizes[tuple.first];
  IntVec allowed;
  for (std::size_t p = 0; p < ref.doms.size(); ++p)
    if (pick(rng, 0, 2) != 0) allowed.push_back(static_cast<Int>(p));
  const IntVec best = m.greatestDomainParamTupl(allowed);
  Int bestSize = 0;
  for (const auto& [key, size] : sizes) {
    const bool inAllowed = allowed.empty() || std::all_of(key.begin(), key.end(), [&](Int q) {
      return std::find(allowed.begin(), allowed.end(), q) != allowed.end();
    });
    if (inAllowed) bestSize = std::max(bestSize, size);
  }
  CHECK(c, best.empty() ? bestSize == 0 : sizes[best] == bestSize);

  // A pool tuple of a t-set avoiding excluded pairs, or none.
  const IntVec& key = keys[pick(rng, 0, static_cast<Int>(keys.size()) - 1)];
  PVVec excluded;
  for (Int p : key)
    for (Int v = 0; v < ref.doms[p]; ++v)
      if (pick(rng, 0, 2) == 0) excluded.push_back(PV{p, v});
  const auto avoids = [&](const Tuple& tuple) {
    for (std::size_t i = 0; i < tuple.first.size(); ++i)
      if (std::find(excluded.begin(), excluded.end(), PV{tuple.first[i], tuple.second[i]}) !=
          excluded.end())
        return false;
    return true;
  };
  if (sizes.count(key) == 0) {
    // A t-set leaves the pool with its last tuple (or was never loaded).
    CHECK(c, throwsNative(ErrorKind::KeyError, [&] { m.firstValidTuple(key, excluded); }));
    return;
  }
  const PVVec first = m.firstValidTuple(key, excluded);
  bool anyUsable = false;
  for (const Tuple& tuple : ref.pool)
    anyUsable = anyUsable || (tuple.first == key && avoids(tuple));
  if (first.empty()) {
    CHECK(c, !anyUsable);
  } else {
    Tuple tuple;
    for (const PV& pv : first) {
      tuple.first.push_back(pv.p);
      tuple.second.push_back(pv.v);
    }
    CHECK(c, ref.pool.count(tuple) == 1 && avoids(tuple));
  }
}

void runNaive(Checker& c, Rng& rng, const IntVec& doms, Int t, Int bound) {
  c.context("naive manager, domains " + std::to_string(doms.size()) + ", t " + std::to_string(t) +
            ", bound " + std::to_string(bound));
  FastPoolManagerNaive m(doms, t, bound);
  Reference ref{doms, t, {}, {}, 0, {}};
  const auto keys = allKeys(static_cast<Int>(doms.size()), t);
  bool filled = false;
  for (int step = 0; step < 40; ++step) {
    const Int op = pick(rng, 0, 5);
    if (op == 0) {
      // An interrupted pass leaves the pool as it found it, unloaded.
      if (!filled && pick(rng, 0, 2) == 0) {
        bool interrupted = false;
        try {
          m.fillPool(interruptWithin(rng, keys.size()));
        } catch (const Interrupted&) {
          interrupted = true;
        }
        CHECK(c, interrupted);
        checkNaivePool(c, m, ref, keys);
      }
      // One pass loads every tuple, whatever the suite covers; the bound
      // only gates that pass.
      CHECK(c, m.fillPool() == !filled);
      if (!filled)
        for (const IntVec& key : keys)
          for (const IntVec& vals : valueTuples(doms, key)) ref.pool.insert({key, vals});
      filled = true;
    } else if (op == 1 || op == 2) {
      addTestToBoth(c, rng, m, ref, op == 2);
    } else if (op == 3) {
      const auto [params, values] = randomCore(rng, doms, t);
      m.addForbiddenTuplesFromCore(params, values);
      ref.forbid(params, values);
    } else {
      checkNaiveQueries(c, rng, m, ref, keys);
    }
    checkNaivePool(c, m, ref, keys);
  }
  if (!filled) {
    m.fillPool();
    for (const IntVec& key : keys)
      for (const IntVec& vals : valueTuples(doms, key)) ref.pool.insert({key, vals});
  }
  while (!ref.pool.empty()) {
    const IntVec test = testCovering(rng, doms, *ref.pool.begin());
    CHECK(c, m.addTestCase(test) == ref.addTest(test));
  }
  checkNaivePool(c, m, ref, keys);
  CHECK(c, !m.moreTuplesToCover());
}

}  // namespace

void testDivezPools(Checker& c) {
  Rng rng(21);
  for (const IntVec& doms : kModels) {
    const auto n = static_cast<Int>(doms.size());
    for (Int t = 1; t <= std::min<Int>(3, n); ++t) {
      for (int run = 0; run < 3; ++run) {
        // No bound, a bound below one t-set, and one of a few t-sets.
        const Int bound = run == 0 ? -1 : run == 1 ? 1 : pick(rng, 2, 12);
        runFast(c, rng, doms, t, bound);
        runNaive(c, rng, doms, t, bound);
      }
    }
  }
  c.context("");
  // Bad calls throw and leave nothing half done.
  FastPoolManager fast({2, 2, 2}, 2, -1);
  fast.fillPool();
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { fast.addTestCase({0, 5, 0}); }));
  CHECK(c, throwsNative(ErrorKind::IndexError, [&] { fast.fixTupl({PV{0, 1}, PV{1, 1}}, 0); }));
  CHECK(c, throwsNative(ErrorKind::ValueError,
                        [&] { fast.addForbiddenTuplesFromCore({0, 3}, {0, 0}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { fast.getBestPv({0, -1}, {2}, {{0}}); }));
  CHECK(c, fast.suite()->testSuiteSize() == 0 && fast.numForbidden() == 0);
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { FastPoolManager({2, 0}, 1, -1); }));
  FastPoolManagerNaive naive({2, 2, 2}, 2, -1);
  naive.fillPool();
  CHECK(c, throwsNative(ErrorKind::ValueError, [&] { naive.getBestPv({}, {PV{3, 0}}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError,
                        [&] { naive.addForbiddenTuplesFromCore({0}, {2}); }));
  CHECK(c, throwsNative(ErrorKind::ValueError, [] { FastPoolManagerNaive({2, 2}, 3, -1); }));
}

}  // namespace arrion_core::tests
