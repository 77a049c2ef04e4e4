"""The Python pool managers over the native pools: FastPoolManager and
FastPoolManagerNaive."""
import itertools
import random

import pytest

from arrion.sut import SystemUnderTest, ParamVal
from arrion.val import validate_test_suite
from arrion.alg.ca.divez import pool_manager as pm
from arrion.alg.ca.divez.pool_manager import (PoolManager, FastPoolManager,
                                              FastPoolManagerNaive)
from arrion.alg.ca.divez.test_case import TestCase as DivezTest
from support import (greedy_test, native_uncovered, pv_tupl as fs,
                     with_values)

NATIVE_CLASSES = [FastPoolManager, FastPoolManagerNaive]
START_END = "Start tupl and end tupl not implemented yet for Fast pool"
REFINE = "Refinement not implemented yet in Fast pool"


def make_test(sut, values):
    return with_values(DivezTest(sut), values)


def fast_uncovered(mngr, domains, strength):
    """Pool tuples still uncovered, read through the native coverage matrix."""
    return {frozenset(t)
            for t in native_uncovered(mngr._state, domains, strength)}


class Recorder:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("cls", NATIVE_CLASSES)
@pytest.mark.parametrize("kwargs, message", [
    ({"start_tupl": fs((0, 0))}, START_END),
    ({"end_tupl": fs((0, 0))}, START_END),
    ({"start_tupl": frozenset()}, START_END),
    ({"start_tupl": fs((0, 0)), "maxsat_timeout": 5}, START_END),
    ({"maxsat_timeout": 0}, REFINE),
    ({"intermediate_maxsat_timeout": 3}, REFINE),
])
def test_unsupported_options_are_refused(cls, kwargs, message):
    with pytest.raises(NotImplementedError) as info:
        cls(SystemUnderTest([2, 2]), 2, 1, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
@pytest.mark.parametrize("method, args", [
    ("is_window_full", ()), ("refine_while_window_full", ()),
    ("refine", ()), ("refine", (True,)), ("replace_tests", ([], 0))])
def test_window_operations_are_not_supported(cls, method, args):
    mngr = cls(SystemUnderTest([2, 2]), 2, 1, maxsat_lits_threshold=5)
    with pytest.raises(NotImplementedError) as info:
        getattr(mngr, method)(*args)
    assert str(info.value) == ""


@pytest.mark.parametrize("cls, constructor", [
    (FastPoolManager, "newFastPoolManager"),
    (FastPoolManagerNaive, "newFastPoolManagerNaive")])
@pytest.mark.parametrize("max_pool_size, native", [(None, -1), (5000, 5000)])
def test_pool_bound_reaches_native_constructor(monkeypatch, cls, constructor,
                                               max_pool_size, native):
    module = pm._native_pool if cls is FastPoolManager else pm._native_naive
    rec = Recorder()
    monkeypatch.setattr(module, constructor, rec)
    cls(SystemUnderTest([2, 3]), 2, 1, max_pool_size=max_pool_size)
    assert rec.calls == [(([2, 3], 2), {"maxPoolSize": native})]


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
@pytest.mark.parametrize("name, method", [
    ("exact", "_get_best_pv_amend"), ("approx", "_get_best_pv_ipog"),
    ("ipog", "_get_best_pv_ipog"), ("Exact", "_get_best_pv_ipog")])
def test_heuristic_binding_is_case_sensitive(cls, name, method):
    mngr = cls(SystemUnderTest([2, 2]), 2, 1, pv_heuristic=name)
    assert mngr.get_best_pv.__func__ is getattr(cls, method)


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
def test_fresh_manager_ignores_warm_start_and_is_no_pool_manager(cls):
    mngr = cls(SystemUnderTest([2, 3, 3]), 2, 1, ws_test_suite=[[0, 0, 0]])
    assert mngr.test_suite_size == 0 and mngr.test_suite == []
    assert mngr.num_forbidden == 0 and mngr.more_tuples_to_cover()
    assert mngr.params == [2, 1, 0]
    assert (mngr.coverage, mngr.possible_params, mngr.possible_vals) == \
        ([[]], [], [])
    assert not isinstance(mngr, PoolManager)
    assert mngr._get_best_pv(set()) == (None, 0)
    with pytest.raises(AttributeError):
        mngr.test_suite_size = 3
    assert not hasattr(cls, "DEFAULT_MSAT_LITS_THRESHOLD")


# ------------------------------------------------------ protocol conversions

def test_add_test_case_turns_none_into_minus_one():
    sut = SystemUnderTest([2, 2, 3])
    mngr = FastPoolManager(sut, 2, 1)
    mngr.fill_pool()
    assert mngr.add_test_case(make_test(sut, [0, None, 2])) == 1
    assert mngr.test_suite == [[0, -1, 2]] and mngr.test_suite_size == 1


def test_naive_add_test_case_needs_complete_test():
    sut = SystemUnderTest([2, 2, 3])
    mngr = FastPoolManagerNaive(sut, 2, 1)
    mngr.fill_pool()
    assert mngr.add_test_case(make_test(sut, [0, 1, 2])) == 3
    with pytest.raises(TypeError):
        mngr.add_test_case(make_test(sut, [0, None, 2]))
    assert mngr.test_suite_size == 1 and mngr.test_suite == [[0, 1, 2]]


def test_pict_heuristic_converts_pairs(monkeypatch):
    mngr = FastPoolManager(SystemUnderTest([2, 2, 2, 2]), 2, 1)
    monkeypatch.setattr(pm._native_pool, "pict_heuristic",
                        Recorder([(0, 1), (3, 0)]))
    assert mngr.pict_heuristic() == (frozenset({0, 3}), fs((0, 1), (3, 0)))
    _, tupl = mngr.pict_heuristic()
    assert all(type(pv) is ParamVal for pv in tupl)


def test_pict_heuristic_ends_only_when_nothing_is_left():
    sut = SystemUnderTest([3, 2])
    mngr = FastPoolManager(sut, 2, 1)
    mngr.fill_pool()
    # The suite covers the first tuples of the only parameter tuple, so the
    # native walk returns empty answers before it reaches (2, 1).
    for values in ([0, 0], [1, 0], [0, 1], [1, 1], [2, 0]):
        mngr.add_test_case(make_test(sut, values))
    assert mngr.pict_heuristic() == (frozenset({0, 1}), fs((0, 2), (1, 1)))
    mngr.fix_tupl(fs((0, 2), (1, 1)), 0)
    assert mngr.pict_heuristic() == (None, None)
    empty = FastPoolManager(sut, 2, 1)
    assert empty.pict_heuristic() == (None, None)


def test_pict_heuristic_frees_room_of_spent_bounded_pool():
    sut = SystemUnderTest([2, 2, 2])
    mngr = FastPoolManager(sut, 2, 1, max_pool_size=4)
    mngr.add_test_case(make_test(sut, [None] * 3))
    mngr.fill_pool()
    loaded = mngr.next_param_tupl()
    # Marking every loaded tuple leaves the pool full of spent tuples.
    for values in itertools.product(range(2), repeat=2):
        mngr.fix_tupl(fs(*zip(loaded, values)), 0)
    mngr.fill_pool()
    params, tupl = mngr.pict_heuristic()
    assert tupl is not None and sorted(params) != loaded
    assert mngr.num_forbidden == 0


def test_iter_candidate_tests_yields_plain_pairs():
    sut = SystemUnderTest([2, 2, 2])
    mngr = FastPoolManager(sut, 2, 1)
    mngr.add_test_case(make_test(sut, [1, None, 0]))
    mngr.add_test_case(make_test(sut, [0, 0, 0]))
    gen = mngr.iter_candidate_tests(frozenset())
    assert list(gen) == [(0, [(0, 1), (2, 0)], True),
                         (1, [(0, 0), (1, 0), (2, 0)], True)]
    assert list(mngr.iter_candidate_tests(fs((0, 1), (1, 1)))) == [
        (0, [(0, 1), (2, 0)], False)]
    pairs = next(mngr.iter_candidate_tests(frozenset()))[1]
    assert all(type(pv) is tuple for pv in pairs)


def test_fix_tupl_and_forbidden_core_pass_sorted_lists(monkeypatch):
    mngr = FastPoolManager(SystemUnderTest([3, 2, 2, 2, 2]), 2, 1)
    fix, core = Recorder(), Recorder()
    monkeypatch.setattr(pm._native_pool, "fix_tupl", fix)
    monkeypatch.setattr(pm._native_pool, "add_forbidden_tuples_from_core",
                        core)
    mngr.fix_tupl(fs((3, 1), (0, 2)), 4)
    mngr.add_forbidden_tuples_from_core(fs((4, 0), (1, 2)))
    assert fix.calls == [((mngr._state, [(0, 2), (3, 1)], 4), {})]
    assert core.calls == [((mngr._state,),
                           {"coreParams": (1, 4), "coreVals": (2, 0)})]


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
def test_forbidden_core(cls):
    mngr = cls(SystemUnderTest([2, 2, 2]), 2, 1)
    mngr.fill_pool()
    mngr.add_forbidden_tuples_from_core(fs((1, 1), (0, 0)))
    mngr.add_forbidden_tuples_from_core(fs((2, 1)))
    assert mngr.num_forbidden == 1 + 4
    message = r"not enough values to unpack \(expected 2, got 0\)"
    with pytest.raises(ValueError, match=message):
        mngr.add_forbidden_tuples_from_core(frozenset())


def test_fast_queries_answer_none_when_empty():
    sut = SystemUnderTest([2, 3])
    mngr = FastPoolManager(sut, 2, 1)
    assert mngr.greatest_domain_param_tupl() is None
    assert mngr.next_param_tupl() is None
    mngr.add_test_case(make_test(sut, [None, None]))
    mngr.fill_pool()
    assert mngr.greatest_domain_param_tupl() == [0, 1]
    assert mngr.next_param_tupl() == [0, 1]
    assert mngr.first_valid_tuple([0, 1]) == fs((0, 0), (1, 0))
    for values in itertools.product(range(2), range(3)):
        mngr.fix_tupl(fs(*zip((0, 1), values)), 0)
    assert mngr.first_valid_tuple([0, 1]) is None


def test_naive_queries():
    mngr = FastPoolManagerNaive(SystemUnderTest([2, 3, 2]), 2, 1)
    assert mngr.greatest_domain_param_tupl() is None
    mngr.fill_pool()
    assert mngr.greatest_domain_param_tupl(allowed_params={0, 1}) == [0, 1]
    assert mngr.greatest_domain_param_tupl([0]) is None
    tupl = mngr.first_valid_tuple([0, 1], {ParamVal(0, 0)})
    assert type(tupl) is frozenset and all(p == 0 and v == 1 or p == 1
                                           for p, v in tupl)
    assert mngr.first_valid_tuple((0, 2), {(0, 0), (0, 1)}) is None
    with pytest.raises(TypeError):
        mngr.first_valid_tuple(frozenset({0, 1}))


# ---------------------------------------------------------------- value choice

def test_amend_caches_matrix_per_fixed_pairs(monkeypatch):
    sut = SystemUnderTest([2, 2, 3])
    mngr = FastPoolManager(sut, 2, 1)
    mngr.fill_pool()
    mngr.add_test_case(make_test(sut, [0, 1, 2]))
    native = pm._native_pool.get_best_pv
    rec = Recorder()
    monkeypatch.setattr(pm._native_pool, "get_best_pv",
                        lambda *a: rec(*a) or native(*a))
    # Nothing fixed yet: the initial cache answers.
    assert mngr.get_best_pv(make_test(sut, [None] * 3)) == (None, 0)
    assert rec.calls == []
    tc = make_test(sut, [0, None, None])
    assert mngr.get_best_pv(tc) == ([(1, 0), (2, 0), (2, 1)], 1)
    assert mngr.possible_params == [1, 2]
    assert mngr.possible_vals == [[0, 1], [0, 1, 2]]
    assert mngr.get_best_pv(tc, {(1, 0), (2, 0), (2, 1)}) == (None, 0)
    assert len(rec.calls) == 1
    assert rec.calls[0][0][1:] == ([0, -1, -1], [1, 2], [[0, 1], [0, 1, 2]])
    # Every parameter fixed after a change: empty candidate lists.
    assert mngr.get_best_pv(make_test(sut, [1, 1, 1])) == (None, 0)
    assert rec.calls[-1][0][2:] == ([], [])


def test_amend_rebuild_leaves_out_fully_excluded_parameter():
    sut = SystemUnderTest([2, 2, 2])
    mngr = FastPoolManager(sut, 2, 1)
    mngr.fill_pool()
    tc = make_test(sut, [1, None, None])
    assert mngr.get_best_pv(tc, {(1, 0), (1, 1)}) == ([(2, 0), (2, 1)], 1)
    assert mngr.possible_params == [2] and len(mngr.coverage) == 1


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
@pytest.mark.parametrize("params, vals, coverage, excluded, expected", [
    ([2, 5], [[0, 1], [1]], [[3, 1], [3]], set(), ([(2, 0), (5, 1)], 3)),
    ([2, 5], [[0, 1], [1]], [[3, 1], [3]], {(2, 0)}, ([(5, 1)], 3)),
    ([4], [[0, 1, 2]], [[0, 2, 2]], set(), ([(4, 1), (4, 2)], 2)),
    ([4], [[0, 1, 2]], [[0, 2, 2]], {ParamVal(4, 1)}, ([(4, 2)], 2)),
    ([4], [[0, 1, 2]], [[0, 0, 0]], set(), (None, 0)),
])
def test_best_from_matrix(cls, params, vals, coverage, excluded, expected):
    mngr = cls(SystemUnderTest([3] * 6), 2, 1)
    mngr.possible_params, mngr.possible_vals, mngr.coverage = \
        params, vals, coverage
    assert mngr._get_best_pv(excluded) == expected


def test_naive_amend_accumulates_scores():
    sut = SystemUnderTest([2, 2, 2, 2])
    mngr = FastPoolManagerNaive(sut, 2, 1)
    mngr.fill_pool()
    mngr.add_test_case(make_test(sut, [0, 0, 1, 1]))
    tc = DivezTest(sut)
    tc.fix_tuple(fs((0, 0), (1, 0)))
    # (0,0) and (1,0) each still miss (2,0) and (3,0): count 2 each.
    assert mngr.get_best_pv(tc) == ([(2, 0), (3, 0)], 2)
    tc.fix_param(2, 0)  # adds (2,0)-(3,0); (2,0)-(3,1) misses nothing else
    assert mngr.get_best_pv(tc) == ([(3, 0)], 3)
    tc.remove(2)  # nothing new is counted; stored scores decide
    assert mngr.get_best_pv(tc) == ([(3, 0)], 3)
    assert mngr.get_best_pv(tc, {(3, 0)}) == ([(2, 0)], 2)
    assert all(type(pv) is tuple for pv in mngr.get_best_pv(tc)[0])


def test_naive_amend_strength_one_counts_nothing():
    sut = SystemUnderTest([2, 2])
    mngr = FastPoolManagerNaive(sut, 1, 1)
    mngr.fill_pool()
    assert mngr.get_best_pv(make_test(sut, [0, None])) == (None, 0)


IPOG_POOL_TESTS = [[0, 1, 0, 0], [1, 1, 1, 1], [1, 0, 0, 1]]


@pytest.mark.parametrize("cls", NATIVE_CLASSES + [PoolManager])
def test_ipog_choice_matches_across_managers(cls):
    sut = SystemUnderTest([2, 4, 3, 2])  # params [1, 2, 3, 0]
    mngr = cls(sut, 2, 1, pv_heuristic="ipog", verbose=False)
    mngr.fill_pool()
    for values in IPOG_POOL_TESTS:
        mngr.add_test_case(make_test(sut, values))
    tc = make_test(sut, [1, None, None, None])
    # With 0 = 1, values 0 and 1 of p 1 were covered by the last two tests.
    assert mngr.get_best_pv(tc) == ([(1, 2), (1, 3)], 1)
    assert tc.param_indx == 1
    tc.fix_param(1, 2)
    # (2, 0) completes only {(1, 2), (2, 0)}; (2, 2) completes two tuples.
    assert mngr.get_best_pv(tc, {(2, 1)}) == ([(2, 2)], 2)
    assert tc.param_indx == 2
    tc.param_indx = 4
    assert mngr.get_best_pv(tc) == (None, 0) and tc.param_indx == 4


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
def test_ipog_skips_parameter_without_candidates_or_counts(cls):
    sut = SystemUnderTest([2, 3, 2])  # params [1, 2, 0]
    mngr = cls(sut, 2, 1, pv_heuristic="ipog")
    mngr.fill_pool()
    mngr.add_test_case(make_test(sut, [0, 0, 0]))
    tc = make_test(sut, [0, None, None])
    assert mngr.get_best_pv(tc, {(1, 1), (1, 2)}) == ([(2, 1)], 1)
    assert tc.param_indx == 2
    # Every value of p 1 scores 0 with p 0 = 0 except those excluded.
    tc = make_test(sut, [0, None, None])
    assert mngr.get_best_pv(tc, {(1, 1), (1, 2), (2, 1)}) == (None, 0)
    assert tc.param_indx == 0


@pytest.mark.parametrize("cls", NATIVE_CLASSES)
def test_approx_behaves_as_ipog(cls):
    sut = SystemUnderTest([2, 3, 2, 3])
    results = []
    for name in ("approx", "ipog"):
        mngr = cls(sut, 2, 1, pv_heuristic=name)
        mngr.fill_pool()
        mngr.add_test_case(make_test(sut, [0, 0, 0, 0]))
        tc = make_test(sut, [0, None, 1, None])
        results.append((mngr.get_best_pv(tc), mngr.get_best_pv(tc)))
    assert results[0] == results[1]


# ------------------------------------------------------ agreement and runs

@pytest.mark.parametrize("seed, domains, strength", [
    (1, [2, 3, 2, 2], 2), (2, [3, 3, 2, 4, 2], 2), (3, [2, 2, 3, 2, 2], 3)])
def test_managers_agree_on_uncovered_tuples(seed, domains, strength):
    rng = random.Random(seed)
    sut = SystemUnderTest(domains)
    py = PoolManager(sut, strength, seed, verbose=False)
    fast = FastPoolManager(sut, strength, seed)
    naive = FastPoolManagerNaive(sut, strength, seed)
    for mngr in (py, fast, naive):
        mngr.fill_pool()
    for _ in range(8):
        values = [rng.randrange(d) for d in domains]
        counts = {m.add_test_case(make_test(sut, values))
                  for m in (py, fast, naive)}
        assert len(counts) == 1
        py_left = {t for tupls in py.param_tupls_dict.values() for t in tupls}
        assert fast_uncovered(fast, domains, strength) == py_left
    assert py.test_suite == [tuple(t) for t in fast.test_suite]
    assert fast.test_suite == naive.test_suite


@pytest.mark.parametrize("heuristic", ["exact", "ipog"])
def test_fast_manager_drives_a_full_suite(heuristic):
    sut = SystemUnderTest([3, 3, 2, 2, 4, 2])
    mngr = FastPoolManager(sut, 2, 1, pv_heuristic=heuristic, max_pool_size=10)
    rng = random.Random(1)
    while mngr.more_tuples_to_cover():
        mngr.fill_pool()
        _, tupl = mngr.pict_heuristic()
        if tupl is None:
            break
        for indx, _, covered in mngr.iter_candidate_tests(tupl):
            if covered:
                mngr.fix_tupl(tupl, indx)
                break
        else:
            tc = greedy_test(mngr, DivezTest(sut), tupl, rng)
            assert mngr.add_test_case(tc) > 0
    validate_test_suite(sut, mngr.test_suite, 2)
