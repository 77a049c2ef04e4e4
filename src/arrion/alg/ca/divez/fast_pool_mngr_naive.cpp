// Python binding of the set-based DIVEZ pool manager: one constructor
// procedure and an object type whose methods run the operations.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arrion_core/pool_binding.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_object.hpp"
#include "arrion_core/py_procedure.hpp"
#include "pool_manager_naive.hpp"

namespace {

using arrion::divez::FastPoolManagerNaive;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::PV;
using arrion_core::PVVec;
using arrion_core::signature;

// type is the object type the instance is made for. An omitted maxPoolSize becomes -1.
PyObject* newFastPoolManagerNaive(arrion_core::ObjectType type, const IntVec& domains,
                                  Int strength, std::optional<Int> maxPoolSize) {
  return arrion_core::wrapObject(
      type, std::make_shared<FastPoolManagerNaive>(domains, strength, maxPoolSize.value_or(-1)));
}
// Two arguments are required; maxPoolSize may be omitted.
constexpr auto kNew =
    signature("newFastPoolManagerNaive", 2, "paramsDomains", "strength", "maxPoolSize");

// The methods: the receiver comes first and is not a declared argument.
bool moreTuplesToCover(FastPoolManagerNaive& m) { return m.moreTuplesToCover(); }
// The handle module counts "this" among its arguments; here the methods start their counts at 0.
constexpr auto kMore = signature("more_tuples_to_cover", 0);

PyObject* fillPool(FastPoolManagerNaive& m) {
  return arrion_core::fillPoolResult(m.fillPool(arrion_core::pythonInterruptPoll()));
}
constexpr auto kFill = signature("fill_pool", 0);

Int addTestCase(FastPoolManagerNaive& m, const IntVec& testCase) {
  return m.addTestCase(testCase);
}
constexpr auto kAdd = signature("add_test_case", 1, "testCase");

// [((p, v), count), ...]
PyObject* getBestPv(FastPoolManagerNaive& m, const PVVec& partialTestPvs, const PVVec& newPvs) {
  // Unlike the handle module, candidates arrive as (p, v) pairs, and the counts come back as one
  // flat list.
  const auto counts = m.getBestPv(partialTestPvs, newPvs);
  return arrion_core::buildList(counts.size(), [&](std::size_t i) {
    const auto& [pv, count] = counts[i];
    return arrion_core::buildTupleOf(arrion_core::buildIntPair(pv.p, pv.v),
                                     arrion_core::buildInt(count));
  });
}
// Both required arguments are lists of (p, v) pairs.
constexpr auto kBest = signature("get_best_pv", 2, "partialTestPvs", "newPvs");

// An omitted allowedParams reaches the manager as an empty list, the same as passing [].
IntVec greatestDomainParamTupl(FastPoolManagerNaive& m, std::optional<IntVec> allowedParams) {
  return m.greatestDomainParamTupl(allowedParams.value_or(IntVec{}));
}
constexpr auto kGreatest = signature("greatest_domain_param_tupl", 0, "allowedParams");

// Unlike the handle module's first_valid_tuple, this one also takes notPossibleVals as (p, v)
// pairs.
PVVec firstValidTuple(FastPoolManagerNaive& m, const IntVec& paramTupl,
                      const PVVec& notPossibleVals) {
  return m.firstValidTuple(paramTupl, notPossibleVals);
}
constexpr auto kFirst = signature("first_valid_tuple", 2, "paramTupl", "notPossibleVals");

void addForbiddenTuplesFromCore(FastPoolManagerNaive& m, const IntVec& coreParams,
                                const IntVec& coreVals) {
  m.addForbiddenTuplesFromCore(coreParams, coreVals);
}
constexpr auto kCore = signature("add_forbidden_tuples_from_core", 2, "coreParams", "coreVals");

// suite() gives a reference here, where the handle module's manager gives a shared pointer.
const std::vector<IntVec>& testSuite(FastPoolManagerNaive& m) { return m.suite().testSuite; }
constexpr auto kSuite = signature("testSuite", 0);

Int testSuiteSize(FastPoolManagerNaive& m) { return m.suite().testSuiteSize(); }
constexpr auto kSuiteSize = signature("testSuiteSize", 0);

Int numForbidden(FastPoolManagerNaive& m) { return m.numForbidden(); }
constexpr auto kForbidden = signature("numForbidden", 0);

using arrion_core::methodDef;
// The constructor sits apart from the method table and is handed to addObjectType on its own.
const PyMethodDef kNewDef = arrion_core::constructorDef<kNew, newFastPoolManagerNaive>();
// kEndOfMethods closes the table, as a Python method table needs an end marker.
const PyMethodDef kMethods[] = {
    methodDef<kMore, moreTuplesToCover>(),
    methodDef<kFill, fillPool>(),
    methodDef<kAdd, addTestCase>(),
    methodDef<kBest, getBestPv>(),
    methodDef<kGreatest, greatestDomainParamTupl>(),
    methodDef<kFirst, firstValidTuple>(),
    methodDef<kCore, addForbiddenTuplesFromCore>(),
    methodDef<kSuite, testSuite>(),
    methodDef<kSuiteSize, testSuiteSize>(),
    methodDef<kForbidden, numForbidden>(),
    arrion_core::kEndOfMethods,
};

}  // namespace

NB_MODULE(fast_pool_mngr_naive, m) {
  PyObject* mod = m.ptr();
  // Any failing step skips the rest and raises the Python error it left pending.
  if (!arrion_core::beginModule(mod) ||
      !arrion_core::addObjectType(
          mod, "arrion.alg.ca.divez.fast_pool_mngr_naive.FastPoolManagerNaive", kMethods,
          kNewDef) ||
      !arrion_core::endModule(mod))
    throw nanobind::python_error();
}
