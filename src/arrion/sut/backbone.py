"""Backbone of the formula held by an incremental SAT solver: the literals
that are true in every model of the formula."""
from clausio.thread_start import Timer


def _timeout_solve(solver, assumptions, timeout):
    solver.clear_interrupt()
    if timeout is None:
        return solver.solve(assumptions)
    timer = Timer(timeout, solver.interrupt)
    timer.start()
    try:
        return solver.solve(assumptions)
    finally:
        timer.cancel()


def extract_backbone(solver, vars=[], timeout=None, return_vars=True):
    """Backbone literals among ``vars`` (all variables when empty).

    Proven literals come first, then the literals whose test solve ran out
    of ``timeout`` seconds, which may or may not be in the backbone.
    """
    if len(vars) == 0:
        vars = range(1, solver.max_var() + 1)
    if not solver.solve():
        raise ValueError("Formula in the solver is UNSAT, cannot compute "
                         "backbone")
    model = solver.model()
    candidates = {model[var - 1] for var in vars}

    proven = []
    undecided = []
    while candidates:
        lit = candidates.pop()
        # Proven literals narrow every later solve.
        result = _timeout_solve(solver, proven + [-lit], timeout)
        if result is False:
            proven.append(lit)
        elif result is None:
            undecided.append(lit)
        else:
            # This model holds -lit: every candidate it contradicts is out.
            candidates.intersection_update(solver.model())

    found = proven + undecided
    if return_vars:
        return [abs(lit) for lit in found]
    return found
