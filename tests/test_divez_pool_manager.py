import itertools
import random
from pathlib import Path

import pytest

from arrion.sut import SystemUnderTest, ParamVal, ActsParser
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.val import validate_test_suite
from arrion.alg.ca.divez.pool_manager import PoolManager
from arrion.alg.ca.divez.test_case import TestCase as DivezTest
from support import greedy_test, pv_tupl as fs, value_tuples, with_values

FIXTURE_ACTS = Path(__file__).parent / "fixtures" / "sut" / \
    "three_params.acts"


def make_test(sut, values):
    return with_values(DivezTest(sut), values)


def quiet(sut, strength=2, **kwargs):
    kwargs.setdefault("verbose", False)
    return PoolManager(sut, strength, 1, **kwargs)


def put_in_pool(mngr, *tupls):
    """Place tuples straight into the pool, as fill_pool would."""
    for tupl in tupls:
        tupl = frozenset((p, v) for p, v in tupl)
        for pv in tupl:
            mngr.pv_tupls_dict[pv].add(tupl)
        mngr.param_tupls_dict[frozenset(p for p, _ in tupl)].add(tupl)
        mngr.pool_size += 1


def pool_set(mngr):
    return {t for tupls in mngr.param_tupls_dict.values() for t in tupls}


def covered_by(tests, strength):
    out = set()
    for test in tests:
        pairs = [(p, v) for p, v in enumerate(test) if v not in (None, -1)]
        out.update(frozenset(c)
                   for c in itertools.combinations(pairs, strength))
    return out


def all_tuples(domains, strength):
    return {frozenset(t) for t in value_tuples(domains, strength)}


def check_pool_invariants(mngr):
    pool = pool_set(mngr)
    assert mngr.pool_size == len(pool)
    assert all(mngr.param_tupls_dict.values())  # emptied keys are dropped
    for pv, tupls in mngr.pv_tupls_dict.items():
        assert tupls == {t for t in pool if pv in t}


def check_window_invariants(mngr):
    assert len(mngr.window_pool) == mngr._test_suite.size() - mngr.window_index
    assert mngr.window_n_tupls == sum(len(d) for d in mngr.window_pool)
    suite = mngr._test_suite.test_suite(start=0)
    for i, d in enumerate(mngr.window_pool):
        test = suite[mngr.window_index + i]
        for param_tupl, tupl in d.items():
            assert {p for p, _ in tupl} == param_tupl
            assert all(test[p] == v for p, v in tupl)
    window = {t for d in mngr.window_pool for t in d.values()}
    assert not pool_set(mngr) & window


def drive(mngr, sut, seed=1):
    """A small stand-in for the DIVEZ-its driver on unconstrained models."""
    rng = random.Random(seed)
    while mngr.more_tuples_to_cover():
        mngr.fill_pool()
        _, tupl = mngr.pict_heuristic()
        if tupl is None:
            break
        tc = greedy_test(mngr, DivezTest(sut), tupl, rng)
        assert mngr.add_test_case(tc) > 0
        if getattr(mngr, "refine_activated", False):
            mngr.refine_while_window_full()
    return mngr.test_suite


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("kwargs, attr, expected", [
    ({}, "refine_activated", False),
    ({"maxsat_timeout": 0}, "refine_activated", True),
    ({}, "maxsat_lits_threshold", 1500000),
    ({"maxsat_lits_threshold": 0}, "maxsat_lits_threshold", 0),
    ({"pv_heuristic": "APPROX"}, "pv_heuristic", "approx"),
    ({}, "n_tupls_in_test", 6),
    ({}, "params", [2, 1, 3, 0]),
    ({}, "window_index", 0),
])
def test_constructor_attributes(kwargs, attr, expected):
    mngr = quiet(SystemUnderTest([2, 3, 3, 2]), **kwargs)
    assert getattr(mngr, attr) == expected


@pytest.mark.parametrize("name, method", [
    ("exact", "get_best_pv_exact"), ("Approx", "get_best_pv_approx"),
    ("IPOG", "get_best_pv_ipog")])
def test_heuristic_name_selects_method_in_any_case(name, method):
    mngr = quiet(SystemUnderTest([2, 2]), pv_heuristic=name)
    assert mngr.get_best_pv.__func__ is getattr(PoolManager, method)


