import pytest

from arrion.alg.ca.divez_orig import PoolManager
from arrion.alg.ca.divez_orig import TestCase as OrigTestCase
from arrion.sut import ParamVal as PV, SystemUnderTest
from support import pv_tupl as tupl, with_pairs

NO_MORE = "c [PoolManager] No more unseen tuples"


def complete_test(values):
    return with_pairs(OrigTestCase(len(values)), enumerate(values))


def pool_of(mngr):
    return {t for tupls in mngr.param_tupls_dict.values() for t in tupls}


def assert_pool_consistent(mngr):
    pooled = pool_of(mngr)
    assert mngr.pool_size == len(pooled)
    for pv, tupls in mngr.pv_tupls_dict.items():
        assert tupls == {t for t in pooled if pv in t}


@pytest.fixture
def binary3():
    """Three two-valued parameters: 12 pairs of values at strength 2."""
    return SystemUnderTest([2, 2, 2])


# ----------------------------------------------------------------------
# Filling, adding tests, removal


def test_unbounded_fill_pools_everything_and_reports_the_end_once(
        binary3, capsys):
    mngr = PoolManager(binary3, strength=2, seed=1)
    mngr.fill_pool()
    mngr.fill_pool()
    assert mngr.pool_size == 12
    assert not mngr.unseen_tuples
    assert capsys.readouterr().out == NO_MORE + "\n"
    assert_pool_consistent(mngr)
    # Keys keep the enumeration order of the parameter tuples.
    assert list(mngr.param_tupls_dict) == [
        frozenset({0, 1}), frozenset({0, 2}), frozenset({1, 2})]


def test_bounded_fill_stops_at_the_bound_without_end_line(binary3, capsys):
    mngr = PoolManager(binary3, strength=2, seed=1, max_pool_size=5)
    mngr.fill_pool()
    assert (mngr.pool_size, mngr.unseen_tuples) == (5, True)
    mngr.fill_pool()
    assert mngr.pool_size == 5
    assert capsys.readouterr().out == ""


def test_pool_bound_zero_never_draws(binary3):
    mngr = PoolManager(binary3, strength=2, seed=1, max_pool_size=0)
    mngr.fill_pool()
    assert mngr.pool_size == 0
    assert mngr.more_tuples_to_cover()


def test_covered_drawn_tuples_are_counted_not_pooled(binary3):
    mngr = PoolManager(binary3, strength=2, seed=1, max_pool_size=1)
    mngr.fill_pool()
    first = next(iter(pool_of(mngr)))
    assert first == tupl((0, 0), (1, 0))
    assert mngr.add_test_case(complete_test([0, 0, 0])) == 1
    assert mngr.add_test_case(complete_test([0, 1, 0])) == 0
    # (0,0)-(1,1) is drawn next, found covered by test 1 and counted; it
    # does not take the single pool slot, which the next tuple fills.
    mngr.fill_pool()
    assert mngr.n_covered_acc == 1
    assert pool_of(mngr) == {tupl((0, 1), (1, 0))}
    assert mngr.add_test_case(complete_test([1, 0, 1])) == 1 + 1
    assert mngr.n_covered_acc == 0


def test_add_test_case_counts_pooled_drawn_and_refined(binary3):
    mngr = PoolManager(binary3, strength=2, seed=1)
    mngr.fill_pool()
    mngr.n_covered_acc = 2
    assert mngr.add_test_case(complete_test([1, 0, 1])) == 5
    assert mngr.pool_size == 9
    assert (mngr.n_covered_acc, mngr.refine_n_new_tupls) == (0, 0)
    assert all(mngr.test_suite_pv_dict[pv] == {0}
               for pv in [PV(0, 1), PV(1, 0), PV(2, 1)])
    # Emptied sets stay under their keys.
    mngr.add_test_case(complete_test([1, 1, 0]))
    mngr.add_test_case(complete_test([1, 1, 1]))
    assert mngr.param_tupls_dict[frozenset({0, 2})] == {
        tupl((0, 0), (2, 0)), tupl((0, 0), (2, 1))}
    mngr.add_test_case(complete_test([0, 0, 0]))
    mngr.add_test_case(complete_test([0, 1, 1]))
    assert frozenset({0, 2}) in mngr.param_tupls_dict
    assert mngr.param_tupls_dict[frozenset({0, 2})] == set()
    assert_pool_consistent(mngr)
    assert mngr.test_suite == [(1, 0, 1), (1, 1, 0), (1, 1, 1), (0, 0, 0),
                               (0, 1, 1)]


