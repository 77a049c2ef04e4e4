"""Model construction, variable layout, tuple enumeration and counting."""
import sys
from math import comb

import pytest
from clausio.formulas import CNF

from arrion.sut import ParamVal, SystemUnderTest
from arrion.sut.sut import nCr


def cnf_with_max_var(max_var):
    cnf = CNF()
    cnf.add_clause([1, max_var])
    return cnf


def pairs(val_tupl):
    return {(pv.p, pv.v) for pv in val_tupl}


@pytest.fixture
def m2234():
    return SystemUnderTest([2, 2, 3, 4])


def all_x(model, t):
    return [[model.x(t, p, v) for v in range(d)]
            for p, d in enumerate(model.params_domains)]


def test_generated_names_and_sizes(m2234):
    assert m2234.n_params == 4 and m2234.n_values == 11
    assert m2234.params_names == ["p0", "p1", "p2", "p3"]
    assert m2234.params_values == {"p0": ["0", "1"], "p1": ["0", "1"],
                                   "p2": ["0", "1", "2"],
                                   "p3": ["0", "1", "2", "3"]}
    assert m2234._params_map == {}


def test_generated_layout_before_and_after_set_constraints(m2234, capsys):
    assert m2234._params_offsets == [0, 1, 2, 5]
    assert (m2234.n_xvars(), m2234.n_xvars(3)) == (9, 27)
    assert all_x(m2234, 0) == [[1, -1], [2, -2], [3, 4, 5], [6, 7, 8, 9]]
    assert all_x(m2234, 1) == [[10, -10], [11, -11], [12, 13, 14],
                               [15, 16, 17, 18]]
    assert m2234.x(2, 3, 3) == 27

    m2234.set_constraints(cnf_with_max_var(9))
    assert capsys.readouterr().out == ""
    assert m2234.n_xvars() == 9

    cnf = cnf_with_max_var(12)
    m2234.set_constraints(cnf)
    assert capsys.readouterr().out == "c SUT constraints have 3 aux vars\n"
    assert m2234.constraints is cnf
    assert (m2234.x(1, 0, 0), m2234.x(1, 0, 1), m2234.x(1, 3, 3)) == \
        (13, -13, 21)
    assert all_x(m2234, 0) == [[1, -1], [2, -2], [3, 4, 5], [6, 7, 8, 9]]


def test_one_valued_parameter_layout():
    model = SystemUnderTest([1, 2, 3])
    assert model._params_offsets == [0, 1, 2] and model.n_xvars() == 5
    assert (model.x(0, 0, 0), model.x(1, 0, 0), model.x(0, 1, 1)) == \
        (1, 6, -2)
    assert [model.x(1, 2, v) for v in range(3)] == [8, 9, 10]


def test_given_layout(capsys):
    model = SystemUnderTest([2, 2, 2], xvars=[[1, -1], [2, -2], [4, -4]])
    assert model.n_xvars() == 4
    assert model.x(0, 2, 1) == -4
    assert (model.x(1, 0, 0), model.x(1, 1, 1), model.x(1, 2, 0)) == \
        (5, -6, 8)
    model.set_constraints(cnf_with_max_var(4))
    assert capsys.readouterr().out == ""

    negative_first = SystemUnderTest([2], xvars=[[-3, 3]])
    assert (negative_first.x(0, 0, 0), negative_first.x(2, 0, 0)) == (-3, -9)


@pytest.mark.parametrize("xvars", [[], None])
def test_empty_xvars_means_generated_layout(xvars):
    model = SystemUnderTest([2, 2, 3, 4], xvars=xvars)
    assert all_x(model, 1) == all_x(SystemUnderTest([2, 2, 3, 4]), 1)


@pytest.mark.parametrize("names, values", [(["A"], None),
                                           (None, {"A": ["0"]})])
def test_names_without_values_rejected(names, values):
    with pytest.raises(ValueError, match="^Both 'params_names' and "
                       "'params_values' must be specified, not just one of "
                       "them$"):
        SystemUnderTest([1], names, values)


def test_params_map_keeps_later_duplicates():
    model = SystemUnderTest([2, 3], ["A", "B"],
                            {"A": ["x", "y"], "B": ["x", "y", "x"]})
    assert model._params_map == {"A": {"x": 0, "y": 1},
                                 "B": {"x": 2, "y": 1}}


def test_empty_model():
    model = SystemUnderTest([])
    assert (model.n_params, model.n_values, model.n_xvars()) == (0, 0, 0)
    assert model.params_names == [] and model.params_values == {}


def test_paramval_is_a_plain_pair():
    pv = ParamVal(p=1, v=0)
    assert pv == (1, 0) and hash(pv) == hash((1, 0))
    assert {ParamVal(1, 0), ParamVal(2, 3)} == {(1, 0), (2, 3)}
    assert str(pv) == "ParamVal(p=1, v=0)"
    assert sorted([ParamVal(1, 0), ParamVal(0, 5)]) == [(0, 5), (1, 0)]
    assert ParamVal.__doc__ == "A Parameter-Value tuple representation."


# ---------------------------------------------------------------------------
# Eager enumeration and counting

def test_params_values_and_pvs(m2234):
    assert list(m2234.iter_params()) == [0, 1, 2, 3]
    assert list(m2234.iter_values(2)) == [0, 1, 2]
    assert list(m2234.iter_pvs()) == [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0),
                                      (2, 1), (2, 2), (3, 0), (3, 1), (3, 2),
                                      (3, 3)]


