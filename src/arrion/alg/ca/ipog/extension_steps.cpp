/*
 * Runs two IPOG extension steps over a TuplesPool. extendHorizontally gives each existing test a
 * value for the new parameter: the pool counts the uncovered tuples each candidate would cover,
 * chooseValue picks one, with a random pick among equal counts when asked, and the pool is told
 * the choice. growVertically walks the uncovered tuples and drops those that the status table or
 * the hooks forbid. It writes each other tuple into the first test that can take it, or into a new
 * test. ForbiddenPairs spares repeated hook calls during that walk.
 */
#include "extension_steps.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "arrion_core/errors.hpp"

namespace arrion::ipog {

namespace {

std::string text(int64_t x) { return std::to_string(x); }

// Every test holds one entry per parameter, -1 or a value of its domain.
void checkRows(const Rows& tests, const IntVec& domains) {
  // A cell of -1 marks a parameter that has no value yet, and growVertically fills such cells.
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (tests[i].size() != domains.size())
      arrion_core::throwValueError("test " + text(static_cast<int64_t>(i)) + " has " +
                                   text(static_cast<int64_t>(tests[i].size())) +
                                   " entries for " +
                                   text(static_cast<int64_t>(domains.size())) + " parameters");
    for (std::size_t q = 0; q < domains.size(); ++q) {
      const int64_t x = tests[i][q];
      if (x < -1 || x >= domains[q])
        arrion_core::throwValueError("value " + text(x) + " out of range for parameter " +
                                     text(static_cast<int64_t>(q)));
    }
  }
}

// Candidate positions grouped by count, highest count first, each group
// in candidate order.
std::vector<IntVec> groupsByCount(const IntVec& counts) {
  // The greater comparator orders counts from high to low. Example: counts {2,5,2,0} give the
  // groups {{1},{0,2},{3}}.
  std::map<int64_t, IntVec, std::greater<int64_t>> groups;
  for (std::size_t pos = 0; pos < counts.size(); ++pos)
    groups[counts[pos]].push_back(static_cast<int64_t>(pos));
  std::vector<IntVec> ordered;
  ordered.reserve(groups.size());
  for (auto& entry : groups) ordered.push_back(std::move(entry.second));
  return ordered;
}

// Position of the value to give among `counts`, ties broken as the caller
// asks; -1 when nothing is covered.
int64_t chooseValue(const IntVec& counts, bool breakTies, HorizontalHooks& hooks) {
  // Example: counts {3,0,3} give 0 without tie breaking, and 0 or 2 with it, depending on the
  // shuffle. All-zero counts give -1 either way.
  if (counts.empty()) return -1;
  // Without ties to break, the first position of the highest count wins.
  if (!breakTies) {
    const auto top = std::max_element(counts.begin(), counts.end());
    return *top > 0 ? static_cast<int64_t>(top - counts.begin()) : -1;
  }
  std::vector<IntVec> groups = groupsByCount(counts);
  // Every group is shuffled, not only the top one: the random sequence
  // depends on the number of draws.
  for (IntVec& group : groups)
    if (group.size() > 1) hooks.shuffle(group);
  const int64_t best = groups.front().front();
  return counts[best] > 0 ? best : -1;
}

// The single open pairs that made a test forbidden during one vertical
// growth: such a pair stays forbidden as the test grows. (An allowed one
// needs no memory: the tuple then joins the test, which closes the pair.)
class ForbiddenPairs {
 public:
  // Each parameter's values get a contiguous run of codes. Example: domains {2,3,2} give offsets
  // {0,2,5} and 7 codes, so pair (1,2) has code 4.
  explicit ForbiddenPairs(const IntVec& domains) {
    offsets_.reserve(domains.size());
    for (int64_t d : domains) {
      offsets_.push_back(nValues_);
      nValues_ += d;
    }
  }

  bool has(std::size_t test, int64_t q, int64_t v) const {
    // A test's byte row is made only on its first add, so a test without one has no forbidden
    // pairs.
    return test < marks_.size() && !marks_[test].empty() && marks_[test][code(q, v)];
  }
  void add(std::size_t test, int64_t q, int64_t v) {
    if (marks_.size() <= test) marks_.resize(test + 1);
    if (marks_[test].empty()) marks_[test].assign(static_cast<std::size_t>(nValues_), 0);
    marks_[test][code(q, v)] = 1;
  }

 private:
  std::size_t code(int64_t q, int64_t v) const {
    return static_cast<std::size_t>(offsets_[static_cast<std::size_t>(q)] + v);
  }

  IntVec offsets_;
  int64_t nValues_ = 0;
  std::vector<std::vector<uint8_t>> marks_;  // per test, one byte per pair
};

void checkStatus(const Rows& status, const IntVec& domains) {
  if (status.size() != domains.size())
    arrion_core::throwValueError("status has " + text(static_cast<int64_t>(status.size())) +
                                 " entries for " +
                                 text(static_cast<int64_t>(domains.size())) + " parameters");
  for (std::size_t q = 0; q < domains.size(); ++q) {
    if (static_cast<int64_t>(status[q].size()) != domains[q])
      arrion_core::throwValueError("status of parameter " + text(static_cast<int64_t>(q)) +
                                   " does not have one entry per value");
    for (int64_t s : status[q])
      if (s != kDependsOnTest && s != kNeverAllowed && s != kAlwaysAllowed)
        arrion_core::throwValueError("pair status " + text(s) + " is not -1, 0 or 1");
  }
}

}  // namespace

