/*
 * Implements the coverage map: the constructor validates its arguments, lays out one block per
 * (strength-1)-subset of prevParams in colex order, and sets every entry to 1. Within a block, an
 * entry's index reads the sub-tuple's values as a mixed-radix number in prevParams order, with p
 * as the last and fastest digit. blockBase computes that index and nextUncovered decodes it.
 * Marking, counting and the best-value read all go through blockBase and skip blocks whose
 * uncovered count is zero, and marking keeps blockUncovered_ equal to the number of 1 bytes in
 * each block.
 */
#include "tuples_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "arrion_core/errors.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion::ipog {

namespace {

std::string text(int64_t x) { return std::to_string(x); }

}  // namespace

// Example: domains [2, 3, 4], strength 2, prevParams [0, 1] and p = 2 give k = 1. The blocks are
// {0} and {1}, with 4*2 = 8 and 4*3 = 12 entries, so blockStart_ is [0, 8, 20] and nTuples_ is 20.
TuplesPool::TuplesPool(IntVec paramsDomains, int64_t strength, IntVec prevParams,
                       int64_t p)
    : paramsDomains_(std::move(paramsDomains)),
      strength_(strength),
      k_(0),
      prevParams_(std::move(prevParams)),
      p_(p),
      pDom_(0) {
  const auto nParams = static_cast<int64_t>(paramsDomains_.size());
  const auto n = static_cast<int64_t>(prevParams_.size());
  if (strength_ < 1)
    arrion_core::throwValueError("strength must be at least 1, got " + text(strength_));
  const int64_t k = k_ = strength_ - 1;  // after the check: no overflow
  // This ensures k positions exist for the first subset {0..k-1}. n == k gives a single block that
  // holds all of prevParams.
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
  // Distinct parameters: so a strength above the number of parameters is
  // refused above, by the count of prevParams, before anything is sized.
  std::vector<char> seen(static_cast<std::size_t>(nParams), 0);
  for (int64_t q : prevParams_) {
    checkParam(q);
    // p must not also be a sub-tuple parameter, or a tuple would name it twice.
    if (q == p_)
      arrion_core::throwValueError("parameter " + text(q) + " is already in prevParams");
    if (seen[static_cast<std::size_t>(q)])
      arrion_core::throwValueError("parameter " + text(q) + " is repeated in prevParams");
    seen[static_cast<std::size_t>(q)] = 1;
  }

  pDom_ = paramsDomains_[p_];
  prevParamsDoms_.reserve(prevParams_.size());
  for (int64_t q : prevParams_) prevParamsDoms_.push_back(paramsDomains_[q]);

  // Walk the k-subsets of positions of prevParams in colex order.
  const auto kk = static_cast<std::size_t>(k);
  IntVec positions(kk);
  for (std::size_t i = 0; i < kk; ++i) positions[i] = static_cast<int64_t>(i);
  blockStart_.push_back(0);
  while (true) {
    int64_t size = pDom_;
    for (int64_t pos : positions) {
      blockParams_.push_back(prevParams_[pos]);
      // Saturates instead of overflowing: such a map then fails to
      // allocate rather than being made too small.
      size = arrion_core::saturatingMul(size, prevParamsDoms_[pos]);
    }
    blockUncovered_.push_back(size);
    nTuples_ = size > INT64_MAX - nTuples_ ? INT64_MAX : nTuples_ + size;
    blockStart_.push_back(nTuples_);
    // Colex successor: the lowest position that can move up does, and the
    // ones below it go back to the bottom.
    std::size_t i = 0;
    while (i < kk && positions[i] + 1 == (i + 1 < kk ? positions[i + 1] : n)) ++i;
    // With k = 0, positions is empty and the search stops at once, leaving a single block of pDom_
    // entries with no sub-tuple parameters.
    if (i == kk) break;
    // For n = 4 and k = 2 the walk visits {0,1}, {0,2}, {1,2}, {0,3}, {1,3}, {2,3}.
    ++positions[i];
    for (std::size_t j = 0; j < i; ++j) positions[j] = static_cast<int64_t>(j);
  }
  // Every entry starts uncovered, which matches each blockUncovered_ count starting at its block's
  // size.
  covMap_.assign(static_cast<std::size_t>(nTuples_), uint8_t{1});
}

int64_t TuplesPool::blockBase(std::size_t b, const IntVec& testCase) const {
  const int64_t* sub = subTuple(b);
  int64_t base = 0;
  for (int64_t i = 0; i < k_; ++i) {
    const int64_t q = sub[i];
    const int64_t x = testCase[q];
    // The test leaves this parameter open, so it fixes no tuple of the block, and every caller
    // skips the block.
    if (x == -1) return -1;
    // In the example above, block {1} (domain 3) with value 2 for parameter 1 gives base 2 and
    // returns 8 + 2*4 = 16. The value v of p then sits at 16 + v, inside [8, 20).
    base = base * paramsDomains_[q] + x;
  }
  return blockStart_[b] + base * pDom_;
}

