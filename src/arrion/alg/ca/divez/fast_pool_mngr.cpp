// Python binding of the DIVEZ pool manager: a handle-style module whose
// procedures take the manager handle as their first argument `this`.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

#include "arrion_core/pool_binding.hpp"
#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/uncovered.hpp"
#include "pool_manager.hpp"

namespace {

using arrion::divez::FastPoolManager;
using arrion_core::bindArgs;
using arrion_core::buildBool;
using arrion_core::buildInt;
using arrion_core::buildIntList;
using arrion_core::guarded;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::PV;
using arrion_core::Signature;
using arrion_core::toHandle;
using arrion_core::toInt;
using arrion_core::toIntSeq;
using arrion_core::toIntSeqSeq;
using arrion_core::toPairSeq;

const arrion_core::HandleType<FastPoolManager> kManagerHandle{"FastPoolManager"};

constexpr const char* kThisArgs[] = {"this"};

// A procedure that takes only the handle and returns Fn(manager).
template <const Signature& Sig, PyObject* (*Fn)(FastPoolManager&)>
constexpr arrion_core::FastProcedure onManager =
    &arrion_core::handleProcedure<FastPoolManager, kManagerHandle, Sig, Fn>;

constexpr const char* kNewArgs[] = {"paramsDomains", "strength", "maxPoolSize"};
constexpr Signature kNew{"newFastPoolManager", kNewArgs, 3, 2};

PyObject* newFastPoolManager(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  IntVec domains;
  Int strength, maxPoolSize;
  if (!arrion_core::toManagerArgs(kNew, args, nargs, kwnames, domains, strength, maxPoolSize))
    return nullptr;
  return guarded(module, [&] {
    return arrion_core::makeHandle(
        kManagerHandle,
        std::make_shared<FastPoolManager>(std::move(domains), strength, maxPoolSize));
  });
}

constexpr Signature kMore{"more_tuples_to_cover", kThisArgs, 1, 1};
PyObject* moreTuplesToCoverOf(FastPoolManager& m) { return buildBool(m.moreTuplesToCover()); }

constexpr Signature kFill{"fill_pool", kThisArgs, 1, 1};
PyObject* fillPoolOf(FastPoolManager& m) { return arrion_core::fillPoolResult(m.fillPool()); }

constexpr const char* kAddArgs[] = {"this", "testCase"};
constexpr Signature kAdd{"add_test_case", kAddArgs, 2, 2};
PyObject* addTestCase(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* a[2];
  FastPoolManager* manager;
  IntVec testCase;
  if (!bindArgs(kAdd, args, nargs, kwnames, a) || !toHandle(a[0], kManagerHandle, manager) ||
      !toIntSeq(a[1], testCase))
    return nullptr;
  return guarded(module, [&] { return buildInt(manager->addTestCase(testCase)); });
}

constexpr const char* kFixArgs[] = {"this", "tupl", "indx"};
constexpr Signature kFix{"fix_tupl", kFixArgs, 3, 3};
PyObject* fixTupl(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  PyObject* a[3];
  FastPoolManager* manager;
  std::vector<PV> tupl;
  Int indx;
  if (!bindArgs(kFix, args, nargs, kwnames, a) || !toHandle(a[0], kManagerHandle, manager) ||
      !toPairSeq(a[1], tupl) || !toInt(a[2], indx))
    return nullptr;
  return guarded(module, [&] {
    manager->fixTupl(tupl, indx);
    return arrion_core::noneResult();
  });
}

constexpr const char* kBestArgs[] = {"this", "partialTest", "params", "vals"};
constexpr Signature kBest{"get_best_pv", kBestArgs, 4, 4};
PyObject* getBestPv(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  PyObject* a[4];
  FastPoolManager* manager;
  IntVec partialTest, params;
  std::vector<IntVec> vals;
  if (!bindArgs(kBest, args, nargs, kwnames, a) || !toHandle(a[0], kManagerHandle, manager) ||
      !toIntSeq(a[1], partialTest) || !toIntSeq(a[2], params) || !toIntSeqSeq(a[3], vals))
    return nullptr;
  return guarded(module, [&] {
    return arrion_core::buildIntListList(manager->getBestPv(partialTest, params, vals));
  });
}

constexpr Signature kGreatest{"greatest_domain_param_tupl", kThisArgs, 1, 1};
PyObject* greatestDomainParamTuplOf(FastPoolManager& m) {
  return buildIntList(m.greatestDomainParamTupl());
}

constexpr Signature kNext{"next_param_tupl", kThisArgs, 1, 1};
PyObject* nextParamTuplOf(FastPoolManager& m) { return buildIntList(m.nextParamTupl()); }

constexpr const char* kFirstArgs[] = {"this", "paramTupl"};
constexpr Signature kFirst{"first_valid_tuple", kFirstArgs, 2, 2};
PyObject* firstValidTuple(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[2];
  FastPoolManager* manager;
  IntVec paramTupl;
  if (!bindArgs(kFirst, args, nargs, kwnames, a) || !toHandle(a[0], kManagerHandle, manager) ||
      !toIntSeq(a[1], paramTupl))
    return nullptr;
  return guarded(module, [&] { return buildIntList(manager->firstValidTuple(paramTupl)); });
}

constexpr Signature kPict{"pict_heuristic", kThisArgs, 1, 1};
PyObject* pictHeuristicOf(FastPoolManager& m) {
  return arrion_core::buildPairList(m.pictHeuristic());
}

constexpr const char* kCoreArgs[] = {"this", "coreParams", "coreVals"};
constexpr Signature kCore{"add_forbidden_tuples_from_core", kCoreArgs, 3, 3};
PyObject* addForbiddenTuplesFromCore(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  PyObject* a[3];
  FastPoolManager* manager;
  IntVec coreParams, coreVals;
  if (!bindArgs(kCore, args, nargs, kwnames, a) || !toHandle(a[0], kManagerHandle, manager) ||
      !toIntSeq(a[1], coreParams) || !toIntSeq(a[2], coreVals))
    return nullptr;
  return guarded(module, [&] {
    manager->addForbiddenTuplesFromCore(coreParams, coreVals);
    return arrion_core::noneResult();
  });
}

constexpr Signature kSuite{"testSuite", kThisArgs, 1, 1};
PyObject* testSuiteOf(FastPoolManager& m) {
  return arrion_core::buildIntListList(m.suite()->testSuite);
}

constexpr Signature kSuiteSize{"testSuiteSize", kThisArgs, 1, 1};
PyObject* testSuiteSizeOf(FastPoolManager& m) { return buildInt(m.suite()->testSuiteSize()); }

constexpr Signature kForbidden{"numForbidden", kThisArgs, 1, 1};
PyObject* numForbiddenOf(FastPoolManager& m) { return buildInt(m.numForbidden()); }

// Tests of the manager's suite that could still take a tuple. Holds the
// manager, so the suite outlives every other reference to the handle.
class IterCandidateTests : public arrion_core::NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"this", "tupl"};
  static constexpr Signature kSignature{"iter_candidate_tests", kArgs, 2, 2};
  static constexpr const char* kTypeName =
      "arrion.alg.ca.divez.fast_pool_mngr.iter_candidate_tests";

  IterCandidateTests(std::shared_ptr<FastPoolManager> manager, std::vector<PV> tupl)
      : manager_(std::move(manager)), walk_(manager_->suite(), std::move(tupl)) {}

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* bound) {
    std::shared_ptr<FastPoolManager> manager;
    std::vector<PV> tupl;
    if (!toHandle(bound[0], kManagerHandle, manager) || !toPairSeq(bound[1], tupl))
      return nullptr;
    return std::make_unique<IterCandidateTests>(std::move(manager), std::move(tupl));
  }

  PyObject* next() override {
    if (!walk_.next()) return nullptr;
    return arrion_core::buildCandidateItem(walk_.index(), walk_.test(), walk_.covered());
  }

 private:
  std::shared_ptr<FastPoolManager> manager_;
  arrion_core::CandidateTestWalk walk_;
};

