// Tuple enumeration shared by every native module: the stable argsort of
// domain sizes, colexicographic parameter-tuple walks over position masks,
// the odometer walk over the value tuples of one parameter tuple, and the
// cutting of the whole tuple space into chunks. Pure C++: no interpreter.
//
// Orders are a contract between processes (a master cuts ranges, workers
// walk them), so every walker here must keep them exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "arrion_core/interrupt.hpp"

namespace arrion_core {

using Int = std::int64_t;
using IntVec = std::vector<Int>;
// One byte per position; a set byte means the position is in the tuple.
using Mask = std::vector<std::uint8_t>;

// A (parameter, value) pair; ordered by parameter, then value.
struct PV {
  Int p;
  Int v;
};
inline bool operator==(const PV& a, const PV& b) noexcept { return a.p == b.p && a.v == b.v; }
inline bool operator!=(const PV& a, const PV& b) noexcept { return !(a == b); }
inline bool operator<(const PV& a, const PV& b) noexcept {
  return a.p < b.p || (a.p == b.p && a.v < b.v);
}
using PVVec = std::vector<PV>;

enum class SortOrder { Descending, Ascending };

// Positions 0 .. len(a)-1 stably sorted by a[i]; with Descending the larger
// value comes first and equal values keep ascending position.
IntVec argsortFunc(const IntVec& a, SortOrder order);

// Sets mask[s .. e-1] to val when s < e; does nothing otherwise.
void setSeq(Mask& mask, Int s, Int e, std::uint8_t val);

// A tuple bound that is exactly [-1] means "not given".
bool isSentinel(const IntVec& bound) noexcept;

// Replaces `mask` (with `strength` set positions) by its colexicographic
// successor in place. Returns false, leaving the mask unchanged, when it is
// already the last combination.
bool colexSuccessor(Mask& mask, Int strength);

// Replaces `positions` (k rising indexes into a list of m entries) by the
// next k-subset in lexicographic order, the last position advancing
// fastest. Returns false, leaving the positions unchanged, after the last
// subset (at once for k = 0).
bool lexSuccessor(IntVec& positions, Int m) noexcept;

// Values of the mixed-radix `index` over the domains of `paramTupl`, the
// last parameter least significant, written to `values` in tuple order.
void unpackIndex(const IntVec& paramTupl, const IntVec& paramsDomains, Int index,
                 IntVec& values);

// a * b for non-negative factors (Int or std::uint64_t), saturating at the
// type's largest value instead of overflowing.
template <class T>
T saturatingMul(T a, T b) noexcept {
  static_assert(std::is_integral_v<T>, "integer factors only");
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<T>::max();
  return out;
}

// Positions into `params`: [0 .. n-1], or argsortFunc(domains, Descending).
IntVec positionParams(const IntVec& paramsDomains, bool argsort);

// Mask of a parameter tuple given by its parameters (any order). Throws a
// ValueError NativeError unless it lists `strength` distinct parameters of
// `params`. `what` names the bound in the message.
Mask maskOfTuple(const IntVec& params, const IntVec& tupl, Int strength,
                 const char* what);

// The parameters at the set positions of `mask`, in position order.
void tupleOfMask(const IntVec& params, const Mask& mask, IntVec& out);

// Walks the parameter tuples of one strength in colexicographic order of
// their position sets, from a start tuple to an end tuple, both inclusive
// ([-1] for either means the first / last tuple).
class ParamTupleWalk {
 public:
  // Throws ValueError for a negative strength or a malformed bound; a
  // strength above n walks nothing.
  ParamTupleWalk(const IntVec& paramsDomains, Int strength, bool argsort,
                 const IntVec& startTupl, const IntVec& endTupl);

  // Moves to the next tuple; false once the end tuple has been passed.
  bool next();
  // The current tuple, parameters in position order.
  const IntVec& tuple() const noexcept { return tuple_; }
  const Mask& mask() const noexcept { return currMask_; }
  bool atEnd() const noexcept { return currMask_ == endMask_; }
  const IntVec& params() const noexcept { return params_; }

 private:
  IntVec params_;
  Mask currMask_;
  Mask endMask_;
  Int strength_;
  IntVec tuple_;
  bool started_ = false;
  bool finished_ = false;
};

// The odometer walk over the value tuples of one parameter tuple: entry 0
// changes fastest. Starts at `start` (all zeros for [-1]); a given `end` is
// exclusive, without one the walk ends with the largest tuple, included.
// A parameter tuple with an empty domain has no value tuples.
class ValueTupleWalk {
 public:
  ValueTupleWalk() = default;
  // maxVals[i] is the largest value of entry i (domain size - 1).
  void reset(const IntVec& maxVals, const IntVec& start, const IntVec& end);
  // Moves to the next value tuple; false when the walk is finished.
  bool next();
  const IntVec& values() const noexcept { return curr_; }

 private:
  void advance() noexcept;

  IntVec maxVals_;
  IntVec curr_;
  IntVec end_;
  bool returnEnd_ = true;
  bool pendingAdvance_ = false;
  bool finished_ = true;
};

// Checks that `values` holds one in-domain value per entry of `paramTupl`;
// throws ValueError otherwise.
void checkValueTuple(const IntVec& paramTupl, const IntVec& paramsDomains,
                     const IntVec& values, const char* what);

// Largest values (domain - 1) of the parameters of `paramTupl`; throws
// ValueError for a parameter outside the domains list.
IntVec maxValsOf(const IntVec& paramTupl, const IntVec& paramsDomains);

// Cuts the value tuples of all parameter tuples of one strength (parameters
// sorted by decreasing domain size) into chunks of `chunkSize` counted
// value tuples and yields the value tuple at which each later chunk begins.
// Parameter tuples that fit whole are counted by their size; in the tuple
// where a chunk fills up the boundary is computed directly, so no value
// tuple is ever walked one by one.
class ChunkWalk {
 public:
  // `poll` runs at every parameter tuple passed over.
  ChunkWalk(const IntVec& paramsDomains, Int strength, Int chunkSize,
            InterruptPoll poll = InterruptPoll());
  // Moves to the next boundary; false when the space is exhausted.
  bool next();
  // The boundary's parameters (position order) and their values.
  const IntVec& params() const noexcept { return walk_.tuple(); }
  const IntVec& values() const noexcept { return values_; }

 private:
  IntVec paramsDomains_;
  ParamTupleWalk walk_;
  Int chunkSize_;
  InterruptPoll poll_;
  Int numTupls_ = 0;
  IntVec values_;
};

}  // namespace arrion_core