def test_constructor_rejects_unknown_heuristic_and_missing_seed():
    with pytest.raises(KeyError, match="bogus"):
        quiet(SystemUnderTest([2, 2]), pv_heuristic="BOGUS")
    with pytest.raises(TypeError):
        PoolManager(SystemUnderTest([2, 2]), 2)
    assert PoolManager.DEFAULT_MSAT_LITS_THRESHOLD == 1500000


def test_constructor_prints_nothing_and_enumerates_nothing(capsys):
    mngr = PoolManager(SystemUnderTest([2, 2]), 2, 1)
    assert capsys.readouterr().out == ""
    assert mngr.pool_size == 0 and mngr.more_tuples_to_cover()


def test_warm_start_tests_stay_out_of_results_but_count_once():
    sut = SystemUnderTest([2, 2, 2])
    ws = [[0, 0, 0], [1, 1, None]]
    mngr = quiet(sut, ws_test_suite=ws, maxsat_timeout=5)
    assert mngr.test_suite == [] and mngr.test_suite_size == 0
    assert mngr._test_suite.test_suite(start=0) == [(0, 0, 0), (1, 1, -1)]
    assert mngr.window_index == mngr._test_suite_start_indx == 2
    mngr.fill_pool()
    assert pool_set(mngr) == all_tuples([2, 2, 2], 2) - covered_by(ws, 2)
    assert mngr.window_pool == []  # warm-start tests never join the window
    # 4 tuples skipped as covered by warm start + 3 covered by this test.
    assert mngr.add_test_case(make_test(sut, [1, 0, 1])) == 4 + 3
    assert mngr.test_suite == [(1, 0, 1)] and mngr.test_suite_size == 1
    assert ws == [[0, 0, 0], [1, 1, None]]


# -------------------------------------------------------------------- filling

def test_unbounded_fill_loads_everything_once(capsys):
    mngr = PoolManager(SystemUnderTest([2, 3, 2]), 2, 1)
    mngr.fill_pool()
    assert capsys.readouterr().out == "c [PoolManager] No more unseen tuples\n"
    assert pool_set(mngr) == all_tuples([2, 3, 2], 2)
    assert not mngr.unseen_tuples
    check_pool_invariants(mngr)
    mngr.fill_pool()
    assert capsys.readouterr().out == ""


def test_bounded_fill_resumes_and_prints_end_once_drained(capsys):
    sut = SystemUnderTest([2, 2, 2])  # 12 tuples
    mngr = PoolManager(sut, 2, 1, max_pool_size=5)
    mngr.fill_pool()
    first = pool_set(mngr)
    assert len(first) == 5
    mngr.fill_pool()
    assert pool_set(mngr) == first
    for tupl in list(first)[:3]:
        assert mngr._remove_tuple(tupl) == 1
    mngr.fill_pool()
    assert mngr.pool_size == 5 and len(pool_set(mngr) - first) == 3
    assert capsys.readouterr().out == ""
    seen = set(first) | pool_set(mngr)
    while mngr.unseen_tuples:
        for tupl in pool_set(mngr):
            mngr._remove_tuple(tupl)
        mngr.fill_pool()
        seen |= pool_set(mngr)
    assert seen == all_tuples([2, 2, 2], 2)
    assert capsys.readouterr().out == "c [PoolManager] No more unseen tuples\n"
    for tupl in pool_set(mngr):
        mngr._remove_tuple(tupl)
    assert not mngr.more_tuples_to_cover()


def test_zero_bound_never_starts_the_enumeration():
    mngr = quiet(SystemUnderTest([2, 2]), max_pool_size=0)
    mngr.fill_pool()
    assert mngr.pool_size == 0 and mngr.unseen_tuples


def test_quiet_manager_prints_nothing(capsys):
    sut = SystemUnderTest([2, 2, 3])
    mngr = quiet(sut, maxsat_timeout=5, refine_min_free_tests=1,
                 maxsat_lits_threshold=1)
    drive(mngr, sut)
    mngr.refine(ignore_intermediate_timeout=True)
    out = capsys.readouterr().out
    # Only the MaxSAT search's own lines may appear.
    assert all(not line.startswith("c [") and "Memory" not in line
               for line in out.splitlines())
    assert not mngr.unseen_tuples


def test_window_tuples_from_enumeration_go_to_their_test():
    sut = SystemUnderTest([2, 2, 2, 2])
    mngr = quiet(sut, maxsat_timeout=5)
    for values in ([0, 0, None, None], [1, 1, None, None], [None, 0, 1, 0]):
        mngr.add_test_case(make_test(sut, values))
    assert mngr.window_pool == [{}, {}, {}]
    mngr.fill_pool()
    # {(2, 1), (3, 0)} is first covered by the test at window position 2.
    assert mngr.window_pool[2][frozenset({2, 3})] == fs((2, 1), (3, 0))
    assert mngr.pool_size == len(all_tuples([2] * 4, 2)) - mngr.window_n_tupls
    check_window_invariants(mngr)


