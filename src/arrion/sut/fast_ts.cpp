// Native module fast_ts: a test suite with an index from every
// (parameter, value) pair to the tests holding it, the uncovered-tuple and
// candidate-test iterators, and the sliding window.
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "arrion_core/py_args.hpp"
#include "arrion_core/py_build.hpp"
#include "arrion_core/py_handle.hpp"
#include "arrion_core/py_iter.hpp"
#include "arrion_core/py_module.hpp"
#include "arrion_core/test_suite.hpp"
#include "arrion_core/uncovered.hpp"

namespace {

namespace ac = arrion_core;
using ac::Int;
using ac::IntVec;
using ac::NativeIterator;
using ac::PV;
using ac::Signature;
using ac::TestSuite;

const ac::HandleType<TestSuite> kSuiteHandle{"TestSuite"};

// Every procedure is a vectorcall function whose `self` is the module.
#define FAST_TS_PROC(fn) \
  PyObject* fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

constexpr const char* kThisOnly[] = {"this"};

// A procedure that takes only the handle and returns Fn(suite).
template <const Signature& Sig, PyObject* (*Fn)(TestSuite&)>
constexpr ac::FastProcedure onSuite = &ac::handleProcedure<TestSuite, kSuiteHandle, Sig, Fn>;

FAST_TS_PROC(newTestSuite) {
  static constexpr const char* names[] = {"paramsDomains", "isWindowActive"};
  static constexpr Signature sig{"newTestSuite", names, 2, 1};
  PyObject* a[2];
  IntVec domains;
  bool windowActive = false;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toIntSeq(a[0], domains) ||
      (a[1] && !ac::toFlag(a[1], windowActive)))
    return nullptr;
  return ac::guarded(module, [&] {
    return ac::makeHandle(kSuiteHandle, std::make_shared<TestSuite>(domains, windowActive));
  });
}

FAST_TS_PROC(addTestCase) {
  static constexpr const char* names[] = {"this", "testCase"};
  static constexpr Signature sig{"addTestCase", names, 2, 2};
  PyObject* a[2];
  TestSuite* ts;
  IntVec testCase;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      !ac::toIntSeq(a[1], testCase))
    return nullptr;
  return ac::guarded(module, [&] {
    ts->addTestCase(testCase);
    return ac::noneResult();
  });
}

FAST_TS_PROC(fixParam) {
  static constexpr const char* names[] = {"this", "p", "v", "indx"};
  static constexpr Signature sig{"fixParam", names, 4, 4};
  PyObject* a[4];
  TestSuite* ts;
  Int p, v, indx;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      !ac::toInt(a[1], p) || !ac::toInt(a[2], v) || !ac::toInt(a[3], indx))
    return nullptr;
  return ac::guarded(module, [&] {
    ts->fixParam(p, v, indx);
    return ac::noneResult();
  });
}

FAST_TS_PROC(replaceTests) {
  static constexpr const char* names[] = {"this", "tests", "startIndex"};
  static constexpr Signature sig{"replaceTests", names, 3, 3};
  PyObject* a[3];
  TestSuite* ts;
  std::vector<IntVec> tests;
  Int startIndex;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      !ac::toIntSeqSeq(a[1], tests) || !ac::toInt(a[2], startIndex))
    return nullptr;
  return ac::guarded(module, [&] {
    ts->replaceTests(tests, startIndex);
    return ac::noneResult();
  });
}

FAST_TS_PROC(isCovered) {
  static constexpr const char* names[] = {"this", "tupl"};
  static constexpr Signature sig{"isCovered", names, 2, 2};
  PyObject* a[2];
  TestSuite* ts;
  // Tuples of ordinary strengths convert into this buffer without allocating.
  PV buffer[16];
  std::vector<PV> spill;
  const PV* tupl = nullptr;
  std::size_t size = 0;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      !ac::toPairSeqBuffered(a[1], buffer, 16, spill, tupl, size))
    return nullptr;
  (void)module;
  const auto [covered, indx] = ts->isCovered(tupl, size);
  return ac::buildBoolInt(covered, indx);
}

constexpr Signature kShrinkWindow{"shrinkWindow", kThisOnly, 1, 1};
PyObject* shrinkWindowOf(TestSuite& ts) {
  ts.shrinkWindow();
  return ac::noneResult();
}

