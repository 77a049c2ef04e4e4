"""Argument handling shared by the native pool modules: counts, names,
conversions, handles and the native error classes."""
import numpy as np
import pytest

from arrion.alg.ca.divez import fast_pool_mngr as fm
from arrion.alg.ca.divez import fast_pool_mngr_naive as fn
from arrion.alg.ca.ipog import fast_pool as fp

D = [2, 3, 2]


def pool():
    return fp.newTuplesPool(D, 2, [0, 1], 2)


def mngr():
    return fm.newFastPoolManager(D, 2)


def naive():
    return fn.newFastPoolManagerNaive(D, 2)


ARGUMENT_ERRORS = [
    # counts: <k> is named even when fewer arguments would do
    (lambda: fp.numTuples(), "numTuples() takes exactly 1 arguments (0 given)"),
    (lambda: fp.newTuplesPool(D, 2, [0, 1], 2, 5),
     "newTuplesPool() takes exactly 4 arguments (5 given)"),
    (lambda: fm.newFastPoolManager(D), "newFastPoolManager() takes exactly 3 arguments (1 given)"),
    (lambda: fm.newFastPoolManager(D, 2, -1, 0),
     "newFastPoolManager() takes exactly 3 arguments (4 given)"),
    # methods do not count their receiver
    (lambda: naive().testSuiteSize(1), "testSuiteSize() takes exactly 0 arguments (1 given)"),
    (lambda: naive().add_test_case([0, 0, 0], 1),
     "add_test_case() takes exactly 1 arguments (2 given)"),
    (lambda: naive().greatest_domain_param_tupl([0, 1], 2),
     "greatest_domain_param_tupl() takes exactly 1 arguments (2 given)"),
    # missing comes before unexpected
    (lambda: fp.newTuplesPool(D, 2, [0, 1], q=3),
     "newTuplesPool() missing 1 required positional argument: p"),
    (lambda: fm.get_best_pv(mngr(), partialTest=[0, 0, 0], params=[1], valz=[[0]]),
     "get_best_pv() missing 1 required positional argument: vals"),
    # repeated and unexpected keywords
    (lambda: fm.newFastPoolManager(D, 2, paramsDomains=D),
     "newFastPoolManager() got multiple values for argument paramsDomains"),
    (lambda: fm.newFastPoolManager(D, strength=2, maxPool=3),
     "newFastPoolManager() got an unexpected keyword argument maxPool"),
    (lambda: naive().greatest_domain_param_tupl(extra=1),
     "greatest_domain_param_tupl() got an unexpected keyword argument extra"),
    # conversions
    (lambda: fp.newTuplesPool(np.array(D), 2, [0, 1], 2),
     "Cannot convert python object to seq[int]"),
    (lambda: fp.newTuplesPool(set(D), 2, [0, 1], 2), "Cannot convert python object to seq[int]"),
    (lambda: fp.newTuplesPool(range(3), 2, [0, 1], 2), "Cannot convert python object to seq[int]"),
    (lambda: fp.newTuplesPool(D, "2", [0, 1], 2), "Cannot convert python object to int"),
    (lambda: fp.newTuplesPool([2, "3", 2], 2, [0, 1], 2), "Cannot convert python object to int"),
    (lambda: fp.newTuplesPool(D, 2**63, [0, 1], 2), "Cannot convert python object to int"),
    (lambda: fm.fix_tupl(mngr(), [(0, 1, 2)], 0), "Cannot convert python object to (int, int)"),
    (lambda: fm.fix_tupl(mngr(), (0, 1), 0), "Cannot convert python object to (int, int)"),
    (lambda: fm.get_best_pv(mngr(), [0, -1, -1], [1], [0]),
     "Cannot convert python object to seq[int]"),
    (lambda: naive().get_best_pv({(0, 0)}, []), "Cannot convert python object to seq[(int, int)]"),
    # handles: only the module's own capsule
    (lambda: fp.numTuples([1, 2]), "Cannot convert python object to TuplesPool"),
    (lambda: fp.numTuples(None), "Cannot convert python object to TuplesPool"),
    (lambda: fp.numTuples(mngr()), "Cannot convert python object to TuplesPool"),
    (lambda: fm.testSuiteSize(pool()), "Cannot convert python object to FastPoolManager"),
    (lambda: fm.iter_candidate_tests(naive(), []),
     "Cannot convert python object to FastPoolManager"),
    (lambda: fp.iterTuples(), "iterTuples() takes exactly 1 arguments (0 given)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_accepted_argument_forms():
    h = fp.newTuplesPool(paramsDomains=(2, 3, 2), strength=np.int64(2), prevParams=[0, 1], p=2)
    assert fp.numTuples(this=h) == 10
    # True is 1; tuples and list subclasses stand for lists.

    class IntList(list):
        pass

    assert fp.selectBestValue(h, IntList([1, 2, -1]), (0, True)) == [2, 2]
    m = fm.newFastPoolManager(D, 2, maxPoolSize=-1)
    fm.add_test_case(m, (0, 0, -1))
    fm.fix_tupl(m, [[0, 0], (2, 1)], indx=0)
    assert fm.testSuite(this=m) == [[0, 0, 1]]
    assert fm.get_best_pv(m, (0, -1, -1), (1,), ((0, 1),)) == [[0, 0]]
    obj = fn.newFastPoolManagerNaive(D, strength=2)
    assert obj.greatest_domain_param_tupl(allowedParams=()) == []
    assert obj.add_test_case(testCase=(1, 1, 1)) == 0


def test_results_are_fresh_copies():
    m = mngr()
    fm.add_test_case(m, [0, 0, 0])
    tests = fm.testSuite(m)
    tests[0][0] = 1
    assert fm.testSuite(m) == [[0, 0, 0]]


@pytest.mark.parametrize("module", [fp, fm, fn])
def test_module_layout(module):
    assert module.__doc__ == ""
    assert issubclass(module.NativeError, Exception)
    names = [n for n in vars(module) if not n.startswith("_")]
    expected = {
        fp: ["newTuplesPool", "selectBestValue", "numCovered", "numTuples", "isEmpty",
             "removeTuples", "checkCoverage", "iterTuples", "printCovMap",
             "horizontalExtension", "verticalGrowth"],
        fm: ["newFastPoolManager", "more_tuples_to_cover", "fill_pool", "add_test_case",
             "fix_tupl", "get_best_pv", "greatest_domain_param_tupl", "next_param_tupl",
             "first_valid_tuple", "pict_heuristic", "add_forbidden_tuples_from_core",
             "testSuite", "testSuiteSize", "numForbidden", "iter_candidate_tests"],
        fn: ["newFastPoolManagerNaive", "FastPoolManagerNaive"],
    }[module]
    assert [n for n in names if n != "NativeError"] == expected


def test_naive_type_offers_only_its_methods():
    methods = sorted(n for n in dir(fn.FastPoolManagerNaive) if not n.startswith("_"))
    assert methods == sorted([
        "more_tuples_to_cover", "fill_pool", "add_test_case", "get_best_pv",
        "greatest_domain_param_tupl", "first_valid_tuple", "add_forbidden_tuples_from_core",
        "testSuite", "testSuiteSize", "numForbidden"])


def test_native_errors_are_module_classes():
    h = mngr()
    with pytest.raises(fm.NativeError) as info:
        fm.first_valid_tuple(h, [0, 1])
    assert type(info.value).__name__ == "KeyError"
    assert not isinstance(info.value, KeyError)
