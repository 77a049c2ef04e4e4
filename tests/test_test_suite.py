import itertools
import random

import pytest

from arrion.sut import test_suite as ts
from arrion.sut.sut import SystemUnderTest


def val_tuples(items):
    """The value tuples of an uncovered-tuple walk, as a list."""
    return [item[1] for item in items]


# ---------------------------------------------------------------- TestSuite

def test_empty_suite_leaves_every_tuple_uncovered():
    model = SystemUnderTest([2, 3, 2])
    suite = ts.TestSuite(model)
    expected = list(model.iter_all_val_tuples(2, argsort=True))
    assert list(suite.iter_uncov_tupls(2)) == expected
    assert suite.num_covered == 0
    assert not suite.is_covered(frozenset({(0, 0), (1, 0)}))
    assert not suite.is_covered(frozenset())
    assert (suite.size(), len(suite), suite.test_suite()) == (0, 0, [])


def test_covered_count_accumulates_over_enumerations():
    suite = ts.TestSuite(SystemUnderTest([2, 2]))
    suite.add_test((0, 1))
    expected = [frozenset({(0, a), (1, b)})
                for a, b in [(0, 0), (1, 0), (1, 1)]]
    assert sorted(val_tuples(suite.iter_uncov_tupls(2)), key=sorted) \
        == sorted(expected, key=sorted)
    assert suite.num_covered == 1
    assert len(list(suite.iter_uncov_tupls(2))) == 3
    assert suite.num_covered == 2


def test_enumeration_sees_tests_added_while_it_runs():
    model = SystemUnderTest([2, 2, 2])
    suite = ts.TestSuite(model)
    walk = suite.iter_uncov_tupls(2)
    next(walk)
    # A test that covers every remaining tuple of its value combination.
    suite.add_test([1, 1, 1])
    rest = val_tuples(walk)
    assert all(not tupl <= {(0, 1), (1, 1), (2, 1)} for tupl in rest)
    assert suite.num_covered == 3


def test_unassigned_marker_covers_nothing_but_counts_as_a_combination():
    suite = ts.TestSuite(SystemUnderTest([2, 2, 2]))
    suite.add_test([0, None, 1])
    suite.add_test([0, 1, 1])
    suite.add_test([1, None, 0])
    assert suite.is_covered(frozenset({(0, 0), (2, 1)}))
    assert not suite.is_covered(frozenset({(0, 1), (1, 0)}))
    assert suite.n_covered_param_tupl(frozenset({0, 1})) == 3
    assert suite.n_covered_param_tupl([0, 2]) == 2


def test_best_index_set_is_that_of_the_rarest_held_pair():
    suite = ts.TestSuite(SystemUnderTest([3, 3, 3]))
    # Pair (1, 1) in tests 0-2, (2, 2) in tests 3-4, (0, 2) in none,
    # (1, 0) in tests 3-4 as well.
    for test in [(0, 1, 0), (1, 1, 0), (0, 1, 1), (1, 0, 2), (0, 0, 2)]:
        suite.add_test(test)
    assert suite._get_best_indxs([(0, 2), (1, 1), (2, 2)]) == {3, 4}
    best = suite._get_best_indxs([(2, 2), (1, 0)])
    assert best == {3, 4} and best is suite._test_suite_indxs[(2, 2)]
    assert suite._get_best_indxs([(0, 2)]) == []
    assert suite._get_best_indxs([]) == []


def test_iteration_gives_stored_objects_and_test_suite_gives_tuples():
    suite = ts.TestSuite(SystemUnderTest([2, 2]), activate_window=True)
    first, second = [0, 1], [1, None]
    suite.add_test(first)
    suite.add_test(second)
    stored = list(suite)
    assert stored[0] is first and stored[1] is second
    assert suite.test_suite() == [(0, 1), (1, None)]
    assert suite.test_suite(1) == [(1, None)]
    assert suite.test_suite(2) == []


def test_ranged_enumeration_filters_the_model_range():
    model = SystemUnderTest([2, 3, 2, 2])
    suite = ts.TestSuite(model)
    suite.add_test([0, 0, 0, 0])
    start = frozenset({(1, 0), (2, 1)})
    expected = [item for item in model.iter_all_val_tuples_lazy(
        2, argsort=True, start_tupl=start, end_tupl=None)
        if not item[1] <= {(0, 0), (1, 0), (2, 0), (3, 0)}]
    assert list(suite.iter_uncov_tupls(2, start_tupl=start)) == expected


# ------------------------------------------------------------ FastTestSuite

