/*
 * Enumerates what covering work needs: parameter tuples of a given strength, held as bit masks
 * over a parameter order, and value tuples of one parameter tuple in odometer order. It also
 * splits the total count of value tuples into chunks. ParamTupleWalk steps a mask with
 * colexSuccessor from a start mask to an end mask. ValueTupleWalk counts up from a start to an
 * end, with entry 0 changing fastest. ChunkWalk runs a ParamTupleWalk in descending-domain order
 * and stops each time the running count passes the chunk size. A bound written {-1} means "from
 * the first" or "to the last".
 */
#include "arrion_core/tuples.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "arrion_core/errors.hpp"

namespace arrion_core {

// Returns the indices of a in value order; stable_sort keeps equal values in index order, so {2,
// 3, 2} descending gives {1, 0, 2}.
IntVec argsortFunc(const IntVec& a, SortOrder order) {
  IntVec positions(a.size());
  std::iota(positions.begin(), positions.end(), Int{0});
  if (order == SortOrder::Descending) {
    std::stable_sort(positions.begin(), positions.end(),
                     [&](Int x, Int y) { return a[static_cast<std::size_t>(x)] > a[static_cast<std::size_t>(y)]; });
  } else {
    std::stable_sort(positions.begin(), positions.end(),
                     [&](Int x, Int y) { return a[static_cast<std::size_t>(x)] < a[static_cast<std::size_t>(y)]; });
  }
  return positions;
}

// Writes val into the half-open range [s, e).
void setSeq(Mask& mask, Int s, Int e, std::uint8_t val) {
  // Clamped so that a malformed mask can never write outside itself.
  const Int size = static_cast<Int>(mask.size());
  s = std::max<Int>(s, 0);
  e = std::min<Int>(e, size);
  for (Int i = s; i < e; ++i) mask[static_cast<std::size_t>(i)] = val;
}

bool isSentinel(const IntVec& bound) noexcept { return bound.size() == 1 && bound[0] == -1; }

// Steps to the next mask with the same number of ones in colex order, and returns false at the
// last one or when fewer than two bits exist. If bit 0 is set, the ones below the first 1-then-0
// already sit at the bottom, so one swap is enough: 10100 becomes 01100.
bool colexSuccessor(Mask& mask, Int strength) {
  const std::size_t n = mask.size();
  if (n < 2) return false;
  if (mask[0]) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (mask[i] && !mask[i + 1]) {
        mask[i] = 0;
        mask[i + 1] = 1;
        return true;
      }
    }
    return false;
  }
  // Otherwise the lowest movable one moves up and the ones below it drop to the bottom; for 01100
  // at strength 2, index is 3, nOnes is 0 and bitsToOne is 1, which gives 10010.
  for (std::size_t j = 1; j + 1 < n; ++j) {
    if (mask[j] && !mask[j + 1]) {
      const std::size_t index = j + 1;
      const Int nOnes = std::count(mask.begin() + static_cast<std::ptrdiff_t>(index), mask.end(), 1);
      const Int bitsToOne = strength - nOnes - 1;
      mask[index] = 1;
      setSeq(mask, bitsToOne, static_cast<Int>(index), 0);
      setSeq(mask, 0, bitsToOne, 1);
      return true;
    }
  }
  return false;
}

// Next k-combination of 0..m-1 in lex order; with m 4, {0, 3} gives {1, 2}, and the last
// combination {m-k..m-1}, or k 0, returns false.
bool lexSuccessor(IntVec& positions, Int m) noexcept {
  const auto k = static_cast<Int>(positions.size());
  Int i = k - 1;
  // The highest position that can still move up: position i may hold at
  // most m - k + i.
  while (i >= 0 && positions[static_cast<std::size_t>(i)] >= m - k + i) --i;
  if (i < 0) return false;
  ++positions[static_cast<std::size_t>(i)];
  for (Int j = i + 1; j < k; ++j)
    positions[static_cast<std::size_t>(j)] = positions[static_cast<std::size_t>(j - 1)] + 1;
  return true;
}

// Decodes index as mixed-radix digits with the last entry fastest; with domains 2 and 3, index 4
// gives {1, 1}. Every domain must be nonzero.
void unpackIndex(const IntVec& paramTupl, const IntVec& paramsDomains, Int index,
                 IntVec& values) {
  values.resize(paramTupl.size());
  for (std::size_t i = paramTupl.size(); i-- > 0;) {
    const Int d = paramsDomains[static_cast<std::size_t>(paramTupl[i])];
    values[i] = index % d;
    index /= d;
  }
}

