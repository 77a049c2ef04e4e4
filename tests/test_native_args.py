"""Calling conventions shared by the native modules: argument binding and
conversion messages, handles, iterator objects, native errors, signals."""
from support import child_env
import ctypes
import gc
import signal
import subprocess
import sys

import numpy as np
import pytest

from arrion.sut import fast_ts as ts
from arrion.sut import fast_tupls as ft


@pytest.fixture
def suite():
    return ts.newTestSuite([2, 3])


def foreign_capsule():
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new_capsule(1, None, None)


# (call, message); `h` is a suite handle.
ARG_ERRORS = [
    (lambda h: ft.iterParamTuples([1, 2]),
     "iterParamTuples() takes exactly 5 arguments (1 given)"),
    (lambda h: ft.iterChunkTuples([2], 1, 3, chunkSize=1),
     "iterChunkTuples() takes exactly 3 arguments (4 given)"),
    (lambda h: ts.testSuiteSize(),
     "testSuiteSize() takes exactly 1 arguments (0 given)"),
    (lambda h: ts.fixParam(h, 0, 1, 0, 5),
     "fixParam() takes exactly 4 arguments (5 given)"),
    # missing comes before the unexpected keyword
    (lambda h: ts.fixParam(h, 0, v=1, q=2),
     "fixParam() missing 1 required positional argument: indx"),
    (lambda h: ft.iterParamTuples([2, 2], 1, paramsDomains=[2]),
     "iterParamTuples() got multiple values for argument paramsDomains"),
    (lambda h: ts.addTestCase(h, [0, 0], this=h),
     "addTestCase() takes exactly 2 arguments (3 given)"),
    (lambda h: ts.addTestCase(h, this=h),
     "addTestCase() missing 1 required positional argument: testCase"),
    (lambda h: ts.getTestSuite(h, begin=0),
     "getTestSuite() got an unexpected keyword argument begin"),
    (lambda h: ts.iterUncovTuplesLazy(h, 2, zz=1, argsort=True),
     "iterUncovTuplesLazy() got an unexpected keyword argument zz"),
    # conversions, in declaration order
    (lambda h: ft.iterParamTuples({1, 2}, 1), "Cannot convert python object to seq[int]"),
    (lambda h: ft.iterParamTuples(frozenset([1]), 1), "Cannot convert python object to seq[int]"),
    (lambda h: ft.iterParamTuples(range(3), 1), "Cannot convert python object to seq[int]"),
    (lambda h: ft.iterParamTuples(np.array([1, 2]), 1), "Cannot convert python object to seq[int]"),
    (lambda h: ft.iterParamTuples(["a"], 1), "Cannot convert python object to int"),
    (lambda h: ft.iterParamTuples([1], 1.5), "Cannot convert python object to int"),
    (lambda h: ft.iterChunkTuples([2], 1, 2 ** 63), "Cannot convert python object to int"),
    (lambda h: ts.get(None, 0), "Cannot convert python object to TestSuite"),
    (lambda h: ts.get(foreign_capsule(), 0), "Cannot convert python object to TestSuite"),
    (lambda h: ts.get([1], "x"), "Cannot convert python object to TestSuite"),
    (lambda h: ts.isCovered(h, {(0, 1)}), "Cannot convert python object to seq[(int, int)]"),
    (lambda h: ts.isCovered(h, [(0, 1), (0,)]), "Cannot convert python object to (int, int)"),
    (lambda h: ts.isCovered(h, [(0, "1")]), "Cannot convert python object to int"),
    (lambda h: ts.replaceTests(h, {(0, 1)}, 0), "Cannot convert python object to seq[seq[int]]"),
    (lambda h: ts.replaceTests(h, [[0, 1], {1}], 0), "Cannot convert python object to seq[int]"),
    (lambda h: ts.iterUncovTuplesLazy(h, 2, True, [[0]]),
     "Cannot convert python object to (seq[int], seq[int])"),
    (lambda h: ts.iterUncovTuplesLazy(h, 2, True, ([0, 1], {1, 0})),
     "Cannot convert python object to seq[int]"),
]


@pytest.mark.parametrize("call, message", ARG_ERRORS)
def test_argument_errors(suite, call, message):
    with pytest.raises(TypeError) as info:
        call(suite)
    assert str(info.value) == message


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


def test_results_are_fresh_copies(suite):
    ts.addTestCase(suite, [1, 2])
    got = ts.getTestSuite(suite)
    got[0][0] = 0
    ts.get(suite, 0)[1] = 0
    assert ts.getTestSuite(suite) == [[1, 2]]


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


def test_native_error_classes(suite):
    for module in (ts, ft):
        assert issubclass(module.NativeError, Exception)
        assert issubclass(module.NativeError.ValueError, module.NativeError)
        assert not issubclass(module.NativeError.ValueError, ValueError)
    with pytest.raises(ts.NativeError.IndexError) as info:
        ts.get(suite, 3)
    assert str(info.value).startswith("Unexpected error encountered: ")


def test_module_layout():
    assert ft.__doc__ == "" and ts.__doc__ == ""
    public = [name for name in vars(ts) if not name.startswith("__")]
    assert public == [
        "newTestSuite", "addTestCase", "fixParam", "replaceTests", "isCovered",
        "iterUncovTuples", "iterUncovTuplesLazy", "shrinkWindow", "setWindowStart",
        "deactivateWindow", "getTestSuite", "getNumCovered", "testSuiteSize",
        "showTestSuite", "get", "iterCandidateTests", "NativeError"]
    assert [name for name in vars(ft) if not name.startswith("__")] == [
        "iterParamTuples", "iterValTuples", "iterChunkTuples", "NativeError"]
    assert all(isinstance(getattr(ft, n), type) for n in ("iterParamTuples", "iterValTuples"))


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