HorizontalResult extendHorizontally(TuplesPool& pool, const Rows& tests, const IntVec& values,
                                    bool askEachTest, bool breakTies, HorizontalHooks& hooks) {
  // Every test and value is checked before anything is marked, so bad input throws with the pool
  // untouched.
  for (const IntVec& row : tests) pool.checkTest(row);
  for (int64_t v : values) pool.checkValue(v);
  HorizontalResult result;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    IntVec asked;
    if (askEachTest) {
      asked = hooks.allowedValues(i);
      for (int64_t v : asked) pool.checkValue(v);
    }
    const IntVec& candidates = askEachTest ? asked : values;
    const IntVec counts = pool.selectBestValue(tests[i], candidates);
    const int64_t pos = chooseValue(counts, breakTies, hooks);
    // A test whose candidates cover nothing gets -1, and the pool is not told about it.
    if (pos < 0) {
      result.vals.push_back(-1);
      continue;
    }
    const int64_t v = candidates[static_cast<std::size_t>(pos)];
    result.covered += counts[static_cast<std::size_t>(pos)];
    result.vals.push_back(v);
    pool.markUnchecked(tests[i], v);
    // After this break, vals holds fewer entries than tests.
    if (pool.numTuples() == result.covered) break;
  }
  return result;
}

GrowthCounts growVertically(const TuplesPool& pool, Rows& tests, const Rows& status,
                            VerticalHooks& hooks) {
  const IntVec& domains = pool.paramsDomains();
  checkRows(tests, domains);
  checkStatus(status, domains);
  auto statusOf = [&](int64_t q, int64_t v) {
    return status[static_cast<std::size_t>(q)][static_cast<std::size_t>(v)];
  };

  // Tests at index sizeBefore or later were appended in this call, and fits there count as
  // nFitInNew.
  const std::size_t sizeBefore = tests.size();
  ForbiddenPairs forbidden(domains);
  GrowthCounts counts;
  TuplesPool::Cursor cursor;
  IntVec params, vals;
  arrion_core::PVVec openPairs;
  while (pool.nextUncovered(cursor, params, vals)) {
    // A never-allowed pair forbids the tuple. Otherwise the hook decides only when some pair
    // depends on the test, and a tuple of always-allowed pairs passes without asking.
    bool known = true, allowed = true;
    for (std::size_t k = 0; k < params.size(); ++k) {
      const int64_t s = statusOf(params[k], vals[k]);
      if (s == kNeverAllowed) allowed = false;
      if (s == kDependsOnTest) known = false;
    }
    if (allowed && !known) allowed = hooks.tupleAllowed(params, vals);
    if (!allowed) {
      ++counts.nForbidden;
      continue;
    }

    bool placed = false;
    // First fit: the loop also reaches tests appended earlier in this walk, because tests.size()
    // is read on every pass.
    for (std::size_t i = 0; i < tests.size() && !placed; ++i) {
      const IntVec& row = tests[i];
      bool compatible = true;
      openPairs.clear();
      // The tuple is compatible when each of its parameters is unset in the row or already holds
      // its value. Only unset cells with test-dependent status become open pairs.
      for (std::size_t k = 0; k < params.size(); ++k) {
        const int64_t held = row[static_cast<std::size_t>(params[k])];
        if (held == -1) {
          if (statusOf(params[k], vals[k]) == kDependsOnTest)
            openPairs.push_back({params[k], vals[k]});
        } else if (held != vals[k]) {
          compatible = false;
          break;
        }
      }
      if (!compatible) continue;

      // Pairs of independent parameters cannot make an allowed test
      // forbidden, and the tuple itself is allowed.
      bool fits = std::none_of(openPairs.begin(), openPairs.end(), [&](const auto& pair) {
        return forbidden.has(i, pair.p, pair.v);
      });
      // With no open pairs the test is taken without asking. A refusal with a single open pair
      // blames that pair, so later tuples that would add it to this test skip the hook. With
      // several open pairs, none can be blamed.
      if (fits && !openPairs.empty()) {
        fits = hooks.unionAllowed(i, params, vals);
        if (!fits && openPairs.size() == 1)
          forbidden.add(i, openPairs[0].p, openPairs[0].v);
      }
      if (!fits) continue;

      // The hook runs before the cells change, so it sees the test as it was. Only unset cells are
      // written.
      hooks.place(i, params, vals);
      IntVec& target = tests[i];
      for (std::size_t k = 0; k < params.size(); ++k) {
        int64_t& cell = target[static_cast<std::size_t>(params[k])];
        if (cell == -1) cell = vals[k];
      }
      if (i >= sizeBefore)
        ++counts.nFitInNew;
      else
        ++counts.nFit;
      placed = true;
    }
    if (!placed) {
      // The hook gets tests.size(), the index the new row will have once it is pushed.
      hooks.place(tests.size(), params, vals);
      IntVec row(domains.size(), -1);
      for (std::size_t k = 0; k < params.size(); ++k)
        row[static_cast<std::size_t>(params[k])] = vals[k];
      tests.push_back(std::move(row));
      ++counts.nNew;
    }
  }
  return counts;
}

}  // namespace arrion::ipog
