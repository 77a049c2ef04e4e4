"""Covering-array encodings: fixed-size SAT, MaxSAT and the solver-fed formula."""
import itertools

import pytest

from clausio.formulas import CNF, WCNF
from clausio.solvers.sat import Cadical

from arrion.enc.ca.maxsat import (encode_maxsat, encode_maxsat_limited_tupls_ccx,
                                  encode_maxsat_limited_tupls_cx)
from arrion.enc.ca.sat import encode_sat
from arrion.enc.ca.wcnf import CustomWCNF
from arrion.enc.linear import LinearMaxSat
from support import make_model

ENCODINGS = ["ccx", "cx", "ccx-a1"]


def full_tests(model):
    return itertools.product(*(range(d) for d in model.params_domains))


def satisfies_constraints(model, test):
    true_lits = {model.x(0, p, v) if v == value else -model.x(0, p, v)
                 for p, value in enumerate(test) for v in range(model.params_domains[p])}
    return all(any(lit in true_lits for lit in clause) for clause in model.constraints.clauses)


def assert_covering_array(model, suite, strength):
    """Brute force: every test is allowed and covers; every allowed tuple is covered."""
    assert all(satisfies_constraints(model, test) for test in suite)
    allowed_tests = [t for t in full_tests(model) if satisfies_constraints(model, t)]
    for params in itertools.combinations(range(len(model.params_domains)), strength):
        needed = {tuple(t[p] for p in params) for t in allowed_tests}
        covered = {tuple(t[p] for p in params) for t in suite}
        assert needed <= covered, (params, needed - covered)


def sat_solve(clauses):
    solver = Cadical()
    solver.add_clauses(clauses)
    return solver.model() if solver.solve() else None


# --- fixed-size SAT encoding ------------------------------------------------

@pytest.mark.parametrize("domains, strength, lb, ub_sat, ub_unsat", [
    ([2, 3, 2, 4], 2, 12, 12, 11),
    ([2, 3, 2, 2], 3, 12, 20, 11),
])
def test_sat_encoding_decides_array_size(domains, strength, lb, ub_sat, ub_unsat):
    model = make_model(domains)
    got_lb, formula, _ = encode_sat(model, ub_sat, strength)
    assert got_lb == lb
    sat_model = sat_solve(formula.clauses)
    assert sat_model is not None
    assert_covering_array(model, model.sat_model_to_ca(sat_model, ub_sat), strength)
    _, formula, _ = encode_sat(model, ub_unsat, strength)
    assert sat_solve(formula.clauses) is None


def test_sat_encoding_leaves_forbidden_pair_out():
    model = make_model([2, 3, 2, 4], forbidden=[[(0, 0), (1, 0)]])
    lb, formula, cvars = encode_sat(model, 12, 2, return_cvars=True)
    assert lb == 12
    assert all(len(row) == 43 for row in cvars)  # 44 pairs, one forbidden
    suite = model.sat_model_to_ca(sat_solve(formula.clauses), 12)
    assert not any(t[0] == 0 and t[1] == 0 for t in suite)
    assert_covering_array(model, suite, 2)


def test_sat_coverage_variables_bound_the_prefix():
    model = make_model([2, 3, 2, 4])
    lb, formula, cvars = encode_sat(model, 15, 2, return_cvars=True)
    # Consecutive numbering: a tuple's variable of test t follows that of t - 1.
    assert all(b == a + 1 for row_a, row_b in zip(cvars, cvars[1:])
               for a, b in zip(row_a, row_b))
    # Asking for all tuples within the first 12 tests leaves a valid prefix.
    sat_model = sat_solve(formula.clauses + [[c] for c in cvars[11]])
    assert_covering_array(model, model.sat_model_to_ca(sat_model, 15)[:12], 2)
    assert sat_solve(formula.clauses + [[c] for c in cvars[10]]) is None

    _, plain, empty = encode_sat(model, 15, 2)
    assert empty == [[] for _ in range(15)]
    assert plain.clauses == formula.clauses


def test_sat_symmetry_units_fix_tuples_into_first_tests():
    model = make_model([2, 2])
    lb, formula, _ = encode_sat(model, 4, 2)
    assert lb == 4
    # Tuple i of the symmetry list goes to test i; value 1 is a negative literal.
    expected = [[model.x(i, p, v)] for i, (v0, v1) in
                enumerate(itertools.product(range(2), range(2))) for p, v in ((0, v0), (1, v1))]
    units = formula.clauses[-8:]
    assert sorted(map(tuple, units)) == sorted(map(tuple, expected))
    assert [-(model.n_xvars(n_tests=3) + 1)] in units


