"""Native test suite: pair index, coverage, window, uncovered-tuple and
candidate-test iterators, ranged iteration and the chunk contract."""
import random
from itertools import combinations, product

import pytest

from arrion.sut import fast_ts as ts
from arrion.sut import fast_tupls as ft

NO = ([-1], [-1])  # not-given bound


def make_suite(domains, tests=(), window=False):
    h = ts.newTestSuite(domains, window)
    for test in tests:
        ts.addTestCase(h, test)
    return h


def odometer(domains):
    """Value vectors with the first entry changing fastest."""
    return [v[::-1] for v in product(*[range(d) for d in domains[::-1]])]


def items(it):
    return [(set(p), set(pv), i) for p, pv, i in it]


# --- suite operations -------------------------------------------------------

def test_fresh_suite():
    h = make_suite([2, 3])
    assert (ts.testSuiteSize(h), ts.getTestSuite(h), ts.getNumCovered(h)) == (0, [], 0)
    assert ts.isCovered(h, [(0, 1)]) == (False, -1)


def test_index_order_follows_acquisition():
    h = make_suite([2, 2], [[0, -1], [0, 1]])
    assert ts.isCovered(h, [(1, 1)]) == (True, 1)
    ts.fixParam(h, 1, 1, 0)                # completes test 0: list of (1, 1) is [1, 0]
    assert ts.getTestSuite(h) == [[0, 1], [0, 1]]
    assert ts.isCovered(h, [(1, 1)]) == (True, 1)
    # equally long lists: the first pair of the tuple picks the list walked
    assert ts.isCovered(h, [(0, 0), (1, 1)]) == (True, 0)
    assert ts.isCovered(h, [(1, 1), (0, 0)]) == (True, 1)
    ts.fixParam(h, 1, 0, 1)                # already assigned: no change, no entry
    assert ts.isCovered(h, [(1, 0)]) == (False, -1)
    assert ts.getTestSuite(h, start=1) == [[0, 1]]


def test_unassigned_never_matches():
    h = make_suite([2, 2], [[1, -1]])
    assert ts.isCovered(h, [(0, 1), (1, 0)]) == (False, -1)
    assert ts.isCovered(h, [(0, 1)]) == (True, 0)


def test_replace_tests_keeps_index_consistent():
    h = make_suite([2, 2], [[0, -1], [0, 1]])
    ts.fixParam(h, 1, 1, 0)                # list of (1, 1): [1, 0]
    ts.replaceTests(h, [[1, 1]], 2)        # drops nothing: [1, 0, 2]
    assert ts.isCovered(h, [(1, 1)]) == (True, 1)
    ts.replaceTests(h, [], 1)              # [0]
    assert ts.getTestSuite(h) == [[0, 1]]
    assert ts.isCovered(h, [(1, 1)]) == (True, 0)
    assert ts.isCovered(h, [(0, 1)]) == (False, -1)
    ts.replaceTests(h, [[1, 0], [1, 1]], 0)
    assert ts.getTestSuite(h) == [[1, 0], [1, 1]]
    assert [ts.isCovered(h, [pv]) for pv in [(0, 0), (0, 1), (1, 0), (1, 1)]] == [
        (False, -1), (True, 0), (True, 0), (True, 1)]


def test_show_test_suite(capfd):
    ts.showTestSuite(make_suite([2, 3], [[0, 1], [1, -1]]))
    ts.showTestSuite(make_suite([2]))
    assert capfd.readouterr().out == "@[2, 3]\n@[@[0, 1], @[1, -1]]\n@[2]\n@[]\n"


