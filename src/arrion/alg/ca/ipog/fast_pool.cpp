// Python binding of IPOG's tuple pool: a handle-style module whose
// procedures take the pool handle as their first argument `this`.
#include <nanobind/nanobind.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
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

using arrion_core::procedureDef;
const PyMethodDef kNewTuplesPoolDef = procedureDef("newTuplesPool", newTuplesPool);
const PyMethodDef kSelectBestValueDef = procedureDef("selectBestValue", selectBestValue);
const PyMethodDef kNumCoveredDef = procedureDef("numCovered", onPool<kNumCovered, numCoveredOf>);
const PyMethodDef kNumTuplesDef = procedureDef("numTuples", onPool<kNumTuples, numTuplesOf>);
const PyMethodDef kIsEmptyDef = procedureDef("isEmpty", onPool<kIsEmpty, isEmptyOf>);
const PyMethodDef kRemoveTuplesDef = procedureDef("removeTuples", removeTuples);
const PyMethodDef kCheckCoverageDef = procedureDef("checkCoverage", checkCoverage);
const PyMethodDef kPrintCovMapDef = procedureDef("printCovMap", onPool<kPrint, printCovMapOf>);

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
      !arrion_core::addProcedure(mod, kPrintCovMapDef) || !arrion_core::endModule(mod))
    throw nanobind::python_error();
}