def test_sat_strength_above_parameters_keeps_constraints_only():
    model = make_model([2, 3, 4], forbidden=[[(0, 0), (1, 0)]])
    lb, formula, cvars = encode_sat(model, 3, 4, return_cvars=True)
    reference = CNF()
    reference.set_minimum_vars(model.n_xvars(n_tests=3))
    for t in range(3):
        model.constr2cnf(reference, test=t)
    assert (lb, cvars) == (0, [[], [], []])
    assert formula.clauses == reference.clauses


def test_sat_encoding_needs_a_test():
    with pytest.raises(AssertionError):
        encode_sat(make_model([2, 3]), 0, 2)


# --- MaxSAT encodings -------------------------------------------------------

def solve_maxsat(formula):
    msat = LinearMaxSat(formula, verbose=False)
    cost = msat.solve()
    return cost, (msat.get_model() if cost is not None else None)


@pytest.mark.parametrize("enc", ENCODINGS)
@pytest.mark.parametrize("domains, strength, ub, lb, cost", [
    ([2, 3, 2, 4], 2, 20, 12, 0),
    ([2, 2, 2, 2], 2, 8, 4, 1),    # no 4-test array of four binary parameters
])
def test_maxsat_optimum_gives_smallest_array(capsys, enc, domains, strength, ub, lb, cost):
    model = make_model(domains)
    got_lb, formula = encode_maxsat(model, ub, strength, enc=enc)
    assert got_lb == lb
    got_cost, sat_model = solve_maxsat(formula)
    assert got_cost == cost
    suite = model.sat_model_to_ca(sat_model, ub)[:lb + cost]
    assert_covering_array(model, suite, strength)


def test_maxsat_strength_three_reaches_lower_bound(capsys):
    model = make_model([2, 3, 2, 4])
    lb, formula = encode_maxsat(model, 40, 3)
    assert lb == 24
    assert solve_maxsat(formula)[0] == 0


def test_maxsat_constrained_model(capsys):
    model = make_model([2, 3, 2, 4], forbidden=[[(1, 0), (3, 0)], [(0, 1), (2, 1)]])
    lb, formula = encode_maxsat(model, 16, 2, enc="cx")
    cost, sat_model = solve_maxsat(formula)
    suite = model.sat_model_to_ca(sat_model, 16)[:lb + cost]
    assert lb == 11
    assert_covering_array(model, suite, 2)


@pytest.mark.parametrize("enc", ["CCX", "Cx", "CCX-A1"])
def test_maxsat_encoding_name_ignores_case(enc):
    model = make_model([2, 3])
    expected = encode_maxsat(model, 7, 2, enc=enc.lower())[1]
    got = encode_maxsat(model, 7, 2, enc=enc)[1]
    assert (got.hard_clauses, got.soft_clauses) == (expected.hard_clauses, expected.soft_clauses)


@pytest.mark.parametrize("call, error, message", [
    (lambda m: encode_maxsat(m, 20, 2, enc="ccx_a1"), ValueError,
     "Unknown MaxSAT encoding: ccx_a1"),
    (lambda m: encode_maxsat(m, 11, 2), AssertionError,
     "Lower bound '12' must be lower or equal than ub '11'"),
    (lambda m: encode_maxsat_limited_tupls_cx(m, 3, iter([]), [None] * 4), AssertionError,
     "Lower bound '4' must be lower or equal than ub '3'"),
])
def test_maxsat_errors(call, error, message):
    with pytest.raises(error) as info:
        call(make_model([2, 3, 2, 4]))
    assert str(info.value) == message


def test_ccx_without_lower_bound_cannot_encode_a_tuple():
    model = make_model([2, 2])
    tupls = [frozenset({(0, 0), (1, 0)})]
    with pytest.raises(AssertionError):
        encode_maxsat_limited_tupls_ccx(model, 2, iter(tupls), [])
    formula = encode_maxsat_limited_tupls_cx(model, 2, iter(tupls), [])
    assert len(formula.soft_clauses) == 2


def test_bad_value_tuple_is_a_value_error():
    with pytest.raises(ValueError):
        encode_maxsat_limited_tupls_cx(make_model([2, 2]), 2, iter([[(0, 0, 1)]]), [])


