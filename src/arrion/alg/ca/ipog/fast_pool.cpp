// Python binding of IPOG's tuple pool: a handle-style module whose
// procedures take the pool handle as their first argument `this`.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arrion_core/errors.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_callback.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_procedure.hpp"
#include "extension_steps.hpp"
#include "tuples_pool.hpp"

// Exposes IPOG's TuplesPool to Python as a handle that every procedure except newTuplesPool takes
// as its first argument, `this`. The wrappers check arguments wherever the pool's own read is
// unchecked, then forward to the pool. iterTuples walks the uncovered tuples through a cursor and
// holds a shared reference to the pool. horizontalExtension and verticalGrowth run the extension
// loops natively. They send the questions only Python can answer through hook adapters that
// convert between IntVec and Python lists and ints.
ARRION_HANDLE(arrion::ipog::TuplesPool, "TuplesPool");

namespace {

using arrion::ipog::TuplesPool;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::Callable;
using arrion_core::CallableOrNone;
using arrion_core::PyRef;
using arrion_core::signature;

// The pool's constructor validates its arguments and throws ValueError on bad ones, so makeHandle
// is reached only for a valid pool.
PyObject* newTuplesPool(const IntVec& domains, Int strength, const IntVec& prevParams, Int p) {
  return arrion_core::makeHandle(std::make_shared<TuplesPool>(domains, strength, prevParams, p));
}
// The number is how many of the leading names are required, and here all four are.
constexpr auto kNew = signature("newTuplesPool", 4, "paramsDomains", "strength", "prevParams", "p");

// The reads check their arguments first: the pool's own reads are
// unchecked fast paths for native callers.
IntVec selectBestValue(TuplesPool& pool, const IntVec& testCase, const IntVec& pvs) {
  // With a domain of 4 for p, pvs [0, 4] is refused here, because entry base + 4 would fall into
  // the next block or past the map.
  pool.checkTest(testCase, pvs);
  return pool.selectBestValue(testCase, pvs);
}
constexpr auto kSelect = signature("selectBestValue", 3, "this", "testCase", "pvs");

Int numCovered(TuplesPool& pool) { return pool.numCovered(); }
constexpr auto kNumCovered = signature("numCovered", 1, "this");

Int numTuples(TuplesPool& pool) { return pool.numTuples(); }
constexpr auto kNumTuples = signature("numTuples", 1, "this");

bool isEmpty(TuplesPool& pool) { return pool.isEmpty(); }
constexpr auto kIsEmpty = signature("isEmpty", 1, "this");

// There is no check here because TuplesPool::removeTuples runs checkTest itself before it marks
// anything.
Int removeTuples(TuplesPool& pool, const IntVec& testCase, Int val) {
  return pool.removeTuples(testCase, val);
}
constexpr auto kRemove = signature("removeTuples", 3, "this", "testCase", "val");

Int checkCoverage(TuplesPool& pool, const IntVec& testCase, Int val) {
  // val must lie in [0, domain of p); -1 is accepted only inside testCase, where it leaves that
  // parameter unassigned.
  pool.checkTest(testCase, val);
  return pool.checkCoverage(testCase, val);
}
constexpr auto kCheck = signature("checkCoverage", 3, "this", "testCase", "val");

void printCovMap(TuplesPool& pool) {
  // Straight to the process's standard output, flushed at once.
  const std::string line = pool.covMapText() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
constexpr auto kPrint = signature("printCovMap", 1, "this");

// Walks the uncovered entries of a pool, reading it live.
class IterTuples : public arrion_core::NativeIterator {
 public:
  static constexpr auto kSignature = signature("iterTuples", 1, "this");
  static constexpr const char* kTypeName = "arrion.alg.ca.ipog.fast_pool.iterTuples";

  // The shared pointer keeps the pool alive for as long as the iterator exists.
  explicit IterTuples(std::shared_ptr<const TuplesPool> pool) : pool_(std::move(pool)) {}

  static std::unique_ptr<NativeIterator> create(std::shared_ptr<TuplesPool> pool) {
    return std::make_unique<IterTuples>(std::move(pool));
  }

  PyObject* next() override {
    // Returning nullptr ends the Python iteration. The cursor starts at block 0, entry 0, and
    // tuples marked covered after the iterator was made are skipped when the walk reaches them.
    if (!pool_->nextUncovered(cursor_, params_, vals_)) return nullptr;
    // Each item is ([sub-tuple params..., p], [their values]), and it is built fresh from the
    // reused buffers.
    return arrion_core::buildTupleOf(arrion_core::buildIntList(params_),
                                     arrion_core::buildIntList(vals_));
  }

 private:
  std::shared_ptr<const TuplesPool> pool_;
  TuplesPool::Cursor cursor_;
  IntVec params_;
  IntVec vals_;
};

// --- extension steps: the loops run here, the questions go back to Python

class PyHorizontalHooks : public arrion::ipog::HorizontalHooks {
 public:
  // Either callback may be None, because horizontalExtension switches on the matching feature only
  // when the callback was given.
  PyHorizontalHooks(CallableOrNone allowedValues, CallableOrNone shuffle)
      : allowedValues_(allowedValues), shuffle_(shuffle) {}

  IntVec allowedValues(std::size_t test) override {
    return arrion_core::intVecOf(
        arrion_core::callPython(allowedValues_.fn, PyRef(PyLong_FromSize_t(test))));
  }

  // The callback shuffles a list in place; what it leaves must still be a
  // permutation of the positions, or the choice would read past them.
  void shuffle(IntVec& positions) override {
    // The positions go out as a fresh list so the callback can shuffle it in place, and the result
    // is read back from that same list object.
    const PyRef list = arrion_core::ownedOrThrow(arrion_core::buildIntList(positions));
    arrion_core::callPython(shuffle_.fn, list);
    IntVec shuffled = arrion_core::intVecOf(list);
    IntVec expected = positions;
    IntVec got = shuffled;
    // Comparing sorted copies ignores order: [2, 0, 1] for [0, 1, 2] passes, while [0, 0, 1]
    // fails, as does a list that lost or gained an entry.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    if (got != expected)
      arrion_core::throwValueError("shuffle did not leave a permutation of its list");
    // positions is replaced only after the check, so on a ValueError it keeps its old order.
    positions = std::move(shuffled);
  }

 private:
  CallableOrNone allowedValues_;
  CallableOrNone shuffle_;
};

class PyVerticalHooks : public arrion::ipog::VerticalHooks {
 public:
  // All three callbacks are required here, unlike the horizontal ones.
  PyVerticalHooks(Callable tupleAllowed, Callable unionAllowed, Callable place)
      : tupleAllowed_(tupleAllowed), unionAllowed_(unionAllowed), place_(place) {}

  bool tupleAllowed(const IntVec& params, const IntVec& vals) override {
    // Any Python object is accepted as the answer, and truthOf reduces it to a bool.
    return arrion_core::truthOf(arrion_core::callPython(tupleAllowed_.fn, listOf(params),
                                                        listOf(vals)));
  }
  bool unionAllowed(std::size_t test, const IntVec& params, const IntVec& vals) override {
    return arrion_core::truthOf(callAtTest(unionAllowed_, test, params, vals));
  }
  void place(std::size_t test, const IntVec& params, const IntVec& vals) override {
    // The Python return value of place is dropped.
    callAtTest(place_, test, params, vals);
  }

 private:
  static PyRef listOf(const IntVec& v) { return PyRef(arrion_core::buildIntList(v)); }
  // Shared by unionAllowed and place, which both pass (test index, params list, values list).
  static PyRef callAtTest(Callable callback, std::size_t test, const IntVec& params,
                          const IntVec& vals) {
    return arrion_core::callPython(callback.fn, PyRef(PyLong_FromSize_t(test)), listOf(params),
                                   listOf(vals));
  }

  Callable tupleAllowed_;
  Callable unionAllowed_;
  Callable place_;
};

// (covered, [value or None per visited test]); see extendHorizontally.
PyObject* horizontalExtension(TuplesPool& pool, const std::vector<IntVec>& tests,
                              const IntVec& values, CallableOrNone allowedValues,
                              CallableOrNone shuffle) {
  PyHorizontalHooks hooks(allowedValues, shuffle);
  // A given allowedValues switches on per-test candidates and a given shuffle switches on random
  // tie breaks. Passing None for both uses `values` for every test and keeps its order for ties.
  const auto result = arrion::ipog::extendHorizontally(pool, tests, values,
                                                       static_cast<bool>(allowedValues),
                                                       static_cast<bool>(shuffle), hooks);
  return arrion_core::buildTupleOf(
      arrion_core::buildInt(result.covered),
      arrion_core::buildList(result.vals.size(), [&](std::size_t i) {
        const Int v = result.vals[i];
        // Tests that got no value hold -1 in result.vals and come out as None, so vals [2, -1, 0]
        // becomes [2, None, 0].
        return v < 0 ? arrion_core::noneResult() : arrion_core::buildInt(v);
      }));
}
constexpr auto kHorizontal = signature("horizontalExtension", 5, "this", "tests", "values",
                                       "allowedValues", "shuffle");

// (nNew, nFit, nFitInNew, nForbidden); see growVertically.
PyObject* verticalGrowth(TuplesPool& pool, std::vector<IntVec> tests,
                         const std::vector<IntVec>& status, Callable tupleAllowed,
                         Callable unionAllowed, Callable place) {
  // tests arrives by value, so the tests growVertically appends go into this local copy only and
  // the Python list is left unchanged. The caller learns of every placement, new tests included,
  // through place.
  PyVerticalHooks hooks(tupleAllowed, unionAllowed, place);
  const auto counts = arrion::ipog::growVertically(pool, tests, status, hooks);
  return arrion_core::buildTupleOf(
      arrion_core::buildInt(counts.nNew), arrion_core::buildInt(counts.nFit),
      arrion_core::buildInt(counts.nFitInNew), arrion_core::buildInt(counts.nForbidden));
}
constexpr auto kVertical = signature("verticalGrowth", 6, "this", "tests", "status",
                                     "tupleAllowed", "unionAllowed", "place");

using arrion_core::procedureDef;
const PyMethodDef kProcedures[] = {
    procedureDef<kNew, newTuplesPool>(),
    procedureDef<kSelect, selectBestValue>(),
    procedureDef<kNumCovered, numCovered>(),
    procedureDef<kNumTuples, numTuples>(),
    procedureDef<kIsEmpty, isEmpty>(),
    procedureDef<kRemove, removeTuples>(),
    procedureDef<kCheck, checkCoverage>(),
};
// Registered after the iterator type, in the module's attribute order.
const PyMethodDef kLateProcedures[] = {
    procedureDef<kPrint, printCovMap>(),
    procedureDef<kHorizontal, horizontalExtension>(),
    procedureDef<kVertical, verticalGrowth>(),
};

}  // namespace

NB_MODULE(fast_pool, m) {
  PyObject* mod = m.ptr();
  // Registration order is the module's attribute order.
  bool ok = arrion_core::beginModule(mod);
  // The && chain stops at the first failed step, and the pending Python error is then raised as
  // nanobind::python_error.
  for (const PyMethodDef& def : kProcedures) ok = ok && arrion_core::addProcedure(mod, def);
  ok = ok && arrion_core::addIteratorType<IterTuples>(mod);
  for (const PyMethodDef& def : kLateProcedures) ok = ok && arrion_core::addProcedure(mod, def);
  ok = ok && arrion_core::endModule(mod);
  if (!ok) throw nanobind::python_error();
}