using arrion_core::procedureDef;
const PyMethodDef kProcedures[] = {
    procedureDef("newFastPoolManager", newFastPoolManager),
    procedureDef("more_tuples_to_cover", onManager<kMore, moreTuplesToCoverOf>),
    procedureDef("fill_pool", onManager<kFill, fillPoolOf>),
    procedureDef("add_test_case", addTestCase),
    procedureDef("fix_tupl", fixTupl),
    procedureDef("get_best_pv", getBestPv),
    procedureDef("greatest_domain_param_tupl", onManager<kGreatest, greatestDomainParamTuplOf>),
    procedureDef("next_param_tupl", onManager<kNext, nextParamTuplOf>),
    procedureDef("first_valid_tuple", firstValidTuple),
    procedureDef("pict_heuristic", onManager<kPict, pictHeuristicOf>),
    procedureDef("add_forbidden_tuples_from_core", addForbiddenTuplesFromCore),
    procedureDef("testSuite", onManager<kSuite, testSuiteOf>),
    procedureDef("testSuiteSize", onManager<kSuiteSize, testSuiteSizeOf>),
    procedureDef("numForbidden", onManager<kForbidden, numForbiddenOf>),
};

}  // namespace

NB_MODULE(fast_pool_mngr, m) {
  PyObject* mod = m.ptr();
  bool ok = arrion_core::beginModule(mod);
  for (const PyMethodDef& def : kProcedures) ok = ok && arrion_core::addProcedure(mod, def);
  ok = ok && arrion_core::addIteratorType<IterCandidateTests>(mod) && arrion_core::endModule(mod);
  if (!ok) throw nanobind::python_error();
}
