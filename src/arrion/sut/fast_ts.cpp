// Native module fast_ts: a test suite with an index from every
// (parameter, value) pair to the tests holding it, the uncovered-tuple and
// candidate-test iterators, and the sliding window.
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "arrion_core/pool_binding.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/py_procedure.hpp"
#include "arrion_core/test_suite.hpp"
#include "arrion_core/uncovered.hpp"

// Exposes arrion_core::TestSuite to Python as a handle. Every procedure except newTestSuite takes
// the handle as `this` and forwards to the suite, and optional arguments get their defaults here.
// Three iterator types wrap native walks over the suite and hold it by shared pointer. Two of them
// yield uncovered tuples as (frozenset of params, frozenset of pairs, index) through one adapter
// template, and the third is CandidateTestsIterator as it stands. The module registers the
// construction and editing procedures, the two uncovered-tuple iterators, the window and read
// procedures, and then the candidate iterator, in that order.
ARRION_HANDLE(arrion_core::TestSuite, "TestSuite");

namespace {

namespace ac = arrion_core;
using ac::Int;
using ac::IntVec;
using ac::NativeIterator;
using ac::PVVec;
using ac::signature;
using ac::TestSuite;

// Only paramsDomains is required, and an omitted isWindowActive is false.
PyObject* newTestSuite(const IntVec& domains, std::optional<bool> windowActive) {
  return ac::makeHandle(std::make_shared<TestSuite>(domains, windowActive.value_or(false)));
}
constexpr auto kNewTestSuite = signature("newTestSuite", 1, "paramsDomains", "isWindowActive");

void addTestCase(TestSuite& ts, const IntVec& testCase) { ts.addTestCase(testCase); }
constexpr auto kAddTestCase = signature("addTestCase", 2, "this", "testCase");

void fixParam(TestSuite& ts, Int p, Int v, Int indx) { ts.fixParam(p, v, indx); }
constexpr auto kFixParam = signature("fixParam", 4, "this", "p", "v", "indx");

void replaceTests(TestSuite& ts, const std::vector<IntVec>& tests, Int startIndex) {
  ts.replaceTests(tests, startIndex);
}
constexpr auto kReplaceTests = signature("replaceTests", 3, "this", "tests", "startIndex");

std::pair<bool, Int> isCovered(TestSuite& ts, const ac::SmallPairs& tupl) {
  // The pairs are validated before isCovered reads them.
  ts.checkPairs(tupl.data(), tupl.size());
  return ts.isCovered(tupl.data(), tupl.size());
}
constexpr auto kIsCovered = signature("isCovered", 2, "this", "tupl");

void shrinkWindow(TestSuite& ts) { ts.shrinkWindow(); }
constexpr auto kShrinkWindow = signature("shrinkWindow", 1, "this");

void setWindowStart(TestSuite& ts, Int windowStart) { ts.setWindowStart(windowStart); }
constexpr auto kSetWindowStart = signature("setWindowStart", 2, "this", "windowStart");

void deactivateWindow(TestSuite& ts) { ts.deactivateWindow(); }
constexpr auto kDeactivateWindow = signature("deactivateWindow", 1, "this");

std::vector<IntVec> getTestSuite(TestSuite& ts, std::optional<Int> start) {
  // An omitted start becomes 0.
  return ts.getTestSuite(start.value_or(0));
}
constexpr auto kGetTestSuite = signature("getTestSuite", 1, "this", "start");

Int getNumCovered(TestSuite& ts) { return ts.getNumCovered(); }
constexpr auto kGetNumCovered = signature("getNumCovered", 1, "this");

Int testSuiteSize(TestSuite& ts) { return ts.testSuiteSize(); }
constexpr auto kTestSuiteSize = signature("testSuiteSize", 1, "this");

void showTestSuite(TestSuite& ts) {
  // Straight to the process's standard output, bypassing sys.stdout.
  const std::string text = ts.show();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
constexpr auto kShowTestSuite = signature("showTestSuite", 1, "this");

IntVec get(TestSuite& ts, Int indx) { return ts.get(indx); }
constexpr auto kGet = signature("get", 2, "this", "indx");

// (frozenset(params), frozenset(pairs), index)
PyObject* uncoveredItem(const IntVec& params, const IntVec& values, Int index) {
  // Both sets come from the same params array, and the pairs zip params with values position by
  // position over params.size() entries.
  return ac::buildTupleOf(ac::buildIntFrozenSet(params.data(), params.size()),
                          ac::buildPairFrozenSet(params.data(), values.data(), params.size()),
                          ac::buildInt(index));
}

// A walk over the suite handed out as uncoveredItem's.
template <class Walk>
class IterUncovered : public NativeIterator {
 public:
  // Walk is any type with next(), paramTupl(), values() and index(), and the iterator owns it by
  // value.
  explicit IterUncovered(Walk walk) : walk_(std::move(walk)) {}

  PyObject* next() override {
    // A false next() ends the Python iteration.
    if (!walk_.next()) return nullptr;
    return uncoveredItem(walk_.paramTupl(), walk_.values(), walk_.index());
  }

 private:
  Walk walk_;
};

class IterUncovTuples : public IterUncovered<ac::UncovTupleWalk> {
 public:
  using IterUncovered::IterUncovered;
  static constexpr auto kSignature = signature("iterUncovTuples", 3, "this", "params", "strength");
  static constexpr const char* kTypeName = "arrion.sut.fast_ts.iterUncovTuples";

  static std::unique_ptr<NativeIterator> create(std::shared_ptr<TestSuite> ts,
                                                const IntVec& params, Int strength) {
    // The walk takes the suite's shared pointer, which keeps the suite alive while it iterates.
    return std::make_unique<IterUncovTuples>(
        ac::UncovTupleWalk(std::move(ts), params, strength, ac::pythonInterruptPoll()));
  }
};

class IterUncovTuplesLazy : public IterUncovered<ac::LazyUncovTupleWalk> {
 public:
  using IterUncovered::IterUncovered;
  static constexpr auto kSignature = signature("iterUncovTuplesLazy", 2, "this", "strength",
                                               "argsort", "startTupl", "endTupl");
  static constexpr const char* kTypeName = "arrion.sut.fast_ts.iterUncovTuplesLazy";

  static std::unique_ptr<NativeIterator> create(std::shared_ptr<TestSuite> ts, Int strength,
                                                std::optional<bool> argsort,
                                                std::optional<ac::TupleBound> start,
                                                std::optional<ac::TupleBound> end) {
    // An omitted bound becomes a default TupleBound. The start and end params and values are moved
    // into the walk, and argsort defaults to false.
    ac::TupleBound s = start.value_or(ac::TupleBound{}), e = end.value_or(ac::TupleBound{});
    return std::make_unique<IterUncovTuplesLazy>(ac::LazyUncovTupleWalk(
        std::move(ts), strength, argsort.value_or(false), std::move(s.params),
        std::move(s.values), std::move(e.params), std::move(e.values), ac::pythonInterruptPoll()));
  }
};

class IterCandidateTests : public ac::CandidateTestsIterator {
 public:
  using CandidateTestsIterator::CandidateTestsIterator;
  static constexpr auto kSignature = signature("iterCandidateTests", 2, "this", "tupl");
  static constexpr const char* kTypeName = "arrion.sut.fast_ts.iterCandidateTests";

  static std::unique_ptr<NativeIterator> create(std::shared_ptr<TestSuite> ts,
                                                const PVVec& tupl) {
    // Uses the inherited CandidateTestsIterator constructor, which takes the suite and the tuple.
    return std::make_unique<IterCandidateTests>(std::move(ts), tupl);
  }
};

using ac::procedureDef;
// The construction and editing procedures, registered before the uncovered-tuple iterators.
const PyMethodDef kProcedures[] = {
    procedureDef<kNewTestSuite, newTestSuite>(),
    procedureDef<kAddTestCase, addTestCase>(),
    procedureDef<kFixParam, fixParam>(),
    procedureDef<kReplaceTests, replaceTests>(),
    procedureDef<kIsCovered, isCovered>(),
};
// Registered between the uncovered-tuple iterators and the candidate iterator.
const PyMethodDef kWindowAndReads[] = {
    procedureDef<kShrinkWindow, shrinkWindow>(),
    procedureDef<kSetWindowStart, setWindowStart>(),
    procedureDef<kDeactivateWindow, deactivateWindow>(),
    procedureDef<kGetTestSuite, getTestSuite>(),
    procedureDef<kGetNumCovered, getNumCovered>(),
    procedureDef<kTestSuiteSize, testSuiteSize>(),
    procedureDef<kShowTestSuite, showTestSuite>(),
    procedureDef<kGet, get>(),
};

}  // namespace

NB_MODULE(fast_ts, m) {
  PyObject* module = m.ptr();
  // Registration order is the module's attribute order.
  bool ok = ac::beginModule(module);
  for (const PyMethodDef& def : kProcedures) ok = ok && ac::addProcedure(module, def);
  // Each step runs only if every step before it succeeded. On failure, python_error carries the
  // pending Python error.
  ok = ok && ac::addIteratorType<IterUncovTuples>(module) &&
       ac::addIteratorType<IterUncovTuplesLazy>(module);
  for (const PyMethodDef& def : kWindowAndReads) ok = ok && ac::addProcedure(module, def);
  ok = ok && ac::addIteratorType<IterCandidateTests>(module) && ac::endModule(module);
  if (!ok) throw nanobind::python_error();
}
