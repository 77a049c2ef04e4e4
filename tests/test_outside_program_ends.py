"""zedado-ruze with outside programs that leave processes behind, remove
their input, fail at once, end oddly, or meet planted modules and a killed
watcher: each run ends as it should, in time, and leaves no process of the
program and no formula file behind."""
import os
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from outside import left_behind, processes_with, real_program, unique_seconds
from support import child_env, run_cli

FIXTURES = Path(__file__).parent / "fixtures"
MODEL = FIXTURES / "cli" / "small.acts"
LIAR = FIXTURES / "outside" / "maxsat_liar.py"
DAEMONISE = FIXTURES / "outside" / "daemonise.py"
ARRION = [sys.executable, "-m", "arrion.cli"]
# The lower bound of MODEL at strength 2, and the upper bound given.
LB, UB = 9, 12
# A budget of 20 s leaves the program 17 s of CPU time and 19 s of
# wall-clock time: a run that ends well before waited for nothing.
TIMEOUT = 20

def write_program(tmp_path, body):
    """A solver wrapper that first records the formula file it was given."""
    path = tmp_path / "solver"
    record = tmp_path / "formula.path"
    path.write_text('#!/bin/sh\necho "$1" > %s\n%s' % (record, body))
    path.chmod(0o755)
    return path, record


GOOD = '%(rc2)s -vv --vnew'
SUITE, UNKNOWN = "suite", "unknown"
SLEEPS = "sleep %(marker)s"

# name: (program body, --timeout, status, outcome, text, longest run in s).
# outcome: SUITE (the optimal suite of LB tests), UNKNOWN ("c UNKNOWN"
# after the line given, if any), or the error message after
# "MaxSAT solver 'PROGRAM' ".
CASES = {
    "background_child": (
        SLEEPS + ' < "$1" > /dev/null 2>&1 &\nexec ' + GOOD + ' "$1"\n',
        TIMEOUT, 0, SUITE, None, 8),
    # The child's output stays on the program's pipes.
    "setsid_child_holding_the_pipes": (
        "setsid " + SLEEPS + ' &\nexec ' + GOOD + ' "$1"\n',
        TIMEOUT, 0, SUITE, None, 8),
    "daemonised_grandchild": (
        'exec %(python)s %(daemonise)s %(marker)s ' + GOOD + ' "$1"\n',
        TIMEOUT, 0, SUITE, None, 8),
    # Budget 5 s: the wall-clock limit comes after 4 s.
    "daemonised_grandchild_past_the_limit": (
        'exec %(python)s %(daemonise)s %(marker)s /bin/sleep 100\n',
        5, 0, UNKNOWN, None, 9),
    "input_removed": (
        'cp "$1" "$1.copy.wcnf" && rm -f "$1"\n' + GOOD + ' "$1.copy.wcnf"\n'
        'status=$?\nrm -f "$1.copy.wcnf"\nexit $status\n',
        TIMEOUT, 0, SUITE, None, 8),
    "exit_152_at_once": (
        "exit 152\n", TIMEOUT, 1, "failed with status 152 (128 + SIGXCPU), a "
        "CPU-time limit, after 0.0 of its 1", None, 8),
    "own_sigxcpu_at_once": (
        'exec %(python)s -c "import os, signal; '
        'os.kill(os.getpid(), signal.SIGXCPU)"\n',
        TIMEOUT, 1, "failed with status -24 (SIGXCPU), a CPU-time limit, "
        "after 0.0 of its 1", None, 8),
    # Stopped between a cost line and its model line: the last complete
    # answer counts.
    "cost_line_after_the_last_model": (
        'exec %(python)s %(liar)s %(rc2)s "$1" "+o 1"\n',
        TIMEOUT, 0, SUITE, None, 8),
    "unsatisfiable": (
        'echo "s UNSATISFIABLE"\nexit 20\n', TIMEOUT, 0, UNKNOWN,
        "c MaxSAT solver '%(program)s' found no suite of at most 12 tests "
        "(s UNSATISFIABLE)", 8),
}


@pytest.fixture
def rc2():
    return real_program("rc2.py")


