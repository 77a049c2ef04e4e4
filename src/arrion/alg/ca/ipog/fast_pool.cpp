// Python binding of IPOG's tuple pool: a handle-style module whose
// procedures take the pool handle as their first argument `this`.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arrion_core/errors.hpp"
#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "extension_steps.hpp"
#include "tuples_pool.hpp"

namespace {

using arrion::ipog::TuplesPool;
using arrion_core::bindArgs;
using arrion_core::guarded;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::Signature;
using arrion_core::toHandle;
using arrion_core::toInt;
using arrion_core::toIntSeq;

const arrion_core::HandleType<TuplesPool> kPoolHandle{"TuplesPool"};

constexpr const char* kThisArgs[] = {"this"};

// A procedure that takes only the handle and returns Fn(pool).
template <const Signature& Sig, PyObject* (*Fn)(TuplesPool&)>
constexpr arrion_core::FastProcedure onPool =
    &arrion_core::handleProcedure<TuplesPool, kPoolHandle, Sig, Fn>;

constexpr const char* kNewArgs[] = {"paramsDomains", "strength", "prevParams", "p"};
constexpr Signature kNew{"newTuplesPool", kNewArgs, 4, 4};

PyObject* newTuplesPool(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[4];
  IntVec domains, prevParams;
  Int strength, p;
  if (!bindArgs(kNew, args, nargs, kwnames, a) || !toIntSeq(a[0], domains) ||
      !toInt(a[1], strength) || !toIntSeq(a[2], prevParams) || !toInt(a[3], p))
    return nullptr;
  return guarded(module, [&] {
    return arrion_core::makeHandle(
        kPoolHandle,
        std::make_shared<TuplesPool>(std::move(domains), strength, std::move(prevParams), p));
  });
}

constexpr const char* kSelectArgs[] = {"this", "testCase", "pvs"};
constexpr Signature kSelect{"selectBestValue", kSelectArgs, 3, 3};

PyObject* selectBestValue(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[3];
  TuplesPool* pool;
  IntVec testCase, pvs;
  if (!bindArgs(kSelect, args, nargs, kwnames, a) || !toHandle(a[0], kPoolHandle, pool) ||
      !toIntSeq(a[1], testCase) || !toIntSeq(a[2], pvs))
    return nullptr;
  return guarded(module, [&] {
    return arrion_core::buildIntList(pool->selectBestValue(testCase, pvs));
  });
}

constexpr Signature kNumCovered{"numCovered", kThisArgs, 1, 1};
PyObject* numCoveredOf(TuplesPool& pool) { return arrion_core::buildInt(pool.numCovered()); }

constexpr Signature kNumTuples{"numTuples", kThisArgs, 1, 1};
PyObject* numTuplesOf(TuplesPool& pool) { return arrion_core::buildInt(pool.numTuples()); }

constexpr Signature kIsEmpty{"isEmpty", kThisArgs, 1, 1};
PyObject* isEmptyOf(TuplesPool& pool) { return arrion_core::buildBool(pool.isEmpty()); }

constexpr const char* kTestValArgs[] = {"this", "testCase", "val"};
constexpr Signature kRemove{"removeTuples", kTestValArgs, 3, 3};
constexpr Signature kCheck{"checkCoverage", kTestValArgs, 3, 3};

// removeTuples and checkCoverage share their arguments.
template <const Signature& Sig, class Fn>
PyObject* onTestVal(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Fn fn) {
  PyObject* a[3];
  TuplesPool* pool;
  IntVec testCase;
  Int val;
  if (!bindArgs(Sig, args, nargs, kwnames, a) || !toHandle(a[0], kPoolHandle, pool) ||
      !toIntSeq(a[1], testCase) || !toInt(a[2], val))
    return nullptr;
  return guarded(module, [&] { return arrion_core::buildInt(fn(*pool, testCase, val)); });
}

PyObject* removeTuples(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return onTestVal<kRemove>(module, args, nargs, kwnames,
                            [](TuplesPool& pool, const IntVec& test, Int val) {
                              return pool.removeTuples(test, val);
                            });
}

PyObject* checkCoverage(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return onTestVal<kCheck>(module, args, nargs, kwnames,
                           [](TuplesPool& pool, const IntVec& test, Int val) {
                             return pool.checkCoverage(test, val);
                           });
}

constexpr Signature kPrint{"printCovMap", kThisArgs, 1, 1};
PyObject* printCovMapOf(TuplesPool& pool) {
  // Straight to the process's standard output, flushed at once.
  const std::string line = pool.covMapText() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return arrion_core::noneResult();
}

// Walks the uncovered entries of a pool, reading it live.
class IterTuples : public arrion_core::NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"this"};
  static constexpr Signature kSignature{"iterTuples", kArgs, 1, 1};
  static constexpr const char* kTypeName = "arrion.alg.ca.ipog.fast_pool.iterTuples";

  explicit IterTuples(std::shared_ptr<const TuplesPool> pool) : pool_(std::move(pool)) {}

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* bound) {
    std::shared_ptr<TuplesPool> pool;
    if (!toHandle(bound[0], kPoolHandle, pool)) return nullptr;
    return std::make_unique<IterTuples>(std::move(pool));
  }

  PyObject* next() override {
    if (!pool_->nextUncovered(cursor_, params_, vals_)) return nullptr;
    PyObject* items[2] = {arrion_core::buildIntList(params_), arrion_core::buildIntList(vals_)};
    return arrion_core::buildTupleSteal(items, 2);
  }

 private:
  std::shared_ptr<const TuplesPool> pool_;
  TuplesPool::Cursor cursor_;
  IntVec params_;
  IntVec vals_;
};