// Parameter order for the walks: by descending domain size with ties in index order, or the
// identity order.
IntVec positionParams(const IntVec& paramsDomains, bool argsort) {
  if (argsort) return argsortFunc(paramsDomains, SortOrder::Descending);
  IntVec params(paramsDomains.size());
  std::iota(params.begin(), params.end(), Int{0});
  return params;
}

// Bits stand for positions in params, not parameter numbers: with params {1, 0, 2}, tupl {0, 2}
// gives {0, 1, 1}. Throws on a wrong count, an unknown parameter or a repeated one.
Mask maskOfTuple(const IntVec& params, const IntVec& tupl, Int strength, const char* what) {
  const auto n = static_cast<Int>(params.size());
  if (static_cast<Int>(tupl.size()) != strength) {
    throwValueError(std::string(what) + " lists " + std::to_string(tupl.size()) +
                    " parameters, expected " + std::to_string(strength));
  }
  Mask mask(params.size(), 0);
  for (Int p : tupl) {
    const auto it = std::find(params.begin(), params.end(), p);
    if (it == params.end()) {
      throwValueError(std::string(what) + " names parameter " + std::to_string(p) +
                      ", which is not below " + std::to_string(n));
    }
    auto& bit = mask[static_cast<std::size_t>(it - params.begin())];
    if (bit) throwValueError(std::string(what) + " repeats parameter " + std::to_string(p));
    bit = 1;
  }
  return mask;
}

// Lists parameters in params order, not sorted.
void tupleOfMask(const IntVec& params, const Mask& mask, IntVec& out) {
  out.clear();
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(params[i]);
}

ParamTupleWalk::ParamTupleWalk(const IntVec& paramsDomains, Int strength, bool argsort,
                               const IntVec& startTupl, const IntVec& endTupl)
    : strength_(strength) {
  const auto n = static_cast<Int>(paramsDomains.size());
  if (strength < 0) throwValueError("strength " + std::to_string(strength) + " is negative");
  params_ = positionParams(paramsDomains, argsort);
  if (strength > n) {
    // No tuple of more parameters than there are; a bound cannot name one.
    if (!isSentinel(startTupl)) maskOfTuple(params_, startTupl, strength, "start tuple");
    if (!isSentinel(endTupl)) maskOfTuple(params_, endTupl, strength, "end tuple");
    finished_ = true;
    return;
  }
  const auto t = static_cast<std::size_t>(strength);
  // A missing start is the lowest t positions, the first mask in colex order; a missing end is the
  // highest t positions, the last.
  if (isSentinel(startTupl)) {
    currMask_.assign(params_.size(), 0);
    std::fill(currMask_.begin(), currMask_.begin() + static_cast<std::ptrdiff_t>(t), 1);
  } else {
    currMask_ = maskOfTuple(params_, startTupl, strength, "start tuple");
  }
  if (isSentinel(endTupl)) {
    endMask_.assign(params_.size(), 0);
    std::fill(endMask_.end() - static_cast<std::ptrdiff_t>(t), endMask_.end(), 1);
  } else {
    endMask_ = maskOfTuple(params_, endTupl, strength, "end tuple");
  }
  tuple_.reserve(t);
}

// The first call yields the start mask itself, and later calls step it; the end mask is yielded,
// then the walk stops. At strength 0 both masks are all zero, so exactly one empty tuple comes
// out.
bool ParamTupleWalk::next() {
  if (finished_) return false;
  if (started_) {
    // A start after the end runs up to the last combination and stops.
    if (currMask_ == endMask_ || !colexSuccessor(currMask_, strength_)) {
      finished_ = true;
      return false;
    }
  }
  started_ = true;
  tupleOfMask(params_, currMask_, tuple_);
  return true;
}

// maxVals holds each entry's largest value, domain - 1, so a domain of 0 gives -1 and an empty
// walk. A missing end stands for the maxima and is yielded itself; an explicit end is not.
void ValueTupleWalk::reset(const IntVec& maxVals, const IntVec& start, const IntVec& end) {
  maxVals_ = maxVals;
  pendingAdvance_ = false;
  finished_ = std::any_of(maxVals_.begin(), maxVals_.end(), [](Int m) { return m < 0; });
  if (finished_) return;  // an empty domain: no value tuples at all
  if (isSentinel(start)) {
    curr_.assign(maxVals_.size(), 0);
  } else {
    curr_ = start;
  }
  returnEnd_ = isSentinel(end);
  end_ = returnEnd_ ? maxVals_ : end;
}