@pytest.mark.parametrize("call, error", [
    (lambda h: ts.addTestCase(h, [0]), "ValueError"),
    (lambda h: ts.addTestCase(h, [0, 3]), "ValueError"),
    (lambda h: ts.addTestCase(h, [-2, 0]), "ValueError"),
    (lambda h: ts.fixParam(h, 1, 3, 1), "ValueError"),
    (lambda h: ts.fixParam(h, 1, -1, 1), "ValueError"),
    (lambda h: ts.fixParam(h, 2, 0, 1), "IndexError"),
    (lambda h: ts.fixParam(h, 1, 0, 2), "IndexError"),
    (lambda h: ts.replaceTests(h, [[0, 0], [0, 9]], 0), "ValueError"),
    (lambda h: ts.replaceTests(h, [], 3), "IndexError"),
    (lambda h: ts.get(h, -1), "IndexError"),
    (lambda h: ts.getTestSuite(h, 3), "IndexError"),
    (lambda h: ts.newTestSuite([2, -1]), "ValueError"),
])
def test_out_of_range_values_are_refused(call, error):
    h = make_suite([2, 3], [[0, -1], [1, 2]])
    with pytest.raises(getattr(ts.NativeError, error)):
        call(h)
    assert ts.getTestSuite(h) == [[0, -1], [1, 2]]


def test_many_added_tests_keep_order_and_index():
    # Enough tests to outgrow the suite's storage many times over.
    rng = random.Random(7)
    domains = [3, 2, 4]
    tests = [[rng.choice([-1] + list(range(d))) for d in domains]
             for _ in range(5000)]
    h = make_suite(domains, tests)
    assert ts.getTestSuite(h) == tests
    for tupl in [[(0, 1)], [(1, 0), (2, 3)], [(0, 2), (1, 1), (2, 0)]]:
        first = next((k for k, test in enumerate(tests)
                      if all(test[p] == v for p, v in tupl)), -1)
        assert ts.isCovered(h, tupl) == (first != -1, first)
    with pytest.raises(ts.NativeError.ValueError):
        ts.addTestCase(h, [0, 0, 4])
    ts.addTestCase(h, [2, 1, 3])
    assert ts.testSuiteSize(h) == 5001 and ts.get(h, 5000) == [2, 1, 3]
    assert ts.isCovered(h, [(0, 2), (1, 1), (2, 3)])[1] == next(
        k for k, test in enumerate(tests + [[2, 1, 3]])
        if test == [2, 1, 3])


# --- unranged uncovered tuples and candidates -------------------------------

DOMS = [2, 3, 2, 2]
TWO_TESTS = [[0, 0, 1, 0], [1, 2, 0, 1]]


def test_uncovered_on_empty_suite_in_order():
    h = make_suite(DOMS)
    expected = [({a, b}, {(a, x), (b, y)}, -1)
                for a, b in combinations(range(4), 2)
                for x, y in odometer([DOMS[a], DOMS[b]])]
    assert items(ts.iterUncovTuples(h, [0, 1, 2, 3], 2)) == expected
    assert ts.getNumCovered(h) == 0


@pytest.mark.parametrize("window, start, yielded, marked", [
    (False, 0, 18, 0),
    (True, 1, 24, 6),
    (True, 0, 30, 12),
    (True, 2, 18, 0),
])
def test_uncovered_with_window(window, start, yielded, marked):
    h = make_suite(DOMS, TWO_TESTS, window)
    ts.setWindowStart(h, start)
    got = list(ts.iterUncovTuples(h, [0, 1, 2, 3], 2))
    assert len(got) == yielded
    assert sum(1 for _, _, i in got if i >= 0) == marked
    assert all(i >= start for _, _, i in got if i >= 0)
    assert ts.getNumCovered(h) == 12
    assert ts.getNumCovered(h) == 0


def test_window_item_is_counted_only_when_resumed():
    h = make_suite(DOMS, TWO_TESTS, True)
    ts.shrinkWindow(h)
    it = ts.iterUncovTuples(h, [0, 1, 2, 3], 2)
    while next(it)[2] != 1:
        pass
    counted = ts.getNumCovered(h)
    next(it)
    assert ts.getNumCovered(h) == 1
    assert counted > 0
    ts.deactivateWindow(h)
    assert all(i == -1 for _, _, i in it)


def test_uncovered_strength_and_params_order():
    h = make_suite(DOMS, TWO_TESTS)
    for strength in (0, 5):
        assert list(ts.iterUncovTuples(h, [0, 1, 2, 3], strength)) == []
    assert ts.getNumCovered(h) == 0
    full = items(ts.iterUncovTuples(h, [3, 1, 0, 2], 4))
    assert len(full) == 2 * 3 * 2 * 2 - 2
    first = list(ts.iterUncovTuples(h, [0, 1, 2, 3], 2))
    other = list(ts.iterUncovTuples(h, [3, 1, 2, 0], 2))
    assert first != other and len(first) == len(set(first)) and set(first) == set(other)


