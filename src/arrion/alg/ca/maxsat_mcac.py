"""ZedADO-RUZE: a whole covering array as one MaxSAT optimisation.

A model of cost c is a suite of lb + c tests. The formula is solved by an
outside MaxSAT solver program, or by the built-in linear MaxSAT solver.
"""
import errno
import os
import resource
import shutil
import signal
import sys
import tempfile
import time

from clausio.blackbox import (ANSWER_STATUSES, ProgramNotStarted,
                              SystemBlackBox, program_problem)
from clausio.guard import RunGuard, RunGuardFailed
from clausio.memory import NO_LIMIT, memory_limits
from clausio.running import (LiteralModelLine, ModelLineTooLong, ParsingInfo,
                             UnreadableOutput)
from arrion.enc._bulk import EncodingTimeout
from arrion.memory.estimates import (BYTES_PER_FILE_CLAUSE,
                                     BYTES_PER_SUITE_CLAUSE)
from arrion.memory.fit import Room
from arrion.enc.ca.maxsat import encode_maxsat
from arrion.enc.linear import LinearMaxSat
from arrion.alg.ca.outside_answer import WrongAnswer, checked_cost
from arrion.alg.ca.progress import (elapsed_seconds, report_encoding_done,
                                    report_start, say)

# The outside solver reads the formula from memory-backed storage, or from
# the temporary folder (TMPDIR) when that has no room for it.
WCNF_FOLDER = "/dev/shm/"
WCNF_PREFIX = "clausio_wcnf"
# Solvers pick their reader by the file name's suffix.
WCNF_SUFFIX = ".wcnf"
# Lines of a failed solver's error output that its report quotes, and the
# characters kept of each: an output without newlines is one line.
ERROR_TAIL_LINES = 20
ERROR_LINE_CHARS = 400
# Errors that say that a folder has no room for the formula's file.
_NO_ROOM = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
# Statuses that say that the output holds a model.
CLAIMS_A_MODEL = ("OPTIMUM FOUND", "SATISFIABLE")
# Wall-clock seconds a program gets beyond its CPU-time limit, so that a
# program that waits instead of computing is stopped too.
WALL_CLOCK_GRACE = 2


class MaxSatSolverFailed(RuntimeError):
    """The outside MaxSAT solver ended in failure without an answer."""


def run_maxsat_mcac(sut_model, strength, ub, timeout, seed=1, enc='ccx',
                    msat_path=None):
    """Return the suite of the best model found within `timeout`, or [].

    An outside program that cannot be run is refused before the encoding
    (`MaxSatSolverFailed`). `msat_path` given as text is taken as a shell
    takes a command: a name without "/" is looked up on the PATH."""
    program = None if msat_path is None else _checked_program(msat_path)
    s_time = time.time()
    say("c Encoding MaxSAT '" + str(enc) + "' ...")
    try:
        lb, formula = encode_maxsat(sut_model, ub, strength, enc=enc,
                                    deadline=s_time + timeout,
                                    formula_file=msat_path is not None)
    except EncodingTimeout:
        # The budget is spent before any solving: no suite in time (the
        # caller says "c UNKNOWN").
        say("c The time-out of %s s is too short: it ran out during the "
            "encoding, so no time is left for MaxSAT" % timeout)
        return []
    report_encoding_done(lb, ub, s_time)
    budget = timeout
    timeout = _time_left(budget, s_time)
    if timeout <= 0:
        _say_no_time_left(budget, s_time, "encoding")
        return []
    report_start("MaxSAT", timeout)

    if program is not None:
        opt, model = _solve_outside(formula, program, seed, budget, s_time,
                                    lb, ub)
    else:
        say("c Solving with Linear MaxSAT")
        msat = LinearMaxSat(formula, seed=seed)
        opt = msat.solve(timeout)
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


def _say_no_time_left(budget, s_time, set_up):
    """One line: `budget` leaves no time once the set-up (`set_up` in
    words) and the margin are taken off."""
    spent = elapsed_seconds(s_time)
    say("c The time-out of %s s is too short: the set-up takes %d s of it "
        "(%s %d s, margin 2 s), so no time is left for MaxSAT"
        % (budget, spent + 2, set_up, spent))


