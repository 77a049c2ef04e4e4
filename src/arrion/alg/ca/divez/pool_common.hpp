// Types, hashing and argument checks shared by the two DIVEZ pool managers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arrion_core/errors.hpp"
#include "arrion_core/test_suite.hpp"
#include "arrion_core/tuples.hpp"

namespace arrion::divez {

using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::PV;
using arrion_core::PVVec;

// Xor-shifts and multiplies spread each input bit over the whole 64-bit output. So keys that
// differ in a few low bits fall in distant buckets.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

struct IntVecHash {
  std::size_t operator()(const IntVec& s) const {
    // Seeding with the length and mixing each element in turn makes the hash depend on both length
    // and element order.
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
    for (int64_t x : s) h = mix64(h ^ static_cast<uint64_t>(x)) + 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h);
  }
};

struct PVHash {
  std::size_t operator()(const PV& pv) const {
    // p goes to the high 32 bits and v to the low ones, so pairs with p and v below 2^32 give
    // distinct inputs before mixing.
    return static_cast<std::size_t>(
        mix64((static_cast<uint64_t>(pv.p) << 32) ^ static_cast<uint64_t>(pv.v)));
  }
};
using PVSet = std::unordered_set<PV, PVHash>;

// For example, {3, 5} with "[" and "]" gives "[3, 5]", and an empty list gives "[]".
inline std::string listText(const IntVec& items, const char* open, const char* close) {
  std::string out = open;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(items[i]);
  }
  return out + close;
}

[[noreturn]] inline void throwKeyError(const std::string& message) {
  throw arrion_core::NativeError(arrion_core::ErrorKind::KeyError, message);
}

// The checks below guard the operations that write into the pool or the
// suite, so that a bad call fails instead of touching foreign memory.

// Returns the domains, so that a member can be built from them once checked.
inline const IntVec& checkModel(const IntVec& domains, int64_t strength) {
  for (std::size_t p = 0; p < domains.size(); ++p)
    if (domains[p] < 1)
      arrion_core::throwValueError("parameter " + std::to_string(p) + " has domain size " +
                                   std::to_string(domains[p]));
  // Strength runs from 1 to the number of parameters; for example, 4 parameters allow 1 to 4. With
  // no parameters, every strength fails.
  if (strength < 1 || strength > static_cast<int64_t>(domains.size()))
    arrion_core::throwValueError("strength " + std::to_string(strength) +
                                 " outside 1 to the number of parameters");
  return domains;
}

inline void checkPair(const IntVec& domains, int64_t p, int64_t v) {
  // p is checked first, since the value check below reads domains[p].
  if (p < 0 || p >= static_cast<int64_t>(domains.size()))
    arrion_core::throwValueError("parameter " + std::to_string(p) + " out of range");
  // Values run from 0 to domain - 1, so -1, the unassigned mark, is rejected.
  if (v < 0 || v >= domains[p])
    arrion_core::throwValueError("value " + std::to_string(v) + " out of range for parameter " +
                                 std::to_string(p));
}

inline void checkPairs(const IntVec& domains, const PVVec& pairs) {
  // fixTupl calls this before fixing any pair, so a bad pair leaves the test unchanged.
  for (const PV& pv : pairs) checkPair(domains, pv.p, pv.v);
}

inline void checkCore(const IntVec& domains, const IntVec& coreParams, const IntVec& coreVals) {
  // Repeated parameters pass here; only emptiness and equal lengths are checked.
  if (coreParams.empty() || coreParams.size() != coreVals.size())
    arrion_core::throwValueError("a core needs as many values as parameters, at least one");
  for (std::size_t i = 0; i < coreParams.size(); ++i)
    checkPair(domains, coreParams[i], coreVals[i]);
}

}  // namespace arrion::divez