# --------------------------------------------------------- adding and removal

def test_add_test_case_removes_covered_tuples_and_resets_counters():
    sut = SystemUnderTest([2, 2, 2])
    mngr = quiet(sut)
    mngr.fill_pool()
    assert mngr.add_test_case(make_test(sut, [0, 0, 0])) == 3
    assert mngr.add_test_case(make_test(sut, [0, 0, 0])) == 0
    assert mngr.add_test_case(make_test(sut, [1, None, 1])) == 1
    assert mngr.test_suite == [(0, 0, 0), (0, 0, 0), (1, -1, 1)]
    check_pool_invariants(mngr)
    # Fixing a pool tuple into a test adds one to the next result.
    mngr.fix_tupl(fs((0, 1), (1, 1)), 2)
    assert mngr.add_test_case(make_test(sut, [0, 1, 1])) == 3 + 1
    assert mngr.n_covered_acc == 0


def test_covering_last_tuple_of_a_parameter_tuple_drops_its_key():
    sut = SystemUnderTest([1, 2, 2])
    mngr = quiet(sut)
    mngr.fill_pool()
    mngr.add_test_case(make_test(sut, [0, 0, 0]))
    assert frozenset({0, 1}) in mngr.param_tupls_dict
    mngr.add_test_case(make_test(sut, [0, 1, 0]))
    assert frozenset({0, 1}) not in mngr.param_tupls_dict
    assert mngr.pv_tupls_dict[(0, 0)] == {frozenset({(0, 0), (2, 1)})}
    assert mngr.pv_tupls_dict[(1, 0)] == {frozenset({(1, 0), (2, 1)})}
    check_pool_invariants(mngr)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_lazy_and_default_removal_take_the_same_tuples(seed):
    rng = random.Random(seed)
    domains = [rng.randint(1, 3) for _ in range(5)]
    sut = SystemUnderTest(domains)
    lazy, default = quiet(sut, 3), quiet(sut, 3)
    default._new_test_tupls_removal_func = \
        default._default_new_test_tupls_removal
    lazy.fill_pool()
    default.fill_pool()
    for _ in range(6):
        values = [rng.randrange(d) if rng.random() < 0.8 else None
                  for d in domains]
        got_lazy = lazy._lazy_new_test_tupls_removal(make_test(sut, values))
        got_default = default._default_new_test_tupls_removal(
            make_test(sut, values))
        assert sorted(map(sorted, (t for _, t in got_lazy))) == \
            sorted(map(sorted, (t for _, t in got_default)))
        assert pool_set(lazy) == pool_set(default)
        check_pool_invariants(lazy)
        check_pool_invariants(default)


def test_removal_switch_picks_the_smaller_walk(capsys):
    mngr = PoolManager(SystemUnderTest([2, 2, 2]), 2, 1)
    mngr._check_tupls_removal_func_switch()  # 3 > 0 parameter tuples
    assert (mngr._new_test_tupls_removal_func
            == mngr._lazy_new_test_tupls_removal)
    mngr.fill_pool()
    capsys.readouterr()
    mngr._check_tupls_removal_func_switch()  # 3 == 3
    assert capsys.readouterr().out == "c Using default tuples removal method\n"
    assert (mngr._new_test_tupls_removal_func
            == mngr._default_new_test_tupls_removal)


def test_single_tuple_removals():
    mngr = quiet(SystemUnderTest([2, 2]))
    put_in_pool(mngr, [(0, 0), (1, 0)], [(0, 1), (1, 0)])
    assert mngr._remove_tuple(fs((0, 0), (1, 1))) == 0
    assert mngr.pool_size == 2
    assert mngr._remove_tuple_and_check_param_tupl(fs((0, 0), (1, 0))) is False
    assert mngr._remove_tuple_and_check_param_tupl([(0, 1), (1, 0)]) is True
    # The emptied key stays for the caller to delete.
    assert mngr.param_tupls_dict[frozenset({0, 1})] == set()
    assert mngr.pool_size == 0
    put_in_pool(mngr, [(0, 1), (1, 1)])
    assert mngr._remove_tuple(fs((0, 1), (1, 1))) == 1


# ----------------------------------------------------------- forbidden tuples