def test_more_tuples_to_cover_follows_pool_and_enumeration(binary3):
    mngr = PoolManager(binary3, strength=2, seed=1)
    assert mngr.test_suite == []
    assert mngr.more_tuples_to_cover()
    mngr.fill_pool()
    for values in [(0, 0, 0), (0, 1, 1), (1, 0, 1), (1, 1, 0)]:
        assert mngr.more_tuples_to_cover()
        mngr.add_test_case(complete_test(values))
    assert mngr.pool_size == 0
    assert not mngr.more_tuples_to_cover()


def test_remove_tuple_answers_one_then_zero(binary3):
    mngr = PoolManager(binary3, strength=2, seed=1)
    mngr.fill_pool()
    pair = [(0, 1), (2, 0)]
    assert mngr._remove_tuple(pair) == 1
    assert mngr._remove_tuple(tupl(*pair)) == 0
    assert mngr.pool_size == 11
    assert_pool_consistent(mngr)


def test_is_covered_names_the_earliest_test(binary3):
    mngr = PoolManager(binary3, strength=2, seed=1)
    for i in range(10):
        mngr.add_test_case(complete_test([1, 1, 0] if i in (4, 9)
                                         else [0, 0, 0]))
    assert mngr.is_covered(tupl((0, 1), (1, 1))) == (True, 4)
    assert mngr.is_covered(tupl((0, 1), (2, 1))) == (False, None)


def test_both_removal_strategies_remove_the_same_tuples():
    sut = SystemUnderTest([3, 2, 2, 3])
    results = []
    for strategy in ("_lazy_new_test_tupls_removal",
                     "_default_new_test_tupls_removal"):
        mngr = PoolManager(sut, strength=3, seed=1)
        mngr.fill_pool()
        mngr._remove_tuple(tupl((0, 2), (1, 1), (3, 0)))
        remove = getattr(mngr, strategy)
        removed = remove(complete_test([2, 1, 0, 0]))
        results.append(set(removed))
        assert_pool_consistent(mngr)
    assert results[0] == results[1]
    assert len(results[0]) == 3


# ----------------------------------------------------------------------
# Pool queries


@pytest.fixture
def binary4_pool():
    mngr = PoolManager(SystemUnderTest([2, 2, 2, 2]), strength=3, seed=1)
    mngr.fill_pool()
    return mngr


def partial(n_params, pairs):
    return with_pairs(OrigTestCase(n_params), pairs)


@pytest.mark.parametrize("fixed, new_pvs, conflicts, expected", [
    # Each tuple over params 0, 1 and one more lacks exactly that pair.
    ([(0, 0), (1, 0)], [(1, 0)], set(),
     {(2, 0): 1, (2, 1): 1, (3, 0): 1, (3, 1): 1}),
    # A tuple holding both new pairs is counted once.
    ([(0, 0), (1, 0)], [(0, 0), (1, 0)], set(),
     {(2, 0): 1, (2, 1): 1, (3, 0): 1, (3, 1): 1}),
    # A tuple holding a conflict set is not counted.
    ([(0, 0), (1, 0)], [(1, 0)], {tupl((0, 0), (2, 0))},
     {(2, 1): 1, (3, 0): 1, (3, 1): 1}),
    # The missing pair's parameter is fixed to another value: no count.
    ([(0, 0), (2, 1), (1, 0)], [(1, 0)], set(),
     {(3, 0): 2, (3, 1): 2}),
])
def test_get_best_pv_counts(binary4_pool, fixed, new_pvs, conflicts,
                            expected):
    test = partial(4, fixed)
    counts = {}
    best, count, counts_out = binary4_pool.get_best_pv(
        test, [PV(*pv) for pv in new_pvs], counts, conflicts)
    assert counts_out is counts
    assert counts == expected
    top = max(expected.values())
    assert count == top
    assert best == sorted(PV(*pv) for pv, c in expected.items() if c == top)


def test_get_best_pv_ties_sorted_and_counts_kept(binary4_pool):
    counts = {PV(2, 1): 3, PV(0, 3): 3, PV(2, 0): 3, PV(1, 0): 1}
    # A new pair without pool tuples adds nothing; earlier counts remain.
    binary4_pool._remove_tuple(tupl((0, 1), (1, 1), (3, 1)))
    binary4_pool.add_forbidden_tuples_from_core([(3, 1)])
    test = partial(4, [(3, 1)])
    assert binary4_pool.get_best_pv(test, [PV(3, 1)], counts, set()) == (
        [PV(0, 3), PV(2, 0), PV(2, 1)], 3, counts)


