import types

import pytest

from clausio.formulas import CNF
from arrion.sut import SystemUnderTest
from arrion.sut.checkers import SatForbiddenTuplChecker
from support import make_model, value_tuples


def all_val_tuples(domains, strength):
    return (frozenset(t) for t in value_tuples(domains, strength))


DOMAINS = [2, 3, 4]
PAIR_00 = [(0, 0), (1, 0)]
TRIPLE_000 = [(0, 0), (1, 0), (2, 0)]


@pytest.mark.parametrize("forbidden, strength, expected", [
    ([], 2, set()),
    ([], 3, set()),
    ([PAIR_00], 2, {frozenset(PAIR_00)}),
    ([PAIR_00], 3, {frozenset(PAIR_00 + [(2, v)]) for v in range(4)}),
    ([TRIPLE_000], 2, set()),
    ([TRIPLE_000], 3, {frozenset(TRIPLE_000)}),
])
def test_forbidden_tuples_are_exactly_those_the_constraints_exclude(
        forbidden, strength, expected):
    checker = SatForbiddenTuplChecker(make_model(DOMAINS, forbidden))
    rejected = {tupl for tupl in all_val_tuples(DOMAINS, strength)
                if not checker.is_allowed(tupl)}
    assert rejected == expected


def test_open_values_are_ignored():
    checker = SatForbiddenTuplChecker(make_model(DOMAINS, [PAIR_00]))
    assert checker.is_allowed([(0, 0), (1, None)])
    assert checker.is_allowed([(0, None), (1, 2)])
    assert not checker.is_allowed([(0, 0), (2, None), (1, 0)])
    assert checker.is_allowed([(0, None), (1, None)])


def test_unsatisfiable_constraints_allow_nothing():
    model = make_model(DOMAINS, clauses=[[(2, 1, True)], [(2, 1, False)]])
    checker = SatForbiddenTuplChecker(model)
    assert not checker.is_allowed([])
    assert not checker.is_allowed([(0, 1)])
    assert not checker.is_allowed([(0, 1), (1, 2)])


def test_complete_test_extends_within_constraints():
    checker = SatForbiddenTuplChecker(make_model(DOMAINS, [PAIR_00]))
    test = checker.complete_test([(0, 0), (2, 3)])
    assert len(test) == 3
    assert test[0] == 0 and test[2] == 3
    # Parameter 1 was open; value 0 is excluded by the constraint.
    assert test[1] in (1, 2)

    partial = checker.complete_test([(0, 0), (2, 3)], params={0, 2})
    assert partial == [0, None, 3]


def test_complete_test_of_forbidden_tuple_fails_and_checker_stays_usable():
    checker = SatForbiddenTuplChecker(make_model(DOMAINS, [PAIR_00]))
    with pytest.raises(AssertionError, match="^Test case is not extensible$"):
        checker.complete_test([(0, 0), (1, 0)])
    assert checker.is_allowed([(0, 0), (1, 1)])
    assert checker.complete_test([(1, 0)])[0] == 1


def test_given_solver_is_used_as_is():
    class RecordingSolver:
        def __init__(self):
            self.calls = []

        def __getattr__(self, name):
            def record(*args, **kwargs):
                self.calls.append(name)
                return True
            return record

    solver = RecordingSolver()
    checker = SatForbiddenTuplChecker(make_model(DOMAINS, [PAIR_00]), solver)
    assert checker.solver is solver
    # Only the constraints are loaded: no seeding, no mode switch.
    assert solver.calls == ["add_clauses"]
    checker.is_allowed([(0, 0)])
    assert solver.calls == ["add_clauses", "solve"]


def test_propagate_test_is_not_available():
    checker = SatForbiddenTuplChecker(make_model(DOMAINS))
    with pytest.raises(NotImplementedError, match="^TODO: Need adaptation$"):
        checker.propagate_test([(0, 0)])


def test_allowed_values_of_a_partial_test():
    checker = SatForbiddenTuplChecker(
        make_model(DOMAINS, [PAIR_00, [(0, 1), (2, 3)]]))
    assert checker.allowed_values([(0, 0)], 1) == [1, 2]
    assert checker.allowed_values([(0, 1), (1, None)], 2) == [0, 1, 2]
    assert checker.allowed_values([], 2) == [0, 1, 2, 3]
    assert checker.allowed_values([(0, 0), (1, 0)], 2) == []


CONTRADICTION_ON_2 = [[(2, 1, True)], [(2, 1, False)]]
# P0 = 0 and P1 = 0 are forced, and they are a forbidden pair.
CONTRADICTION_ON_01 = [[(0, 0, True)], [(1, 0, True)]]


@pytest.mark.parametrize("domains, forbidden, clauses, expected", [
    ([2, 3, 1], [], [], [[True, True], [True, True, True], [True]]),
    # A unit clause forcing a one-valued parameter mentions no other one.
    ([2, 1], [], [[(1, 0, True)]], [[True, True], [True]]),
    # The pair ties parameters 0 and 1; a forbidden value of 2 stays its own.
    ([2, 3, 3], [PAIR_00, [(2, 1)]], [],
     [None, None, [True, False, True]]),
    # Nothing is allowed, wherever the contradiction is.
    ([2, 3, 3], [], CONTRADICTION_ON_2,
     [[False, False], [False] * 3, [False] * 3]),
    ([2, 3, 3], [PAIR_00], CONTRADICTION_ON_01, [None, None, [False] * 3]),
])
def test_independent_values(domains, forbidden, clauses, expected):
    model = make_model(domains, forbidden, clauses)
    assert SatForbiddenTuplChecker(model).independent_values() == expected


def test_auxiliary_variables_tie_parameters_and_leave_the_solver_alone():
    model = SystemUnderTest([3, 3, 3])
    a, b = model.n_xvars() + 1, model.n_xvars() + 2
    cnf = CNF()
    # a joins parameters 0 and 1; b forces parameter 2 to value 1.
    cnf.add_clauses([[model.x(0, 0, 0), a], [-a, -model.x(0, 1, 2)],
                     [b], [-b, model.x(0, 2, 1)]])
    model.set_constraints(cnf)
    checker = SatForbiddenTuplChecker(model)
    solves = []
    real_solve = checker.solver.solve
    checker.solver = types.SimpleNamespace(
        solve=lambda *args: solves.append(args) or real_solve(*args))
    assert checker.independent_values() == [None, None, [False, True, False]]
    assert solves == []
