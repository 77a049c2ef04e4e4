import itertools
import random

import pytest

from arrion.sut import SystemUnderTest, ParamVal as PV
from arrion.alg.ca.ipog import pool as pool_mod
from arrion.alg.ca.ipog.pool import TuplesPool, TuplesPoolFast
from arrion.alg.ca.ipog.test_case import TestCase as IpogTestCase
from support import with_values

POOL_CLASSES = [TuplesPool, TuplesPoolFast]


def make_test(model, values):
    return with_values(IpogTestCase(model), values, unset=-1)


class RecordingRng:
    """Shuffles like random.Random and records every call."""

    def __init__(self, seed=1):
        self.rng = random.Random(seed)
        self.calls = []

    def shuffle(self, x):
        self.calls.append(list(x))
        self.rng.shuffle(x)


def all_tuples(model, strength, prev_params, p):
    """Every value tuple of an extension step, built independently."""
    result = set()
    for sub in itertools.combinations(prev_params, strength - 1):
        params = sub + (p,)
        for vals in itertools.product(
                *[range(model.params_domains[q]) for q in params]):
            result.add(frozenset(map(PV, params, vals)))
    return result


# --- array-backed pool: layout

def test_array_pool_block_order_and_packing():
    model = SystemUnderTest([2, 3, 4, 2, 2, 3, 2, 3, 2])
    pool = TuplesPool(model, 3, [5, 2, 7, 0], p=8)
    assert pool.param_tupls == [(5, 2), (5, 7), (5, 0), (2, 7), (2, 0),
                                (7, 0)]
    sizes = [3 * 4, 3 * 3, 3 * 2, 4 * 3, 4 * 2, 3 * 2]
    assert pool.param_tupl_indxs == [sum(sizes[:i]) * 2 for i in range(6)]
    assert pool.num_tuples() == sum(sizes) * 2
    # d(q1)=3, d(q2)=4, d(p)=2: a1=2, a2=1, v=1 sits at offset 19.
    assert pool._pack((5, 2), [2, 1], 1) == 19
    assert pool._unpack((5, 2, 8), 19) == (2, 1, 1)
    assert pool._pack((5, 2), [2, -1], 1) is None
    first = list(itertools.islice(pool.iter_tuples(), 3))
    assert first == [frozenset({PV(5, 0), PV(2, 0), PV(8, 0)}),
                     frozenset({PV(5, 0), PV(2, 0), PV(8, 1)}),
                     frozenset({PV(5, 0), PV(2, 1), PV(8, 0)})]


def test_array_pool_with_too_few_prev_params_is_empty():
    model = SystemUnderTest([2, 2, 2])
    pool = TuplesPool(model, 3, [0], p=2)
    assert pool.num_tuples() == 0 and pool.num_covered() == 0
    assert pool.is_empty(5)
    assert list(pool.iter_tuples()) == []
    pvs = [PV(2, 1), PV(2, 0)]
    assert pool.select_best_value(make_test(model, [0, 0, -1]), pvs,
                                  None) == (pvs, [0, 0])


def test_array_pool_ignores_tupls_argument():
    model = SystemUnderTest([2, 2, 3])
    pool = TuplesPool(model, 2, [0, 1], p=2, tupls=[{PV(0, 0), PV(2, 0)}])
    assert pool.num_tuples() == 12 and pool.num_covered() == 0
    assert len(list(pool.iter_tuples())) == 12


def test_array_pool_is_empty_looks_at_entries_not_count():
    model = SystemUnderTest([2, 2])
    pool = TuplesPool(model, 2, [0], p=1)
    assert not pool.is_empty(pool.num_tuples())
    for a, v in itertools.product(range(2), range(2)):
        pool.remove_tuples(make_test(model, [a, -1]), PV(1, v))
    assert pool.is_empty(0)
    assert pool.num_covered() == pool.num_tuples() == 4
    pool.reset()
    assert pool.num_covered() == 0


def test_array_pool_rejects_values_outside_the_domain():
    model = SystemUnderTest([2, 2, 3])
    pool = TuplesPool(model, 2, [0, 1], p=2)
    tc = make_test(model, [1, 1, -1])
    with pytest.raises(ValueError):
        pool.remove_tuples(tc, PV(2, 3))
    with pytest.raises(ValueError):
        pool.select_best_value(tc, [PV(2, -1)], None)
    with pytest.raises(ValueError):
        pool.remove_tuples(make_test(model, [1, 2, -1]), PV(2, 0))
    assert pool.num_covered() == 0


# --- both pools: shared behaviour

