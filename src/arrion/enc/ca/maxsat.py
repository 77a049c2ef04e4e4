"""MaxSAT encodings of a covering array of at most `ub` tests.

Tests 0..LB-1 hold the symmetry-breaking tuples and always belong to the
suite; every later test t has a used-test variable u(t) with the soft clause
[-u(t)], and used tests form a prefix of LB..ub-1. A model of cost k thus
describes the covering array formed by the first LB + k tests.
"""
from functools import partial

from clausio.formulas import WCNF

from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.enc.ca.wcnf import CustomWCNF
from arrion.enc.utils import (UpperBoundBelowLowerBound,
                              _find_sym_breaking_tupls)
from arrion.memory.encoding_refusal import refuse_encoding_beyond_memory
from arrion.enc._bulk import (HardClauses, check_deadline, fresh_vars,
                              shift,
                              tuple_literals)


def encode_maxsat(sut_model, ub, strength, enc='ccx', deadline=None,
                  formula_file=False):
    """Encode the whole tuple space of `strength`; return (lb, formula).

    Past `deadline` (a `time.time()` instant) it stops with
    `EncodingTimeout`. `formula_file`: the formula will be written to a
    file too, whose size its memory estimate counts.
    """
    encoders = {
        "ccx": encode_maxsat_limited_tupls_ccx,
        "cx": encode_maxsat_limited_tupls_cx,
        "ccx-a1": partial(encode_maxsat_limited_tupls_ccx, a1_enc=True),
    }
    encoder = encoders.get(enc.lower())
    if encoder is None:
        raise ValueError("Unknown MaxSAT encoding: " + str(enc))

    tupls_checker = SatForbiddenTuplChecker(sut_model)
    # A `ub` below the lower bound is refused before any clause is made.
    best_tuples = _find_sym_breaking_tupls(sut_model, tupls_checker, strength,
                                           deadline=deadline, ub=ub)
    # Lazy: each tuple is checked just before the encoder consumes it.
    tupls_iterator = _allowed_tuples(sut_model, strength, tupls_checker,
                                     deadline)
    lower_bound = len(best_tuples)
    refuse_encoding_beyond_memory(sut_model, strength, ub, lower_bound,
                                  enc.lower(), "The MaxSAT encoding '"
                                  + enc + "'", with_file=formula_file)
    formula = encoder(sut_model, ub, tupls_iterator=tupls_iterator,
                      sym_enc_tupls=best_tuples, deadline=deadline)
    return lower_bound, formula


def _allowed_tuples(sut_model, strength, tupls_checker, deadline):
    for _, val_tupl in sut_model.iter_all_val_tuples(strength):
        check_deadline(deadline)
        if tupls_checker.is_allowed(val_tupl):
            yield val_tupl


def encode_maxsat_limited_tupls_ccx(sut_model, ub, tupls_iterator,
                                    sym_enc_tupls, solver=None,
                                    a1_enc=False, deadline=None):
    """Cumulative-coverage encoding of the tuples of `tupls_iterator`.

    c(tau, t) implies that tau occurs in one of tests 0..t; a test t >= LB
    that is not used forces every tuple into tests 0..t-1. With `a1_enc`,
    c(tau, t-1) also implies c(tau, t).
    """
    return _encode(sut_model, ub, tupls_iterator, sym_enc_tupls, solver,
                   partial(_ccx_tuple_clauses, a1_enc=a1_enc), deadline)


def encode_maxsat_limited_tupls_cx(sut_model, ub, tupls_iterator,
                                   sym_enc_tupls, solver=None, deadline=None):
    """Per-test coverage encoding of the tuples of `tupls_iterator`.

    c(tau, t) implies that tau lies in test t and, for t >= LB, that test t
    is used; each tuple needs one of its coverage variables.
    """
    return _encode(sut_model, ub, tupls_iterator, sym_enc_tupls, solver,
                   _cx_tuple_clauses, deadline)


def _encode(sut_model, ub, tupls_iterator, sym_enc_tupls, solver,
            tuple_clauses, deadline=None):
    """The formula of an encoding whose hard clauses for one tuple come
    from `tuple_clauses(lits, first, ub, block, lower_bound, u_vars)`."""
    formula, u_vars, lower_bound = _prologue(sut_model, ub, sym_enc_tupls,
                                             solver, deadline)
    block = sut_model.n_xvars(n_tests=1)
    hard = HardClauses(formula)
    for lits, first in _tuples_with_coverage_vars(sut_model, ub, formula,
                                                  tupls_iterator):
        hard.extend(tuple_clauses(lits, first, ub, block, lower_bound,
                                  u_vars))
    _add_sym_units(sut_model, sym_enc_tupls, hard)
    return formula


def _ccx_tuple_clauses(lits, first, ub, block, lower_bound, u_vars,
                       a1_enc):
    if lower_bound == 0:
        # The used-test clause of test 0 would need a predecessor.
        raise AssertionError()
    clauses = [[-first, lit] for lit in lits]
    for t in range(1, ub):
        cvar = first + t
        if a1_enc:
            clauses.append([-(cvar - 1), cvar])
        clauses.extend([-cvar, lit, cvar - 1]
                       for lit in shift(lits, t * block))
        if t >= lower_bound:
            clauses.append([cvar - 1, u_vars[t - lower_bound]])
    clauses.append([first + ub - 1])
    return clauses


def _cx_tuple_clauses(lits, first, ub, block, lower_bound, u_vars):
    clauses = []
    for t in range(ub):
        cvar = first + t
        clauses.extend([-cvar, lit] for lit in shift(lits, t * block))
        if t >= lower_bound:
            clauses.append([-cvar, u_vars[t - lower_bound]])
    clauses.append(list(range(first, first + ub)))
    return clauses


def _prologue(sut_model, ub, sym_enc_tupls, solver, deadline=None):
    """Formula with the constraints of every test and the used-test chain."""
    lower_bound = len(sym_enc_tupls)
    if not lower_bound <= ub:
        raise UpperBoundBelowLowerBound(lower_bound, ub)
    formula = CustomWCNF(solver) if solver is not None else WCNF()
    formula.set_minimum_vars(sut_model.n_xvars(n_tests=ub))
    u_vars = []
    for t in range(ub):
        check_deadline(deadline)
        sut_model.constr2cnf(formula, test=t)
        if t >= lower_bound:
            uvar = formula.new_var()
            formula.add_clause([-uvar], weight=1)
            if u_vars:
                # A used test implies that the test before it is used.
                formula.add_clause([-uvar, u_vars[-1]])
            u_vars.append(uvar)
    return formula, u_vars, lower_bound


def _tuples_with_coverage_vars(sut_model, ub, formula, tupls_iterator):
    """For each tuple in turn: its literals in test 0 and the first of `ub`
    fresh coverage variables, c(tau, 0)..c(tau, ub-1)."""
    for val_tupl in tupls_iterator:
        lits = tuple_literals(sut_model, val_tupl)
        _require_tests(ub)
        yield lits, fresh_vars(formula, ub)


def _require_tests(ub):
    # A tuple cannot be covered without a test to hold it.
    if ub < 1:
        raise AssertionError("Number of tests '" + str(ub)
                             + "' must be at least 1")


def _add_sym_units(sut_model, sym_enc_tupls, hard):
    """Fix the k-th symmetry-breaking tuple into test k."""
    for k, val_tupl in enumerate(sym_enc_tupls):
        hard.extend([[sut_model.x(k, p, v)] for p, v in val_tupl])
    hard.flush()
