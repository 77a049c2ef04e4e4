"""The SAT side that both DIVEZ-its drivers share: one incremental solver
over the constraints of a single test, asked whether some value pairs fit
together in an allowed test."""
from arrion.sut import ParamVal


def load_test_constraints(solver, sut_model):
    """Add the model's constraints on test 0 to `solver`."""
    formula = sut_model.constr2cnf()
    # Every variable of the block, auxiliary ones included, exists before
    # the first clause mentions it.
    for _ in range(formula.max_var()):
        solver.new_var()
    solver.add_clauses(formula.clauses)


def literal_pairs(sut_model):
    """Map from each value literal of test 0 to its (p, v) pair."""
    x = sut_model.x
    return {x(0, p, v): (p, v) for p, v in sut_model.iter_pvs()}


def value_literals(sut_model):
    """Map from each (p, v) pair to its value literal of test 0."""
    x = sut_model.x
    return {(p, v): x(0, p, v) for p, v in sut_model.iter_pvs()}


def unfix_latest(test_case, params):
    """Unfix the most recently fixed parameter among `params` and return its
    pair; None when none of them is fixed."""
    for p in test_case.iter_param_fix_order():
        if p in params:
            pv = ParamVal(p, test_case.test_case[p])
            test_case.remove(p)
            return pv
    return None


def solve_test(solver, assumptions, limited):
    """True, False, or None when undecided: `limited` allows the solver one
    conflict only."""
    if limited:
        solver.set_conf_budget(1)
        return solver.solve_hard_limited(assumptions)
    return solver.solve(assumptions)
