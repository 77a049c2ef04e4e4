"""Resumable enumeration from any start tuple to any end tuple."""
import itertools

import pytest

from arrion.sut import ParamVal, SystemUnderTest


def pairs(val_tupl):
    return {(pv.p, pv.v) for pv in val_tupl}


@pytest.fixture
def m2234():
    return SystemUnderTest([2, 2, 3, 4])


@pytest.mark.parametrize("kwargs, expected", [
    (dict(strength=2), [{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}]),
    (dict(strength=2, start=(1, 2)), [{1, 2}, {0, 3}, {1, 3}, {2, 3}]),
    (dict(strength=2, end=[3, 0]), [{0, 1}, {0, 2}, {1, 2}, {0, 3}]),
    (dict(strength=2, start={1, 3}, end=(3, 1)), [{1, 3}]),
    (dict(strength=3), [{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}]),
    (dict(strength=4), [{0, 1, 2, 3}]),
    (dict(strength=0), [set()]),
    (dict(strength=5), []),
])
def test_param_tuples(m2234, kwargs, expected):
    assert list(m2234.iter_param_tuples_lazy(**kwargs)) == expected


def test_colex_order_of_positions():
    model = SystemUnderTest([2] * 5)
    assert [tuple(sorted(t)) for t in model.iter_param_tuples_lazy(3)] == [
        (0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3), (0, 1, 4), (0, 2, 4),
        (1, 2, 4), (0, 3, 4), (1, 3, 4), (2, 3, 4)]
    # Every strength yields each subset once.
    for t in range(6):
        got = [tuple(sorted(s)) for s in model.iter_param_tuples_lazy(t)]
        assert sorted(got) == list(itertools.combinations(range(5), t))


def test_argsort_positions():
    model = SystemUnderTest([4, 2, 3, 2])
    assert list(model.iter_param_tuples_lazy(2, argsort=True)) == [
        {1, 3}, {1, 2}, {2, 3}, {0, 1}, {0, 3}, {0, 2}]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [{(1, 0), (2, 0)}, {(1, 1), (2, 0)}, {(1, 0), (2, 1)},
          {(1, 1), (2, 1)}, {(1, 0), (2, 2)}, {(1, 1), (2, 2)}]),
    (dict(start_tupl=[ParamVal(2, 2), ParamVal(1, 0)]),
     [{(1, 0), (2, 2)}, {(1, 1), (2, 2)}]),
    (dict(end_tupl=[(1, 0), (2, 1)]), [{(1, 0), (2, 0)}, {(1, 1), (2, 0)}]),
    (dict(end_tupl=[(1, 1), (2, 2)]),
     [{(1, 0), (2, 0)}, {(1, 1), (2, 0)}, {(1, 0), (2, 1)},
      {(1, 1), (2, 1)}, {(1, 0), (2, 2)}]),
    (dict(start_tupl=[(1, 1), (2, 2)]), [{(1, 1), (2, 2)}]),
    (dict(start_tupl=[(1, 1), (2, 0)], end_tupl=[(2, 0), (1, 1)]), []),
])
def test_val_tuples(m2234, kwargs, expected):
    for param_tupl in [(1, 2), (2, 1)]:
        got = [pairs(t) for t in m2234.iter_val_tuples_lazy(param_tupl,
                                                            **kwargs)]
        assert got == expected


def test_val_tuples_special_domains():
    model = SystemUnderTest([1, 3])
    assert [pairs(t) for t in model.iter_val_tuples_lazy({0, 1})] == [
        {(0, 0), (1, 0)}, {(0, 0), (1, 1)}, {(0, 0), (1, 2)}]
    assert list(model.iter_val_tuples_lazy(())) == [frozenset()]
    assert list(model.iter_all_val_tuples_lazy(0)) == [
        (frozenset(), frozenset())]


