import itertools
import re

import pytest

import arrion.alg.ca.divez_orig.pool_manager as pool_module
from arrion.alg.ca.divez_orig import PoolManager
from arrion.alg.ca.divez_orig import TestCase as OrigTestCase
from arrion.sut import ParamVal as PV, SystemUnderTest
from arrion.val import validate_test_suite
from support import pv_tupl as tupl, with_pairs

MEM = re.compile(r"^c Memory consumption \(MB\): \d+(\.\d+)?(e[-+]?\d+)?$")


def complete_test(values):
    return with_pairs(OrigTestCase(len(values)), enumerate(values))


def refining_manager(sut, strength=2, threshold=10 ** 9, **kwargs):
    return PoolManager(sut, strength=strength, seed=1, maxsat_timeout=10,
                       maxsat_lits_threshold=threshold, **kwargs)


def lines_of(capsys):
    return capsys.readouterr().out.splitlines()


P1, P2, P3 = frozenset({0, 1}), frozenset({0, 2}), frozenset({1, 2})
A1, A2 = tupl((0, 0), (1, 0)), tupl((0, 0), (2, 0))
B2, B3 = tupl((0, 1), (2, 1)), tupl((1, 1), (2, 1))


def test_window_iterators_put_the_newest_tests_keys_first():
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.window_pool = [{P1: A1, P2: A2}, {P2: B2, P3: B3}]
    assert list(mngr._iter_window_tupls_dict()) == [
        (P2, [A2, B2]), (P3, [B3]), (P1, [A1])]
    assert list(mngr._iter_window_tupls()) == [A2, B2, B3, A1]


@pytest.mark.parametrize("n_tests, n_tupls, full", [
    (100, 37500, True),   # 2 * 100 * 37500 is the default threshold
    (100, 37499, False),
    (0, 0, False),
])
def test_window_fullness_at_the_default_threshold(n_tests, n_tupls, full):
    mngr = PoolManager(SystemUnderTest([2, 2]), strength=2, seed=1,
                       maxsat_timeout=1)
    mngr.window_pool = [{} for _ in range(n_tests)]
    mngr.window_n_tupls = n_tupls
    assert mngr.is_window_full() is full


def test_shrink_drops_the_oldest_test_only():
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.window_pool = [{P1: A1, P2: A2}, {P1: B2, P2: B3, P3: A1}]
    mngr.window_index, mngr.window_n_tupls = 5, 5
    mngr._shrink_window()
    assert (mngr.window_index, mngr.window_n_tupls) == (6, 3)
    assert mngr.window_pool == [{P1: B2, P2: B3, P3: A1}]


def test_added_tests_enter_the_window_with_their_new_tuples(capsys):
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.fill_pool()
    mngr.add_test_case(complete_test([0, 0, 0]))
    mngr.add_test_case(complete_test([0, 0, 0]))  # covers nothing new
    assert mngr.window_pool == [
        {P1: A1, P2: A2, P3: tupl((1, 0), (2, 0))}, {}]
    assert mngr.window_n_tupls == 3
    assert lines_of(capsys)[-2:] == [
        "c [REFINE] Expanded sliding window. Size: 1",
        "c [REFINE] Expanded sliding window. Size: 2"]


def test_drawn_covered_tuple_joins_its_first_covering_window_test():
    mngr = refining_manager(SystemUnderTest([2, 2, 2]), max_pool_size=1)
    mngr.fill_pool()
    mngr.add_test_case(complete_test([0, 0, 1]))
    mngr.add_test_case(complete_test([0, 1, 1]))
    mngr.fill_pool()
    # (0,0)-(1,1) is held by test 1 only.
    assert mngr.window_pool[1] == {P1: tupl((0, 0), (1, 1))}
    assert mngr.window_n_tupls == 2
    assert mngr.n_covered_acc == 1


def test_refine_skips_an_empty_window(capsys):
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.refine()
    out = lines_of(capsys)
    assert out[0] == ("c [REFINE] Starting refine process with 0 tuples "
                      "and 0 tests")
    assert MEM.match(out[1])
    assert out[2:] == ["c [REFINE] Empty window. Skipping..."]


class NoSolver:
    def __init__(self, *args, **kwargs):
        raise AssertionError("no solver expected")


def test_refine_shrinks_when_one_group_fills_the_window(monkeypatch, capsys):
    monkeypatch.setattr(pool_module, "Cadical", NoSolver)
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.fill_pool()
    mngr.add_test_case(complete_test([0, 0, 0]))
    lines_of(capsys)
    mngr.refine()
    out = lines_of(capsys)
    assert out[0] == ("c [REFINE] Starting refine process with 3 tuples "
                      "and 1 tests")
    assert out[2:5] == ["c [REFINE] LB 1",
                        "c [REFINE] Shrink sliding window. Size: 0",
                        "c [REFINE] Refinement END"]
    assert MEM.match(out[5])
    assert (mngr.window_index, mngr.window_n_tupls) == (1, 0)
    assert mngr.test_suite == [(0, 0, 0)]


