"""The argument layer shared by the five native modules, one table of cases
per module: argument binding and conversion messages, handles, bad values
refused with the module's native error, iterator objects, native errors,
module layout and signals."""
from support import child_env
import ctypes
import gc
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from arrion.alg.ca.divez import fast_pool_mngr as fm
from arrion.alg.ca.divez import fast_pool_mngr_naive as fn
from arrion.alg.ca.ipog import fast_pool as fp
from arrion.alg.ca.ipog.pool import TuplesPoolFast
from arrion.sut import ParamVal, SystemUnderTest
from arrion.sut import fast_ts as ts
from arrion.sut import fast_tupls as ft
from arrion.sut.test_suite import FastTestSuite

D = [2, 3, 2]


def pool():
    return fp.newTuplesPool(D, 2, [0, 1], 2)


def mngr():
    return fm.newFastPoolManager(D, 2)


def naive():
    return fn.newFastPoolManagerNaive(D, 2)


def foreign_capsule():
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new_capsule(1, None, None)


@pytest.fixture
def suite():
    return ts.newTestSuite([2, 3])


# Per module: (call, message) of TypeErrors; `h` is a fresh [2, 3] suite.
ARG_ERRORS = {
    "fast_tupls": [
        (lambda h: ft.iterParamTuples([1, 2]),
         "iterParamTuples() takes exactly 5 arguments (1 given)"),
        (lambda h: ft.iterChunkTuples([2], 1, 3, chunkSize=1),
         "iterChunkTuples() takes exactly 3 arguments (4 given)"),
        (lambda h: ft.iterParamTuples([2, 2], 1, paramsDomains=[2]),
         "iterParamTuples() got multiple values for argument paramsDomains"),
        # conversions, in declaration order
        (lambda h: ft.iterParamTuples({1, 2}, 1), "Cannot convert python object to seq[int]"),
        (lambda h: ft.iterParamTuples(frozenset([1]), 1),
         "Cannot convert python object to seq[int]"),
        (lambda h: ft.iterParamTuples(range(3), 1), "Cannot convert python object to seq[int]"),
        (lambda h: ft.iterParamTuples(np.array([1, 2]), 1),
         "Cannot convert python object to seq[int]"),
        (lambda h: ft.iterParamTuples(["a"], 1), "Cannot convert python object to int"),
        (lambda h: ft.iterParamTuples([1], 1.5), "Cannot convert python object to int"),
        (lambda h: ft.iterChunkTuples([2], 1, 2 ** 63), "Cannot convert python object to int"),
    ],
    "fast_ts": [
        (lambda h: ts.testSuiteSize(), "testSuiteSize() takes exactly 1 arguments (0 given)"),
        (lambda h: ts.fixParam(h, 0, 1, 0, 5), "fixParam() takes exactly 4 arguments (5 given)"),
        # missing comes before the unexpected keyword
        (lambda h: ts.fixParam(h, 0, v=1, q=2),
         "fixParam() missing 1 required positional argument: indx"),
        (lambda h: ts.addTestCase(h, [0, 0], this=h),
         "addTestCase() takes exactly 2 arguments (3 given)"),
        (lambda h: ts.addTestCase(h, this=h),
         "addTestCase() missing 1 required positional argument: testCase"),
        (lambda h: ts.getTestSuite(h, begin=0),
         "getTestSuite() got an unexpected keyword argument begin"),
        (lambda h: ts.iterUncovTuplesLazy(h, 2, zz=1, argsort=True),
         "iterUncovTuplesLazy() got an unexpected keyword argument zz"),
        (lambda h: ts.get(None, 0), "Cannot convert python object to TestSuite"),
        (lambda h: ts.get(foreign_capsule(), 0), "Cannot convert python object to TestSuite"),
        (lambda h: ts.get([1], "x"), "Cannot convert python object to TestSuite"),
        (lambda h: ts.get(pool(), 0), "Cannot convert python object to TestSuite"),
        (lambda h: ts.isCovered(h, {(0, 1)}), "Cannot convert python object to seq[(int, int)]"),
        (lambda h: ts.isCovered(h, [(0, 1), (0,)]), "Cannot convert python object to (int, int)"),
        (lambda h: ts.isCovered(h, [(0, "1")]), "Cannot convert python object to int"),
        (lambda h: ts.replaceTests(h, {(0, 1)}, 0),
         "Cannot convert python object to seq[seq[int]]"),
        (lambda h: ts.replaceTests(h, [[0, 1], {1}], 0),
         "Cannot convert python object to seq[int]"),
        (lambda h: ts.iterUncovTuplesLazy(h, 2, True, [[0]]),
         "Cannot convert python object to (seq[int], seq[int])"),
        (lambda h: ts.iterUncovTuplesLazy(h, 2, True, ([0, 1], {1, 0})),
         "Cannot convert python object to seq[int]"),
    ],
    "fast_pool": [
        # counts: <k> is named even when fewer arguments would do
        (lambda h: fp.numTuples(), "numTuples() takes exactly 1 arguments (0 given)"),
        (lambda h: fp.newTuplesPool(D, 2, [0, 1], 2, 5),
         "newTuplesPool() takes exactly 4 arguments (5 given)"),
        (lambda h: fp.newTuplesPool(D, 2, [0, 1], q=3),
         "newTuplesPool() missing 1 required positional argument: p"),
        (lambda h: fp.iterTuples(), "iterTuples() takes exactly 1 arguments (0 given)"),
        (lambda h: fp.newTuplesPool(np.array(D), 2, [0, 1], 2),
         "Cannot convert python object to seq[int]"),
        (lambda h: fp.newTuplesPool(set(D), 2, [0, 1], 2),
         "Cannot convert python object to seq[int]"),
        (lambda h: fp.newTuplesPool(range(3), 2, [0, 1], 2),
         "Cannot convert python object to seq[int]"),
        (lambda h: fp.newTuplesPool(D, "2", [0, 1], 2), "Cannot convert python object to int"),
        (lambda h: fp.newTuplesPool([2, "3", 2], 2, [0, 1], 2),
         "Cannot convert python object to int"),
        (lambda h: fp.newTuplesPool(D, 2**63, [0, 1], 2), "Cannot convert python object to int"),
        # handles: only the module's own capsule
        (lambda h: fp.numTuples([1, 2]), "Cannot convert python object to TuplesPool"),
        (lambda h: fp.numTuples(None), "Cannot convert python object to TuplesPool"),
        (lambda h: fp.numTuples(mngr()), "Cannot convert python object to TuplesPool"),
        (lambda h: fp.numTuples(h), "Cannot convert python object to TuplesPool"),
        # callbacks: callables only; None only where the step can do without
        (lambda h: fp.horizontalExtension(pool(), [[0, 0, -1]], [0], 5, None),
         "Cannot convert python object to callable"),
        (lambda h: fp.horizontalExtension(pool(), [[0, 0, -1]], [0], None, "shuffle"),
         "Cannot convert python object to callable"),
        (lambda h: fp.horizontalExtension(pool(), [(0, 0, "x")], [0], None, None),
         "Cannot convert python object to int"),
        (lambda h: fp.horizontalExtension(pool(), [], [], None, None, shuffle=None),
         "horizontalExtension() takes exactly 5 arguments (6 given)"),
        (lambda h: fp.verticalGrowth(pool(), [], [[1, 1], [1, 1, 1], [1, 1]], None, len, len),
         "Cannot convert python object to callable"),
        (lambda h: fp.verticalGrowth(pool(), [], [], len, len),
         "verticalGrowth() takes exactly 6 arguments (5 given)"),
    ],
    "fast_pool_mngr": [
        (lambda h: fm.newFastPoolManager(D),
         "newFastPoolManager() takes exactly 3 arguments (1 given)"),
        (lambda h: fm.newFastPoolManager(D, 2, -1, 0),
         "newFastPoolManager() takes exactly 3 arguments (4 given)"),
        (lambda h: fm.get_best_pv(mngr(), partialTest=[0, 0, 0], params=[1], valz=[[0]]),
         "get_best_pv() missing 1 required positional argument: vals"),
        (lambda h: fm.newFastPoolManager(D, 2, paramsDomains=D),
         "newFastPoolManager() got multiple values for argument paramsDomains"),
        (lambda h: fm.newFastPoolManager(D, strength=2, maxPool=3),
         "newFastPoolManager() got an unexpected keyword argument maxPool"),
        (lambda h: fm.fix_tupl(mngr(), [(0, 1, 2)], 0), "Cannot convert python object to (int, int)"),
        (lambda h: fm.fix_tupl(mngr(), (0, 1), 0), "Cannot convert python object to (int, int)"),
        (lambda h: fm.get_best_pv(mngr(), [0, -1, -1], [1], [0]),
         "Cannot convert python object to seq[int]"),
        (lambda h: fm.testSuiteSize(pool()), "Cannot convert python object to FastPoolManager"),
        (lambda h: fm.iter_candidate_tests(naive(), []),
         "Cannot convert python object to FastPoolManager"),
    ],
    "fast_pool_mngr_naive": [
        # methods do not count their receiver
        (lambda h: naive().testSuiteSize(1), "testSuiteSize() takes exactly 0 arguments (1 given)"),
        (lambda h: naive().add_test_case([0, 0, 0], 1),
         "add_test_case() takes exactly 1 arguments (2 given)"),
        (lambda h: naive().greatest_domain_param_tupl([0, 1], 2),
         "greatest_domain_param_tupl() takes exactly 1 arguments (2 given)"),
        (lambda h: naive().greatest_domain_param_tupl(extra=1),
         "greatest_domain_param_tupl() got an unexpected keyword argument extra"),
        (lambda h: naive().get_best_pv({(0, 0)}, []),
         "Cannot convert python object to seq[(int, int)]"),
        (lambda h: fn.newFastPoolManagerNaive(D, 2**64),
         "Cannot convert python object to int"),
    ],
}


