"""Ctrl-C ends a command at any moment with the package's line and the
signal's status, and leaves no temporary file, also after the suite file
has been written (the write steps put back the handlers they found); a
signal handled in Python ends a long native loop within moments."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import child_env

INTERRUPTED_LINE = "SIGINT: Interrupted by Ctrl-C."

# Seconds from Ctrl-C to the end: a bound against a hang, not a speed
# figure.  Here a run ends within 0.1 s of the signal; a slow, busy 2-core
# machine gets ample room.  The native loops below run for about a
# minute if they miss the signal, well above it.
HANG = 10


def ctrl_c(child, timeout):
    """Ctrl-C to the child's process group, as a terminal sends it; its
    standard output and error and the seconds it took to end."""
    os.killpg(child.pid, signal.SIGINT)
    sent = time.monotonic()
    stdout, stderr = child.communicate(timeout=timeout)
    return stdout, stderr, time.monotonic() - sent


def killed_if_running(child):
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()


def model_file(folder, n_params, constraints):
    path = folder / "model.acts"
    lines = ["[Parameter]"]
    lines += ["P%d (enum) : 0, 1, 2, 3" % p for p in range(n_params)]
    lines += ["[Constraint]"] + list(constraints)
    path.write_text("\n".join(lines) + "\n")
    return path


# Each run lasts a second or more in the step where it is interrupted
# (IPOG validates about 270,000 tuples; DIVEZ-its checks tests with its
# SAT solver while it builds them).
COMMANDS = {
    "IPOG": (["IPOG", "-t", "5"], 12,
             ["P0 != 0 || P1 != 0", "P2 != 1 || P3 != 2"]),
    "DIVEZ-its": (["DIVEZ-its", "-t", "4"], 10,
                  ["P%d != 0" % p for p in range(6)]),
}

# The line after which the signal is sent: one printed while the suite is
# built, the size line printed once the file is complete, the line that
# announces validation.
MOMENTS = {
    ("IPOG", "generation"): "c ***** Extending parameter '8'",
    ("DIVEZ-its", "generation"): "o T:2;",
    ("IPOG", "written"): "Test suite size:",
    ("DIVEZ-its", "written"): "Test suite size:",
    ("IPOG", "validation"): "Validating MCAC...",
    ("DIVEZ-its", "validation"): "Validating real test suite",
}


def interrupt_at(tmp_path, command, moment, started_ignoring=False):
    """Run `command` with a file output, send Ctrl-C to its process group
    once it prints the moment's line; return (status, standard output,
    standard error, seconds from the signal to the end, the files left in
    the output folder)."""
    options, n_params, constraints = COMMANDS[command]
    model = model_file(tmp_path, n_params, constraints)
    out_folder = tmp_path / "out"
    out_folder.mkdir()
    env = child_env()
    # Lines reach the test as they are printed, flushed or not.
    env["PYTHONUNBUFFERED"] = "1"
    child = subprocess.Popen(
        ["arrion"] + options + [str(model), "--out-file",
                                str(out_folder / "suite.csv")],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True,
        # As a shell starts a background job.
        preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        if started_ignoring else None)
    try:
        for line in child.stdout:
            if line.startswith(MOMENTS[command, moment]):
                break
        else:
            pytest.fail("the run ended before the moment: "
                        + child.stderr.read())
        stdout, stderr, elapsed = ctrl_c(child, timeout=30)
    finally:
        killed_if_running(child)
    left = sorted(p.name for p in out_folder.iterdir())
    return child.returncode, stdout, stderr, elapsed, left


@pytest.mark.parametrize("command, moment", sorted(MOMENTS))
def test_ctrl_c_ends_the_run_at_once(tmp_path, command, moment):
    status, stdout, stderr, elapsed, left = interrupt_at(tmp_path, command,
                                                         moment)
    assert status == -signal.SIGINT, stdout + stderr
    assert stderr.splitlines() == [INTERRUPTED_LINE]
    assert "VALIDATION" not in stdout
    assert elapsed < HANG
    assert left == ([] if moment == "generation" else ["suite.csv"])


def test_ctrl_c_after_the_write_also_when_started_ignoring_it(tmp_path):
    # The package's handler replaces an inherited "ignore" at start; the
    # write steps must not bring the "ignore" back.
    status, stdout, stderr, _, _ = interrupt_at(tmp_path, "IPOG",
                                                "validation",
                                                started_ignoring=True)
    assert status == -signal.SIGINT, stdout + stderr
    assert stderr.splitlines() == [INTERRUPTED_LINE]


# The command held while it loads a module, as if that module took long to
# load: a finder ahead of the others waits when the module is asked for.
WHILE_LOADING = textwrap.dedent("""
    import sys, time
    held, model = sys.argv[1:]

    class Hold:
        def find_spec(self, name, path=None, target=None):
            if name == held:
                print("loading " + name, flush=True)
                time.sleep(120)
            return None

    sys.meta_path.insert(0, Hold())
    sys.argv = ["arrion", "IPOG", model]
    from arrion.cli.__main__ import main
    main()