def test_uncovered_sees_tests_added_while_walking():
    h = make_suite([2, 2])
    it = ts.iterUncovTuples(h, [0, 1], 2)
    assert next(it)[1] == {(0, 0), (1, 0)}
    ts.addTestCase(h, [1, 0])
    assert [set(pv) for _, pv, _ in it] == [{(0, 0), (1, 1)}, {(0, 1), (1, 1)}]
    assert ts.getNumCovered(h) == 1


def test_empty_domain_does_not_hang():
    h = make_suite([2, 0, 2])
    assert [set(pv) for _, pv, _ in ts.iterUncovTuples(h, [0, 1, 2], 2)] == [
        {(0, a), (2, b)} for a, b in odometer([2, 2])]
    assert len(list(ts.iterUncovTuplesLazy(h, 2))) == 4


@pytest.mark.parametrize("tupl, expected", [
    ([(0, 0), (1, 1)], [(0, [0, -1], False), (2, [0, 1], True)]),
    ([], [(0, [0, -1], True), (1, [1, 1], True), (2, [0, 1], True)]),
])
def test_candidate_tests(tupl, expected):
    h = make_suite([2, 2], [[0, -1], [1, 1], [0, 1]])
    it = ts.iterCandidateTests(h, tupl)
    ts.addTestCase(h, [0, 1])      # before the first request: visited
    got = [next(it)]
    ts.addTestCase(h, [0, 1])      # after it: not visited
    got += list(it)
    assert got == expected + [(3, [0, 1], True)]


def test_candidate_tests_survive_a_cut_suite():
    h = make_suite([2, 2], [[0, 0], [0, 1], [0, 0]])
    it = ts.iterCandidateTests(h, [(0, 0)])
    assert next(it)[0] == 0
    ts.replaceTests(h, [], 1)
    assert list(it) == []


# --- ranged (lazy) uncovered tuples -----------------------------------------

def test_lazy_unbounded_order_matches_tuple_walks():
    doms = [2, 3, 1, 2]
    h = make_suite(doms)
    expected = [(set(pt), set(pv), -1)
                for pt in ft.iterParamTuples(doms, 3)
                for pv in ft.iterValTuples(pt, doms)]
    assert items(ts.iterUncovTuplesLazy(h, 3)) == expected
    assert ts.getNumCovered(h) == 0


def test_lazy_strength_one():
    h = make_suite([2, 3])
    assert items(ts.iterUncovTuplesLazy(h, 1, True)) == [
        ({1}, {(1, 0)}, -1), ({1}, {(1, 1)}, -1), ({1}, {(1, 2)}, -1),
        ({0}, {(0, 0)}, -1), ({0}, {(0, 1)}, -1)]


@pytest.mark.parametrize("window, start, expected_index, counted", [
    (False, 0, None, 1),
    (True, 0, 0, 1),
])
def test_lazy_covered_tuples(window, start, expected_index, counted):
    h = make_suite([2, 2], [[1, 1]], window)
    ts.setWindowStart(h, start)
    got = [(set(pv), i) for _, pv, i in ts.iterUncovTuplesLazy(h, 2)]
    covered = [i for pv, i in got if pv == {(0, 1), (1, 1)}]
    assert covered == ([] if expected_index is None else [expected_index])
    assert ts.getNumCovered(h) == counted


def test_lazy_bound_splits_its_tuple_once():
    h = make_suite([2, 2])
    b = ([1, 0], [0, 1])                   # {(0, 1), (1, 0)}, parameter 1 listed first
    first = [set(pv) for _, pv, _ in ts.iterUncovTuplesLazy(h, 2, True, NO, b)]
    second = [set(pv) for _, pv, _ in ts.iterUncovTuplesLazy(h, 2, True, b, NO)]
    assert first == [{(0, 0), (1, 0)}]
    assert second == [{(0, 1), (1, 0)}, {(0, 0), (1, 1)}, {(0, 1), (1, 1)}]