@pytest.mark.parametrize("module, call, message", [
    (module, call, message) for module, rows in ARG_ERRORS.items() for call, message in rows])
def test_argument_errors(suite, module, call, message):
    with pytest.raises(TypeError) as info:
        call(suite)
    assert str(info.value) == message


def filled_manager():
    h = fm.newFastPoolManager([2, 2, 2], 2)
    fm.fill_pool(h)
    return h


# Per module: reads given values outside what the object holds raise the
# module's ValueError instead of reading foreign memory.
BAD_READS = {
    "fast_ts": [
        lambda: ts.isCovered(ts.newTestSuite([2, 3]), [(5, 0)]),
        lambda: ts.isCovered(ts.newTestSuite([2, 3]), [(1, 3)]),
        lambda: ts.isCovered(ts.newTestSuite([2, 3]), [(0, 0), (-1, 0)]),
        lambda: FastTestSuite(SystemUnderTest([2, 3])).is_covered({(2, 0)}),
    ],
    "fast_pool": [
        lambda: fp.selectBestValue(pool(), [1, 2, -1], [10**12]),
        lambda: fp.selectBestValue(pool(), [1], [0]),
        lambda: fp.checkCoverage(pool(), [10**12, 2, -1], 0),
        lambda: fp.checkCoverage(fp.newTuplesPool([2, 2], 2, [0], 1), [], 0),
        lambda: fp.checkCoverage(fp.newTuplesPool([2, 2], 2, [0], 1), [0], 5),
        lambda: fp.selectBestValue(fp.newTuplesPool([4, 4, 1, 3, 2, 0], 2, [1, 4], 2), [], []),
        lambda: TuplesPoolFast(SystemUnderTest([2, 2, 3]), 2, [0, 1], p=2).check_coverage(
            [], ParamVal(2, 1)),
    ],
    "fast_pool_mngr": [
        lambda: fm.get_best_pv(filled_manager(), [0, -1, -1], [1], [[10**12]]),
        lambda: fm.get_best_pv(filled_manager(), [0, -1, -1], [1], [[-1]]),
        lambda: fm.get_best_pv(filled_manager(), [0, 5, -1], [2], [[0]]),
    ],
}
MODULES = {"fast_ts": ts, "fast_pool": fp, "fast_pool_mngr": fm}