@pytest.mark.parametrize("core, removed", [
    ([(0, 0)], 4),                      # every tuple holding the pair
    ([(0, 0), (1, 0)], 1),              # exactly one pool tuple
    ([(0, 0), (1, 0), (2, 0)], 0),      # longer than the strength
    ([(0, 0), (2, 2)], 0),              # a pair no pool tuple holds
])
def test_forbidden_core_removes_its_supersets(core, removed):
    mngr = quiet(SystemUnderTest([2, 2, 2]))
    mngr.fill_pool()
    mngr.add_forbidden_tuples_from_core(fs(*core))
    assert mngr.num_forbidden == removed
    assert mngr.pool_size == 12 - removed
    assert all(not fs(*core) <= t for t in pool_set(mngr))
    check_pool_invariants(mngr)


def test_forbidden_single_pair_leaves_empty_entry_and_empty_core_fails():
    mngr = quiet(SystemUnderTest([2, 2, 2]))
    mngr.fill_pool()
    mngr.add_forbidden_tuples_from_core(fs((1, 1)))
    assert mngr.pv_tupls_dict[(1, 1)] == set()
    mngr.add_forbidden_tuples([fs((1, 1), (2, 0))])  # not in the pool
    assert mngr.num_forbidden == 4
    with pytest.raises(TypeError):
        mngr.add_forbidden_tuples_from_core(frozenset())


# ------------------------------------------------------- fixing into a test

def test_candidate_tests_and_fixing():
    sut = SystemUnderTest([2, 2, 2])
    mngr = quiet(sut, ws_test_suite=[[1, 0, None], [0, 0, 0], [1, 1, 0]])
    tupl = fs((0, 1), (2, 0))
    put_in_pool(mngr, tupl)
    assert list(mngr.iter_candidate_tests(tupl)) == [
        (0, [(0, 1), (1, 0)], False), (2, [(0, 1), (1, 1), (2, 0)], True)]
    mngr.fix_tupl(tupl, 0)
    assert mngr._test_suite.test_suite(start=0)[0] == (1, 0, 0)
    assert mngr.pool_size == 0 and mngr.n_covered_acc == 1
    mngr.fix_tupl(fs((1, 1), (2, 1)), 0)  # no candidate check: test changes
    assert mngr.n_covered_acc == 1        # but a non-pool tuple counts nothing
    assert list(quiet(sut).iter_candidate_tests(tupl)) == []


@pytest.mark.parametrize("refine, indx, booked", [
    (True, 7, True), (True, 4, False), (False, 7, False)])
def test_fixing_into_window_test_books_the_tuple(refine, indx, booked):
    sut = SystemUnderTest([2, 2, 2])
    ws = [[None] * 3] * 5
    kwargs = {"maxsat_timeout": 5} if refine else {}
    mngr = quiet(sut, ws_test_suite=ws, **kwargs)
    for _ in range(3):
        mngr.add_test_case(make_test(sut, [None] * 3))
    tupl = fs((0, 1), (1, 0))
    put_in_pool(mngr, tupl)
    mngr.fix_tupl(tupl, indx)
    window_tuples = [t for d in mngr.window_pool for t in d.values()]
    assert (window_tuples == [tupl]) == booked
    if booked:
        assert mngr.window_pool[2] == {frozenset({0, 1}): tupl}
        assert mngr.window_n_tupls == 1


# --------------------------------------------------------------- the window

def windowed(window, strength=2, threshold=None):
    mngr = quiet(SystemUnderTest([3] * 6), strength, maxsat_timeout=5,
                 maxsat_lits_threshold=threshold)
    for d in window:
        mngr._test_suite.add_test([None] * 6)
        mngr.window_pool.append(dict(d))
        mngr.window_n_tupls += len(d)
    return mngr


A, B, C = frozenset({0, 1}), frozenset({2, 3}), frozenset({4, 5})
a1, b1 = fs((0, 1), (1, 1)), fs((2, 1), (3, 1))
b2, c2 = fs((2, 2), (3, 2)), fs((4, 2), (5, 2))


@pytest.mark.parametrize("threshold, full", [(24, True), (25, False)])
def test_window_fullness_is_strength_times_tests_times_tuples(threshold, full):
    mngr = windowed([{A: a1, B: b1}, {C: c2}, {B: b2}], threshold=threshold)
    assert mngr.is_window_full() is full