FAST_TS_PROC(setWindowStart) {
  static constexpr const char* names[] = {"this", "windowStart"};
  static constexpr Signature sig{"setWindowStart", names, 2, 2};
  PyObject* a[2];
  TestSuite* ts;
  Int windowStart;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      !ac::toInt(a[1], windowStart))
    return nullptr;
  (void)module;
  ts->setWindowStart(windowStart);
  return ac::noneResult();
}

constexpr Signature kDeactivateWindow{"deactivateWindow", kThisOnly, 1, 1};
PyObject* deactivateWindowOf(TestSuite& ts) {
  ts.deactivateWindow();
  return ac::noneResult();
}

FAST_TS_PROC(getTestSuite) {
  static constexpr const char* names[] = {"this", "start"};
  static constexpr Signature sig{"getTestSuite", names, 2, 1};
  PyObject* a[2];
  TestSuite* ts;
  Int start = 0;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      (a[1] && !ac::toInt(a[1], start)))
    return nullptr;
  return ac::guarded(module, [&] { return ac::buildIntListList(ts->getTestSuite(start)); });
}

constexpr Signature kGetNumCovered{"getNumCovered", kThisOnly, 1, 1};
PyObject* getNumCoveredOf(TestSuite& ts) { return ac::buildInt(ts.getNumCovered()); }

constexpr Signature kTestSuiteSize{"testSuiteSize", kThisOnly, 1, 1};
PyObject* testSuiteSizeOf(TestSuite& ts) { return ac::buildInt(ts.testSuiteSize()); }

constexpr Signature kShowTestSuite{"showTestSuite", kThisOnly, 1, 1};
PyObject* showTestSuiteOf(TestSuite& ts) {
  // Straight to the process's standard output, bypassing sys.stdout.
  const std::string text = ts.show();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return ac::noneResult();
}

FAST_TS_PROC(get) {
  static constexpr const char* names[] = {"this", "indx"};
  static constexpr Signature sig{"get", names, 2, 2};
  PyObject* a[2];
  TestSuite* ts;
  Int indx;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts) ||
      !ac::toInt(a[1], indx))
    return nullptr;
  return ac::guarded(module, [&] { return ac::buildIntList(ts->get(indx)); });
}

// (frozenset(params), frozenset(pairs), index)
PyObject* uncoveredItem(const IntVec& params, const IntVec& values, Int index) {
  PyObject* items[] = {
      ac::buildIntFrozenSet(params.data(), params.size()),
      ac::buildPairFrozenSet(params.data(), values.data(), params.size()),
      ac::buildInt(index),
  };
  return ac::buildTupleSteal(items, 3);
}

class IterUncovTuples : public NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"this", "params", "strength"};
  static constexpr Signature kSignature{"iterUncovTuples", kArgs, 3, 3};
  static constexpr const char* kTypeName = "arrion.sut.fast_ts.iterUncovTuples";

  explicit IterUncovTuples(ac::UncovTupleWalk walk) : walk_(std::move(walk)) {}

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* a) {
    std::shared_ptr<TestSuite> ts;
    IntVec params;
    Int strength;
    if (!ac::toHandle(a[0], kSuiteHandle, ts) || !ac::toIntSeq(a[1], params) ||
        !ac::toInt(a[2], strength))
      return nullptr;
    return std::make_unique<IterUncovTuples>(
        ac::UncovTupleWalk(std::move(ts), std::move(params), strength));
  }

  PyObject* next() override {
    if (!walk_.next()) return nullptr;
    return uncoveredItem(walk_.paramTupl(), walk_.values(), walk_.index());
  }

 private:
  ac::UncovTupleWalk walk_;
};

class IterUncovTuplesLazy : public NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"this", "strength", "argsort", "startTupl", "endTupl"};
  static constexpr Signature kSignature{"iterUncovTuplesLazy", kArgs, 5, 2};
  static constexpr const char* kTypeName = "arrion.sut.fast_ts.iterUncovTuplesLazy";

  explicit IterUncovTuplesLazy(ac::LazyUncovTupleWalk walk) : walk_(std::move(walk)) {}

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* a) {
    std::shared_ptr<TestSuite> ts;
    Int strength;
    bool argsort = false;
    IntVec startP{-1}, startV{-1}, endP{-1}, endV{-1};
    if (!ac::toHandle(a[0], kSuiteHandle, ts) || !ac::toInt(a[1], strength) ||
        (a[2] && !ac::toFlag(a[2], argsort)) || (a[3] && !ac::toSeqPair(a[3], startP, startV)) ||
        (a[4] && !ac::toSeqPair(a[4], endP, endV)))
      return nullptr;
    return std::make_unique<IterUncovTuplesLazy>(
        ac::LazyUncovTupleWalk(std::move(ts), strength, argsort, std::move(startP),
                               std::move(startV), std::move(endP), std::move(endV)));
  }

  PyObject* next() override {
    if (!walk_.next()) return nullptr;
    return uncoveredItem(walk_.paramTupl(), walk_.values(), walk_.index());
  }

 private:
  ac::LazyUncovTupleWalk walk_;
};