@pytest.mark.parametrize("module, call", [
    (module, call) for module, calls in BAD_READS.items() for call in calls])
def test_bad_reads_raise_the_module_error(module, call):
    with pytest.raises(MODULES[module].NativeError.ValueError) as info:
        call()
    assert str(info.value).startswith("Unexpected error encountered: ")


def test_rejected_call_leaves_suite_unchanged(suite):
    ts.addTestCase(suite, [0, 0])
    with pytest.raises(TypeError):
        ts.replaceTests(suite, [[1, 1], ["x"]], 0)
    assert ts.getTestSuite(suite) == [[0, 0]]


def test_accepted_forms(suite):
    class IntList(list):
        pass

    ts.addTestCase(testCase=(0, np.int64(2)), this=suite)       # keywords only, tuple, numpy int
    ts.addTestCase(suite, IntList([True, -1]))                    # list subclass, True is 1
    assert ts.getTestSuite(suite) == [[0, 2], [1, -1]]
    assert ts.get(suite, indx=1) == [1, -1]
    assert ts.isCovered(this=suite, tupl=((0, 1),)) == (True, 1)
    assert ts.newTestSuite([2], isWindowActive="yes") is not None  # any object as a flag
    assert list(ft.iterParamTuples([1, 1], 1, [], [-1], endTupl=(0,))) == [[0]]

    h = fp.newTuplesPool(paramsDomains=(2, 3, 2), strength=np.int64(2), prevParams=[0, 1], p=2)
    assert fp.numTuples(this=h) == 10
    assert fp.selectBestValue(h, IntList([1, 2, -1]), (0, True)) == [2, 2]
    m = fm.newFastPoolManager(D, 2, maxPoolSize=-1)
    fm.add_test_case(m, (0, 0, -1))
    fm.fix_tupl(m, [[0, 0], (2, 1)], indx=0)
    assert fm.testSuite(this=m) == [[0, 0, 1]]
    assert fm.get_best_pv(m, (0, -1, -1), (1,), ((0, 1),)) == [[0, 0]]
    obj = fn.newFastPoolManagerNaive(D, strength=2)
    assert obj.greatest_domain_param_tupl(allowedParams=()) == []
    assert obj.add_test_case(testCase=(1, 1, 1)) == 0