@pytest.mark.parametrize("domains, kwargs, expected", [
    ([2, 2, 3, 4], dict(strength=3, use_frozenset=False),
     [(0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3)]),
    ([2, 2, 3, 4], dict(strength=2, argsort=True, use_frozenset=False),
     [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    ([2, 2, 3, 4], dict(strength=2, argsort=True, ascending=False,
                        use_frozenset=False),
     [(3, 2), (3, 1), (3, 0), (2, 1), (2, 0), (1, 0)]),
    ([2, 2, 3, 4], dict(strength=2, ascending=False, use_frozenset=False),
     [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    ([2, 2, 3, 4], dict(strength=2, params=[3, 1, 2], use_frozenset=False),
     [(3, 1), (3, 2), (1, 2)]),
    ([2, 2, 3, 4], dict(strength=2, argsort=True, params=[0, 1],
                        use_frozenset=False),
     [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    ([2, 3, 2, 2], dict(strength=2, argsort=True, use_frozenset=False),
     [(0, 2), (0, 3), (0, 1), (2, 3), (2, 1), (3, 1)]),
    ([2, 3, 2, 2], dict(strength=2, argsort=True, ascending=False,
                        use_frozenset=False),
     [(1, 3), (1, 2), (1, 0), (3, 2), (3, 0), (2, 0)]),
    ([2, 2, 3, 4], dict(strength=5), []),
    ([2, 2, 3, 4], dict(strength=2, params=[]), []),
])
def test_param_tuple_orders(domains, kwargs, expected):
    assert list(SystemUnderTest(domains).iter_param_tuples(**kwargs)) == \
        expected


def test_param_tuples_default_form(m2234):
    tupls = list(m2234.iter_param_tuples(2))
    assert all(type(t) is frozenset for t in tupls)
    assert tupls == [{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}]
    assert list(m2234.iter_param_tuples(0)) == [frozenset()]


def test_sorted_params():
    model = SystemUnderTest([2, 3, 2, 2])
    assert model.get_sorted_params() == [0, 2, 3, 1]
    assert model.get_sorted_params(ascending=False) == [1, 3, 2, 0]
    assert all(type(p) is int for p in model.get_sorted_params())


def test_val_tuples_order_follows_given_tuple(m2234):
    assert [pairs(t) for t in m2234.iter_val_tuples((1, 2))] == [
        {(1, 0), (2, 0)}, {(1, 0), (2, 1)}, {(1, 0), (2, 2)},
        {(1, 1), (2, 0)}, {(1, 1), (2, 1)}, {(1, 1), (2, 2)}]
    assert [pairs(t) for t in m2234.iter_val_tuples((2, 1))][:3] == [
        {(2, 0), (1, 0)}, {(2, 0), (1, 1)}, {(2, 1), (1, 0)}]
    assert list(m2234.iter_val_tuples(())) == [frozenset()]


def test_all_val_tuples(m2234):
    result = list(m2234.iter_all_val_tuples(2))
    assert len(result) == 44
    per_tuple = {}
    for param_tupl, _ in result:
        per_tuple[param_tupl] = per_tuple.get(param_tupl, 0) + 1
    assert list(per_tuple.items()) == [
        ({0, 1}, 4), ({0, 2}, 6), ({0, 3}, 8), ({1, 2}, 6), ({1, 3}, 8),
        ({2, 3}, 12)]
    assert (result[0][0], pairs(result[0][1])) == ({0, 1}, {(0, 0), (1, 0)})
    assert pairs(result[1][1]) == {(0, 0), (1, 1)}
    assert (result[-1][0], pairs(result[-1][1])) == ({2, 3}, {(2, 2), (3, 3)})
    assert all(isinstance(pv, ParamVal) for _, t in result for pv in t)
    assert list(m2234.iter_all_val_tuples(0)) == [(frozenset(), frozenset())]


def test_counts(m2234):
    assert [m2234.total_num_tupls(t) for t in range(6)] == \
        [1, 11, 44, 76, 48, 0]
    assert (m2234.num_tupls(()), m2234.num_tupls((2, 3))) == (1, 12)


def test_iterators_are_lazy(m2234):
    bad_strength = m2234.iter_param_tuples(-1)
    bad_param = m2234.iter_val_tuples((0, 7))
    bad_values = m2234.iter_values(9)
    with pytest.raises(ValueError):
        next(bad_strength)
    with pytest.raises(IndexError):
        next(bad_param)
    with pytest.raises(IndexError):
        next(bad_values)
    with pytest.raises(ValueError):
        m2234.total_num_tupls(-1)


def test_size_estimates(m2234):
    for t in range(4):
        ints = frozenset(range(100, 100 + t))
        assert m2234.size_of_param_tupl(t) - sys.getsizeof(ints) == \
            t * sys.getsizeof(100)
        pvs = frozenset(ParamVal(100 + i, 100 + i) for i in range(t))
        assert m2234.size_of_val_tupl(t) - sys.getsizeof(pvs) == \
            t * sys.getsizeof(ParamVal(100, 100))


def test_nCr():
    assert (nCr(4, 2), nCr(5, 0), nCr(0, 0)) == (6, 1, 1)
    assert nCr(60, 30) == comb(60, 30)
    # Floating-point division: exact only up to 2**53.
    assert nCr(57, 25) == comb(57, 25) + 1
    with pytest.raises(ValueError):
        nCr(2, 3)