@pytest.mark.parametrize("threshold", [1, 0, -5])
def test_refine_loop_stops_at_empty_window(monkeypatch, threshold):
    mngr = windowed([], threshold=threshold)
    monkeypatch.setattr(mngr, "refine", lambda *a: pytest.fail("refined"))
    mngr.refine_while_window_full()


def test_adding_empty_test_to_window_prints_size(capsys):
    mngr = windowed([{A: a1}])
    mngr.verbose, mngr.print = True, print
    mngr._add_test_to_window([])
    assert mngr.window_pool == [{A: a1}, {}] and mngr.window_n_tupls == 1
    assert capsys.readouterr().out == \
        "c [REFINE] Expanded sliding window. Size: 2\n"


def test_shrink_window_drops_oldest_test():
    mngr = windowed([{A: a1, B: b1}, {C: c2}])
    mngr._shrink_window()
    assert mngr.window_pool == [{C: c2}]
    assert mngr.window_n_tupls == 1 and mngr.window_index == 1


def test_shrink_moves_the_suite_window_start_too():
    sut = SystemUnderTest([2, 2, 2])
    mngr = quiet(sut, maxsat_timeout=5, maxsat_lits_threshold=10 ** 6)
    mngr.add_test_case(make_test(sut, [0, 0, 0]))
    mngr.add_test_case(make_test(sut, [1, 1, 1]))
    mngr._shrink_window()
    mngr.fill_pool()
    # Test 0 is before the window: its tuples are neither pooled nor booked.
    assert mngr.window_pool == [
        {frozenset(c): frozenset(((0, 1), (1, 1), (2, 1))) & frozenset(
            (p, 1) for p in c) for c in itertools.combinations(range(3), 2)}]
    assert pool_set(mngr) == all_tuples([2, 2, 2], 2) - covered_by(
        [[0, 0, 0], [1, 1, 1]], 2)


def test_window_views_list_newest_keys_first():
    mngr = windowed([{A: a1, B: b1}, {B: b2, C: c2}])
    assert list(mngr._iter_window_tupls_dict()) == [
        (B, [b1, b2]), (C, [c2]), (A, [a1])]
    assert list(mngr._iter_window_tupls()) == [b1, b2, c2, a1]
    assert list(windowed([])._iter_window_tupls_dict()) == []


# --------------------------------------------------------------- refinement

def refine_lines(out):
    return [line for line in out.splitlines()
            if line.startswith(("c [REFINE]", "c Updated"))]


def test_refine_empty_window_and_small_window(capsys):
    mngr = windowed([])
    mngr.verbose, mngr.print = True, print
    mngr.refine()
    assert refine_lines(capsys.readouterr().out) == [
        "c [REFINE] Starting refine process with 0 tuples and 0 tests",
        "c [REFINE] Empty window. Skipping..."]
    mngr = windowed([{A: a1}, {B: b1}])
    mngr.print = print
    mngr.refine()
    assert refine_lines(capsys.readouterr().out) == [
        "c [REFINE] Starting refine process with 2 tuples and 2 tests",
        "c [REFINE] Shrink sliding window. Size: 1"]
    assert mngr.window_index == 1


def test_refine_without_room_slides_and_ends(capsys):
    # Every window test is first for a tuple of B: LB equals ub.
    mngr = windowed([{A: a1, B: b1}, {B: b2}])
    mngr.print = print
    mngr.refine(ignore_intermediate_timeout=True)
    assert refine_lines(capsys.readouterr().out) == [
        "c [REFINE] Starting refine process with 3 tuples and 2 tests",
        "c [REFINE] LB 2",
        "c [REFINE] Shrink sliding window. Size: 1",
        "c [REFINE] Refinement END"]


def test_refine_window_of_empty_dicts_slides():
    mngr = windowed([{}, {}])
    mngr.refine(ignore_intermediate_timeout=True)
    assert mngr.window_pool == [{}] and mngr.window_index == 1


