"""VAZOV: shrink a covering array one test at a time with incremental SAT.

The SAT encoding of a suite of `ub` tests is loaded once into one solver.
Each satisfiable answer becomes the best suite so far; the next question,
one test fewer, is asked by unit clauses alone, so the solver keeps what it
has learned over the whole descent.
"""
import time

from clausio.thread_start import Timer
from arrion.enc._bulk import EncodingTimeout
from arrion.enc.ca.sat import encode_sat
from arrion.enc.utils import UpperBoundBelowLowerBound
from arrion.alg.ca.progress import (elapsed_seconds, report_encoding_done,
                                    report_start, say)


def run_vazov(sut_model, strength, ub, timeout, solver_cls, seed=1):
    """Return the smallest suite found within `timeout` seconds, or []."""

    def model2test_suite(model, opt):
        if not model:
            return []
        return sut_model.sat_model_to_ca(model, opt)

    s_time = time.time()
    say("c Encoding SAT...")
    try:
        lb, formula, cvars = encode_sat(sut_model, ub, strength,
                                        return_cvars=True,
                                        deadline=s_time + timeout,
                                        refuse_ub_below_lb=True)
    except EncodingTimeout:
        # The budget is spent before any solving: no suite in time.
        say("c UNKNOWN")
        return []
    except UpperBoundBelowLowerBound as below:
        # Known before any clause is made: the descent has no step.
        report_encoding_done(below.lower_bound, ub, s_time)
        report_start("VAZOV", timeout - elapsed_seconds(s_time) - 2)
        say("c LB REACHED")
        return []
    elapsed_time = report_encoding_done(lb, ub, s_time)
    timeout = timeout - elapsed_time - 2
    report_start("VAZOV", timeout)

    s = solver_cls(seed=seed)
    try:
        s.set_incremental()
    except NotImplementedError:
        pass
    s.add_clauses(formula.clauses)
    num_vars = formula.max_var()

    timer = Timer(timeout, s.interrupt)
    timer.start()
    try:
        best_model = []
        for i in range(ub - 1, lb - 2, -1):
            sol = s.solve()
            if sol is not True:
                say("c UNSATISFIABLE" if sol is False else "c UNKNOWN")
                return model2test_suite(best_model, i + 2)

            say("c SATISFIABLE")
            say("o", i + 1)
            best_model = _full_model(s.model(), num_vars)

            if i > lb - 1 and i >= 1:
                # Row i - 1 becomes the last row: it must complete the
                # coverage and keeps the values it has now.
                s.add_clauses([[cvar] for cvar in cvars[i - 1]])
                for p in sut_model.iter_params():
                    for v in sut_model.iter_values(p):
                        lit = sut_model.x(i - 1, p, v)
                        s.add_clause([best_model[abs(lit) - 1]])

        say("c LB REACHED")
        return model2test_suite(best_model, lb)
    finally:
        # Also on an exception: no interrupt may reach the solver later and
        # no pending timer may keep the process alive.
        timer.cancel()


def _full_model(model, num_vars):
    """The solver's model with an entry for every variable of the formula.

    A variable that no clause mentions may be missing from the solver's
    model; it is unconstrained, so it is taken as false.
    """
    model = list(model)
    if len(model) < num_vars:
        model.extend(-var for var in range(len(model) + 1, num_vars + 1))
    return model
