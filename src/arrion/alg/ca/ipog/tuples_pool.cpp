#include "tuples_pool.hpp"

#include <algorithm>
#include <utility>

#include "arrion_core/errors.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion::ipog {

namespace {

std::string text(int64_t x) { return std::to_string(x); }

}  // namespace

TuplesPool::TuplesPool(Seq paramsDomains, int64_t strength, Seq prevParams,
                       int64_t p)
    : paramsDomains_(std::move(paramsDomains)),
      strength_(strength),
      prevParams_(std::move(prevParams)),
      p_(p),
      pDom_(0) {
  const auto nParams = static_cast<int64_t>(paramsDomains_.size());
  const auto n = static_cast<int64_t>(prevParams_.size());
  const int64_t k = strength_ - 1;
  if (strength_ < 1)
    arrion_core::throwValueError("strength must be at least 1, got " + text(strength_));
  if (n < k)
    arrion_core::throwValueError("prevParams holds " + text(n) +
                                 " parameters, fewer than strength - 1");
  auto checkParam = [&](int64_t q) {
    if (q < 0 || q >= nParams)
      arrion_core::throwValueError("parameter " + text(q) + " out of range");
    if (paramsDomains_[q] < 1)
      arrion_core::throwValueError("parameter " + text(q) + " has domain size " +
                                   text(paramsDomains_[q]));
  };
  checkParam(p_);
  for (int64_t q : prevParams_) {
    checkParam(q);
    if (q == p_)
      arrion_core::throwValueError("parameter " + text(q) + " is already in prevParams");
  }

  pDom_ = paramsDomains_[p_];
  prevParamsDoms_.reserve(prevParams_.size());
  for (int64_t q : prevParams_) prevParamsDoms_.push_back(paramsDomains_[q]);

  // Walk the (t-1)-subsets of positions of prevParams in colex order.
  arrion_core::Mask mask(static_cast<std::size_t>(n), 0);
  arrion_core::Mask last(static_cast<std::size_t>(n), 0);
  std::fill(mask.begin(), mask.begin() + k, 1);
  std::fill(last.end() - k, last.end(), 1);
  while (true) {
    Seq sub;
    sub.reserve(static_cast<std::size_t>(k));
    int64_t size = pDom_;
    for (int64_t i = 0; i < n; ++i) {
      if (mask[i]) {
        sub.push_back(prevParams_[i]);
        // Saturates instead of overflowing: such a block then fails to
        // allocate rather than being made too small.
        size = arrion_core::saturatingMul(size, prevParamsDoms_[i]);
      }
    }
    paramTupls_.push_back(std::move(sub));
    covMap_.emplace_back(static_cast<std::size_t>(size), uint8_t{1});
    paramTuplsCov_.push_back(size);
    nTuples_ += size;
    if (mask == last) break;
    arrion_core::colexSuccessor(mask, k);
  }
}

int64_t TuplesPool::blockBase(std::size_t b, const Seq& testCase) const {
  int64_t base = 0;
  for (int64_t q : paramTupls_[b]) {
    const int64_t x = testCase[q];
    if (x == -1) return -1;
    base = base * paramsDomains_[q] + x;
  }
  return base * pDom_;
}

Seq TuplesPool::selectBestValue(const Seq& testCase, const Seq& pvs) const {
  checkTest(testCase);
  for (int64_t v : pvs) checkValue(v);
  return coverageUnchecked(testCase, pvs);
}

Seq TuplesPool::coverageUnchecked(const Seq& testCase, const Seq& vals) const {
  Seq counts(vals.size(), 0);
  for (std::size_t b = 0; b < covMap_.size(); ++b) {
    if (paramTuplsCov_[b] <= 0) continue;
    const int64_t base = blockBase(b, testCase);
    if (base < 0) continue;
    const uint8_t* entries = covMap_[b].data() + base;
    for (std::size_t j = 0; j < vals.size(); ++j) counts[j] += entries[vals[j]];
  }
  return counts;
}

void TuplesPool::checkValue(int64_t val) const {
  if (val < 0 || val >= pDom_)
    arrion_core::throwValueError("value " + text(val) + " out of range for parameter " + text(p_));
}

void TuplesPool::checkTest(const Seq& testCase) const {
  for (std::size_t i = 0; i < prevParams_.size(); ++i) {
    const auto q = static_cast<std::size_t>(prevParams_[i]);
    if (q >= testCase.size())
      arrion_core::throwValueError("test case has no value for parameter " +
                                   text(prevParams_[i]));
    const int64_t x = testCase[q];
    if (x < -1 || x >= prevParamsDoms_[i])
      arrion_core::throwValueError("value " + text(x) + " out of range for parameter " +
                                   text(prevParams_[i]));
  }
}

int64_t TuplesPool::removeTuples(const Seq& testCase, int64_t val) {
  checkValue(val);
  checkTest(testCase);
  return markUnchecked(testCase, val);
}

int64_t TuplesPool::markUnchecked(const Seq& testCase, int64_t val) {
  int64_t removed = 0;
  for (std::size_t b = 0; b < covMap_.size(); ++b) {
    if (paramTuplsCov_[b] <= 0) continue;
    const int64_t base = blockBase(b, testCase);
    if (base < 0) continue;
    uint8_t& entry = covMap_[b][base + val];
    paramTuplsCov_[b] -= entry;
    removed += entry;
    entry = 0;
  }
  return removed;
}

int64_t TuplesPool::checkCoverage(const Seq& testCase, int64_t val) const {
  checkValue(val);
  checkTest(testCase);
  int64_t count = 0;
  for (std::size_t b = 0; b < covMap_.size(); ++b) {
    if (paramTuplsCov_[b] <= 0) continue;
    const int64_t base = blockBase(b, testCase);
    if (base < 0) continue;
    count += covMap_[b][base + val];
  }
  return count;
}

int64_t TuplesPool::numCovered() const {
  int64_t uncovered = 0;
  for (int64_t c : paramTuplsCov_) uncovered += c;
  return nTuples_ - uncovered;
}

std::string TuplesPool::covMapText() const {
  std::string out = "@[";
  for (std::size_t b = 0; b < covMap_.size(); ++b) {
    if (b) out += ", ";
    out += "@[";
    const auto& block = covMap_[b];
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i) out += ", ";
      out += block[i] ? '1' : '0';
    }
    out += "]";
  }
  out += "]";
  return out;
}

bool TuplesPool::nextUncovered(Cursor& cur, Seq& params, Seq& vals) const {
  while (cur.block < covMap_.size()) {
    // A block is judged by its count when the walk reaches it.
    if (cur.entry == 0 && paramTuplsCov_[cur.block] <= 0) {
      ++cur.block;
      continue;
    }
    const auto& block = covMap_[cur.block];
    const auto size = static_cast<int64_t>(block.size());
    while (cur.entry < size && !block[cur.entry]) ++cur.entry;
    if (cur.entry == size) {
      ++cur.block;
      cur.entry = 0;
      continue;
    }
    const auto& sub = paramTupls_[cur.block];
    params.assign(sub.begin(), sub.end());
    params.push_back(p_);
    arrion_core::unpackIndex(params, paramsDomains_, cur.entry, vals);
    ++cur.entry;
    return true;
  }
  return false;
}

}  // namespace arrion::ipog
