"""Parameter-tuple and value-tuple enumeration and chunk boundaries."""
from itertools import combinations

import pytest

from arrion.sut import fast_tupls as ft

S = [-1]  # not-given bound


def colex(n, t):
    return sorted(combinations(range(n), t), key=lambda c: c[::-1])


@pytest.mark.parametrize("domains, t, argsort, start, end, expected", [
    ([1] * 4, 0, False, S, S, [[]]),
    ([1] * 2, 3, False, S, S, []),
    ([1] * 4, 2, False, S, S, [[0, 1], [0, 2], [1, 2], [0, 3], [1, 3], [2, 3]]),
    ([1] * 4, 3, False, S, S, [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]]),
    ([2, 3, 4], 3, True, S, S, [[2, 1, 0]]),
    ([2, 3, 4], 2, True, S, S, [[2, 1], [2, 0], [1, 0]]),
    ([3, 2, 3], 1, True, S, S, [[0], [2], [1]]),             # ties keep index order
    ([2, 4, 3], 1, True, S, S, [[1], [2], [0]]),
    ([-5, 99, 0], 2, False, S, S, [[0, 1], [0, 2], [1, 2]]),  # values unread
    ([1] * 4, 2, False, [1, 2], [1, 2], [[1, 2]]),
    ([1] * 4, 2, False, [3, 1], S, [[1, 3], [2, 3]]),         # bound order is free
    ([1] * 4, 2, False, [1, 3], S, [[1, 3], [2, 3]]),
    ([1] * 4, 2, False, S, [2, 1], [[0, 1], [0, 2], [1, 2]]),
    ([1] * 4, 2, False, [2, 3], [0, 1], [[2, 3]]),            # start after end stops at last
])
def test_param_tuples(domains, t, argsort, start, end, expected):
    assert list(ft.iterParamTuples(domains, t, argsort, start, end)) == expected


@pytest.mark.parametrize("n, t", [(5, 2), (6, 3), (7, 4), (6, 6)])
def test_param_tuples_are_colexicographic(n, t):
    assert [tuple(x) for x in ft.iterParamTuples([1] * n, t)] == colex(n, t)


FULL = [[(0, 0), (1, 0)], [(0, 1), (1, 0)], [(0, 0), (1, 1)],
        [(0, 1), (1, 1)], [(0, 0), (1, 2)], [(0, 1), (1, 2)]]


@pytest.mark.parametrize("ptupl, domains, start, end, expected", [
    ([0, 1], [2, 3], S, S, FULL),
    ([0, 1], [2, 3], S, [1, 1], FULL[:3]),
    ([0, 1], [2, 3], [1, 1], S, FULL[3:]),
    ([0, 1], [2, 3], [0, 1], [0, 1], []),
    ([0, 1], [2, 3], [1, 2], [1, 0], [FULL[5], FULL[0]]),     # wrap-around
    ([], [2, 3], S, S, [[]]),
    ([1, 0], [1, 2], S, S, [[(1, 0), (0, 0)], [(1, 1), (0, 0)]]),
    ([0], [0], S, S, []),                                      # empty domain: no tuples
])
def test_value_tuples(ptupl, domains, start, end, expected):
    assert list(ft.iterValTuples(ptupl, domains, start, end)) == expected


@pytest.mark.parametrize("domains, t, size, expected", [
    ([2, 2, 2], 2, 12, []),
    ([2, 2, 2], 2, 5, [{(0, 1), (2, 0)}]),
    ([2, 2, 2], 2, 0, [{(0, 0), (1, 0)}, {(0, 0), (2, 0)}, {(1, 0), (2, 0)}]),
    ([2, 2, 2], 2, -3, [{(0, 0), (1, 0)}, {(0, 0), (2, 0)}, {(1, 0), (2, 0)}]),
    ([2, 0, 2], 2, -1, [{(0, 0), (2, 0)}]),                    # empty domain: skipped
    ([2, 3], 0, 0, [set()]),
    ([2, 3], 3, 0, []),
])
def test_chunk_boundaries(domains, t, size, expected):
    got = list(ft.iterChunkTuples(domains, t, size))
    assert all(isinstance(b, frozenset) for b in got)
    assert got == [frozenset(b) for b in expected]


def test_chunk_boundaries_without_walking_huge_tuples():
    d = 2 ** 40                      # 2**120 value tuples: would hang or overflow if walked
    k = 10 ** 15
    got = list(ft.iterChunkTuples([d, d, d], 3, k))
    assert got == [frozenset({(0, k % d), (1, k // d), (2, 0)})]


@pytest.mark.parametrize("call", [
    lambda: ft.iterParamTuples([1, 1], 3, False, [0, 1, 1]),
    lambda: ft.iterParamTuples([1, 1], -1),
    lambda: ft.iterParamTuples([1, 1, 1], 2, False, [0]),
    lambda: ft.iterParamTuples([1, 1, 1], 2, False, [0, 0]),
    lambda: ft.iterParamTuples([1, 1, 1], 2, False, S, [0, 3]),
    lambda: ft.iterValTuples([0, 2], [2, 2]),
    lambda: ft.iterValTuples([0, 1], [2, 2], [0, 2]),
    lambda: ft.iterValTuples([0, 1], [2, 2], S, [0]),
    lambda: ft.iterValTuples([0], [0], [0]),
    lambda: ft.iterChunkTuples([2, 2], -1, 1),
])
def test_values_outside_preconditions_are_refused(call):
    it = call()                      # nothing is checked before the first next
    with pytest.raises(ft.NativeError.ValueError):
        next(it)