def test_lazy_bound_order_does_not_matter():
    h = make_suite([2, 2, 2])
    a = list(ts.iterUncovTuplesLazy(h, 2, False, ([2, 0], [1, 0])))
    b = list(ts.iterUncovTuplesLazy(h, 2, False, ([0, 2], [0, 1])))
    assert a == b and a[0][1] == frozenset({(0, 0), (2, 1)})


def test_lazy_start_equal_to_end_is_empty():
    h = make_suite([2, 2, 2])
    bound = ([0, 2], [1, 1])
    assert list(ts.iterUncovTuplesLazy(h, 2, False, bound, bound)) == []
    rest = list(ts.iterUncovTuplesLazy(h, 2, False, bound))
    assert [set(pv) for _, pv, _ in rest] == [
        {(0, 1), (2, 1)}] + [{(1, a), (2, b)} for a, b in odometer([2, 2])]


# The range form refuses a strength outside 1..n with "outside 1..n", at
# the first item and before the strength sizes anything (2**40 pairs
# would not fit in memory).
@pytest.mark.parametrize("strength", [-1, 0, 4, 2 ** 28, 2 ** 40])
def test_lazy_strength_outside_one_to_n_is_refused(strength):
    h = make_suite([2, 3, 2])
    it = ts.iterUncovTuplesLazy(h, strength)
    with pytest.raises(ts.NativeError.ValueError,
                       match=" %d is outside 1..3$" % strength):
        next(it)


@pytest.mark.parametrize("strength, start, end", [
    (-1, NO, NO),
    (0, ([], []), NO),
    (4, ([0, 1, 2, 0], [0, 0, 0, 0]), NO),
    (2, ([0], [0]), NO),
    (2, ([0, 0], [0, 0]), NO),
    (2, ([0, 3], [0, 0]), NO),
    (2, ([0, 1], [0]), NO),
    (2, NO, ([0, 1], [0, 3])),
    (2, NO, ([-1, 1], [0, 0])),
    (2, ([-1], [0]), NO),
])
def test_lazy_malformed_bounds_are_refused(strength, start, end):
    h = make_suite([2, 3, 2])
    it = ts.iterUncovTuplesLazy(h, strength, True, start, end)
    with pytest.raises(ts.NativeError.ValueError):
        next(it)


# --- the contract between the master and its workers ------------------------

def transpose(bound, reverse):
    pairs = sorted(bound, reverse=reverse)
    return [p for p, _ in pairs], [v for _, v in pairs]


def test_chunk_ranges_cover_the_space_exactly_once():
    rng = random.Random(7)
    for _ in range(60):
        n = rng.randint(1, 6)
        domains = [rng.randint(1, 4) for _ in range(n)]
        t = rng.randint(1, n)
        h = make_suite(domains)
        whole = [pv for _, pv, _ in ts.iterUncovTuplesLazy(h, t, True)]
        chunk = rng.choice([-1, 0, 1, 2, 3, 5, 8, 13, len(whole) - 1, len(whole)])
        bounds = list(ft.iterChunkTuples(domains, t, chunk))

        # Where each boundary falls in the walk: the first after `chunk`
        # counted tuples, each later one `chunk` tuples after the end of the
        # previous boundary's parameter tuple.
        positions = [whole.index(b) for b in bounds]
        expected, counted_from = [], 0
        while counted_from + max(chunk, 0) < len(whole):
            pos = counted_from + max(chunk, 0)
            expected.append(pos)
            params = {p for p, _ in whole[pos]}
            counted_from = pos
            while counted_from < len(whole) and {p for p, _ in whole[counted_from]} == params:
                counted_from += 1
        assert positions == expected, (domains, t, chunk)

        # Consecutive ranges, each boundary transposed differently on its
        # two sides, give every tuple of the whole walk exactly once.
        walked = []
        edges = [None] + bounds + [None]
        for i in range(len(edges) - 1):
            start = NO if edges[i] is None else transpose(edges[i], reverse=True)
            end = NO if edges[i + 1] is None else transpose(edges[i + 1], reverse=False)
            walked += [pv for _, pv, _ in ts.iterUncovTuplesLazy(h, t, True, start, end)]
        assert walked == whole, (domains, t, chunk)