@pytest.mark.parametrize("pool_cls", POOL_CLASSES)
def test_select_remove_and_partial_tests(pool_cls):
    model = SystemUnderTest([2, 3, 2])
    pool = pool_cls(model, 2, [0, 1], p=2)
    assert pool.num_tuples() == 10
    tc = make_test(model, [1, 2, -1])
    pvs = [PV(2, 0), PV(2, 1)]
    assert pool.select_best_value(tc, pvs, None) == (pvs, [2, 2])
    pool.remove_tuples(tc, PV(2, 0))
    pool.remove_tuples(tc, PV(2, 0))  # second identical call changes nothing
    assert pool.num_covered() == 2
    assert pool.select_best_value(tc, pvs, None) == ([PV(2, 1), PV(2, 0)],
                                                     [2, 0])
    # A block with an unset parameter neither counts nor changes.
    partial = make_test(model, [-1, 2, -1])
    assert pool.select_best_value(partial, pvs, None) == (
        [PV(2, 1), PV(2, 0)], [1, 0])
    assert pool.select_best_value(tc, [], None) == ([], [])


@pytest.mark.parametrize("pool_cls", POOL_CLASSES)
def test_strength_one_pool_has_one_block_for_p(pool_cls):
    model = SystemUnderTest([2, 3])
    pool = pool_cls(model, 1, [0], p=1)
    assert pool.num_tuples() == 3
    tc = make_test(model, [-1, -1])
    pool.remove_tuples(tc, PV(1, 1))
    pvs = [PV(1, v) for v in range(3)]
    assert pool.select_best_value(tc, pvs, None) == (
        [PV(1, 0), PV(1, 2), PV(1, 1)], [1, 1, 0])
    assert set(pool.iter_tuples()) == {frozenset({PV(1, 0)}),
                                       frozenset({PV(1, 2)})}


@pytest.mark.parametrize("strength", [1, 2, 3])
def test_both_pools_agree_on_counts_and_uncovered_tuples(strength):
    rng = random.Random(7)
    model = SystemUnderTest([3, 2, 4, 2, 3, 3])
    prev, p = [4, 0, 2, 1, 5], 3
    fast = TuplesPoolFast(model, strength, prev, p)
    array = TuplesPool(model, strength, prev, p)
    assert set(fast.iter_tuples()) == set(array.iter_tuples()) == \
        all_tuples(model, strength, prev, p)
    pvs = [PV(p, 0), PV(p, 1)]
    cov = 0
    for _ in range(25):
        values = [rng.choice([-1] + list(range(d)))
                  for d in model.params_domains]
        tc = make_test(model, values)
        ranked_fast = fast.select_best_value(tc, pvs, None)
        assert ranked_fast == array.select_best_value(tc, pvs, None)
        cov += fast.remove_tuples(tc, ranked_fast[0][0])
        array.remove_tuples(tc, ranked_fast[0][0])
        assert fast.num_covered() == array.num_covered() == cov
    fast_left = list(fast.iter_tuples())
    assert len(fast_left) == len(set(fast_left))
    assert set(fast_left) == set(array.iter_tuples())
    for tupl in fast_left:
        assert len(tupl) == strength
        assert sum(pv.p == p for pv in tupl) == 1


# --- ranking of candidate values

@pytest.fixture
def fast_pool_with_counts(monkeypatch):
    def make(counts):
        model = SystemUnderTest([2, 2, 4])
        pool = TuplesPoolFast(model, 2, [0, 1], p=2)
        monkeypatch.setattr(pool_mod.fast_pool, "selectBestValue",
                            lambda this, test, values: list(counts))
        return pool, make_test(model, [0, 0, -1])
    return make


def test_ranking_without_tie_breaks_keeps_candidate_order(
        fast_pool_with_counts):
    pool, tc = fast_pool_with_counts([2, 5, 5, 0])
    a, b, c, d = (PV(2, v) for v in range(4))
    assert pool.select_best_value(tc, [a, b, c, d], None) == (
        [b, c, a, d], [5, 5, 2, 0])
    pool, tc = fast_pool_with_counts([3, 3, 3])
    assert pool.select_best_value(tc, [c, a, b], None) == ([c, a, b],
                                                           [3, 3, 3])


def test_ranking_with_tie_breaks_shuffles_every_group(fast_pool_with_counts):
    pool, tc = fast_pool_with_counts([2, 5, 5, 0])
    a, b, c, d = (PV(2, v) for v in range(4))
    rng = RecordingRng(seed=3)
    ranked, counts = pool.select_best_value(tc, [a, b, c, d], rng, True)
    assert rng.calls == [[1, 2], [0], [3]]
    assert set(ranked[:2]) == {b, c} and ranked[2:] == [a, d]
    assert counts == [5, 5, 2, 0]
    # Only the two-element group draws: the same seed gives the same order.
    expected = [1, 2]
    random.Random(3).shuffle(expected)
    assert ranked[:2] == [PV(2, v) for v in expected]


