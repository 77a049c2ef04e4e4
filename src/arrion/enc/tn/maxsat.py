"""One-test MaxSAT encoding: a test that covers as many tuples as possible."""
from clausio.formulas import WCNF

from arrion.sut import SystemUnderTest
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.enc._bulk import HardClauses, tuple_literals


def encode_tuple_number_maxsat_one_test(sut_model: SystemUnderTest,
                                        strength: int,
                                        soft_param_tupls=False,
                                        filter_allowed=True):
    """Encode the choice of one test; return (formula, cvars).

    Coverage variable c(tau) may be true only when test 0 holds every member
    of tau. Each c(tau) has a soft unit of weight 1, or, with
    `soft_param_tupls`, each parameter tuple P gets a variable g(P) that
    needs one of its covered tuples and carries the soft unit instead.
    `cvars` maps the tuple of tau's test-0 literals to c(tau); the caller
    switches covered tuples off by assuming their coverage variables false.
    """
    formula = WCNF()
    cvars = {}
    formula.set_minimum_vars(sut_model.n_xvars(n_tests=1))
    sut_model.constr2cnf(formula)

    pairs = sut_model.iter_all_val_tuples(strength)
    if filter_allowed:
        checker = SatForbiddenTuplChecker(sut_model)
        pairs = ((param_tupl, val_tupl) for param_tupl, val_tupl in pairs
                 if checker.is_allowed(val_tupl))

    hard = HardClauses(formula)
    group_tupl = None
    group_var = None
    members = []
    for param_tupl, val_tupl in pairs:
        cvar = formula.new_var()
        lits = tuple_literals(sut_model, val_tupl)
        hard.extend([[-cvar, lit] for lit in lits])
        cvars[tuple(lits)] = cvar
        if not soft_param_tupls:
            formula.add_clause([cvar], weight=1)
            continue
        if group_var is None or param_tupl != group_tupl:
            if members:
                _close_group(formula, hard, group_var, members)
            group_tupl = param_tupl
            group_var = formula.new_var()
            members = []
        members.append(cvar)
    if soft_param_tupls and members:
        _close_group(formula, hard, group_var, members)
    hard.flush()
    return formula, cvars


def _close_group(formula, hard, group_var, members):
    # The group counts only when one of its tuples is covered.
    hard.add([-group_var] + members)
    formula.add_clause([group_var], weight=1)
