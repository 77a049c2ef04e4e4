"""zedado-ruze with a real MaxSAT solver program: RC2 of python-sat, and
programs around it that answer wrongly, unreadably, late or not at all."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from arrion.sut import ActsParser
from outside import left_behind, real_program, unique_seconds
from support import child_env, run_cli, suite_rows

MODEL = Path(__file__).parent / "fixtures" / "cli" / "small.acts"
LIAR = Path(__file__).parent / "fixtures" / "outside" / "maxsat_liar.py"
DAEMONISE = Path(__file__).parent / "fixtures" / "outside" / "daemonise.py"
ARRION = [sys.executable, "-m", "arrion.cli"]
# The lower bound of MODEL at strength 2, and the upper bound given.
LB, UB = 9, 12


def solver_wrapper(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


@pytest.fixture
def rc2():
    return real_program("rc2.py")


def zedado_ruze(*args):
    return run_cli(ARRION, "zedado-ruze", MODEL, "--ub", str(UB), *args)


def test_rc2_finds_the_built_in_solvers_suite_size(tmp_path, rc2):
    # RC2 wants its flags, and ignores the seed that follows the file.
    solver = solver_wrapper(tmp_path, "rc2", 'exec %s -vv --vnew "$1"\n' % rc2)
    outside = zedado_ruze("--msat-path", solver)
    built_in = zedado_ruze()
    assert outside.returncode == 0, outside.stderr
    assert "VALIDATION OK" in outside.stdout.splitlines()
    assert len(suite_rows(outside.stdout)) == len(suite_rows(built_in.stdout)) > 0


def test_crashing_rc2_fails_the_command(tmp_path, rc2):
    # Handed a name without the .wcnf suffix, RC2 reads the file as CNF
    # and fails on it.
    solver = solver_wrapper(tmp_path, "rc2", 'ln -s "$1" "%s"\nexec %s "%s"\n'
                            % (tmp_path / "formula", rc2, tmp_path / "formula"))
    result = zedado_ruze("--msat-path", solver)
    assert result.returncode == 1
    assert "c UNKNOWN" not in result.stdout
    assert result.stderr.startswith("MaxSAT solver '%s' failed with status 1:\n"
                                    % solver)
    assert result.stderr.rstrip().splitlines()[-1].startswith("ValueError: ")


def forbidden_first_test():
    """Literals that make the first test A=a2, B=b1, which C1 forbids."""
    x = ActsParser().parse_file(str(MODEL)).x
    return ",".join(str(lit) for lit in (
        -x(0, 0, 0), -x(0, 0, 1), x(0, 0, 2), -x(0, 1, 0), x(0, 1, 1)))


LIE = '%(python)s %(liar)s %(rc2)s "$1" '
SPIN = "%(python)s -c 'while True: pass'\n"
WRONG = "returned a wrong answer: "
UNREADABLE = "wrote unreadable output: "
# Bounds against a hang, with room for a slow, busy machine: QUICK for a
# program that ends at once, AT_LIMIT for one that runs to its limit.
QUICK, AT_LIMIT = 30, 40

# name: (program body, --timeout, status, error message or the suite size
# (None: "c UNKNOWN"), longest run in seconds)
MISBEHAVING = {
    "inflated_cost": (LIE + "o=4", 10000, 1, WRONG + "its cost 4 gives 13 "
                      "tests, more than the upper bound 12", QUICK),
    "negative_cost": (LIE + "o=-1", 10000, 1, WRONG + "its cost -1 gives 8 "
                      "tests, fewer than the lower bound 9", QUICK),
    "cost_not_the_models": (LIE + "o=2", 10000, 1, WRONG + 'its "o" line '
                            "gives cost 2 but its model has cost 0", QUICK),
    "broken_hard_clause": (LIE + "v=zeros", 10000, 1,
                           WRONG + "its model falsifies hard clause ", QUICK),
    "forbidden_test": (LIE + "set:%(forbidden)s", 10000, 1,
                       WRONG + "its model falsifies hard clause ", QUICK),
    "short_model_line": (LIE + "v=cut:10", 10000, 1, WRONG + "its model line "
                         "holds 569 values for the formula's 579 variables",
                         QUICK),
    "unparsable_cost": (LIE + "o=twelve", 10000, 1, UNREADABLE + "line 3: bad "
                        "cost line: 'o twelve'", QUICK),
    "unparsable_model": (LIE + "v=01x1", 10000, 1, UNREADABLE + "line 4: model "
                         "line is not a string of 0 and 1: 'v 01x1'", QUICK),
    "literals_model": (LIE + "'v=1 -2 3 0'", 10000, 1, "prints the model in "
                       "the literal form (line 4: 'v 1 -2 3 0'); this reads "
                       "the bit-string form: give the program's option for "
                       "it", QUICK),
    # Budget 5 s: 2 s of CPU time, and 2 s more of wall-clock time.
    "sleeps": ("sleep 100\n", 5, 0, None, AT_LIMIT),
    "sleeps_after_answering": ('%(rc2)s -vv --vnew "$1"\nsleep 100\n', 5, 0,
                               LB, AT_LIMIT),
    # The shell ends with status 128 + SIGXCPU when its child hits the limit.
    "cpu_limited_under_shell": (SPIN, 5, 0, None, AT_LIMIT),
    "cpu_limited_after_answering": ('%(rc2)s -vv --vnew "$1"\n' + SPIN, 5, 0,
                                    LB, AT_LIMIT),
}


@pytest.mark.parametrize("case", sorted(MISBEHAVING))
def test_misbehaving_program(tmp_path, rc2, case):
    body, timeout, status, expected, longest = MISBEHAVING[case]
    solver = solver_wrapper(tmp_path, "solver", body % {
        "python": sys.executable, "liar": LIAR, "rc2": rc2,
        "forbidden": forbidden_first_test()})
    out = tmp_path / "suite.csv"
    started = time.monotonic()
    # Wrong answers are refused before the suite, not by its validation.
    skip = ["--skip-validation"] if status == 1 else []
    result = zedado_ruze("--msat-path", solver, "--timeout", timeout,
                         "--out-file", out, *skip)
    took = time.monotonic() - started
    assert took < longest
    assert result.returncode == status, result.stderr
    if status == 1:
        assert result.stderr.startswith("MaxSAT solver '%s' %s"
                                        % (solver, expected))
        assert "Traceback" not in result.stderr
        assert not out.exists() and "Test suite size" not in result.stdout
    elif expected is None:
        assert result.stdout.splitlines()[-1] == "c UNKNOWN"
        assert not out.exists()
    else:
        assert took > 2  # ended at the wall-clock or CPU limit
        assert len(out.read_text().splitlines()) == expected + 1
        assert "VALIDATION OK" in result.stdout.splitlines()


# Leaves a daemonised grandchild (a sleep of the given seconds), then waits.
SLOW_SOLVER = """
    import os, subprocess, sys, time
    subprocess.run([sys.executable, %r, %r, "/bin/true"])
    with open(%r, "w") as record:
        record.write("%%d %%s" %% (os.getpid(), sys.argv[1]))
    time.sleep(100)
    """


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM,
                                    signal.SIGHUP, signal.SIGKILL])
def test_solver_and_formula_do_not_outlive_arrion(tmp_path, signum):
    record = tmp_path / "solver.pid"
    solver = tmp_path / "solver.py"
    daemon = unique_seconds()
    solver.write_text("#!%s\n%s" % (sys.executable, SLOW_SOLVER.replace(
        "\n    ", "\n") % (str(DAEMONISE), daemon, str(record))))
    solver.chmod(0o755)
    # A session of its own: the signal reaches arrion alone, as a kill does.
    # A test run in the background, or under nohup, ignores SIGINT or
    # SIGHUP, and its children would inherit that.
    arrion = subprocess.Popen(
        ARRION + ["zedado-ruze", str(MODEL), "--ub", str(UB), "--msat-path",
                  str(solver)], env=child_env(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, start_new_session=True,
        preexec_fn=lambda: signal.signal(signum, signal.SIG_DFL)
        if signum != signal.SIGKILL else None)
    try:
        deadline = time.monotonic() + 30
        while not (record.exists() and record.read_text()):
            assert time.monotonic() < deadline and arrion.poll() is None
            time.sleep(0.05)
        pid, wcnf = record.read_text().split(" ", 1)
        solver_process = psutil.Process(int(pid))
        assert os.path.exists(wcnf)
        arrion.send_signal(signum)
        # Bounds against a hang: each step takes well under a second.
        _, err = arrion.communicate(timeout=30)
        assert arrion.returncode == -signum
        if signum == signal.SIGINT:
            assert err == "SIGINT: Interrupted by Ctrl-C.\n"
        assert gone(solver_process, within=30)
        assert left_behind(daemon, within=30) == []
        assert not os.path.exists(wcnf)
    finally:
        arrion.kill()
        arrion.communicate()


def gone(process, within):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            if process.status() == psutil.STATUS_ZOMBIE:
                return True
        except psutil.NoSuchProcess:
            return True
        time.sleep(0.05)
    process.kill()
    return False