# --- native-backed pool specifics

def test_fast_pool_handle_is_shared_and_counts_come_from_caller():
    model = SystemUnderTest([2, 2, 3])
    pool = TuplesPoolFast(model, 2, [0, 1], p=2, tupls="ignored")
    assert pool.num_tuples() == 12 and not pool.is_empty(0)
    shared = pool.get_state_cpy()
    tc = make_test(model, [1, 0, -1])
    assert pool.check_coverage(tc.test_case, PV(2, 1)) == 2
    assert pool.num_covered() == 0
    # A TestCase and its value list mark the same entries.
    assert pool.remove_tuples(tc, PV(2, 1)) == 2
    assert pool.remove_tuples(list(tc.test_case), PV(2, 1)) == 0
    other = TuplesPoolFast(model, 2, [0, 1], p=2)
    other.set_state(shared)
    assert other.num_covered() == 2
    # Emptiness compares the caller's running total with the pool size.
    assert pool.is_empty(12) and not pool.is_empty(2)
    pool.reset()
    assert pool.num_covered() == 0 and pool.num_tuples() == 12
    assert other.num_covered() == 2


def test_fast_pool_fully_covered_yields_nothing():
    model = SystemUnderTest([2, 2])
    pool = TuplesPoolFast(model, 2, [0], p=1)
    total = sum(pool.remove_tuples([a, -1], PV(1, v))
                for a in range(2) for v in range(2))
    assert pool.is_empty(total)
    assert list(pool.iter_tuples()) == []


def test_print_cov_map(capfd):
    model = SystemUnderTest([2, 3, 2])
    pool = TuplesPoolFast(model, 2, [0, 1], p=2)
    pool.remove_tuples([1, 2, -1], PV(2, 0))
    pool.print_cov_map()
    assert capfd.readouterr().out == \
        "@[@[1, 1, 0, 1], @[1, 1, 1, 1, 0, 1]]\n"


# --- MaxSAT formula of an extension choice

def test_msat_formula_settles_single_candidates(capsys):
    model = SystemUnderTest([2, 3, 2])
    p = 2
    pool = TuplesPoolFast(model, 2, [0, 1], p=p)
    t0 = make_test(model, [1, 0, -1])
    t1 = make_test(model, [1, 2, -1])
    formula, vals, n_skipped, vars_map = pool.build_msat_formula(
        p, [(t0, [0, 1]), (t1, [1])])
    assert vals == [None, 1] and n_skipped == 2
    assert list(vars_map.values()) == [(0, 0), (0, 1), (1, 1)]
    x = {choice: var for var, choice in vars_map.items()}
    soft = sorted((w, list(c)) for w, c in formula.soft_clauses)
    assert soft == sorted([(1, [x[0, 0]]), (1, [x[0, 0]]), (1, [x[0, 1]])])
    # Test 0 may take at most one of its two values.
    hard = [sorted(c) for c in formula.hard_clauses]
    assert sorted([-x[0, 0], -x[0, 1]]) in hard
    assert t1.test_case == [1, 2, 1] and t0.test_case == [1, 0, -1]
    assert pool.num_covered() == 2
    assert capsys.readouterr().out == (
        "c Building formula...\nc Num encoded tupls: 3\n"
        "c Num skipped tupls: 2\n")


def test_msat_formula_without_fixing_and_empty_input(capsys):
    model = SystemUnderTest([2, 2, 2])
    pool = TuplesPoolFast(model, 2, [0, 1], p=2)
    tc = make_test(model, [0, 1, -1])
    formula, vals, n_skipped, vars_map = pool.build_msat_formula(
        2, [(tc, [1])], fix_param=False)
    assert vals == [1] and n_skipped == 2 and len(formula.soft_clauses) == 0
    assert tc.test_case == [0, 1, -1] and pool.num_covered() == 2
    formula, vals, n_skipped, vars_map = pool.build_msat_formula(2, [])
    assert (vals, n_skipped, vars_map) == ([], 0, {})
    assert capsys.readouterr().out.splitlines()[-2:] == [
        "c Num encoded tupls: 0", "c Num skipped tupls: 0"]
    with pytest.raises(ValueError):
        pool.build_msat_formula(2, [(tc, [])])
