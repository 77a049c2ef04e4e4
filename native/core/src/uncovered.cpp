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

// Counts the window-covered tuple handed out last, now that the walk is
// asked for the next one.
void settlePending(TestSuite& ts, bool& pending) noexcept {
  if (pending) ++ts.numCovered;
  pending = false;
}

// Walks `values` on, checking each value tuple (the values of `pairs`)
// against the suite, to the next one to hand out: uncovered (index -1), or
// covered only inside the window (index of the covering test; counted
// once the walk moves on). Tuples covered for good are only counted.
// False when the value tuples are exhausted.
bool nextHandedOut(TestSuite& ts, ValueTupleWalk& values, std::vector<PV>& pairs, Int& index,
                   bool& pending, InterruptPoll& poll) {
  while (values.next()) {
    poll();
    const IntVec& v = values.values();
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i].v = v[i];
    const auto [covered, indx] = ts.isCovered(pairs.data(), pairs.size());
    if (!covered) {
      index = -1;
      return true;
    }
    if (ts.isWindowActive && indx >= ts.windowIndex) {
      index = indx;
      pending = true;
      return true;
    }
    ++ts.numCovered;
  }
  return false;
}

}  // namespace

// --- unranged walk ----------------------------------------------------------

UncovTupleWalk::UncovTupleWalk(std::shared_ptr<TestSuite> suite, IntVec params, Int strength,
                               InterruptPoll poll)
    : suite_(std::move(suite)), params_(std::move(params)), strength_(strength), poll_(poll) {}

void UncovTupleWalk::startParamTuple() {
  const auto k = static_cast<std::size_t>(strength_);
  paramTupl_.resize(k);
  pairs_.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    paramTupl_[i] = params_[static_cast<std::size_t>(positions_[i])];
    pairs_[i].p = paramTupl_[i];
  }
  values_.reset(maxValsOf(paramTupl_, suite_->paramsDomains), IntVec{-1}, IntVec{-1});
}

bool UncovTupleWalk::next() {
  if (finished_) return false;
  TestSuite& ts = *suite_;
  settlePending(ts, pending_);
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
    startParamTuple();
  }
  for (;;) {
    if (nextHandedOut(ts, values_, pairs_, index_, pending_, poll_)) return true;
    if (!lexSuccessor(positions_, static_cast<Int>(params_.size()))) {
      finished_ = true;
      return false;
    }
    startParamTuple();
  }
}

// --- ranged walk ------------------------------------------------------------

LazyUncovTupleWalk::LazyUncovTupleWalk(std::shared_ptr<TestSuite> suite, Int strength,
                                       bool argsort, IntVec startP, IntVec startV, IntVec endP,
                                       IntVec endV, InterruptPoll poll)
    : suite_(std::move(suite)),
      strength_(strength),
      argsort_(argsort),
      startP_(std::move(startP)),
      startV_(std::move(startV)),
      endP_(std::move(endP)),
      endV_(std::move(endV)),
      poll_(poll) {}

void LazyUncovTupleWalk::setUp() {
  const IntVec& domains = suite_->paramsDomains;
  const auto n = static_cast<Int>(domains.size());
  hasStart_ = !isSentinelBound(startP_, startV_);
  hasEnd_ = !isSentinelBound(endP_, endV_);
  // Refused before anything is sized by it: a strength above the number of
  // parameters has no tuple, and would size the walk's buffers all the same.
  if (strength_ < 1 || strength_ > n) {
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
  settlePending(ts, pending_);
  if (!walk_) {
    finished_ = true;  // stays finished if the bounds are refused
    setUp();
    if (!walk_->next()) return false;
    finished_ = false;
    startParamTuple();
  }
  for (;;) {
    if (nextHandedOut(ts, values_, pairs_, index_, pending_, poll_)) return true;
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