@pytest.mark.parametrize("kwargs, expected", [
    (dict(start_tupl=[(2, 1), (3, 3)]),
     [({2, 3}, {(2, 1), (3, 3)}), ({2, 3}, {(2, 2), (3, 3)})]),
    (dict(end_tupl=[(0, 0), (1, 1)]),
     [({0, 1}, {(0, 0), (1, 0)}), ({0, 1}, {(0, 1), (1, 0)})]),
    (dict(start_tupl=[(3, 1), (2, 1)], end_tupl=[(2, 0), (3, 2)]),
     [({2, 3}, {(2, 1), (3, 1)}), ({2, 3}, {(2, 2), (3, 1)})]),
    (dict(start_tupl=[(1, 1), (2, 2)], end_tupl=[(0, 0), (3, 0)]),
     [({1, 2}, {(1, 1), (2, 2)})]),
])
def test_all_val_tuples_bounds(m2234, kwargs, expected):
    got = [(set(pt), pairs(vt))
           for pt, vt in m2234.iter_all_val_tuples_lazy(2, **kwargs)]
    assert got == expected


def test_jobs_split_the_sequence_exactly_once(m2234):
    whole = list(m2234.iter_all_val_tuples_lazy(2))
    assert len(whole) == 44
    assert len(set(whole)) == 44
    assert set(whole) == set(m2234.iter_all_val_tuples(2))

    bounds = [None, [(0, 1), (2, 0)], [(0, 1), (3, 0)], [(1, 0), (3, 3)],
              None]
    jobs = [list(m2234.iter_all_val_tuples_lazy(2, start_tupl=a, end_tupl=b))
            for a, b in zip(bounds, bounds[1:])]
    assert [len(job) for job in jobs] == [5, 12, 13, 14]
    assert [x for job in jobs for x in job] == whole
    assert pairs(jobs[0][-1][1]) == {(0, 0), (2, 0)}
    assert pairs(jobs[3][0][1]) == {(1, 0), (3, 3)}


def test_argsort_jobs_cover_argsort_sequence():
    model = SystemUnderTest([4, 2, 3, 2, 2])
    whole = list(model.iter_all_val_tuples_lazy(3, argsort=True))
    assert len(whole) == model.total_num_tupls(3)
    cut = [sorted(whole[k][1]) for k in (7, 30, 31)]
    bounds = [None] + cut + [None]
    parts = [list(model.iter_all_val_tuples_lazy(3, argsort=True,
                                                 start_tupl=a, end_tupl=b))
             for a, b in zip(bounds, bounds[1:])]
    assert [x for part in parts for x in part] == whole


def test_lazy_errors_surface_at_first_request(m2234):
    bad = [
        (m2234.iter_param_tuples_lazy(2, start=(0, 9)), IndexError),
        (m2234.iter_val_tuples_lazy((0, 9)), IndexError),
        (m2234.iter_all_val_tuples_lazy(2, start_tupl=[(0, 1, 1), (1, 0)]),
         ValueError),
        (m2234.iter_val_tuples_lazy((0, 1), start_tupl=[(0, 0, 0), (1, 0,
                                                                     0)]),
         ValueError),
        (m2234.iter_val_tuples_lazy((0, 1), end_tupl=[]), ValueError),
        (m2234.iter_param_tuples_lazy(2, start=(0, 0)), ValueError),
    ]
    for iterator, error in bad:
        with pytest.raises(error):
            next(iterator)


@pytest.mark.parametrize("call", [
    lambda m: m.iter_param_tuples_lazy(2, start=(2, 3), end=(0, 1)),
    lambda m: m.iter_val_tuples_lazy((1, 2), start_tupl=[(1, 1), (2, 2)],
                                     end_tupl=[(1, 0), (2, 0)]),
    lambda m: m.iter_val_tuples_lazy((1, 2), start_tupl=[(1, 5), (2, 7)]),
    lambda m: m.iter_all_val_tuples_lazy(2, start_tupl=[(2, 0), (3, 0)],
                                         end_tupl=[(0, 0), (1, 1)]),
])
def test_reversed_or_out_of_range_bounds_still_end(m2234, call):
    assert len(list(itertools.islice(call(m2234), 1000))) < 1000
