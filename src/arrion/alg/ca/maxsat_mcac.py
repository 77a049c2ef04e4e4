"""ZedADO-RUZE: a whole covering array as one MaxSAT optimisation.

A model of cost c is a suite of lb + c tests. The formula is solved by an
outside MaxSAT solver program, or by the built-in linear MaxSAT solver.
"""
import tempfile
import time

from clausio.blackbox import SystemBlackBox
from clausio.running import ParsingInfo
from arrion.enc.ca.maxsat import encode_maxsat
from arrion.enc.linear import LinearMaxSat

# The outside solver reads the formula from memory-backed storage.
WCNF_FOLDER = "/dev/shm/"
WCNF_PREFIX = "clausio_wcnf"


def _say(*items):
    print(*items, flush=True)


def run_maxsat_mcac(sut_model, strength, ub, timeout, seed=1, enc='ccx',
                    msat_path=None):
    """Return the suite of the best model found within `timeout`, or []."""
    s_time = time.time()
    _say("c Encoding MaxSAT '" + str(enc) + "' ...")
    lb, formula = encode_maxsat(sut_model, ub, strength, enc=enc)
    _say("c LB", lb)
    _say("c UB", ub)

    # Whole seconds, rounded up: the budget never overestimates what is left.
    elapsed_time = int(time.time() - s_time) + 1
    _say("c Elapsed time: " + str(elapsed_time) + "s")
    timeout = timeout - elapsed_time - 2
    _say("c Executing MaxSAT with " + str(timeout) + "s out of "
         + str(timeout) + "s")

    if msat_path is not None:
        opt, model = _solve_outside(formula, msat_path, timeout, seed)
    else:
        _say("c Solving with Linear MaxSAT")
        msat = LinearMaxSat(formula, seed=seed)
        # The solver reads a limit of 0 as "no limit"; here it means that no
        # time is left, which a negative limit expresses.
        opt = msat.solve(timeout if timeout != 0 else -1)
        model = msat.get_model() if opt is not None else None

    if opt is None:
        return []
    return sut_model.sat_model_to_ca(model, opt + lb)


def _solve_outside(formula, msat_path, timeout, seed):
    """Run the user's MaxSAT program once; return (cost, model).

    Both are None when it reported no solution. The program is started
    from an argument list as: program, WCNF file, seed. Its CPU time is
    limited to `timeout` seconds.
    """
    msat = SystemBlackBox(
        arguments=[str(msat_path.resolve()), SystemBlackBox.Instance,
                   SystemBlackBox.Seed],
        parsing_info=ParsingInfo.from_template(output_format="maxsat",
                                               model_format="binary"),
        max_cpu_time=timeout)
    # Private to this user, and removed when closed, whatever happens.
    with tempfile.NamedTemporaryFile(mode="w+", dir=WCNF_FOLDER,
                                     prefix=WCNF_PREFIX, suffix="",
                                     delete=True) as file_obj:
        formula.write_dimacs(stream=file_obj)
        file_obj.flush()
        msat.run(file_obj.name, seed)
    return msat.cost, msat.model
