#include "arrion_core/uncovered.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "arrion_core/errors.hpp"

namespace arrion_core {

namespace {

// Values of a bound re-paired to the parameter order of `paramTupl`, which
// holds the same parameters as `boundP`.
IntVec repair(const IntVec& boundP, const IntVec& boundV, const IntVec& paramTupl) {
  IntVec values(paramTupl.size());
  for (std::size_t i = 0; i < paramTupl.size(); ++i) {
    const auto it = std::find(boundP.begin(), boundP.end(), paramTupl[i]);
    values[i] = boundV[static_cast<std::size_t>(it - boundP.begin())];
  }
  return values;
}

bool isSentinelBound(const IntVec& p, const IntVec& v) { return isSentinel(p) && isSentinel(v); }

}  // namespace

// --- unranged walk ----------------------------------------------------------

UncovTupleWalk::UncovTupleWalk(std::shared_ptr<TestSuite> suite, IntVec params, Int strength)
    : suite_(std::move(suite)), params_(std::move(params)), strength_(strength) {}

bool UncovTupleWalk::startParamTuple() {
  const IntVec& domains = suite_->paramsDomains;
  const auto k = static_cast<std::size_t>(strength_);
  paramTupl_.resize(k);
  maxVals_.resize(k);
  pairs_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    paramTupl_[i] = params_[static_cast<std::size_t>(positions_[i])];
    maxVals_[i] = domains[static_cast<std::size_t>(paramTupl_[i])] - 1;
    pairs_[i].p = paramTupl_[i];
  }
  values_.assign(k, 0);
  // A parameter with an empty domain leaves the tuple without value tuples.
  return std::all_of(maxVals_.begin(), maxVals_.end(), [](Int m) { return m >= 0; });
}

bool UncovTupleWalk::advanceCombination() {
  const Int m = static_cast<Int>(params_.size());
  const Int k = strength_;
  if (++positions_[static_cast<std::size_t>(k - 1)] <= m - 1) return true;
  for (Int i = k - 2; i >= 0; --i) {
    auto& ci = positions_[static_cast<std::size_t>(i)];
    if (ci < m - k + i) {
      ++ci;
      for (Int j = i + 1; j < k; ++j)
        positions_[static_cast<std::size_t>(j)] = positions_[static_cast<std::size_t>(j - 1)] + 1;
      return true;
    }
  }
  return false;
}

bool UncovTupleWalk::advanceValues() {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] < maxVals_[i]) {
      ++values_[i];
      return true;
    }
    values_[i] = 0;
  }
  return false;
}

bool UncovTupleWalk::next() {
  if (finished_) return false;
  TestSuite& ts = *suite_;
  if (pending_) {
    ++ts.numCovered;
    pending_ = false;
  }
  bool needAdvance = true;
  if (!started_) {
    started_ = true;
    finished_ = true;  // stays finished if the arguments are refused
    const auto n = static_cast<Int>(ts.paramsDomains.size());
    for (Int p : params_) {
      if (p < 0 || p >= n)
        throwValueError("parameter " + std::to_string(p) + " is not below " + std::to_string(n));
    }
    if (strength_ < 0) throwValueError("strength " + std::to_string(strength_) + " is negative");
    // Strength 0 or above the number of parameters: no tuple to examine.
    if (strength_ == 0 || strength_ > static_cast<Int>(params_.size())) return false;
    finished_ = false;
    positions_.resize(static_cast<std::size_t>(strength_));
    std::iota(positions_.begin(), positions_.end(), Int{0});
    inTuple_ = startParamTuple();
    needAdvance = false;
  }
  for (;;) {
    if (inTuple_ && needAdvance) inTuple_ = advanceValues();
    needAdvance = true;
    if (!inTuple_) {
      if (!advanceCombination()) {
        finished_ = true;
        return false;
      }
      inTuple_ = startParamTuple();
      needAdvance = false;
      continue;
    }
    for (std::size_t i = 0; i < pairs_.size(); ++i) pairs_[i].v = values_[i];
    const auto [covered, indx] = ts.isCovered(pairs_.data(), pairs_.size());
    if (!covered) {
      index_ = -1;
      return true;
    }
    if (ts.isWindowActive && indx >= ts.windowIndex) {
      index_ = indx;
      pending_ = true;
      return true;
    }
    ++ts.numCovered;
  }
}

// --- ranged walk ------------------------------------------------------------