// --- extension steps: the loops run here, the questions go back to Python

// Thrown out of a hook whose Python callback failed; the Python error is
// already set and passes through unchanged.
struct CallbackFailed {};

PyObject* checked(PyObject* result) {
  if (result == nullptr) throw CallbackFailed{};
  return result;
}

// A callable, or nullptr for None where None is accepted.
bool toCallable(PyObject* obj, bool noneAllowed, PyObject*& out) {
  if (noneAllowed && obj == Py_None) {
    out = nullptr;
    return true;
  }
  if (!PyCallable_Check(obj)) return arrion_core::conversionError("callable");
  out = obj;
  return true;
}

// callback(leading, params, vals), or callback(params, vals) without
// `leading` (borrowed).
PyObject* callWithTuple(PyObject* callback, PyObject* leading, const IntVec& params,
                        const IntVec& vals) {
  PyObject* items[3] = {leading, arrion_core::buildIntList(params),
                        arrion_core::buildIntList(vals)};
  PyObject* const* args = leading ? items : items + 1;
  const std::size_t n = leading ? 3 : 2;
  PyObject* result = nullptr;
  if (items[1] && items[2]) result = PyObject_Vectorcall(callback, args, n, nullptr);
  Py_XDECREF(items[1]);
  Py_XDECREF(items[2]);
  return checked(result);
}

bool truthOf(PyObject* result) {
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (truth < 0) throw CallbackFailed{};
  return truth == 1;
}

class PyHorizontalHooks : public arrion::ipog::HorizontalHooks {
 public:
  PyHorizontalHooks(PyObject* allowedValues, PyObject* shuffle)
      : allowedValues_(allowedValues), shuffle_(shuffle) {}

  IntVec allowedValues(std::size_t test) override {
    PyObject* index = checked(PyLong_FromSize_t(test));
    PyObject* result = PyObject_CallOneArg(allowedValues_, index);
    Py_DECREF(index);
    checked(result);
    IntVec values;
    const bool ok = toIntSeq(result, values);
    Py_DECREF(result);
    if (!ok) throw CallbackFailed{};
    return values;
  }

