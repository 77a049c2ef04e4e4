// Python binding of the DIVEZ pool manager: a handle-style module whose
// procedures take the manager handle as their first argument `this`.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arrion_core/pool_binding.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_procedure.hpp"
#include "arrion_core/uncovered.hpp"
#include "pool_manager.hpp"

ARRION_HANDLE(arrion::divez::FastPoolManager, "FastPoolManager");

namespace {

using arrion::divez::FastPoolManager;
using arrion_core::Int;
using arrion_core::IntVec;
using arrion_core::PVVec;
using arrion_core::signature;

// An omitted maxPoolSize becomes -1, which fill_pool reads as no bound. The manager's constructor
// raises ValueError for any domain below 1, or for a strength outside 1 to the number of
// parameters.
PyObject* newFastPoolManager(const IntVec& domains, Int strength, std::optional<Int> maxPoolSize) {
  return arrion_core::makeHandle(
      std::make_shared<FastPoolManager>(domains, strength, maxPoolSize.value_or(-1)));
}
// The count is how many arguments are required, so the third, maxPoolSize, may be left out.
constexpr auto kNew =
    signature("newFastPoolManager", 2, "paramsDomains", "strength", "maxPoolSize");

bool moreTuplesToCover(FastPoolManager& m) { return m.moreTuplesToCover(); }
constexpr auto kMore = signature("more_tuples_to_cover", 1, "this");

// The poll runs once per t-set. If it throws, that t-set is kept, so the next fill_pool resumes
// there. False means the pool was already complete or reached its size bound.
PyObject* fillPool(FastPoolManager& m) {
  return arrion_core::fillPoolResult(m.fillPool(arrion_core::pythonInterruptPoll()));
}
constexpr auto kFill = signature("fill_pool", 1, "this");

// Returns how many pool tuples the test newly covers.
Int addTestCase(FastPoolManager& m, const IntVec& testCase) { return m.addTestCase(testCase); }
constexpr auto kAdd = signature("add_test_case", 2, "this", "testCase");

// Pool keys are sorted ascending, and tupl's parameters, in the order given, form the key. So an
// unsorted tupl still fixes the test but leaves the pool alone.
void fixTupl(FastPoolManager& m, const PVVec& tupl, Int indx) { m.fixTupl(tupl, indx); }
constexpr auto kFix = signature("fix_tupl", 3, "this", "tupl", "indx");

// For each candidate params[i], counts the uncovered tuples that each value in vals[i] would
// complete with partialTest's assigned values. For example, 10 assigned values, strength 3 and 4
// candidates give C(10, 2) * 4 = 180. A pool above 180 t-sets is then searched from the test; one
// of 23 to 180 uses rank lookups if the index is on; a smaller one is walked entry by entry.
std::vector<IntVec> getBestPv(FastPoolManager& m, const IntVec& partialTest, const IntVec& params,
                              const std::vector<IntVec>& vals) {
  return m.getBestPv(partialTest, params, vals);
}
constexpr auto kBest = signature("get_best_pv", 4, "this", "partialTest", "params", "vals");

IntVec greatestDomainParamTupl(FastPoolManager& m) { return m.greatestDomainParamTupl(); }
constexpr auto kGreatest = signature("greatest_domain_param_tupl", 1, "this");

IntVec nextParamTupl(FastPoolManager& m) { return m.nextParamTupl(); }
constexpr auto kNext = signature("next_param_tupl", 1, "this");

// Raises KeyError unless paramTupl is a pool key in ascending order. An empty list means all of
// its tuples are covered.
IntVec firstValidTuple(FastPoolManager& m, const IntVec& paramTupl) {
  return m.firstValidTuple(paramTupl);
}
constexpr auto kFirst = signature("first_valid_tuple", 2, "this", "paramTupl");

PVVec pictHeuristic(FastPoolManager& m) { return m.pictHeuristic(); }
constexpr auto kPict = signature("pict_heuristic", 1, "this");

// Marks every pool tuple holding the core's values as forbidden. A core longer than the strength
// marks nothing.
void addForbiddenTuplesFromCore(FastPoolManager& m, const IntVec& coreParams,
                                const IntVec& coreVals) {
  m.addForbiddenTuplesFromCore(coreParams, coreVals);
}
constexpr auto kCore =
    signature("add_forbidden_tuples_from_core", 3, "this", "coreParams", "coreVals");

const std::vector<IntVec>& testSuite(FastPoolManager& m) { return m.suite()->testSuite; }
constexpr auto kSuite = signature("testSuite", 1, "this");

Int testSuiteSize(FastPoolManager& m) { return m.suite()->testSuiteSize(); }
constexpr auto kSuiteSize = signature("testSuiteSize", 1, "this");

Int numForbidden(FastPoolManager& m) { return m.numForbidden(); }
constexpr auto kForbidden = signature("numForbidden", 1, "this");

// Tests of the manager's suite that could still take a tuple. The walk
// holds the suite, so it outlives every other reference to the handle.
class IterCandidateTests : public arrion_core::CandidateTestsIterator {
 public:
  using CandidateTestsIterator::CandidateTestsIterator;
  static constexpr auto kSignature = signature("iter_candidate_tests", 2, "this", "tupl");
  static constexpr const char* kTypeName =
      "arrion.alg.ca.divez.fast_pool_mngr.iter_candidate_tests";

  static std::unique_ptr<arrion_core::NativeIterator> create(
      std::shared_ptr<FastPoolManager> manager, const PVVec& tupl) {
    return std::make_unique<IterCandidateTests>(manager->suite(), tupl);
  }
};

using arrion_core::procedureDef;
// There is no sentinel entry: the module init walks this table with a range-for.
const PyMethodDef kProcedures[] = {
    procedureDef<kNew, newFastPoolManager>(),
    procedureDef<kMore, moreTuplesToCover>(),
    procedureDef<kFill, fillPool>(),
    procedureDef<kAdd, addTestCase>(),
    procedureDef<kFix, fixTupl>(),
    procedureDef<kBest, getBestPv>(),
    procedureDef<kGreatest, greatestDomainParamTupl>(),
    procedureDef<kNext, nextParamTupl>(),
    procedureDef<kFirst, firstValidTuple>(),
    procedureDef<kPict, pictHeuristic>(),
    procedureDef<kCore, addForbiddenTuplesFromCore>(),
    procedureDef<kSuite, testSuite>(),
    procedureDef<kSuiteSize, testSuiteSize>(),
    procedureDef<kForbidden, numForbidden>(),
};

}  // namespace

NB_MODULE(fast_pool_mngr, m) {
  PyObject* mod = m.ptr();
  bool ok = arrion_core::beginModule(mod);
  // Once a step fails, ok stays false and the later steps are skipped.
  for (const PyMethodDef& def : kProcedures) ok = ok && arrion_core::addProcedure(mod, def);
  ok = ok && arrion_core::addIteratorType<IterCandidateTests>(mod) && arrion_core::endModule(mod);
  if (!ok) throw nanobind::python_error();
}
