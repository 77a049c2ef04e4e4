"""Exactly-one / at-most-one clause generators and constraints to CNF."""
import itertools

import pytest
from clausio.formulas import CNF

from arrion.enc.utils import AMO_enc, regular_enc
from arrion.sut import SystemUnderTest


def satisfiable_with(clauses, fixed):
    """Whether some values of the unfixed variables satisfy ``clauses``."""
    free = sorted({abs(lit) for c in clauses for lit in c} - set(fixed))
    for bits in itertools.product([False, True], repeat=len(free)):
        value = {**fixed, **dict(zip(free, bits))}
        if all(any(value[abs(lit)] == (lit > 0) for lit in c)
               for c in clauses):
            return True
    return False


def test_worked_examples():
    assert regular_enc([1, 2, 3], 3) == (5, [
        [-1, -4], [1, 4], [-2, 4], [-2, -5], [2, -4, 5], [-5, 4], [-3, 5],
        [3, -5]])
    assert AMO_enc([1, 2, 3], max_var=3) == (5, [
        [-1, -4], [-2, 4], [-2, -5], [-5, 4], [-3, 5]])
    assert regular_enc([6, -9], max_var=20) == (20, [[6, -9], [-6, 9]])
    assert AMO_enc([6, -9], 20) == (20, [[-6, 9]])


@pytest.mark.parametrize("enc", [regular_enc, AMO_enc])
@pytest.mark.parametrize("lits", [[], [1]])
def test_too_few_literals(enc, lits):
    with pytest.raises(ValueError) as err:
        enc(lits, 5)
    assert str(err.value) == ("Number of literals must be >= 2: '"
                              + str(lits) + "'")


@pytest.mark.parametrize("n", range(2, 7))
@pytest.mark.parametrize("enc, n_clauses, allowed", [
    (regular_enc, lambda n: 4 * n - 4, lambda k: k == 1),
    (AMO_enc, lambda n: 3 * n - 4, lambda k: k <= 1),
])
def test_truth_table(n, enc, n_clauses, allowed):
    # Mixed signs: negative inputs must be negated arithmetically.
    lits = [v if v % 2 else -v for v in range(1, n + 1)]
    max_var = n + 3
    top, clauses = enc(lits, max_var)
    if n > 2:
        assert top == max_var + n - 1 and len(clauses) == n_clauses(n)
        used = {abs(lit) for c in clauses for lit in c}
        assert set(range(max_var + 1, top + 1)) <= used
        assert max(used) == top
    else:
        assert top == max_var
    for truth in itertools.product([False, True], repeat=n):
        fixed = {abs(lit): truth[i] == (lit > 0) for i, lit in enumerate(lits)}
        assert satisfiable_with(clauses, fixed) == allowed(sum(truth)), truth


# ---------------------------------------------------------------------------
# constr2cnf

def eo_clauses(lits, max_var):
    return regular_enc(lits, max_var)[1]


def test_generated_layout_tests_0_and_1():
    model = SystemUnderTest([2, 2, 3, 4])
    cnf0 = model.constr2cnf()
    assert isinstance(cnf0, CNF) and cnf0.max_var() == 14
    assert cnf0.clauses == eo_clauses([3, 4, 5], 9) + eo_clauses(
        [6, 7, 8, 9], 11)

    cnf1 = model.constr2cnf(test=1)
    assert cnf1.max_var() == 23
    assert cnf1.clauses == eo_clauses([12, 13, 14], 18) + eo_clauses(
        [15, 16, 17, 18], 20)


def test_constraint_clauses_move_into_the_test_block():
    model = SystemUnderTest([2, 2, 3, 4])
    constraints = CNF()
    constraints.add_clauses([[-3, 6], [1, -2, 9]])
    model.set_constraints(constraints)
    cnf = model.constr2cnf(test=1)
    assert cnf.clauses[:2] == [[-12, 15], [10, -11, 18]]
    assert len(cnf.clauses) == 22
    assert constraints.clauses == [[-3, 6], [1, -2, 9]]


def test_two_valued_generated_layout_needs_no_clause():
    model = SystemUnderTest([2, 2, 2])
    cnf = model.constr2cnf()
    assert cnf.clauses == [] and cnf.max_var() == 3


@pytest.mark.parametrize("test", [0, 2])
def test_one_valued_parameter_is_forced_in_every_block(test):
    generated = SystemUnderTest([2, 1, 3])
    given = SystemUnderTest([2, 1], xvars=[[1, -1], [-4]])
    cnf = generated.constr2cnf(test=test)
    assert [generated.x(test, 1, 0)] in cnf.clauses
    assert given.constr2cnf(test=test).clauses == [[given.x(test, 1, 0)]]


def test_suite_formula_filled_test_by_test(capsys):
    # Given layout: P0 on two variables, P1 on one variable, P2 one value,
    # P3 three values around an auxiliary variable 4 of the constraints.
    model = SystemUnderTest([2, 2, 1, 3],
                            xvars=[[1, 2], [-3, 3], [5], [6, 7, 8]])
    constraints = CNF()
    constraints.add_clauses([[4, -1], [9]])
    model.set_constraints(constraints)
    assert capsys.readouterr().out == "c SUT constraints have 1 aux vars\n"
    n = model.n_xvars()
    assert n == 9

    formula = CNF()
    formula.add_clause([100])
    formula.set_minimum_vars(model.n_xvars(3))
    for t in range(3):
        assert model.constr2cnf(formula, test=t) is formula
    expected = [[100]]
    top = 100
    for t in range(3):
        off = t * n
        expected += [[4 + off, -(1 + off)], [9 + off]]
        expected += [[1 + off, 2 + off], [-(1 + off), -(2 + off)]]
        expected += [[5 + off]]
        expected += eo_clauses([6 + off, 7 + off, 8 + off], top)
        top += 2
    assert formula.clauses == expected and formula.max_var() == top


def test_domain_of_zero_fails():
    model = SystemUnderTest([3, 0])
    with pytest.raises(ValueError, match="Number of literals must be >= 2"):
        model.constr2cnf()