  void shuffle(IntVec& positions) override {
    PyObject* list = checked(arrion_core::buildIntList(positions));
    PyObject* result = PyObject_CallOneArg(shuffle_, list);
    IntVec shuffled;
    const bool ok = result != nullptr && toIntSeq(list, shuffled);
    Py_XDECREF(result);
    Py_DECREF(list);
    if (!ok) throw CallbackFailed{};
    IntVec expected = positions;
    IntVec got = shuffled;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    if (got != expected)
      arrion_core::throwValueError("shuffle did not leave a permutation of its list");
    positions = std::move(shuffled);
  }

 private:
  PyObject* allowedValues_;
  PyObject* shuffle_;
};

class PyVerticalHooks : public arrion::ipog::VerticalHooks {
 public:
  PyVerticalHooks(PyObject* tupleAllowed, PyObject* unionAllowed, PyObject* place)
      : tupleAllowed_(tupleAllowed), unionAllowed_(unionAllowed), place_(place) {}

  bool tupleAllowed(const IntVec& params, const IntVec& vals) override {
    return truthOf(callWithTuple(tupleAllowed_, nullptr, params, vals));
  }
  bool unionAllowed(std::size_t test, const IntVec& params, const IntVec& vals) override {
    return truthOf(callAtTest(unionAllowed_, test, params, vals));
  }
  void place(std::size_t test, const IntVec& params, const IntVec& vals) override {
    Py_DECREF(callAtTest(place_, test, params, vals));
  }

 private:
  static PyObject* callAtTest(PyObject* callback, std::size_t test, const IntVec& params,
                              const IntVec& vals) {
    PyObject* index = checked(PyLong_FromSize_t(test));
    PyObject* result = nullptr;
    try {
      result = callWithTuple(callback, index, params, vals);
    } catch (...) {
      Py_DECREF(index);
      throw;
    }
    Py_DECREF(index);
    return result;
  }

  PyObject* tupleAllowed_;
  PyObject* unionAllowed_;
  PyObject* place_;
};

// Runs `body` like guarded, letting a callback's own Python error through.
template <class Body>
PyObject* guardedWithCallbacks(PyObject* module, Body&& body) {
  return guarded(module, [&]() -> PyObject* {
    try {
      return body();
    } catch (const CallbackFailed&) {
      return nullptr;
    }
  });
}

constexpr const char* kHorizontalArgs[] = {"this", "tests", "values", "allowedValues",
                                           "shuffle"};
constexpr Signature kHorizontal{"horizontalExtension", kHorizontalArgs, 5, 5};

// (covered, [value or None per visited test]); see extendHorizontally.
PyObject* horizontalExtension(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[5];
  std::shared_ptr<TuplesPool> pool;
  std::vector<IntVec> tests;
  IntVec values;
  PyObject* allowedValues;
  PyObject* shuffle;
  if (!bindArgs(kHorizontal, args, nargs, kwnames, a) || !toHandle(a[0], kPoolHandle, pool) ||
      !arrion_core::toIntSeqSeq(a[1], tests) || !toIntSeq(a[2], values) ||
      !toCallable(a[3], true, allowedValues) || !toCallable(a[4], true, shuffle))
    return nullptr;
  return guardedWithCallbacks(module, [&]() -> PyObject* {
    PyHorizontalHooks hooks(allowedValues, shuffle);
    const auto result = arrion::ipog::extendHorizontally(
        *pool, tests, values, allowedValues != nullptr, shuffle != nullptr, hooks);
    PyObject* vals = PyList_New(static_cast<Py_ssize_t>(result.vals.size()));
    if (vals == nullptr) return nullptr;
    for (std::size_t i = 0; i < result.vals.size(); ++i) {
      const Int v = result.vals[i];
      PyObject* item = v < 0 ? Py_NewRef(Py_None) : arrion_core::buildInt(v);
      if (item == nullptr) {
        Py_DECREF(vals);
        return nullptr;
      }
      PyList_SET_ITEM(vals, static_cast<Py_ssize_t>(i), item);
    }
    PyObject* items[2] = {arrion_core::buildInt(result.covered), vals};
    return arrion_core::buildTupleSteal(items, 2);
  });
}

