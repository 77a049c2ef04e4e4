// Python binding of IPOG's tuple pool: a handle-style module whose
// procedures take the pool handle as their first argument `this`.
#include <nanobind/nanobind.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_procedure.hpp"
#include "tuples_pool.hpp"

ARRION_HANDLE(arrion::ipog::TuplesPool, "TuplesPool");

namespace {

using arrion::ipog::TuplesPool;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::signature;

PyObject* newTuplesPool(const IntVec& domains, Int strength, const IntVec& prevParams, Int p) {
  return arrion_core::makeHandle(std::make_shared<TuplesPool>(domains, strength, prevParams, p));
}
constexpr auto kNew = signature("newTuplesPool", 4, "paramsDomains", "strength", "prevParams", "p");

// The reads check their arguments first: the pool's own reads are
// unchecked fast paths for native callers.
IntVec selectBestValue(TuplesPool& pool, const IntVec& testCase, const IntVec& pvs) {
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

Int removeTuples(TuplesPool& pool, const IntVec& testCase, Int val) {
  return pool.removeTuples(testCase, val);
}
constexpr auto kRemove = signature("removeTuples", 3, "this", "testCase", "val");

Int checkCoverage(TuplesPool& pool, const IntVec& testCase, Int val) {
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

  explicit IterTuples(std::shared_ptr<const TuplesPool> pool) : pool_(std::move(pool)) {}

  static std::unique_ptr<NativeIterator> create(std::shared_ptr<TuplesPool> pool) {
    return std::make_unique<IterTuples>(std::move(pool));
  }

  PyObject* next() override {
    if (!pool_->nextUncovered(cursor_, params_, vals_)) return nullptr;
    return arrion_core::buildTupleOf(arrion_core::buildIntList(params_),
                                     arrion_core::buildIntList(vals_));
  }

 private:
  std::shared_ptr<const TuplesPool> pool_;
  TuplesPool::Cursor cursor_;
  IntVec params_;
  IntVec vals_;
};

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
const PyMethodDef kPrintCovMapDef = procedureDef<kPrint, printCovMap>();

}  // namespace

NB_MODULE(fast_pool, m) {
  PyObject* mod = m.ptr();
  // Registration order is the module's attribute order.
  bool ok = arrion_core::beginModule(mod);
  for (const PyMethodDef& def : kProcedures) ok = ok && arrion_core::addProcedure(mod, def);
  ok = ok && arrion_core::addIteratorType<IterTuples>(mod) &&
       arrion_core::addProcedure(mod, kPrintCovMapDef) && arrion_core::endModule(mod);
  if (!ok) throw nanobind::python_error();
}
