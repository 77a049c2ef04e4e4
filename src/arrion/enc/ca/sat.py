"""SAT encoding of a covering array with a fixed number of tests."""
from clausio.formulas import CNF

from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.enc.utils import _find_sym_breaking_tupls
from arrion.memory.encoding_refusal import refuse_encoding_beyond_memory
from arrion.enc._bulk import (HardClauses, check_deadline, fresh_vars,
                              shift,
                              tuple_literals)


def encode_sat(sut_model, ub, strength, return_cvars=False, deadline=None,
               refuse_ub_below_lb=False):
    """Encode "a covering array of `ub` tests exists" as one CNF formula.

    Returns (LB, formula, cvars). LB is the number of symmetry-breaking
    tuples fixed into tests 0..LB-1. Coverage variable c(tau, t) implies that
    tuple tau occurs in one of tests 0..t, so setting every variable of
    cvars[k] true asks for all tuples within the first k + 1 tests; the lists
    are filled only when `return_cvars` is true. Past `deadline` (a
    `time.time()` instant) it stops with `EncodingTimeout`. With
    `refuse_ub_below_lb`, a `ub` below LB stops it before any clause is made,
    with `UpperBoundBelowLowerBound`, which tells LB.
    """
    if ub < 1:
        raise AssertionError("Number of tests '" + str(ub)
                             + "' must be at least 1")
    forbidden_tupls_checker = SatForbiddenTuplChecker(sut_model)
    formula = CNF()
    best_tuples = _find_sym_breaking_tupls(
        sut_model, forbidden_tupls_checker, strength, deadline=deadline,
        ub=ub if refuse_ub_below_lb else None)
    lower_bound = len(best_tuples)
    refuse_encoding_beyond_memory(sut_model, strength, ub, lower_bound, "sat",
                                  "The SAT encoding")

    formula.set_minimum_vars(sut_model.n_xvars(n_tests=ub))
    for t in range(ub):
        check_deadline(deadline)
        sut_model.constr2cnf(formula, test=t)

    # Made once the tests' constraints are in: a deadline that ends the
    # encoding there has not paid for them.
    cvars = [[] for _ in range(ub)]
    block = sut_model.n_xvars(n_tests=1)
    hard = HardClauses(formula)
    for _, val_tupl in sut_model.iter_all_val_tuples(strength):
        check_deadline(deadline)
        if not forbidden_tupls_checker.is_allowed(val_tupl):
            continue
        lits = tuple_literals(sut_model, val_tupl)
        first = fresh_vars(formula, ub)
        clauses = [[-first, lit] for lit in lits]
        for t in range(1, ub):
            cvar = first + t
            clauses.extend([-cvar, lit, cvar - 1]
                           for lit in shift(lits, t * block))
        clauses.append([first + ub - 1])
        hard.extend(clauses)
        if return_cvars:
            for t in range(ub):
                cvars[t].append(first + t)

    # Tuple i of the symmetry-breaking list is fixed into test i.
    for i, val_tupl in enumerate(best_tuples):
        hard.extend([[sut_model.x(i, p, v)] for p, v in val_tupl])
    hard.flush()
    return lower_bound, formula, cvars