def test_results_are_fresh_copies(suite):
    ts.addTestCase(suite, [1, 2])
    got = ts.getTestSuite(suite)
    got[0][0] = 0
    ts.get(suite, 0)[1] = 0
    assert ts.getTestSuite(suite) == [[1, 2]]
    m = mngr()
    fm.add_test_case(m, [0, 0, 0])
    fm.testSuite(m)[0][0] = 1
    assert fm.testSuite(m) == [[0, 0, 0]]


def test_arguments_are_copied_at_the_call():
    domains = [2, 2, 2]
    it = ft.iterParamTuples(domains, 2)
    domains.append(2)
    assert len(list(it)) == 3


def test_iterator_protocol(suite):
    it = ts.iterUncovTuplesLazy(suite, 1)
    assert iter(it) is it
    assert len(list(it)) == 5
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


def test_iterator_keeps_native_object_alive():
    h = ts.newTestSuite([2, 2])
    ts.addTestCase(h, [0, 0])
    it = ts.iterUncovTuplesLazy(h, 2)
    del h
    gc.collect()
    assert [item[2] for item in it] == [-1, -1, -1]


def test_iterator_is_lazy_and_stops_after_an_error(suite):
    it = ts.iterUncovTuplesLazy(suite, 2, True, ([0, 7], [0, 0]))  # no work at the call
    with pytest.raises(ts.NativeError.ValueError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("module", [ft, ts, fp, fm, fn])
def test_native_error_classes(module):
    assert issubclass(module.NativeError, Exception)
    assert issubclass(module.NativeError.ValueError, module.NativeError)
    assert not issubclass(module.NativeError.ValueError, ValueError)


def test_native_errors_carry_kind_and_prefix(suite):
    with pytest.raises(ts.NativeError.IndexError) as info:
        ts.get(suite, 3)
    assert str(info.value).startswith("Unexpected error encountered: ")
    with pytest.raises(fm.NativeError) as info:
        fm.first_valid_tuple(mngr(), [0, 1])
    assert type(info.value).__name__ == "KeyError"
    assert not isinstance(info.value, KeyError)


@pytest.mark.parametrize("module, names", [
    (ft, ["iterParamTuples", "iterValTuples", "iterChunkTuples"]),
    (ts, ["newTestSuite", "addTestCase", "fixParam", "replaceTests", "isCovered",
          "iterUncovTuples", "iterUncovTuplesLazy", "shrinkWindow", "setWindowStart",
          "deactivateWindow", "getTestSuite", "getNumCovered", "testSuiteSize",
          "showTestSuite", "get", "iterCandidateTests"]),
    (fp, ["newTuplesPool", "selectBestValue", "numCovered", "numTuples", "isEmpty",
          "removeTuples", "checkCoverage", "iterTuples", "printCovMap",
          "horizontalExtension", "verticalGrowth"]),
    (fm, ["newFastPoolManager", "more_tuples_to_cover", "fill_pool", "add_test_case",
          "fix_tupl", "get_best_pv", "greatest_domain_param_tupl", "next_param_tupl",
          "first_valid_tuple", "pict_heuristic", "add_forbidden_tuples_from_core",
          "testSuite", "testSuiteSize", "numForbidden", "iter_candidate_tests"]),
    (fn, ["newFastPoolManagerNaive", "FastPoolManagerNaive"]),
])
def test_module_layout(module, names):
    assert module.__doc__ == ""
    public = [n for n in vars(module) if not n.startswith("_")]
    assert public == names + ["NativeError"]


def test_iterators_are_types():
    assert all(isinstance(getattr(ft, n), type) for n in ("iterParamTuples", "iterValTuples"))


def test_naive_type_offers_only_its_methods():
    methods = sorted(n for n in dir(fn.FastPoolManagerNaive) if not n.startswith("_"))
    assert methods == sorted([
        "more_tuples_to_cover", "fill_pool", "add_test_case", "get_best_pv",
        "greatest_domain_param_tupl", "first_valid_tuple", "add_forbidden_tuples_from_core",
        "testSuite", "testSuiteSize", "numForbidden"])


@pytest.mark.parametrize("signum, line", [
    (signal.SIGINT, "SIGINT: Interrupted by Ctrl-C."),
    (signal.SIGSEGV, "SIGSEGV: Illegal storage access. (Attempt to read from nil?)"),
    (signal.SIGABRT, "SIGABRT: Abnormal termination."),
    (signal.SIGFPE, "SIGFPE: Arithmetic error."),
    (signal.SIGILL, "SIGILL: Illegal operation."),
])
def test_signal_handlers(signum, line):
    code = ("import os, arrion.sut.fast_tupls; os.kill(os.getpid(), %d); "
            "print('survived')" % signum)
    env = child_env()
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=30)
    assert proc.returncode == -signum
    assert proc.stderr.splitlines()[-1] == line
    assert "survived" not in proc.stdout