@pytest.mark.parametrize("enc", [encode_maxsat_limited_tupls_ccx, encode_maxsat_limited_tupls_cx])
@pytest.mark.parametrize("extra_tests", [0, 1, 3])
def test_used_test_prologue(enc, extra_tests):
    model = make_model([2, 3])
    sym = list(model.iter_val_tuples(frozenset({0, 1})))
    ub = len(sym) + extra_tests
    formula = enc(model, ub, iter(sym), sym)
    u_vars = [-clause[0] for _, clause in formula.soft_clauses]
    assert [w for w, _ in formula.soft_clauses] == [1] * extra_tests
    chain = [[-u, prev] for prev, u in zip(u_vars, u_vars[1:])]
    assert [c for c in formula.hard_clauses if -c[0] in u_vars] == chain
    cost, _ = solve_maxsat(formula)
    assert cost == 0


def test_ccx_used_test_clauses_and_a1_implications():
    model = make_model([2, 2, 2])
    sym = list(model.iter_val_tuples(frozenset({0, 1, 2})))[:3]
    tupl = frozenset({(0, 1), (1, 1), (2, 1)})
    ub = 5
    plain = encode_maxsat_limited_tupls_ccx(model, ub, iter([tupl]), sym)
    a1 = encode_maxsat_limited_tupls_ccx(model, ub, iter([tupl]), sym, a1_enc=True)
    first = plain.max_var() - ub + 1
    cvar = list(range(first, first + ub))
    u_vars = [-clause[0] for _, clause in plain.soft_clauses]
    used = [c for c in plain.hard_clauses if len(c) == 2 and c[1] in u_vars and c[0] > 0]
    assert used == [[cvar[t - 1], u_vars[t - 3]] for t in range(3, ub)]
    extra = [c for c in a1.hard_clauses if c not in plain.hard_clauses]
    assert extra == [[-cvar[t - 1], cvar[t]] for t in range(1, ub)]


def test_empty_tuple_source_costs_nothing(capsys):
    model = make_model([2, 3])
    sym = list(model.iter_val_tuples(frozenset({1})))
    formula = encode_maxsat_limited_tupls_ccx(model, 5, iter([]), sym)
    assert solve_maxsat(formula)[0] == 0


def test_maxsat_with_solver_feeds_it_directly(capsys):
    model = make_model([2, 3, 2, 4], forbidden=[[(0, 0), (1, 0)]])
    lb, plain = encode_maxsat(model, 14, 2)
    sym = list(model.iter_val_tuples(frozenset({1, 3})))
    tupls = [t for _, t in model.iter_all_val_tuples(2) if t != frozenset({(0, 0), (1, 0)})]
    solver = Cadical()
    routed = encode_maxsat_limited_tupls_ccx(model, 14, iter(tupls), sym, solver=solver)
    assert isinstance(routed, CustomWCNF) and routed.solver is solver
    assert routed.soft_clauses == plain.soft_clauses
    assert len(routed.hard_clauses) < len(plain.hard_clauses)
    msat = LinearMaxSat(routed, solver=solver, verbose=False)
    assert msat.solve() == solve_maxsat(plain)[0]
    suite = model.sat_model_to_ca(msat.get_model(), 14)[:lb + msat.best_cost]
    assert_covering_array(model, suite, 2)


# --- solver-fed weighted formula ---------------------------------------------

class RecordingSolver:
    def __init__(self):
        self.clauses = []

    def add_clause(self, clause):
        self.clauses.append(list(clause))


@pytest.mark.parametrize("attached, weight, to_solver", [
    (False, None, False),
    (False, 1, False),
    (True, None, True),
    (True, WCNF.INF_WEIGHT, True),
    (True, 1, False),
])
def test_custom_wcnf_routes_hard_clauses(attached, weight, to_solver):
    solver = RecordingSolver()
    formula = CustomWCNF(solver if attached else None)
    if weight is None:
        formula.add_clause([1, -2])
    else:
        formula.add_clause([1, -2], weight=weight)
    stored_hard = [list(c) for c in formula.hard_clauses]
    stored_soft = [(w, list(c)) for w, c in formula.soft_clauses]
    assert (solver.clauses == [[1, -2]]) == to_solver
    if to_solver:
        assert stored_hard == [] and stored_soft == []
    elif weight in (None, WCNF.INF_WEIGHT):
        assert stored_hard == [[1, -2]]
    else:
        assert stored_soft == [(1, [1, -2])]


def test_custom_wcnf_counts_reserved_variables():
    formula = CustomWCNF(RecordingSolver())
    formula.set_minimum_vars(5)
    assert formula.new_var() == 6
    formula.add_clause([6, 7, -9])
    assert formula.max_var() == 6