IntVec TuplesPool::selectBestValue(const IntVec& testCase, const IntVec& vals) const {
  IntVec counts(vals.size(), 0);
  for (std::size_t b = 0; b < blockUncovered_.size(); ++b) {
    // Blocks that are already fully covered are skipped without reading the test.
    if (blockUncovered_[b] <= 0) continue;
    const int64_t base = blockBase(b, testCase);
    if (base < 0) continue;
    const uint8_t* entries = covMap_.data() + base;
    // Bytes are 1 when uncovered, so their sum counts tuples. For example, pvs [0, 3] over two
    // blocks with byte 1 at +0 and byte 0 at +3 gives [2, 0].
    for (std::size_t j = 0; j < vals.size(); ++j) counts[j] += entries[vals[j]];
  }
  return counts;
}

void TuplesPool::checkValue(int64_t val) const {
  if (val < 0 || val >= pDom_)
    arrion_core::throwValueError("value " + text(val) + " out of range for parameter " + text(p_));
}

void TuplesPool::checkTest(const IntVec& testCase) const {
  for (std::size_t i = 0; i < prevParams_.size(); ++i) {
    const auto q = static_cast<std::size_t>(prevParams_[i]);
    if (q >= testCase.size())
      arrion_core::throwValueError("test case has no value for parameter " +
                                   text(prevParams_[i]));
    const int64_t x = testCase[q];
    // -1 is accepted as unassigned, and blockBase then skips the block instead of indexing with
    // it. Parameters outside prevParams are not examined.
    if (x < -1 || x >= prevParamsDoms_[i])
      arrion_core::throwValueError("value " + text(x) + " out of range for parameter " +
                                   text(prevParams_[i]));
  }
}

void TuplesPool::checkTest(const IntVec& testCase, const IntVec& vals) const {
  for (int64_t val : vals) checkValue(val);
  checkTest(testCase);
}

void TuplesPool::checkTest(const IntVec& testCase, int64_t val) const {
  checkValue(val);
  checkTest(testCase);
}

int64_t TuplesPool::removeTuples(const IntVec& testCase, int64_t val) {
  checkTest(testCase, val);
  return markUnchecked(testCase, val);
}

int64_t TuplesPool::markUnchecked(const IntVec& testCase, int64_t val) {
  int64_t removed = 0;
  for (std::size_t b = 0; b < blockUncovered_.size(); ++b) {
    if (blockUncovered_[b] <= 0) continue;
    const int64_t base = blockBase(b, testCase);
    if (base < 0) continue;
    // entry is 0 or 1, so subtracting it keeps the block count in step with the bytes. Marking the
    // same test and value twice returns 0 the second time.
    uint8_t& entry = covMap_[base + val];
    blockUncovered_[b] -= entry;
    removed += entry;
    entry = 0;
  }
  return removed;
}

int64_t TuplesPool::checkCoverage(const IntVec& testCase, int64_t val) const {
  int64_t count = 0;
  for (std::size_t b = 0; b < blockUncovered_.size(); ++b) {
    if (blockUncovered_[b] <= 0) continue;
    const int64_t base = blockBase(b, testCase);
    if (base < 0) continue;
    count += covMap_[base + val];
  }
  return count;
}

int64_t TuplesPool::numCovered() const {
  int64_t uncovered = 0;
  for (int64_t c : blockUncovered_) uncovered += c;
  // isEmpty relies on this equalling nTuples_ exactly when every block count is zero.
  return nTuples_ - uncovered;
}

std::string TuplesPool::covMapText() const {
  std::string out = "@[";
  for (std::size_t b = 0; b < blockUncovered_.size(); ++b) {
    if (b) out += ", ";
    out += "@[";
    for (int64_t i = blockStart_[b]; i < blockStart_[b + 1]; ++i) {
      if (i > blockStart_[b]) out += ", ";
      out += covMap_[static_cast<std::size_t>(i)] ? '1' : '0';
    }
    out += "]";
  }
  out += "]";
  return out;
}

bool TuplesPool::nextUncovered(Cursor& cur, IntVec& params, IntVec& vals) const {
  while (cur.block < blockUncovered_.size()) {
    // A block is judged by its count when the walk reaches it.
    if (cur.entry == 0 && blockUncovered_[cur.block] <= 0) {
      ++cur.block;
      continue;
    }
    const int64_t start = blockStart_[cur.block];
    const int64_t size = blockStart_[cur.block + 1] - start;
    const uint8_t* block = covMap_.data() + start;
    while (cur.entry < size && !block[cur.entry]) ++cur.entry;
    // At the end of a block the walk moves on with entry reset to 0, so the count check above
    // applies to the next block.
    if (cur.entry == size) {
      ++cur.block;
      cur.entry = 0;
      continue;
    }
    const int64_t* sub = subTuple(cur.block);
    params.assign(sub, sub + k_);
    params.push_back(p_);
    // cur.entry is the index within the block, decoded with p as the last digit, the way blockBase
    // encodes it.
    arrion_core::unpackIndex(params, paramsDomains_, cur.entry, vals);
    // The cursor steps past the returned entry, so the next call resumes after it even if that
    // entry is still uncovered.
    ++cur.entry;
    return true;
  }
  return false;
}

}  // namespace arrion::ipog