class IterCandidateTests : public NativeIterator {
 public:
  static constexpr const char* kArgs[] = {"this", "tupl"};
  static constexpr Signature kSignature{"iterCandidateTests", kArgs, 2, 2};
  static constexpr const char* kTypeName = "arrion.sut.fast_ts.iterCandidateTests";

  explicit IterCandidateTests(ac::CandidateTestWalk walk) : walk_(std::move(walk)) {}

  static std::unique_ptr<NativeIterator> create(PyObject*, PyObject* const* a) {
    std::shared_ptr<TestSuite> ts;
    std::vector<PV> tupl;
    if (!ac::toHandle(a[0], kSuiteHandle, ts) || !ac::toPairSeq(a[1], tupl)) return nullptr;
    return std::make_unique<IterCandidateTests>(
        ac::CandidateTestWalk(std::move(ts), std::move(tupl)));
  }

  PyObject* next() override {
    if (!walk_.next()) return nullptr;
    return ac::buildCandidateItem(walk_.index(), walk_.test(), walk_.covered());
  }

 private:
  ac::CandidateTestWalk walk_;
};

using ac::procedureDef;
const PyMethodDef kNewTestSuiteDef = procedureDef("newTestSuite", newTestSuite);
const PyMethodDef kAddTestCaseDef = procedureDef("addTestCase", addTestCase);
const PyMethodDef kFixParamDef = procedureDef("fixParam", fixParam);
const PyMethodDef kReplaceTestsDef = procedureDef("replaceTests", replaceTests);
const PyMethodDef kIsCoveredDef = procedureDef("isCovered", isCovered);
const PyMethodDef kShrinkWindowDef =
    procedureDef("shrinkWindow", onSuite<kShrinkWindow, shrinkWindowOf>);
const PyMethodDef kSetWindowStartDef = procedureDef("setWindowStart", setWindowStart);
const PyMethodDef kDeactivateWindowDef =
    procedureDef("deactivateWindow", onSuite<kDeactivateWindow, deactivateWindowOf>);
const PyMethodDef kGetTestSuiteDef = procedureDef("getTestSuite", getTestSuite);
const PyMethodDef kGetNumCoveredDef =
    procedureDef("getNumCovered", onSuite<kGetNumCovered, getNumCoveredOf>);
const PyMethodDef kTestSuiteSizeDef =
    procedureDef("testSuiteSize", onSuite<kTestSuiteSize, testSuiteSizeOf>);
const PyMethodDef kShowTestSuiteDef =
    procedureDef("showTestSuite", onSuite<kShowTestSuite, showTestSuiteOf>);
const PyMethodDef kGetDef = procedureDef("get", get);

}  // namespace

NB_MODULE(fast_ts, m) {
  PyObject* module = m.ptr();
  if (!ac::beginModule(module) || !ac::addProcedure(module, kNewTestSuiteDef) ||
      !ac::addProcedure(module, kAddTestCaseDef) || !ac::addProcedure(module, kFixParamDef) ||
      !ac::addProcedure(module, kReplaceTestsDef) || !ac::addProcedure(module, kIsCoveredDef) ||
      !ac::addIteratorType<IterUncovTuples>(module) ||
      !ac::addIteratorType<IterUncovTuplesLazy>(module) ||
      !ac::addProcedure(module, kShrinkWindowDef) ||
      !ac::addProcedure(module, kSetWindowStartDef) ||
      !ac::addProcedure(module, kDeactivateWindowDef) ||
      !ac::addProcedure(module, kGetTestSuiteDef) ||
      !ac::addProcedure(module, kGetNumCoveredDef) ||
      !ac::addProcedure(module, kTestSuiteSizeDef) ||
      !ac::addProcedure(module, kShowTestSuiteDef) || !ac::addProcedure(module, kGetDef) ||
      !ac::addIteratorType<IterCandidateTests>(module) || !ac::endModule(module))
    throw nanobind::python_error();
}