def test_refine_of_a_window_without_entries_keeps_its_tests(monkeypatch):
    monkeypatch.setattr(pool_module, "Cadical", NoSolver)
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.add_test_case(complete_test([0, 0, 0]))
    mngr.add_test_case(complete_test([1, 1, 1]))
    mngr.refine()
    assert mngr.window_index == 1
    assert len(mngr.test_suite) == 2


def every_test(domains):
    return [list(t) for t in itertools.product(*map(range, domains))]


@pytest.fixture
def wasteful():
    """All 8 tests of three binary parameters in the window; 4 suffice."""
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.fill_pool()
    for values in every_test([2, 2, 2]):
        mngr.add_test_case(complete_test(values))
    return mngr


def test_refine_replaces_the_window_by_fewer_tests(wasteful, capsys):
    old_entries = {(k, t) for m in wasteful.window_pool for k, t in m.items()}
    lines_of(capsys)
    wasteful.refine(ignore_intermediate_timeout=True)
    out = lines_of(capsys)
    suite = wasteful.test_suite
    assert "c [REFINE] LB 4" in out
    assert "c [REFINE] Improved UB (before: 8; now: 4; start index: 0)" in out
    assert "c Updated test suite. New size: 4 Num new covered: 0" in out
    assert "c [REFINE] Update sliding window. Current size: 4" in out
    assert out[-2] == "c [REFINE] Refinement END"
    assert len(suite) == 4
    validate_test_suite(wasteful.sut_model, [list(t) for t in suite], 2)
    # Each old window tuple now sits with the earliest new test holding it.
    assert len(wasteful.window_pool) == 4
    assert wasteful.window_n_tupls == 12
    for i, window_map in enumerate(wasteful.window_pool):
        for param_tupl, t in window_map.items():
            assert (param_tupl, t) in old_entries
            assert wasteful.is_covered(t) == (True, i)
    for pv, indexes in wasteful.test_suite_pv_dict.items():
        assert indexes == {i for i, test in enumerate(suite)
                           if test[pv.p] == pv.v}


class FakeMaxSat:
    calls = []

    def __init__(self, formula, solver=None):
        pass

    def solve(self, timeout=None, intermediate_timeout=None):
        FakeMaxSat.calls.append((timeout, intermediate_timeout))
        return None


@pytest.mark.parametrize("ignore, intermediate", [(True, None), (False, 3)])
def test_refine_without_a_model_shrinks_and_keeps_the_suite(
        monkeypatch, ignore, intermediate):
    monkeypatch.setattr(pool_module, "LinearMaxSat", FakeMaxSat)
    FakeMaxSat.calls = []
    mngr = refining_manager(SystemUnderTest([2, 2, 2]),
                            intermediate_maxsat_timeout=3)
    mngr.fill_pool()
    for values in every_test([2, 2, 2]):
        mngr.add_test_case(complete_test(values))
    before = (mngr.test_suite, mngr.pool_size, mngr.refine_n_new_tupls)
    mngr.refine(ignore_intermediate_timeout=ignore)
    assert FakeMaxSat.calls == [(10, intermediate)]
    assert (mngr.test_suite, mngr.pool_size,
            mngr.refine_n_new_tupls) == before
    assert (mngr.window_index, len(mngr.window_pool)) == (1, 7)


def test_refine_while_window_full_ends_on_nonpositive_threshold():
    mngr = refining_manager(SystemUnderTest([2, 2, 2]), threshold=0)
    mngr.fill_pool()
    mngr.add_test_case(complete_test([0, 0, 0]))
    mngr.refine_while_window_full()
    assert mngr.window_pool == []


def test_replace_tests_books_pool_tuples_of_the_new_tests():
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.fill_pool()
    mngr.add_test_case(complete_test([0, 0, 0]))
    mngr.add_test_case(complete_test([1, 1, 1]))
    maps = mngr.replace_tests([[0, 1, 1], [1, 0, 0]], start_index=1)
    assert mngr.test_suite == [(0, 0, 0), (0, 1, 1), (1, 0, 0)]
    # Only tuples still pooled are booked; those of the dropped test (1,1,1)
    # and of test 0 are not.
    assert maps == [{P1: tupl((0, 0), (1, 1)), P2: tupl((0, 0), (2, 1))},
                    {P1: tupl((0, 1), (1, 0)), P2: tupl((0, 1), (2, 0))}]
    assert mngr.refine_n_new_tupls == 4
    assert mngr.pool_size == 2
    assert mngr.test_suite_pv_dict[PV(0, 1)] == {2}
    assert mngr.test_suite_pv_dict[PV(1, 1)] == {1}


def test_replace_tests_fails_on_a_window_tuple_left_uncovered():
    mngr = refining_manager(SystemUnderTest([2, 2, 2]))
    mngr.add_test_case(complete_test([0, 0, 0]))
    with pytest.raises(AssertionError, match=r"^Tuple frozenset\(.*\) not "
                                             r"covered in new tests$"):
        mngr.replace_tests([[1, 1, 1]], start_index=0,
                           tupls_to_cover=[{P1: A1}])
