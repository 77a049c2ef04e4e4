"""One-test MaxSAT encoding of the tuples a single test covers."""
import itertools

import pytest

from clausio.solvers.sat import Cadical

from arrion.enc.linear import IncrementalLinearMaxSat
from arrion.enc.tn.maxsat import encode_tuple_number_maxsat_one_test
from support import make_model


def optimum(formula, assumptions=()):
    msat = IncrementalLinearMaxSat(formula, verbose=False)
    cost = msat.solve(assumptions=list(assumptions))
    return cost, (msat.get_model() if cost is not None else None)


def test_counts_value_tuples(capsys):
    model = make_model([2, 2, 3, 4])
    formula, cvars = encode_tuple_number_maxsat_one_test(model, 2)
    assert len(cvars) == 44
    assert [w for w, _ in formula.soft_clauses] == [1] * 44
    cost, sat_model = optimum(formula)
    assert cost == 38  # one pair of each of the 6 parameter pairs is covered
    test = model.sat_model_to_ca(sat_model, 1)[0]
    covered = {key for key, var in cvars.items() if sat_model[var - 1] > 0}
    expected = {tuple(model.x(0, p, test[p]) for p in params)
                for params in itertools.combinations(range(4), 2)}
    assert {frozenset(k) for k in covered} == {frozenset(k) for k in expected}


def test_switched_off_tuples_count_as_uncovered(capsys):
    model = make_model([2, 2, 3, 4])
    formula, cvars = encode_tuple_number_maxsat_one_test(model, 2)
    # Forbid covering every pair that holds parameter 3 at value 0 or 1.
    low = {model.x(0, 3, 0), model.x(0, 3, 1)}
    off = [-var for key, var in cvars.items() if low & set(key)]
    assert optimum(formula, off)[0] == 38


def test_parameter_tuple_groups(capsys):
    model = make_model([2, 2, 3, 4])
    formula, cvars = encode_tuple_number_maxsat_one_test(model, 2, soft_param_tupls=True)
    groups = [clause[0] for _, clause in formula.soft_clauses]
    assert len(groups) == 6 and [w for w, _ in formula.soft_clauses] == [1] * 6
    group_clauses = [next(c for c in formula.hard_clauses if c[0] == -g) for g in groups]
    # Each group lists its coverage variables in enumeration order, and its
    # variable comes right after the coverage variable of its first tuple.
    ordered_cvars = list(cvars.values())
    sizes = [len(list(model.iter_val_tuples(P))) for P in model.iter_param_tuples(2)]
    starts = list(itertools.accumulate([0] + sizes[:-1]))
    assert [c[1:] for c in group_clauses] == [ordered_cvars[i:i + n]
                                              for i, n in zip(starts, sizes)]
    assert all(g == c[1] + 1 for g, c in zip(groups, group_clauses))
    assert optimum(formula)[0] == 0


@pytest.mark.parametrize("filter_allowed", [True, False])
def test_forbidden_pair(capsys, filter_allowed):
    model = make_model([2, 2, 3], forbidden=[[(1, 0), (2, 2)]])
    formula, cvars = encode_tuple_number_maxsat_one_test(model, 2, filter_allowed=filter_allowed)
    key = (model.x(0, 1, 0), model.x(0, 2, 2))
    assert (key in cvars) == (not filter_allowed)
    if not filter_allowed:
        solver = Cadical()
        solver.add_clauses(formula.hard_clauses)
        assert not solver.solve([cvars[key]])
    # 16 pairs, one forbidden; a test covers 3 of them.
    assert optimum(formula)[0] == (16 if not filter_allowed else 15) - 3


def test_all_tuples_forbidden_makes_no_group():
    forbidden = [[(0, a), (1, b)] for a in range(2) for b in range(2)]
    model = make_model([2, 2, 3], forbidden=forbidden)
    formula, cvars = encode_tuple_number_maxsat_one_test(model, 2, soft_param_tupls=True)
    assert cvars == {} and formula.soft_clauses == []


def test_keys_are_test_zero_literals_in_tuple_order():
    model = make_model([2, 2])
    _, cvars = encode_tuple_number_maxsat_one_test(model, 2)
    tupls = [t for _, t in model.iter_all_val_tuples(2)]
    assert list(cvars) == [tuple(model.x(0, p, v) for p, v in t) for t in tupls]
    assert cvars[tuple(-1 if p == 0 else -2 for p, _ in tupls[-1])] == 6  # value 1: negated


@pytest.mark.parametrize("soft_param_tupls", [False, True])
def test_strength_above_parameters_encodes_constraints_only(soft_param_tupls):
    model = make_model([2, 3, 4], forbidden=[[(0, 0), (1, 0)]])
    formula, cvars = encode_tuple_number_maxsat_one_test(model, 4, soft_param_tupls)
    reference = model.constr2cnf()
    assert cvars == {} and formula.soft_clauses == []
    assert [list(c) for c in formula.hard_clauses] == [list(c) for c in reference.clauses]