# Every entry that takes a strength, called with one far above the number
# of parameters in a child whose address space is 1 GiB: each ends at once,
# refused with its message or, where a strength above n is documented to
# walk nothing, empty.  None sizes anything by the strength first.
STRENGTH_CALLS = textwrap.dedent("""
    import resource, sys
    from arrion.alg.ca.divez import fast_pool_mngr as fm
    from arrion.alg.ca.divez import fast_pool_mngr_naive as fn
    from arrion.alg.ca.ipog import fast_pool as fp
    from arrion.sut import fast_ts as ts, fast_tupls as ft
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    D = [2, 3]
    suite = ts.newTestSuite(D)
    ts.addTestCase(suite, [0, 0])
    calls = {
        "iterParamTuples": lambda t: list(ft.iterParamTuples(D, t)),
        "iterChunkTuples": lambda t: list(ft.iterChunkTuples(D, t, 2)),
        "iterUncovTuples": lambda t: list(ts.iterUncovTuples(suite, [0, 1], t)),
        "iterUncovTuplesLazy": lambda t: list(ts.iterUncovTuplesLazy(suite, t)),
        "newTuplesPool": lambda t: fp.newTuplesPool(D, t, [0], 1),
        "newFastPoolManager": lambda t: fm.newFastPoolManager(D, t),
        "newFastPoolManagerNaive": lambda t: fn.newFastPoolManagerNaive(D, t),
    }
    for name, call in calls.items():
        for t in (3, 2 ** 28, 2 ** 40, 2 ** 62):
            try:
                result = "empty" if call(t) == [] else "made"
            except Exception as error:
                result = type(error).__name__ + ": " + str(error)
            print(name, t, result.replace("Unexpected error encountered: ", ""))
""")


def test_strength_above_the_parameters_sizes_nothing():
    proc = subprocess.run([sys.executable, "-c", STRENGTH_CALLS], capture_output=True,
                          text=True, env=child_env(), timeout=60)
    assert proc.returncode == 0, proc.stderr
    results = {}
    for line in proc.stdout.splitlines():
        name, t, result = line.split(" ", 2)
        results.setdefault(name, set()).add(result.replace(t, "T"))
    assert results == {
        "iterParamTuples": {"empty"},
        "iterChunkTuples": {"empty"},
        "iterUncovTuples": {"empty"},
        "iterUncovTuplesLazy": {"ValueError: strength T is outside 1..2"},
        "newTuplesPool": {"ValueError: prevParams holds 1 parameters, fewer than strength - 1"},
        "newFastPoolManager": {"ValueError: strength T outside 1 to the number of parameters"},
        "newFastPoolManagerNaive": {
            "ValueError: strength T outside 1 to the number of parameters"},
    }
