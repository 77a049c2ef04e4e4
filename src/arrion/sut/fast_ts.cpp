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

FAST_TS_PROC(shrinkWindow) {
  static constexpr Signature sig{"shrinkWindow", kThisOnly, 1, 1};
  PyObject* a[1];
  TestSuite* ts;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts))
    return nullptr;
  (void)module;
  ts->shrinkWindow();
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

FAST_TS_PROC(deactivateWindow) {
  static constexpr Signature sig{"deactivateWindow", kThisOnly, 1, 1};
  PyObject* a[1];
  TestSuite* ts;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts))
    return nullptr;
  (void)module;
  ts->deactivateWindow();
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

FAST_TS_PROC(getNumCovered) {
  static constexpr Signature sig{"getNumCovered", kThisOnly, 1, 1};
  PyObject* a[1];
  TestSuite* ts;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts))
    return nullptr;
  (void)module;
  return ac::buildInt(ts->getNumCovered());
}

FAST_TS_PROC(testSuiteSize) {
  static constexpr Signature sig{"testSuiteSize", kThisOnly, 1, 1};
  PyObject* a[1];
  TestSuite* ts;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts))
    return nullptr;
  (void)module;
  return ac::buildInt(ts->testSuiteSize());
}

FAST_TS_PROC(showTestSuite) {
  static constexpr Signature sig{"showTestSuite", kThisOnly, 1, 1};
  PyObject* a[1];
  TestSuite* ts;
  if (!ac::bindArgs(sig, args, nargs, kwnames, a) || !ac::toHandle(a[0], kSuiteHandle, ts))
    return nullptr;
  return ac::guarded(module, [&] {
    // Straight to the process's standard output, bypassing sys.stdout.
    const std::string text = ts->show();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return ac::noneResult();
  });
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
    PyObject* items[] = {ac::buildInt(walk_.index()), ac::buildIntList(walk_.test()),
                         ac::buildBool(walk_.covered())};
    return ac::buildTupleSteal(items, 3);
  }

 private:
  ac::CandidateTestWalk walk_;
};

#define FAST_TS_DEF(fn) \
  PyMethodDef { #fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn)), METH_FASTCALL | METH_KEYWORDS, nullptr }

const PyMethodDef kNewTestSuite = FAST_TS_DEF(newTestSuite);
const PyMethodDef kAddTestCase = FAST_TS_DEF(addTestCase);
const PyMethodDef kFixParam = FAST_TS_DEF(fixParam);
const PyMethodDef kReplaceTests = FAST_TS_DEF(replaceTests);
const PyMethodDef kIsCovered = FAST_TS_DEF(isCovered);
const PyMethodDef kShrinkWindow = FAST_TS_DEF(shrinkWindow);
const PyMethodDef kSetWindowStart = FAST_TS_DEF(setWindowStart);
const PyMethodDef kDeactivateWindow = FAST_TS_DEF(deactivateWindow);
const PyMethodDef kGetTestSuite = FAST_TS_DEF(getTestSuite);
const PyMethodDef kGetNumCovered = FAST_TS_DEF(getNumCovered);
const PyMethodDef kTestSuiteSize = FAST_TS_DEF(testSuiteSize);
const PyMethodDef kShowTestSuite = FAST_TS_DEF(showTestSuite);
const PyMethodDef kGet = FAST_TS_DEF(get);

}  // namespace

NB_MODULE(fast_ts, m) {
  PyObject* module = m.ptr();
  if (!ac::beginModule(module) || !ac::addProcedure(module, kNewTestSuite) ||
      !ac::addProcedure(module, kAddTestCase) || !ac::addProcedure(module, kFixParam) ||
      !ac::addProcedure(module, kReplaceTests) || !ac::addProcedure(module, kIsCovered) ||
      !ac::addIteratorType<IterUncovTuples>(module) ||
      !ac::addIteratorType<IterUncovTuplesLazy>(module) ||
      !ac::addProcedure(module, kShrinkWindow) || !ac::addProcedure(module, kSetWindowStart) ||
      !ac::addProcedure(module, kDeactivateWindow) || !ac::addProcedure(module, kGetTestSuite) ||
      !ac::addProcedure(module, kGetNumCovered) || !ac::addProcedure(module, kTestSuiteSize) ||
      !ac::addProcedure(module, kShowTestSuite) || !ac::addProcedure(module, kGet) ||
      !ac::addIteratorType<IterCandidateTests>(module) || !ac::endModule(module))
    throw nanobind::python_error();
}
