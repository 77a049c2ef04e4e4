// Python binding of the set-based DIVEZ pool manager: one constructor
// procedure and an object type whose methods run the operations.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

#include "arrion_core/pool_binding.hpp"
#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_object.hpp"
#include "pool_manager_naive.hpp"

namespace {

using arrion::divez::FastPoolManagerNaive;
using arrion_core::bindArgs;
using arrion_core::buildBool;
using arrion_core::buildInt;
using arrion_core::buildIntList;
using arrion_core::guarded;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::PV;
using arrion_core::Signature;
using arrion_core::toIntSeq;
using arrion_core::toPairSeq;

constexpr const char* kTypeName = "FastPoolManagerNaive";

constexpr const char* kNewArgs[] = {"paramsDomains", "strength", "maxPoolSize"};
constexpr Signature kNew{"newFastPoolManagerNaive", kNewArgs, 3, 2};

PyObject* newFastPoolManagerNaive(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  IntVec domains;
  Int strength, maxPoolSize;
  if (!arrion_core::toManagerArgs(kNew, args, nargs, kwnames, domains, strength, maxPoolSize))
    return nullptr;
  return guarded(module, [&]() -> PyObject* {
    PyObject* type = arrion_core::objectType(module, kTypeName);
    if (type == nullptr) return nullptr;
    return arrion_core::wrapObject(
        type, std::make_shared<FastPoolManagerNaive>(std::move(domains), strength, maxPoolSize));
  });
}

// A method without arguments that returns Fn(manager).
template <const Signature& Sig, PyObject* (*Fn)(FastPoolManagerNaive&)>
constexpr arrion_core::FastProcedure onSelf =
    &arrion_core::objectMethod<FastPoolManagerNaive, Sig, Fn>;

constexpr Signature kMore{"more_tuples_to_cover", nullptr, 0, 0};
PyObject* moreTuplesToCoverOf(FastPoolManagerNaive& m) {
  return buildBool(m.moreTuplesToCover());
}

constexpr Signature kFill{"fill_pool", nullptr, 0, 0};
PyObject* fillPoolOf(FastPoolManagerNaive& m) {
  return arrion_core::fillPoolResult(m.fillPool());
}

constexpr const char* kAddArgs[] = {"testCase"};
constexpr Signature kAdd{"add_test_case", kAddArgs, 1, 1};
PyObject* addTestCase(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* a[1];
  IntVec testCase;
  if (!bindArgs(kAdd, args, nargs, kwnames, a) || !toIntSeq(a[0], testCase)) return nullptr;
  FastPoolManagerNaive& manager = arrion_core::objectRef<FastPoolManagerNaive>(self);
  return guarded(arrion_core::moduleOfObject(self),
                 [&] { return buildInt(manager.addTestCase(testCase)); });
}

// [((p, v), count), ...]
PyObject* buildCounts(const std::vector<std::pair<arrion::divez::Pair, Int>>& counts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(counts.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto& [pv, count] = counts[i];
    PyObject* items[2] = {arrion_core::buildIntPair(pv.first, pv.second), buildInt(count)};
    PyObject* entry = arrion_core::buildTupleSteal(items, 2);
    if (entry == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

// [(p, v), ...]
PyObject* buildPairs(const arrion::divez::PairSeq& pairs) {
  std::vector<PV> out;
  out.reserve(pairs.size());
  for (const auto& [p, v] : pairs) out.push_back(PV{p, v});
  return arrion_core::buildPairList(out);
}

constexpr const char* kBestArgs[] = {"partialTestPvs", "newPvs"};
constexpr Signature kBest{"get_best_pv", kBestArgs, 2, 2};
PyObject* getBestPv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  std::vector<PV> partial, fresh;
  if (!bindArgs(kBest, args, nargs, kwnames, a) || !toPairSeq(a[0], partial) ||
      !toPairSeq(a[1], fresh))
    return nullptr;
  FastPoolManagerNaive& manager = arrion_core::objectRef<FastPoolManagerNaive>(self);
  return guarded(arrion_core::moduleOfObject(self),
                 [&] { return buildCounts(manager.getBestPv(partial, fresh)); });
}

constexpr const char* kGreatestArgs[] = {"allowedParams"};
constexpr Signature kGreatest{"greatest_domain_param_tupl", kGreatestArgs, 1, 0};
PyObject* greatestDomainParamTupl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  PyObject* a[1];
  IntVec allowed;
  if (!bindArgs(kGreatest, args, nargs, kwnames, a) || (a[0] && !toIntSeq(a[0], allowed)))
    return nullptr;
  FastPoolManagerNaive& manager = arrion_core::objectRef<FastPoolManagerNaive>(self);
  return guarded(arrion_core::moduleOfObject(self),
                 [&] { return buildIntList(manager.greatestDomainParamTupl(allowed)); });
}

constexpr const char* kFirstArgs[] = {"paramTupl", "notPossibleVals"};
constexpr Signature kFirst{"first_valid_tuple", kFirstArgs, 2, 2};
PyObject* firstValidTuple(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* a[2];
  IntVec paramTupl;
  std::vector<PV> excluded;
  if (!bindArgs(kFirst, args, nargs, kwnames, a) || !toIntSeq(a[0], paramTupl) ||
      !toPairSeq(a[1], excluded))
    return nullptr;
  FastPoolManagerNaive& manager = arrion_core::objectRef<FastPoolManagerNaive>(self);
  return guarded(arrion_core::moduleOfObject(self),
                 [&] { return buildPairs(manager.firstValidTuple(paramTupl, excluded)); });
}

constexpr const char* kCoreArgs[] = {"coreParams", "coreVals"};
constexpr Signature kCore{"add_forbidden_tuples_from_core", kCoreArgs, 2, 2};
PyObject* addForbiddenTuplesFromCore(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  PyObject* a[2];
  IntVec coreParams, coreVals;
  if (!bindArgs(kCore, args, nargs, kwnames, a) || !toIntSeq(a[0], coreParams) ||
      !toIntSeq(a[1], coreVals))
    return nullptr;
  FastPoolManagerNaive& manager = arrion_core::objectRef<FastPoolManagerNaive>(self);
  return guarded(arrion_core::moduleOfObject(self), [&] {
    manager.addForbiddenTuplesFromCore(coreParams, coreVals);
    return arrion_core::noneResult();
  });
}

constexpr Signature kSuite{"testSuite", nullptr, 0, 0};
PyObject* testSuiteOf(FastPoolManagerNaive& m) {
  return arrion_core::buildIntListList(m.suite().testSuite);
}

constexpr Signature kSuiteSize{"testSuiteSize", nullptr, 0, 0};
PyObject* testSuiteSizeOf(FastPoolManagerNaive& m) { return buildInt(m.suite().testSuiteSize()); }

constexpr Signature kForbidden{"numForbidden", nullptr, 0, 0};
PyObject* numForbiddenOf(FastPoolManagerNaive& m) { return buildInt(m.numForbidden()); }

using arrion_core::procedureDef;
const PyMethodDef kNewDef = procedureDef("newFastPoolManagerNaive", newFastPoolManagerNaive);
const PyMethodDef kMethods[] = {
    procedureDef("more_tuples_to_cover", onSelf<kMore, moreTuplesToCoverOf>),
    procedureDef("fill_pool", onSelf<kFill, fillPoolOf>),
    procedureDef("add_test_case", addTestCase),
    procedureDef("get_best_pv", getBestPv),
    procedureDef("greatest_domain_param_tupl", greatestDomainParamTupl),
    procedureDef("first_valid_tuple", firstValidTuple),
    procedureDef("add_forbidden_tuples_from_core", addForbiddenTuplesFromCore),
    procedureDef("testSuite", onSelf<kSuite, testSuiteOf>),
    procedureDef("testSuiteSize", onSelf<kSuiteSize, testSuiteSizeOf>),
    procedureDef("numForbidden", onSelf<kForbidden, numForbiddenOf>),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

NB_MODULE(fast_pool_mngr_naive, m) {
  PyObject* mod = m.ptr();
  if (!arrion_core::beginModule(mod) || !arrion_core::addProcedure(mod, kNewDef) ||
      !arrion_core::addObjectType(
          mod, "arrion.alg.ca.divez.fast_pool_mngr_naive.FastPoolManagerNaive", kMethods) ||
      !arrion_core::endModule(mod))
    throw nanobind::python_error();
}
