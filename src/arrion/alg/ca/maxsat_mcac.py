"""ZedADO-RUZE: a whole covering array as one MaxSAT optimisation.

A model of cost c is a suite of lb + c tests. The formula is solved by an
outside MaxSAT solver program, or by the built-in linear MaxSAT solver.
"""
import signal
import tempfile
import time

from clausio.blackbox import SystemBlackBox
from clausio.guard import RunGuard, RunGuardFailed
from clausio.running import ParsingInfo, UnreadableOutput
from arrion.enc._bulk import EncodingTimeout
from arrion.enc.ca.maxsat import encode_maxsat
from arrion.enc.linear import LinearMaxSat
from arrion.alg.ca.outside_answer import WrongAnswer, checked_cost
from arrion.file_cleanup import remove_if_present
from arrion.alg.ca.progress import (elapsed_seconds, report_encoding_done,
                                    report_start, say)

# The outside solver reads the formula from memory-backed storage.
WCNF_FOLDER = "/dev/shm/"
WCNF_PREFIX = "clausio_wcnf"
# Solvers pick their reader by the file name's suffix.
WCNF_SUFFIX = ".wcnf"
# Lines of a failed solver's error output that its report quotes.
ERROR_TAIL_LINES = 20
# Wall-clock seconds a program gets beyond its CPU-time limit, so that a
# program that waits instead of computing is stopped too.
WALL_CLOCK_GRACE = 2


class MaxSatSolverFailed(RuntimeError):
    """The outside MaxSAT solver ended in failure without an answer."""


def run_maxsat_mcac(sut_model, strength, ub, timeout, seed=1, enc='ccx',
                    msat_path=None):
    """Return the suite of the best model found within `timeout`, or []."""
    s_time = time.time()
    say("c Encoding MaxSAT '" + str(enc) + "' ...")
    try:
        lb, formula = encode_maxsat(sut_model, ub, strength, enc=enc,
                                    deadline=s_time + timeout)
    except EncodingTimeout:
        # The budget is spent before any solving: no suite in time.
        say("c UNKNOWN")
        return []
    report_encoding_done(lb, ub, s_time)
    budget = timeout
    timeout = _time_left(budget, s_time)
    report_start("MaxSAT", timeout)

    if msat_path is not None:
        opt, model = _solve_outside(formula, msat_path, seed, budget, s_time,
                                    lb, ub)
    else:
        say("c Solving with Linear MaxSAT")
        msat = LinearMaxSat(formula, seed=seed)
        # The solver reads a limit of 0 as "no limit"; here it means that no
        # time is left, which a negative limit expresses.
        opt = msat.solve(timeout if timeout != 0 else -1)
        model = msat.get_model() if opt is not None else None

    if opt is None:
        return []
    return sut_model.sat_model_to_ca(model, opt + lb)


def _time_left(budget, s_time):
    """Seconds of `budget` left since `s_time`, less a margin of 2.

    Elapsed time counts in whole seconds rounded up, so that the result
    never overestimates what is left.
    """
    return budget - elapsed_seconds(s_time) - 2


def _solve_outside(formula, msat_path, seed, budget, s_time, lb, ub):
    """Run the user's MaxSAT program once; return (cost, model).

    Both are None when it reported no solution. The program is started
    from an argument list as: program, WCNF file, seed. Its CPU time, and
    its wall-clock time with a short grace, are limited to what is left of
    `budget` (seconds since `s_time`) once the file is written, which takes
    long for large formulas. Neither the program, nor any process it
    starts, nor the file outlive this call or this process.
    Raises `MaxSatSolverFailed` when the program fails without an answer,
    writes output that cannot be read, or gives an answer that does not fit
    the formula or the bounds `lb` and `ub`, and when the watcher of the run
    fails.
    """
    program = str(msat_path.resolve())
    try:
        msat = _run_with_formula(program, formula, seed, budget, s_time)
    except RunGuardFailed as error:
        # The watcher failed before the program was started.
        raise MaxSatSolverFailed("MaxSAT solver '" + program + "' was not "
                                 "run: " + str(error)) from None
    if _failed(msat):
        raise MaxSatSolverFailed(
            "MaxSAT solver '" + program + "' failed with "
            + _ending(msat) + _error_tail(msat.stderr))
    if msat.model is None:
        if msat.status == "UNSATISFIABLE":
            say("c MaxSAT solver '" + program + "' found no suite of at most "
                + str(ub) + " tests (s UNSATISFIABLE)")
        return None, None
    try:
        cost = checked_cost(formula, msat.model, msat.cost, lb, ub)
    except WrongAnswer as error:
        raise MaxSatSolverFailed("MaxSAT solver '" + program
                                 + "' returned a wrong answer: "
                                 + str(error)) from None
    return cost, msat.model


def _run_with_formula(program, formula, seed, budget, s_time):
    """The finished runner of `program` on a temporary WCNF file of
    `formula`, with what is left of `budget` once the file is written."""
    # Private to this user. The program may remove or rename the file, so
    # its removal does not mind it being gone already.
    with RunGuard() as guard, tempfile.NamedTemporaryFile(
            mode="w+", dir=WCNF_FOLDER, prefix=WCNF_PREFIX,
            suffix=WCNF_SUFFIX, delete=False) as file_obj:
        try:
            guard.watch_path(file_obj.name)
            formula.write_dimacs(stream=file_obj)
            file_obj.flush()
            return _run_program(program, file_obj.name, seed,
                                _time_left(budget, s_time), guard)
        finally:
            remove_if_present(file_obj.name)


def _run_program(program, wcnf_path, seed, time_left, guard):
    """The finished runner of `program` on `wcnf_path`."""
    msat = SystemBlackBox(
        arguments=[program, SystemBlackBox.Instance, SystemBlackBox.Seed],
        parsing_info=ParsingInfo.from_template(output_format="maxsat",
                                               model_format="binary"),
        max_cpu_time=time_left,
        max_clock_time=time_left + WALL_CLOCK_GRACE)
    try:
        msat.run(wcnf_path, seed, guard=guard)
    except UnreadableOutput as error:
        # The program has ended: no failure for the guard to act on.
        raise MaxSatSolverFailed("MaxSAT solver '" + program
                                 + "' wrote unreadable output: "
                                 + str(error)) from None
    except RunGuardFailed as error:
        raise MaxSatSolverFailed("MaxSAT solver '" + program + "' was not run "
                                 "to its end: " + str(error)) from None
    return msat


def _failed(msat):
    """A non-zero status, no time-out, no model and no "s" line: a crash,
    not an answer (MaxSAT solvers may end with a non-zero status that
    encodes their answer)."""
    return (msat.returncode != 0 and not msat.timed_out
            and msat.model is None and msat.status is None)


def _ending(msat):
    """How the program ended, in words: its status, the signal that it
    stands for, and for a CPU-time limit's, the CPU time it had used of
    its limit."""
    code = msat.returncode
    text = "status " + str(code)
    if code < 0 and _signal_name(-code):
        text += " (" + _signal_name(-code) + ")"
    elif code > 128 and _signal_name(code - 128):
        text += " (128 + " + _signal_name(code - 128) + ")"
    if code in (-signal.SIGXCPU, 128 + signal.SIGXCPU):
        text += (", a CPU-time limit, after %.1f of its %s CPU seconds"
                 % (msat.cpu_seconds, _number(msat.max_cpu_time)))
    return text


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return None


def _number(value):
    return str(int(value)) if value == int(value) else str(value)


def _error_tail(text):
    lines = text.rstrip().splitlines()[-ERROR_TAIL_LINES:]
    return (":\n" + "\n".join(lines)) if lines else " and no error output"