def test_fast_suite_agrees_with_python_suite():
    rng = random.Random(7)
    domains = [3, 2, 4, 2, 3]
    model = SystemUnderTest(domains)
    slow, fast = ts.TestSuite(model), ts.FastTestSuite(model)
    for _ in range(8):
        test = [rng.choice([None] + list(range(d))) for d in domains]
        slow.add_test(test)
        fast.add_test(test)

    for strength in (2, 3):
        slow_uncov = set(val_tuples(slow.iter_uncov_tupls(strength)))
        fast_items = list(fast.iter_uncov_tupls(strength))
        assert {item[2] for item in fast_items} <= {-1}
        assert set(val_tuples(fast_items)) == slow_uncov
        assert len(fast_items) == len(slow_uncov)
        assert fast.num_covered == slow.num_covered
        slow._num_covered = 0

    for tupl in itertools.islice(model.iter_all_val_tuples(2), 40):
        covered, indx = fast.is_covered(tupl[1])
        assert covered == slow.is_covered(tupl[1])
        if covered:
            assert set(tupl[1]) <= set(enumerate(fast.test_suite()[indx]))
        else:
            assert indx == -1


def test_fast_suite_stores_unassigned_as_minus_one_and_counter_resets():
    model = SystemUnderTest([2, 3, 2])
    suite = ts.FastTestSuite(model)
    suite.add_test([0, None, 1])
    assert list(suite) == [(0, -1, 1)]
    assert suite.test_suite() == [(0, -1, 1)]
    assert suite.test_suite(start=1) == []
    assert (suite.size(), len(suite)) == (1, 1)
    list(suite.iter_uncov_tupls(2))
    assert suite.num_covered == 1
    assert suite.num_covered == 0


def test_fast_suite_window():
    model = SystemUnderTest([2, 2])
    only_in_test = frozenset({(0, 1), (1, 1)})

    suite = ts.FastTestSuite(model, activate_window=True)
    suite.add_test([1, 1])
    items = {item[1:] for item in suite.iter_uncov_tupls(2)}
    assert (only_in_test, 0) in items
    assert suite.num_covered == 1

    warm = ts.FastTestSuite(model, activate_window=True)
    warm.add_test([1, 1], warmstart=True)
    assert only_in_test not in val_tuples(warm.iter_uncov_tupls(2))
    assert warm.num_covered == 1

    suite.deactivate_window()
    assert only_in_test not in val_tuples(suite.iter_uncov_tupls(2))


def test_fast_suite_reports_covering_test_in_acquisition_order():
    suite = ts.FastTestSuite(SystemUnderTest([2, 2]))
    suite.add_test([0, None])
    suite.add_test([0, 1])
    assert suite.is_covered([(1, 1)]) == (True, 1)
    assert suite.is_covered([(1, 0)]) == (False, -1)
    suite.fix_param(1, 1, 0)
    assert suite.test_suite() == [(0, 1), (0, 1)]
    assert suite.is_covered([(1, 1)]) == (True, 1)


def test_fast_suite_ranges_meet_at_a_bound():
    model = SystemUnderTest([2, 3, 2, 2])
    suite = ts.FastTestSuite(model)
    suite.add_test([1, 2, 0, 1])
    everything = val_tuples(suite.iter_uncov_tupls(2))
    # Listed so that the parameters do not come out in sorted order.
    bound = [(2, 1), (1, 0)]
    before = val_tuples(suite.iter_uncov_tupls(2, end_tupl=bound))
    after = val_tuples(suite.iter_uncov_tupls(2, bound))
    assert frozenset(bound) in after and frozenset(bound) not in before
    assert sorted(before + after, key=sorted) == sorted(everything, key=sorted)


def test_fast_suite_empty_bound_is_rejected():
    suite = ts.FastTestSuite(SystemUnderTest([2, 2]))
    with pytest.raises(ValueError):
        next(suite.iter_uncov_tupls(2, start_tupl=frozenset()))


def test_fast_suite_candidate_tests_and_replacement():
    suite = ts.FastTestSuite(SystemUnderTest([3, 2, 2]))
    for test in ([2, -1, 0], [1, 1, 0], [2, 1, 1]):
        suite.add_test(test)
    assert list(suite.iter_candidate_tests([(0, 2), (1, 1)])) == [
        (0, [(0, 2), (2, 0)], False),
        (2, [(0, 2), (1, 1), (2, 1)], True),
    ]
    suite.replace_tests([[0, 0, -1]], 1)
    assert suite.test_suite() == [(2, -1, 0), (0, 0, -1)]
    assert suite.is_covered([(0, 1)]) == (False, -1)