LazyUncovTupleWalk::LazyUncovTupleWalk(std::shared_ptr<TestSuite> suite, Int strength,
                                       bool argsort, IntVec startP, IntVec startV, IntVec endP,
                                       IntVec endV)
    : suite_(std::move(suite)),
      strength_(strength),
      argsort_(argsort),
      startP_(std::move(startP)),
      startV_(std::move(startV)),
      endP_(std::move(endP)),
      endV_(std::move(endV)) {}

void LazyUncovTupleWalk::setUp() {
  const IntVec& domains = suite_->paramsDomains;
  const auto n = static_cast<Int>(domains.size());
  hasStart_ = !isSentinelBound(startP_, startV_);
  hasEnd_ = !isSentinelBound(endP_, endV_);
  if (strength_ < 0 || (strength_ == 0 && (hasStart_ || hasEnd_))) {
    throwValueError("strength " + std::to_string(strength_) + " is outside 1.." +
                    std::to_string(n));
  }
  const IntVec identity = positionParams(domains, false);
  if (hasStart_) {
    maskOfTuple(identity, startP_, strength_, "start bound");
    checkValueTuple(startP_, domains, startV_, "start bound");
  }
  if (hasEnd_) {
    maskOfTuple(identity, endP_, strength_, "end bound");
    checkValueTuple(endP_, domains, endV_, "end bound");
  }
  walk_ = std::make_unique<ParamTupleWalk>(domains, strength_, argsort_,
                                           hasStart_ ? startP_ : IntVec{-1},
                                           hasEnd_ ? endP_ : IntVec{-1});
  pairs_.resize(static_cast<std::size_t>(strength_));
}

void LazyUncovTupleWalk::startParamTuple() {
  const IntVec& paramTupl = walk_->tuple();
  const IntVec start = firstTuple_ && hasStart_ ? repair(startP_, startV_, paramTupl) : IntVec{-1};
  const IntVec end = hasEnd_ && walk_->atEnd() ? repair(endP_, endV_, paramTupl) : IntVec{-1};
  firstTuple_ = false;
  values_.reset(maxValsOf(paramTupl, suite_->paramsDomains), start, end);
  for (std::size_t i = 0; i < paramTupl.size(); ++i) pairs_[i].p = paramTupl[i];
}

bool LazyUncovTupleWalk::next() {
  if (finished_) return false;
  TestSuite& ts = *suite_;
  if (pending_) {
    ++ts.numCovered;
    pending_ = false;
  }
  if (!walk_) {
    finished_ = true;  // stays finished if the bounds are refused
    setUp();
    // Strength 0 or above n: there is no tuple to walk.
    if (strength_ == 0 || !walk_->next()) return false;
    finished_ = false;
    startParamTuple();
  }
  for (;;) {
    while (values_.next()) {
      const IntVec& values = values_.values();
      for (std::size_t i = 0; i < pairs_.size(); ++i) pairs_[i].v = values[i];
      const auto [covered, indx] = ts.isCovered(pairs_.data(), pairs_.size());
      if (!covered) {
        index_ = -1;
        return true;
      }
      if (ts.isWindowActive && indx >= ts.windowIndex) {
        index_ = indx;
        pending_ = true;
        return true;
      }
      ++ts.numCovered;
    }
    if (walk_->atEnd() || !walk_->next()) {
      finished_ = true;
      return false;
    }
    startParamTuple();
  }
}

// --- candidate tests --------------------------------------------------------

CandidateTestWalk::CandidateTestWalk(std::shared_ptr<TestSuite> suite, std::vector<PV> tupl)
    : suite_(std::move(suite)), tupl_(std::move(tupl)) {}

bool CandidateTestWalk::next() {
  const TestSuite& ts = *suite_;
  if (limit_ < 0) {
    const auto n = static_cast<Int>(ts.paramsDomains.size());
    for (const PV& pv : tupl_) {
      if (pv.p < 0 || pv.p >= n)
        throwValueError("parameter " + std::to_string(pv.p) + " is not below " + std::to_string(n));
    }
    limit_ = ts.testSuiteSize();
  }
  // Never past the tests that exist now, even if the suite was cut.
  const Int end = std::min(limit_, ts.testSuiteSize());
  while (++position_ < end) {
    const IntVec& test = ts.testSuite[static_cast<std::size_t>(position_)];
    bool covered = true;
    bool skipped = false;
    for (const PV& pv : tupl_) {
      const Int value = test[static_cast<std::size_t>(pv.p)];
      if (value == -1) {
        covered = false;
      } else if (value != pv.v) {
        skipped = true;
        break;
      }
    }
    if (!skipped) {
      covered_ = covered;
      return true;
    }
  }
  position_ = limit_;
  return false;
}

}  // namespace arrion_core