constexpr const char* kVerticalArgs[] = {"this", "tests", "status", "tupleAllowed",
                                         "unionAllowed", "place"};
constexpr Signature kVertical{"verticalGrowth", kVerticalArgs, 6, 6};

// (nNew, nFit, nFitInNew, nForbidden); see growVertically.
PyObject* verticalGrowth(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[6];
  std::shared_ptr<TuplesPool> pool;
  std::vector<IntVec> tests, status;
  PyObject* tupleAllowed;
  PyObject* unionAllowed;
  PyObject* place;
  if (!bindArgs(kVertical, args, nargs, kwnames, a) || !toHandle(a[0], kPoolHandle, pool) ||
      !arrion_core::toIntSeqSeq(a[1], tests) || !arrion_core::toIntSeqSeq(a[2], status) ||
      !toCallable(a[3], false, tupleAllowed) || !toCallable(a[4], false, unionAllowed) ||
      !toCallable(a[5], false, place))
    return nullptr;
  return guardedWithCallbacks(module, [&]() -> PyObject* {
    PyVerticalHooks hooks(tupleAllowed, unionAllowed, place);
    const auto counts = arrion::ipog::growVertically(*pool, tests, status, hooks);
    PyObject* items[4] = {arrion_core::buildInt(counts.nNew), arrion_core::buildInt(counts.nFit),
                          arrion_core::buildInt(counts.nFitInNew),
                          arrion_core::buildInt(counts.nForbidden)};
    return arrion_core::buildTupleSteal(items, 4);
  });
}

using arrion_core::procedureDef;
const PyMethodDef kNewTuplesPoolDef = procedureDef("newTuplesPool", newTuplesPool);
const PyMethodDef kSelectBestValueDef = procedureDef("selectBestValue", selectBestValue);
const PyMethodDef kNumCoveredDef = procedureDef("numCovered", onPool<kNumCovered, numCoveredOf>);
const PyMethodDef kNumTuplesDef = procedureDef("numTuples", onPool<kNumTuples, numTuplesOf>);
const PyMethodDef kIsEmptyDef = procedureDef("isEmpty", onPool<kIsEmpty, isEmptyOf>);
const PyMethodDef kRemoveTuplesDef = procedureDef("removeTuples", removeTuples);
const PyMethodDef kCheckCoverageDef = procedureDef("checkCoverage", checkCoverage);
const PyMethodDef kPrintCovMapDef = procedureDef("printCovMap", onPool<kPrint, printCovMapOf>);
const PyMethodDef kHorizontalDef = procedureDef("horizontalExtension", horizontalExtension);
const PyMethodDef kVerticalDef = procedureDef("verticalGrowth", verticalGrowth);

}  // namespace

NB_MODULE(fast_pool, m) {
  PyObject* mod = m.ptr();
  if (!arrion_core::beginModule(mod) || !arrion_core::addProcedure(mod, kNewTuplesPoolDef) ||
      !arrion_core::addProcedure(mod, kSelectBestValueDef) ||
      !arrion_core::addProcedure(mod, kNumCoveredDef) ||
      !arrion_core::addProcedure(mod, kNumTuplesDef) ||
      !arrion_core::addProcedure(mod, kIsEmptyDef) ||
      !arrion_core::addProcedure(mod, kRemoveTuplesDef) ||
      !arrion_core::addProcedure(mod, kCheckCoverageDef) ||
      !arrion_core::addIteratorType<IterTuples>(mod) ||
      !arrion_core::addProcedure(mod, kPrintCovMapDef) ||
      !arrion_core::addProcedure(mod, kHorizontalDef) ||
      !arrion_core::addProcedure(mod, kVerticalDef) || !arrion_core::endModule(mod))
    throw nanobind::python_error();
}