def test_refine_compacts_wasteful_window(capsys):
    # One test per tuple: 12 tests where 4 suffice.
    sut = SystemUnderTest([2, 2, 2])
    mngr = PoolManager(sut, 2, 1, maxsat_timeout=20, refine_min_free_tests=1)
    mngr.fill_pool()
    for tupl in sorted(all_tuples([2, 2, 2], 2), key=sorted):
        values = [None] * 3
        for p, v in tupl:
            values[p] = v
        mngr.add_test_case(make_test(sut, values))
    window_tuples = set(mngr._iter_window_tupls())
    assert len(mngr.window_pool) == 12 and len(window_tuples) == 12
    capsys.readouterr()
    mngr.refine(ignore_intermediate_timeout=True)
    lines = refine_lines(capsys.readouterr().out)
    assert lines[:2] == ["c [REFINE] Starting refine process with 12 tuples"
                         " and 12 tests", "c [REFINE] LB 4"]
    assert lines[2] == "c [REFINE] Finished maxsat encoding"
    assert lines[3].startswith("c [REFINE] Improved UB (before: 12; now: ")
    assert lines[4].startswith("c Updated test suite. New size:")
    assert lines[5] == ("c [REFINE] Update sliding window. Current size: "
                        + str(len(mngr.window_pool)))
    assert lines[6] == "c [REFINE] Refinement END"
    assert 4 <= mngr.test_suite_size < 12 and mngr.window_index == 0
    assert covered_by(mngr.test_suite, 2) >= window_tuples
    assert set(mngr._iter_window_tupls()) == window_tuples
    check_window_invariants(mngr)
    validate_test_suite(sut, mngr._test_suite.test_suite(start=0), 2)


def test_refine_keeps_constrained_suite_valid():
    sut = ActsParser().parse_file(str(FIXTURE_ACTS))
    checker = SatForbiddenTuplChecker(sut)
    valid = [t for t in itertools.product(*map(range, sut.params_domains))
             if checker.is_allowed(frozenset(enumerate(t)))]
    mngr = quiet(sut, maxsat_timeout=20, refine_min_free_tests=1)
    mngr.fill_pool()
    for test in valid:
        mngr.add_test_case(make_test(sut, test))
    before = set(mngr._iter_window_tupls())
    mngr.refine(ignore_intermediate_timeout=True)
    assert mngr.test_suite_size < len(valid)
    assert all(checker.is_allowed(frozenset(enumerate(t)))
               for t in mngr.test_suite)
    assert covered_by(mngr.test_suite, 2) >= before
    assert set(mngr._iter_window_tupls()) == before
    check_window_invariants(mngr)
    validate_test_suite(sut, mngr._test_suite.test_suite(start=0), 2)


def test_driven_run_with_refinement_stays_consistent():
    sut = SystemUnderTest([3, 3, 2, 2, 4, 2])
    mngr = quiet(sut, maxsat_timeout=10, maxsat_lits_threshold=300,
                 refine_min_free_tests=2)
    tests = drive(mngr, sut)
    check_window_invariants(mngr)
    mngr.refine(ignore_intermediate_timeout=True)
    check_window_invariants(mngr)
    check_pool_invariants(mngr)
    assert len(mngr.test_suite) <= len(tests)
    validate_test_suite(sut, mngr._test_suite.test_suite(start=0), 2)


def test_replace_tests_credits_pool_and_checks_old_window(capsys):
    sut = SystemUnderTest([2, 2, 2])
    mngr = PoolManager(sut, 2, 1, maxsat_timeout=5)
    mngr.fill_pool()
    mngr.add_test_case(make_test(sut, [0, 0, None]))
    mngr.add_test_case(make_test(sut, [1, 1, None]))
    capsys.readouterr()
    old = list(mngr.window_pool)
    new = mngr.replace_tests([[0, 0, 0], [1, 1, 1]], 0)
    expected = {frozenset({0, 2}), frozenset({1, 2})}
    assert [set(d) for d in new] == [expected, expected]
    assert mngr.refine_n_new_tupls == 4
    assert capsys.readouterr().out == \
        "c Updated test suite. New size: 2 Num new covered: 4\n"
    with pytest.raises(AssertionError,
                       match=r"^Tuple .* not covered in new tests$"):
        mngr.replace_tests([[1, 0, 0]], 0, tupls_to_cover=old)
    # Accumulates until the next added test takes it.
    assert mngr.refine_n_new_tupls == 4 + 2


# ------------------------------------------------------------ value choice

def exact_example():
    mngr = quiet(SystemUnderTest([2, 2, 2, 2]))
    seed = [(0, 0), (1, 0)]
    put_in_pool(mngr, [(0, 0), (2, 1)], [(1, 0), (2, 1)], [(0, 0), (3, 0)],
                [(1, 1), (2, 0)], seed)
    tc = DivezTest(mngr.sut_model)
    tc.fix_tuple(fs(*seed))
    return mngr, tc


