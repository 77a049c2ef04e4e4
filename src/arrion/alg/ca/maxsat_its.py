"""VurUZI-rev: a covering array one test at a time, each by one MaxSAT call.

The one-test formula is encoded once; every call asks for the test that
covers the most tuples not yet covered. Covered tuples are switched off by
assuming their cover variables false, so neither the formula nor the SAT
solver ever changes during a run.
"""
from clausio.solvers.sat import Glucose41
from arrion.memory import estimates as memory_estimates
from arrion.memory import fit as memory_fit
from arrion.memory.fit import gib_text
from arrion.enc.linear import IncrementalLinearMaxSat
from arrion.enc.tn.maxsat import encode_tuple_number_maxsat_one_test
from arrion.sut import SystemUnderTest
from arrion.sut.checkers import SatForbiddenTuplChecker


OTHER_COMMANDS = "use IPOG or DIVEZ-its for this model"


def _say(line):
    print(line, flush=True)


def _holds(lit, model):
    return model[abs(lit) - 1] == lit


def run_maxsat_its(sut_model: SystemUnderTest, strength: int, seed: int = 1,
                   soft_param_tupls=False, filter_allowed=True, timeout=None,
                   intermediate_timeout=10):
    """Return the suite built test by test (possibly empty)."""
    _refuse_set_up_beyond_memory(sut_model, strength, soft_param_tupls,
                                 filter_allowed)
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


def _refuse_set_up_beyond_memory(sut_model, strength, soft_param_tupls,
                                 filter_allowed):
    """Refuse at once a MaxSAT set-up that cannot fit: it holds every
    combination of the strength (every allowed one with `filter_allowed`,
    counted with the checker when all do not fit), and its solver a
    counting tree over them."""
    n_combinations = memory_estimates.combinations_count(
        sut_model.params_domains, strength)
    encoded = None

    def need(per_param_tupl):
        return memory_estimates.one_test_maxsat_bytes(
            sut_model, strength, per_param_tupl, encoded)

    if (filter_allowed and sut_model.constraints.clauses
            and not memory_fit.fits(need(soft_param_tupls))):
        encoded = memory_estimates.encoded_combinations(
            sut_model, strength, SatForbiddenTuplChecker(sut_model))

    def advice(most):
        if not soft_param_tupls and need(True) <= most:
            return ("give --soft-param-tupls (about " + gib_text(need(True))
                    + "), or " + OTHER_COMMANDS)
        return OTHER_COMMANDS
    memory_fit.refuse_unless_fits(
        need(soft_param_tupls), "The MaxSAT set-up of vuruzi-rev for "
        + format(n_combinations, ",") + " combinations", advice)