// Odometer step with entry 0 fastest: with maxima {1, 2}, {1, 0} becomes {0, 1}.
void ValueTupleWalk::advance() noexcept {
  for (std::size_t i = 0; i < curr_.size(); ++i) {
    if (curr_[i] < maxVals_[i]) {
      ++curr_[i];
      return;
    }
    curr_[i] = 0;
  }
}

// The step is delayed to the following call, so the tuple just returned stays in curr_ for the
// caller to read.
bool ValueTupleWalk::next() {
  if (finished_) return false;
  if (pendingAdvance_) {
    advance();
    pendingAdvance_ = false;
  }
  if (curr_ != end_) {
    pendingAdvance_ = true;
    return true;
  }
  finished_ = true;
  return returnEnd_;
}

IntVec maxValsOf(const IntVec& paramTupl, const IntVec& paramsDomains) {
  IntVec maxVals;
  maxVals.reserve(paramTupl.size());
  const auto n = static_cast<Int>(paramsDomains.size());
  // Each parameter is range-checked before it indexes the domains.
  for (Int p : paramTupl) {
    if (p < 0 || p >= n) {
      throwValueError("parameter " + std::to_string(p) + " is not below " + std::to_string(n));
    }
    maxVals.push_back(paramsDomains[static_cast<std::size_t>(p)] - 1);
  }
  return maxVals;
}

void checkValueTuple(const IntVec& paramTupl, const IntVec& paramsDomains, const IntVec& values,
                     const char* what) {
  if (values.size() != paramTupl.size()) {
    throwValueError(std::string(what) + " has " + std::to_string(values.size()) +
                    " values for " + std::to_string(paramTupl.size()) + " parameters");
  }
  // The count is checked first, so maxVals lines up entry for entry with values.
  const IntVec maxVals = maxValsOf(paramTupl, paramsDomains);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] > maxVals[i]) {
      throwValueError(std::string(what) + " gives parameter " + std::to_string(paramTupl[i]) +
                      " the value " + std::to_string(values[i]) + " outside its domain of " +
                      std::to_string(maxVals[i] + 1));
    }
  }
}

ChunkWalk::ChunkWalk(const IntVec& paramsDomains, Int strength, Int chunkSize,
                     InterruptPoll poll)
    : paramsDomains_(paramsDomains),
      walk_(paramsDomains, strength, true, IntVec{-1}, IntVec{-1}),
      chunkSize_(chunkSize),
      poll_(poll) {}

// Adds up the value-tuple counts of successive parameter tuples and stops at the first one that
// overflows the chunk's remaining room, recording where the boundary falls. With chunk 10, 8
// counted and domains {2, 3} (size 6), room is 2 and values_ becomes {0, 1}. The counter then
// restarts at zero for the next parameter tuple.
bool ChunkWalk::next() {
  constexpr Int kMax = std::numeric_limits<Int>::max();
  while (walk_.next()) {
    poll_();
    const IntVec& tupl = walk_.tuple();
    Int size = 1;
    // Negative domains count as empty, and a product of kMax is never taken to fit the room.
    for (Int p : tupl) size = saturatingMul(size, std::max<Int>(paramsDomains_[static_cast<std::size_t>(p)], 0));
    if (size == 0) continue;  // no value tuples to count or cut
    const Int room = chunkSize_ - numTupls_;  // numTupls_ never exceeds max(chunkSize_, 0)
    if (size != kMax && size <= room) {
      numTupls_ += size;
      continue;
    }
    // The count exceeds chunkSize_ at value tuple number `room` of this
    // parameter tuple (odometer order, entry 0 fastest): decode it directly.
    Int k = std::max<Int>(room, 0);
    values_.resize(tupl.size());
    // No domain here is zero, because size is nonzero, so the division is defined.
    for (std::size_t i = 0; i < tupl.size(); ++i) {
      const Int d = paramsDomains_[static_cast<std::size_t>(tupl[i])];
      values_[i] = k % d;
      k /= d;
    }
    numTupls_ = 0;
    return true;
  }
  return false;
}

}  // namespace arrion_core