def test_exact_heuristic_counts_incrementally():
    mngr, tc = exact_example()
    assert mngr.get_best_pv_exact(tc) == ([(2, 1)], 2)
    tc.fix_param(2, 1)
    assert mngr.get_best_pv_exact(tc) == ([(3, 0)], 1)
    # A removal adds nothing: stored counts decide.
    tc.remove(2)
    mngr._remove_tuple(fs((0, 0), (2, 1)))
    assert mngr.get_best_pv_exact(tc) == ([(2, 1)], 2)


@pytest.mark.parametrize("not_possible, expected", [
    (set(), ([(2, 0), (3, 1)], 2)),
    ({ParamVal(2, 0)}, ([(3, 1)], 2)),
    ({(2, 0), (3, 1), (2, 1)}, (None, 0)),
])
def test_exact_selection_ties_and_exclusions(not_possible, expected):
    mngr = quiet(SystemUnderTest([2, 2, 2, 2]))
    tc = make_test(mngr.sut_model, [0, 0, None, None])
    tc.new_pvs = []
    tc.coverage_dict.update({(3, 1): 2, (2, 0): 2, (2, 1): 1, (0, 1): 9})
    assert mngr.get_best_pv_exact(tc, not_possible) == expected


def test_heuristics_on_complete_test_propose_nothing():
    mngr, _ = exact_example()
    tc = make_test(mngr.sut_model, [0, 0, 1, 0])
    for method in (mngr.get_best_pv_exact, mngr.get_best_pv_approx,
                   mngr.get_best_pv_ipog, mngr.get_best_pv_exact2):
        assert method(tc) == (None, 0)


def test_approx_draws_by_pool_weight():
    # Weights: (1, 0) 3, (1, 1) 0, (1, 2) 1; whatever the test's values.
    mngr = quiet(SystemUnderTest([2, 3, 4]))
    put_in_pool(mngr, [(0, 0), (1, 0)], [(0, 1), (1, 0)], [(1, 0), (2, 0)],
                [(1, 2), (2, 3)])
    tc = make_test(mngr.sut_model, [0, None, 1])
    draws = [mngr.get_best_pv_approx(tc) for _ in range(4000)]
    picked = [pvs[0] for pvs, _ in draws]
    assert {pvs[0]: count for pvs, count in draws} == {(1, 0): 3, (1, 2): 1}
    assert 0.7 < picked.count((1, 0)) / len(picked) < 0.8
    assert all(isinstance(pv, ParamVal) for pv in picked)


def test_approx_without_weight_does_not_draw():
    mngr = quiet(SystemUnderTest([2, 2]))
    put_in_pool(mngr, [(0, 0), (1, 0)])
    tc = make_test(mngr.sut_model, [None, None])
    state = mngr.rng.getstate()
    assert mngr.get_best_pv_approx(tc, {(0, 0), (1, 0)}) == (None, 0)
    assert mngr.rng.getstate() == state


def test_approx_is_repeatable_for_a_seed():
    sut = SystemUnderTest([3, 3, 2, 2])
    runs = [drive(quiet(sut, pv_heuristic="approx"), sut) for _ in range(2)]
    assert runs[0] == runs[1]


def ipog_manager(domains, strength, pool):
    mngr = quiet(SystemUnderTest(domains), strength, pv_heuristic="ipog")
    put_in_pool(mngr, *pool)
    return mngr


def test_ipog_takes_first_scoring_parameter_and_moves_cursor():
    # params (largest domain first) = [2, 0, 1]
    mngr = ipog_manager([3, 2, 4], 2, [[(2, 0), (0, 1)], [(2, 0), (1, 1)],
                                       [(2, 0), (1, 0)]])
    assert mngr.params == [2, 0, 1]
    tc = make_test(mngr.sut_model, [None, None, 0])
    assert mngr.get_best_pv_ipog(tc) == ([(0, 1)], 1)
    assert tc.param_indx == 2
    # Parameter 0 is still free but is not visited again.
    assert mngr.get_best_pv_ipog(tc) == ([(1, 0), (1, 1)], 1)
    assert tc.param_indx == 3
    assert mngr.get_best_pv_ipog(tc) == (None, 0)


def test_ipog_ties_exclusions_and_zero_scores():
    pool = [[(0, 0), (1, 1)], [(2, 0), (1, 1)], [(0, 0), (1, 3)],
            [(2, 0), (1, 3)], [(0, 0), (1, 0)]]
    mngr = ipog_manager([2, 4, 2], 2, pool)  # params [1, 2, 0]
    tc = make_test(mngr.sut_model, [0, None, 0])
    assert mngr.get_best_pv_ipog(tc) == ([(1, 1), (1, 3)], 2)
    tc = make_test(mngr.sut_model, [0, None, 0])
    assert mngr.get_best_pv_ipog(tc, {(1, 1), (1, 3)}) == ([(1, 0)], 1)
    tc = make_test(mngr.sut_model, [1, None, 1])  # every value scores 0
    assert mngr.get_best_pv_ipog(tc) == (None, 0) and tc.param_indx == 0