@pytest.mark.parametrize("case", sorted(CASES))
def test_program_run_ends_as_stated(tmp_path, rc2, case):
    body, timeout, status, outcome, text, longest = CASES[case]
    marker = unique_seconds()
    program, record = write_program(tmp_path, body % {
        "python": sys.executable, "daemonise": DAEMONISE, "liar": LIAR,
        "rc2": rc2, "marker": marker})
    out = tmp_path / "suite.csv"
    started = time.monotonic()
    result = run_cli(ARRION, "zedado-ruze", MODEL, "--ub", UB, "--timeout",
                     timeout, "--msat-path", program, "--out-file", out)
    took = time.monotonic() - started
    formula = record.read_text().strip()
    assert left_behind(marker, str(program), formula) == []
    assert not os.path.exists(formula)
    assert result.returncode == status, result.stderr
    assert took < longest
    if outcome == SUITE:
        assert len(out.read_text().splitlines()) == LB + 1
        assert "VALIDATION OK" in result.stdout.splitlines()
    elif outcome == UNKNOWN:
        lines = result.stdout.splitlines()
        assert lines[-1] == "c UNKNOWN" and not out.exists()
        if text is not None:
            assert lines[-2] == text % {"program": program}
    else:
        assert result.stderr.startswith("MaxSAT solver '%s' %s"
                                        % (program, outcome))
        assert "Traceback" not in result.stderr and not out.exists()


def test_modules_of_the_working_folder_are_not_imported(tmp_path, rc2):
    # Each planted module would leave a mark and end the process that
    # imports it. arrion itself is started as its console command is,
    # without the working folder on its path.
    work = tmp_path / "work"
    work.mkdir()
    mark = tmp_path / "imported"
    for name in ("json", "select", "selectors", "signal", "socket", "psutil"):
        (work / (name + ".py")).write_text(
            "open(%r, 'a').write(__name__)\nraise SystemExit(3)\n" % str(mark))
    program, record = write_program(tmp_path, "exec " + GOOD % {"rc2": rc2}
                                    + ' "$1"\n')
    result = run_cli([sys.executable, "-P", "-m", "arrion.cli"],
                     "zedado-ruze", MODEL, "--ub", UB, "--msat-path", program,
                     cwd=work)
    assert result.returncode == 0, result.stderr
    assert "Test suite size: %d" % LB in result.stdout.splitlines()
    assert not mark.exists()


def test_killed_watcher_ends_the_run(tmp_path):
    daemon, child, last = unique_seconds(), unique_seconds(), unique_seconds()
    ready = tmp_path / "ready"
    program, record = write_program(
        tmp_path, '%s %s %s /bin/true\nsleep %s &\n: > %s\nexec sleep %s\n'
        % (sys.executable, DAEMONISE, daemon, child, ready, last))
    arrion = subprocess.Popen(
        ARRION + ["zedado-ruze", str(MODEL), "--ub", str(UB), "--msat-path",
                  str(program)], env=child_env(), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for(ready, arrion)
        # The watcher is the program's parent.
        [root] = processes_with(last)
        watcher = root.parent()
        assert "_watcher.py" in " ".join(watcher.cmdline())
        started = time.monotonic()
        watcher.kill()
        _, err = arrion.communicate(timeout=15)
        assert time.monotonic() - started < 5
        assert arrion.returncode == 1
        assert err.startswith(
            "MaxSAT solver '%s' was not run to its end: the watcher of the "
            "outside program ended during the run (killed by SIGKILL); the "
            "program was stopped" % program), err
        formula = record.read_text().strip()
        assert left_behind(daemon, child, last, formula) == []
        assert not os.path.exists(formula)
    finally:
        arrion.kill()
        arrion.communicate()


def wait_for(path, process, seconds=30):
    deadline = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.05)


def test_answer_after_lots_of_output_is_read_in_little_memory(tmp_path, rc2):
    # 200 MB of comment lines before the answer; the whole output held in
    # memory would take arrion past 400 MB.
    flood = ("%s -c \"import sys; w = sys.stdout.buffer.write; line = b'c ' + "
             "b'x' * 998 + b'\\\\n'\n[w(line * 64) for _ in range(3200)]\"\n"
             % sys.executable)
    program, _ = write_program(tmp_path, flood + "exec " + GOOD % {"rc2": rc2}
                               + ' "$1"\n')
    # A child's peak size counts from the process it was forked from, so
    # arrion is started by a small process that measures it.
    measure = ("import os, subprocess, sys\n"
               "arrion = subprocess.Popen(sys.argv[1:],\n"
               "                          stdout=subprocess.DEVNULL)\n"
               "_, status, usage = os.wait4(arrion.pid, 0)\n"
               "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)\n")
    result = run_cli([sys.executable, "-c", measure] + ARRION, "zedado-ruze",
                     MODEL, "--ub", UB, "--msat-path", program)
    status, peak_kib = map(int, result.stdout.split())
    assert status == 0, result.stderr
    # Of arrion and the processes it waited for.
    assert peak_kib < 200 * 1024