""")


# psutil and numpy load before any native module (and its Ctrl-C handler),
# fast_ts is the first of those.
@pytest.mark.parametrize("module", ["psutil", "numpy", "arrion.sut.fast_ts"])
def test_ctrl_c_while_the_modules_load(tmp_path, module):
    model = model_file(tmp_path, 3, [])
    child = subprocess.Popen(
        [sys.executable, "-c", WHILE_LOADING, module, str(model)],
        env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True)
    try:
        assert child.stdout.readline() == "loading " + module + "\n"
        stdout, stderr, elapsed = ctrl_c(child, timeout=60)
    finally:
        killed_if_running(child)
    # The line and the signal's status (130 in a shell), no traceback.
    assert child.returncode == -signal.SIGINT, stdout + stderr
    assert stderr.splitlines() == [INTERRUPTED_LINE]
    assert elapsed < HANG


def test_native_handler_is_left_in_place_for_the_end_of_the_process():
    # Python puts back the default action, as it shuts down, of a signal
    # for which it records a handler; with the default action on record it
    # leaves the native handler alone, so Ctrl-C in a run's last moments
    # still gives the line.
    code = ("import os, signal, arrion.cli.__main__\n"
            "print(signal.getsignal(signal.SIGINT) is signal.SIG_DFL,"
            " flush=True)\n"
            "os.kill(os.getpid(), signal.SIGINT)\n"
            "print('survived')\n")
    child = subprocess.run([sys.executable, "-c", code], env=child_env(),
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == -signal.SIGINT
    assert child.stdout == "True\n"
    assert child.stderr.splitlines() == [INTERRUPTED_LINE]


# Each loop runs for about a minute in one native call (here; several
# times HANG on a machine twice as fast): the validation walk over 330
# million covered tuples, the fast pool's loading of 135 million t-sets
# that the suite already covers, the job splitting's walk over 135 million
# parameter tuples.  A Python handler, as a library user or a job's
# termination guard sets one, must end it at once.
NATIVE_LOOP = textwrap.dedent("""
    import signal, sys
    from arrion.sut import SystemUnderTest, fast_tupls
    from arrion.sut.test_suite import FastTestSuite
    from arrion.alg.ca.divez import fast_pool_mngr

    def validation_walk():
        suite = FastTestSuite(SystemUnderTest([1] * 300))
        suite.add_test([0] * 300)
        return lambda: list(suite.iter_uncov_tupls(4))

    def pool_filling():
        pool = fast_pool_mngr.newFastPoolManager([1] * 240, 4)
        fast_pool_mngr.add_test_case(pool, [0] * 240)
        return lambda: fast_pool_mngr.fill_pool(pool)

    def job_splitting():
        return lambda: list(fast_tupls.iterChunkTuples([1] * 240, 4, 10**15))

    loop = globals()[sys.argv[1]]()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        print("looping", flush=True)
        loop()
    except KeyboardInterrupt:
        sys.exit(3)
""")


@pytest.mark.parametrize("loop", ["validation_walk", "pool_filling",
                                  "job_splitting"])
def test_native_loop_notices_a_signal_handled_in_python(loop):
    child = subprocess.Popen([sys.executable, "-c", NATIVE_LOOP, loop],
                             env=child_env(), stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "looping\n"
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        child.wait(timeout=60)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
        child.communicate()
    assert child.returncode == 3
    assert elapsed < HANG