def _solve_outside(formula, program, seed, budget, s_time, lb, ub):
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
    try:
        msat = _run_with_formula(program, formula, seed, budget, s_time)
    except RunGuardFailed as error:
        # The watcher failed before the program was started.
        raise MaxSatSolverFailed("MaxSAT solver '" + program + "' was not "
                                 "run: " + str(error)) from None
    if msat is None:
        return None, None  # no time left to run it
    if _failed(msat):
        raise MaxSatSolverFailed(
            "MaxSAT solver '" + program + "' failed with "
            + _ending(msat) + _error_tail(msat.stderr))
    if msat.model is None:
        if msat.status in CLAIMS_A_MODEL and msat.ended_by_itself():
            # An answer claimed but not given: a missing option, not a lack
            # of time (a model line cut at a limit is no end by itself).
            raise MaxSatSolverFailed(
                "MaxSAT solver '" + program + "' printed 's " + msat.status
                + "' but no model line ('v ...'): give the program's option "
                "that prints the model")
        if msat.status == "UNSATISFIABLE":
            say("c MaxSAT solver '" + program + "' found no suite of at most "
                + str(ub) + " tests (s UNSATISFIABLE)")
        elif not msat.timed_out:
            say("c MaxSAT solver '%s' ended after %.1f s of its %s without an "
                "answer%s" % (program, msat.wall_seconds,
                              _number(msat.max_clock_time),
                              "" if msat.status is None
                              else " (s " + msat.status + ")"))
        return None, None
    try:
        cost = checked_cost(formula, msat.model, msat.cost, lb, ub)
    except WrongAnswer as error:
        raise MaxSatSolverFailed("MaxSAT solver '" + program
                                 + "' returned a wrong answer: "
                                 + str(error)) from None
    return cost, msat.model


def _program_path(msat_path):
    """The program's absolute path, its symbolic links not resolved: a
    program may act on the name that it is called by. A name without "/"
    given as text is looked up on the PATH, as a shell does."""
    given = os.fspath(msat_path)
    if isinstance(msat_path, str) and os.sep not in given:
        found = shutil.which(given)
        if found is None:
            searched = os.environ.get("PATH", os.defpath)
            raise MaxSatSolverFailed(
                "MaxSAT solver '" + given + "' cannot be run: no program of "
                "that name is on the PATH (" + searched + ")"
                + _in_current_folder(given))
        given = found
    try:
        return os.path.abspath(given)
    except FileNotFoundError:
        raise MaxSatSolverFailed(
            "MaxSAT solver '" + given + "' cannot be run: the current folder, "
            "where its relative path starts, no longer exists") from None


def _in_current_folder(name):
    """A hint for a program of that name in the current folder."""
    return ("; for the one in the current folder give './" + name + "'"
            if os.path.isfile(name) else "")


def _checked_program(msat_path):
    """The program's path; a program that cannot be run is refused,
    naming what is wrong."""
    program = _program_path(msat_path)
    problem = program_problem(program)
    if problem is not None:
        raise MaxSatSolverFailed("MaxSAT solver '" + program + "' cannot be "
                                 "run: " + problem)
    return program


def _run_with_formula(program, formula, seed, budget, s_time):
    """The finished runner of `program` on a temporary WCNF file of
    `formula`, with what is left of `budget` once the file is written;
    None when nothing is left."""
    with RunGuard() as guard:
        wcnf_path = _write_formula(program, formula, guard)
        try:
            time_left = _time_left(budget, s_time)
            if time_left <= 0:
                _say_no_time_left(budget, s_time,
                                  "encoding and the formula's file")
                return None
            return _run_program(program, wcnf_path, seed, time_left, guard,
                                formula.nv)
        finally:
            _remove_formula_file(wcnf_path)


def _formula_folders(formula):
    """Where the formula's file may go, in order of preference: memory,
    then the temporary folder. Inside a memory cgroup the file in memory is
    memory of the cgroup, and past its limit the kernel kills the writer
    instead of saying that there is no room: there the file goes to the
    temporary folder first unless it fits beside the solver's copy."""
    folders = [WCNF_FOLDER]
    try:
        temporary = tempfile.gettempdir()
    except OSError:
        return folders  # none usable: the first folder's failure tells
    if os.path.realpath(temporary) != os.path.realpath(WCNF_FOLDER):
        if _file_in_memory_fits(formula):
            folders.append(temporary)
        else:
            folders.insert(0, temporary)
    return folders


def _file_in_memory_fits(formula):
    # Where the file goes is no refusal: --no-memory-check leaves it alone.
    limits = memory_limits()
    if limits.cgroup == NO_LIMIT:
        return True
    n_clauses = len(formula.hard_clauses) + len(formula.soft_clauses)
    return Room(limits).met(n_clauses * (BYTES_PER_FILE_CLAUSE
                                         + BYTES_PER_SUITE_CLAUSE)) is None