def test_ipog_strength_one_and_too_few_fixed():
    mngr = ipog_manager([2, 3], 1, [[(1, 2)], [(0, 1)]])
    tc = make_test(mngr.sut_model, [None, None])
    assert mngr.get_best_pv_ipog(tc) == ([(1, 2)], 1)
    mngr = ipog_manager([2, 2, 2], 3, [[(0, 0), (1, 0), (2, 0)]])
    tc = make_test(mngr.sut_model, [0, None, None])
    assert mngr.get_best_pv_ipog(tc) == (None, 0)
    tc.param_indx = 3
    assert mngr.get_best_pv_ipog(make_test(mngr.sut_model, [0, 0, None])) \
        == ([(2, 0)], 1)
    assert mngr.get_best_pv_ipog(tc) == (None, 0)


def test_exact2_counts_after_seed_and_after_single_fix():
    mngr = quiet(SystemUnderTest([2, 2, 2, 2]))
    put_in_pool(mngr, [(0, 0), (2, 1)], [(1, 0), (2, 1)], [(3, 0), (2, 1)],
                [(0, 0), (3, 1)])
    tc = DivezTest(mngr.sut_model)
    tc.fix_tuple(fs((0, 0), (1, 0)))
    assert mngr.get_best_pv_exact2(tc) == ([(2, 1)], 2)
    tc.fix_param(3, 0)
    assert mngr.get_best_pv_exact2(tc) == ([(2, 1)], 3)
    tc.remove(3)  # nothing counted, stored scores decide
    assert mngr.get_best_pv_exact2(tc, {(2, 1)}) == ([(3, 1)], 1)


def test_exact2_strength_three_single_fix():
    mngr = quiet(SystemUnderTest([2] * 5), 3)
    put_in_pool(mngr, [(0, 0), (2, 0), (4, 1)], [(1, 0), (2, 0), (4, 1)],
                [(2, 0), (3, 0), (4, 1)])
    tc = make_test(mngr.sut_model, [0, 0, None, None, None])
    tc.fix_param(2, 0)
    assert mngr.get_best_pv_exact2(tc) == ([(4, 1)], 2)
    # Strength 1: a single new pair never counts.
    one = quiet(SystemUnderTest([2, 2]), 1)
    put_in_pool(one, [(1, 0)])
    assert one.get_best_pv_exact2(make_test(one.sut_model, [0, None])) == \
        (None, 0)


# -------------------------------------------------------- pool tuple queries

def test_pict_heuristic_and_queries_on_empty_pool():
    mngr = quiet(SystemUnderTest([2, 2, 2]))
    assert mngr.pict_heuristic() == (None, None)
    assert mngr.greatest_domain_param_tupl() is None and mngr.best_domain == 0
    assert mngr.next_param_tupl() is None
    assert mngr.first_valid_tuple(frozenset({0, 1})) is None
    assert list(mngr.param_tupls_dict) == []


def test_pict_heuristic_skips_empty_sets():
    mngr = quiet(SystemUnderTest([2, 2, 2]))
    mngr.param_tupls_dict[frozenset({0, 1})]  # an empty entry
    put_in_pool(mngr, [(1, 1), (2, 0)])
    assert mngr.pict_heuristic() == (frozenset({1, 2}), fs((1, 1), (2, 0)))


@pytest.mark.parametrize("sizes, best_domain, index, after", [
    ([3, 5, 4], 0, 1, 5),
    ([3, 5, 6], 5, 1, 5),
    ([2, 3, 7], 4, 1, 3),
    ([1, 9], 1, 0, 1),
])
def test_greatest_domain_stops_early(sizes, best_domain, index, after):
    mngr = quiet(SystemUnderTest([9] * 6))
    keys = [frozenset({2 * i, 2 * i + 1}) for i in range(len(sizes))]
    for key, size in zip(keys, sizes):
        put_in_pool(mngr, *[[(min(key), v), (max(key), 0)]
                            for v in range(size)])
    mngr.best_domain = best_domain
    assert mngr.greatest_domain_param_tupl() == keys[index]
    assert mngr.best_domain == after
