"""What the DIVEZ pool managers share: the driver's protocol, the native
pools' common base, the window key order, and the exact value counts."""
import inspect
import itertools
import random

import pytest

from arrion.sut import SystemUnderTest
from arrion.sut.test_suite import FastTestSuite
from arrion.alg.ca.divez.pool_manager import (
    FastPoolManager, FastPoolManagerNaive, PoolManager, PoolManagerProtocol)
from arrion.alg.ca.divez.test_case import TestCase as DivezTest
from arrion.alg.ca.divez.utils import window_key_order
from arrion.alg.ca.divez_orig.pool_manager import PoolManager as OrigPool


def build(cls, sut, **kwargs):
    if cls is PoolManager:
        kwargs.setdefault("verbose", False)
    return cls(sut, 2, 1, **kwargs)


def protocol_methods():
    return [name for name, member in vars(PoolManagerProtocol).items()
            if inspect.isfunction(member) and not name.startswith("_")]


@pytest.mark.parametrize("cls", [PoolManager, FastPoolManager])
def test_driver_pools_meet_the_protocol(cls):
    mngr = build(cls, SystemUnderTest([2, 3, 2]))
    assert isinstance(mngr, PoolManagerProtocol)
    # Same parameter names as the protocol, so keyword calls work too.
    for name in protocol_methods():
        wanted = list(inspect.signature(
            getattr(PoolManagerProtocol, name)).parameters)[1:]
        assert list(inspect.signature(getattr(mngr, name)).parameters) \
            == wanted, name


def test_naive_pool_is_no_driver_pool():
    mngr = build(FastPoolManagerNaive, SystemUnderTest([2, 3, 2]))
    assert not isinstance(mngr, PoolManagerProtocol)


@pytest.mark.parametrize("cls", [FastPoolManager, FastPoolManagerNaive])
def test_native_pools_share_queries_and_refuse_refinement(cls):
    sut = SystemUnderTest([2, 2, 2])
    mngr = build(cls, sut)
    assert mngr.more_tuples_to_cover()
    mngr.fill_pool()
    assert (mngr.test_suite_size, mngr.test_suite, mngr.num_forbidden) \
        == (0, [], 0)
    for call in (mngr.is_window_full, mngr.refine_while_window_full,
                 mngr.refine, lambda: mngr.replace_tests([], 0)):
        with pytest.raises(NotImplementedError):
            call()


def reference_pick(params, vals, coverage, not_possible_vals):
    best, count = None, 0
    for p, row_vals, row in zip(params, vals, coverage):
        for v, c in zip(row_vals, row):
            if (p, v) in not_possible_vals:
                continue
            if c > count:
                best, count = [(p, v)], c
            elif c > 0 and c == count:
                best.append((p, v))
    return best, count


def test_best_pick_matches_a_plain_scan():
    rng = random.Random(7)
    mngr = build(FastPoolManager, SystemUnderTest([4] * 6))
    for _ in range(300):
        params = rng.sample(range(6), rng.randint(0, 4))
        vals = [sorted(rng.sample(range(4), rng.randint(1, 4)))
                for _ in params]
        coverage = [[rng.randint(0, 3) for _ in row] for row in vals]
        excluded = {(p, v) for p, row in zip(params, vals) for v in row
                    if rng.random() < 0.3}
        mngr.possible_params, mngr.possible_vals = params, vals
        mngr.coverage = coverage
        assert mngr._get_best_pv(excluded) \
            == reference_pick(params, vals, coverage, excluded)


@pytest.mark.parametrize("maps, order", [
    ([], []),
    ([{"P1": 1, "P2": 2}, {"P2": 3, "P3": 4}], ["P2", "P3", "P1"]),
    ([{"A": 1}, {}, {"B": 2, "A": 3}], ["B", "A"]),
    ([{"C": 1, "B": 1}, {"A": 1}], ["A", "C", "B"]),
])
def test_window_key_order_newest_first(maps, order):
    assert window_key_order(maps) == order


def test_both_variants_walk_the_window_alike():
    sut = SystemUnderTest([2, 2, 2])
    new = PoolManager(sut, 2, 1, verbose=False)
    orig = OrigPool(sut, 2, 1)
    window = [{"P1": "a1", "P2": "a2"}, {"P2": "b2", "P3": "b3"}]
    new.window_pool = orig.window_pool = window
    assert list(new._iter_window_tupls_dict()) \
        == list(orig._iter_window_tupls_dict()) \
        == [("P2", ["a2", "b2"]), ("P3", ["b3"]), ("P1", ["a1"])]


def exact_counts_by_scan(pool, new_pvs, pv_set):
    """Per pair, the reached pool tuples that lack only that pair."""
    counts = {}
    reached = {t for t in pool if any(pv in t for pv in new_pvs)}
    for tupl in reached:
        missing = [pair for pair in tupl if pair not in pv_set]
        if len(missing) == 1:
            counts[missing[0]] = counts.get(missing[0], 0) + 1
    return counts


@pytest.mark.parametrize("strength", [2, 3])
def test_exact_counts_follow_the_pool_through_a_run(strength):
    """Random fixes, removals and added tests against a plain recount."""
    rng = random.Random(strength)
    sut = SystemUnderTest([3, 2, 3, 2, 2])
    mngr = PoolManager(sut, strength, 1, verbose=False)
    mngr.fill_pool()
    for _ in range(6):
        test = DivezTest(sut)
        expected = {}
        free = list(range(sut.n_params))
        rng.shuffle(free)
        test.fix_tuple([(p, rng.randrange(sut.params_domains[p]))
                        for p in sorted(free[:strength])])
        for p in free[strength:]:
            pool = {t for ts in mngr.param_tupls_dict.values() for t in ts}
            for pair, n in exact_counts_by_scan(
                    pool, test.new_pvs, test.pv_set).items():
                expected[pair] = expected.get(pair, 0) + n
            mngr.get_best_pv_exact(test)
            assert {k: v for k, v in test.coverage_dict.items() if v} \
                == expected
            test.fix_param(p, rng.randrange(sut.params_domains[p]))
            if rng.random() < 0.3:
                test.remove(p)
                test.fix_param(p, rng.randrange(sut.params_domains[p]))
        before = mngr.pool_size
        covered = mngr.add_test_case(test)
        pool = {t for ts in mngr.param_tupls_dict.values() for t in ts}
        assert mngr.pool_size == len(pool) == before - covered
        combos = {frozenset(c) for c in itertools.combinations(
            [(p, v) for p, v in enumerate(test.test_case)], strength)}
        assert not pool & combos


@pytest.mark.parametrize("domains, strength", [
    ([3, 2, 4, 2, 3, 5], 2), ([2] * 9 + [3, 4], 3)])
def test_pooled_tuples_share_pairs_and_keep_the_enumeration_order(
        domains, strength):
    sut = SystemUnderTest(domains)
    mngr = PoolManager(sut, strength, 1, verbose=False)
    mngr.fill_pool()
    enumerated = {val_tupl: tuple(val_tupl) for _, val_tupl, _ in
                  FastTestSuite(sut).iter_uncov_tupls(strength)}
    pairs = {}
    for tupls in mngr.param_tupls_dict.values():
        for tupl in tupls:
            # The order seeds tests and SAT checks, so it must not change.
            assert tuple(tupl) == enumerated[tupl]
            for pair in tupl:
                assert pairs.setdefault(pair, pair) is pair
    assert len(pairs) == sum(domains)