def _write_formula(program, formula, guard):
    """Write `formula` to a new file in the first folder that can hold it;
    return the file's path. Files that could not be finished are removed
    at once."""
    refusals = []
    for folder in _formula_folders(formula):
        try:
            path = _write_formula_into(folder, formula, guard)
        except OSError as error:
            _refuse_over_file_size_limit(program, error)
            refusals.append(_refusal(folder, error))
            continue
        if refusals:
            say("c The formula's file is in " + folder + " ("
                + "; ".join(refusals) + ")")
        return path
    raise MaxSatSolverFailed(
        "MaxSAT solver '" + program + "' was not run: no folder can hold the "
        "formula's file (" + "; ".join(refusals) + ")")


def _write_formula_into(folder, formula, guard):
    # Private to this user. The program may remove or rename the file, or
    # put anything in its place; its removal minds none of that.
    file_obj = tempfile.NamedTemporaryFile(
        mode="w+", dir=folder, prefix=WCNF_PREFIX, suffix=WCNF_SUFFIX,
        delete=False)
    try:
        guard.watch_path(file_obj.name)
        with file_obj:
            formula.write_dimacs(stream=file_obj)
    except BaseException:
        _remove_formula_file(file_obj.name)
        raise
    return file_obj.name


def _refuse_over_file_size_limit(program, error):
    """A file larger than this process may write (ulimit -f) fits in no
    folder: said as such."""
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if error.errno == errno.EFBIG and limit != resource.RLIM_INFINITY:
        raise MaxSatSolverFailed(
            "MaxSAT solver '" + program + "' was not run: the formula's file "
            "is larger than the file-size limit of this process (ulimit -f, "
            + _size(limit) + ")") from None


def _refusal(folder, error):
    """Why `folder` cannot hold the formula's file, in words."""
    text = folder.rstrip("/") + ": " + (error.strerror or str(error)).lower()
    if error.errno is not None and error.errno in _NO_ROOM:
        try:
            room = shutil.disk_usage(folder).free
            text += ", " + _size(room) + " free"
        except OSError:
            pass
    return text


def _size(count):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if count < 1024 or unit == "GiB":
            return ("%d %s" % (count, unit) if unit == "bytes"
                    else "%.1f %s" % (count, unit))
        count /= 1024


def _remove_formula_file(path):
    """Remove whatever is at the formula's path now: nothing, the file, or
    what the program put there (a folder, a link, a pipe)."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        # The answer stands; the leftover is named.
        print("The formula's file " + path + " could not be removed: "
              + (error.strerror or str(error)).lower(), file=sys.stderr,
              flush=True)


def _run_program(program, wcnf_path, seed, time_left, guard, variables):
    """The finished runner of `program` on `wcnf_path`, a formula of
    `variables` variables."""
    msat = SystemBlackBox(
        arguments=[program, SystemBlackBox.Instance, SystemBlackBox.Seed],
        parsing_info=ParsingInfo.from_template(output_format="maxsat",
                                               model_format="binary",
                                               variables=variables),
        max_cpu_time=time_left,
        max_clock_time=time_left + WALL_CLOCK_GRACE)
    for sentence in msat.limits_kept():
        say("c MaxSAT solver '" + program + "': " + sentence)
    try:
        msat.run(wcnf_path, seed, guard=guard)
    except ProgramNotStarted as error:
        raise MaxSatSolverFailed("MaxSAT solver '" + program + "' could not "
                                 "be started: " + error.strerror) from None
    except LiteralModelLine as error:
        raise MaxSatSolverFailed(
            "MaxSAT solver '" + program + "' prints the model in the literal "
            "form (line %d: %s); this reads the bit-string form: give the "
            "program's option for it" % (error.lineno, error.quoted)) from None
    except ModelLineTooLong as error:
        raise MaxSatSolverFailed(
            "MaxSAT solver '" + program + "' returned a wrong answer: its "
            "model line (line %d) is longer than %d characters, more than "
            "the formula's %d variables take" % (error.lineno, error.limit,
                                                 error.variables)) from None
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
    """No model, no time-out, and an end by a signal or with a status that
    is none of the MaxSAT Evaluations' answers: a crash, whatever "s"
    line came before it."""
    return (msat.model is None and not msat.timed_out
            and msat.returncode not in ANSWER_STATUSES)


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
                 % (msat.process_cpu_seconds, _number(msat.cpu_limit)))
    return text


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return None


def _number(value):
    return str(int(value)) if value == int(value) else str(value)


def _error_tail(text):
    lines = [_bounded(line)
             for line in text.rstrip().splitlines()[-ERROR_TAIL_LINES:]]
    return (":\n" + "\n".join(lines)) if lines else " and no error output"


def _bounded(line):
    """`line`, its middle cut out when it is longer than
    `ERROR_LINE_CHARS`."""
    if len(line) <= ERROR_LINE_CHARS:
        return line
    half = ERROR_LINE_CHARS // 2
    return (line[:half] + " [... %d characters ...] " % (len(line) - 2 * half)
            + line[-half:])