def test_get_best_pv_without_positive_count(binary4_pool):
    counts = {}
    test = partial(4, [(0, 0)])
    assert binary4_pool.get_best_pv(test, [PV(0, 0)], counts, set()) == (
        None, 0, counts)
    assert counts == {}


def test_greatest_domain_param_tupl():
    mngr = PoolManager(SystemUnderTest([2, 3, 3, 2]), strength=2, seed=1)
    mngr.fill_pool()
    # {1, 2} has the most tuples (9).
    assert mngr.greatest_domain_param_tupl() == frozenset({1, 2})
    # Ties of 6 between {0, 1}, {0, 2}, {1, 3}, {2, 3}: the earliest wins.
    assert mngr.greatest_domain_param_tupl(
        allowed_params={0, 1, 2, 3} - {2}) == frozenset({0, 1})
    assert mngr.greatest_domain_param_tupl(
        allowed_params=[2, 3]) == frozenset({2, 3})
    assert mngr.greatest_domain_param_tupl(allowed_params=set()) is None
    for t in list(mngr.param_tupls_dict[frozenset({2, 3})]):
        mngr._remove_tuple(t)
    assert mngr.greatest_domain_param_tupl(allowed_params=[2, 3]) is None


def test_first_valid_tuple_skips_tuples_with_conflict_sets():
    mngr = PoolManager(SystemUnderTest([2, 2]), strength=2, seed=1)
    mngr.fill_pool()
    conflicts = {tupl((0, 0)), tupl((1, 0))}
    assert mngr.first_valid_tuple([0, 1], conflicts) == tupl((0, 1), (1, 1))
    conflicts.add(tupl((0, 1), (1, 1)))
    assert mngr.first_valid_tuple(frozenset({0, 1}), conflicts) is None
    assert mngr.first_valid_tuple([0, 1]) in pool_of(mngr)
    mngr._remove_tuple([(0, 1), (1, 1)])
    assert mngr.first_valid_tuple([0, 1], conflicts) is None


def test_superset_tuples_survive_removal_while_iterating(binary4_pool):
    holding = {t for t in pool_of(binary4_pool) if PV(2, 1) in t}
    seen = []
    for t in binary4_pool.get_superset_tuples([(2, 1)]):
        seen.append(t)
        assert binary4_pool._remove_tuple(t) == 1
    assert len(seen) == len(holding) == 12
    assert set(seen) == holding


# ----------------------------------------------------------------------
# Forbidden tuples


@pytest.mark.parametrize("core, n_removed", [
    ([PV(1, 0)], 12),                      # one pair at strength 3
    ([(1, 0)], 12),                        # same core as plain pairs
    ([(0, 0), (1, 1)], 4),
    ([(0, 0), (1, 1), (2, 0)], 1),         # a pool tuple itself
    ([(0, 0), (1, 1), (2, 0), (3, 0)], 0),  # more pairs than the strength
    ([(0, 0), (0, 1)], 0),                 # two values of one parameter
])
def test_core_removes_pool_supersets(binary4_pool, core, n_removed):
    binary4_pool.add_forbidden_tuples_from_core(core)
    assert binary4_pool.num_forbidden == n_removed
    assert binary4_pool.pool_size == 32 - n_removed
    assert not any(set(core) <= t for t in pool_of(binary4_pool))
    assert_pool_consistent(binary4_pool)


def test_core_of_strength_pairs_outside_pool_removes_nothing(binary4_pool):
    gone = tupl((0, 0), (1, 1), (2, 0))
    binary4_pool._remove_tuple(gone)
    binary4_pool.add_forbidden_tuples_from_core(gone)
    assert (binary4_pool.num_forbidden, binary4_pool.pool_size) == (0, 31)


def test_add_forbidden_tuples_counts_each_removed_tuple_once(binary4_pool):
    t = tupl((0, 0), (1, 1), (2, 0))
    binary4_pool.add_forbidden_tuples(iter([t, t, [(0, 1), (2, 1), (3, 1)]]))
    assert binary4_pool.num_forbidden == 2
    binary4_pool.add_forbidden_tuples([])
    assert binary4_pool.num_forbidden == 2
