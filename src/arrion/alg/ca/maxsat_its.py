"""VurUZI-rev: a covering array one test at a time, each by one MaxSAT call.

The one-test formula is encoded once; every call asks for the test that
covers the most tuples not yet covered. Covered tuples are switched off by
assuming their cover variables false, so neither the formula nor the SAT
solver ever changes during a run.
"""
from clausio.solvers.sat import Glucose41
from arrion.enc.linear import IncrementalLinearMaxSat
from arrion.enc.tn.maxsat import encode_tuple_number_maxsat_one_test
from arrion.sut import SystemUnderTest


def _say(line):
    print(line, flush=True)


def _holds(lit, model):
    return model[abs(lit) - 1] == lit


def run_maxsat_its(sut_model: SystemUnderTest, strength: int, seed: int = 1,
                   soft_param_tupls=False, filter_allowed=True, timeout=None,
                   intermediate_timeout=10):
    """Return the suite built test by test (possibly empty)."""
    wcnf, cvars = encode_tuple_number_maxsat_one_test(
        sut_model, strength, soft_param_tupls, filter_allowed)
    solver = Glucose41(seed=seed)
    solver.set_incremental()
    msat = IncrementalLinearMaxSat(wcnf, solver, seed=seed, verbose=False)

    test_suite = []
    assumptions = []
    _say("c To be covered: " + str(len(cvars)) + " tuples")
    while cvars:
        cost = msat.solve(assumptions=assumptions, timeout=timeout,
                          intermediate_timeout=intermediate_timeout)
        if cost is None:
            # No test at all within the limits (or none that the
            # constraints allow): keep the suite built so far.
            _say("c No test found. Exiting.")
            break
        model = msat.get_model()

        covered = []
        for key, cvar in cvars.items():
            # Counted by the test's values, whatever the cover variable says.
            if all(_holds(lit, model) for lit in key):
                covered.append(key)
                assumptions.append(-cvar)
        if not covered:
            _say("c Found test with 0 coverage. Exiting.")
            break

        for key in covered:
            del cvars[key]
        test_suite.extend(sut_model.sat_model_to_ca(model, num_t=1))
        _say("o T:" + str(len(test_suite)) + ";TCov:" + str(len(covered))
             + ";AccCov:" + str(len(assumptions)))
    return test_suite
