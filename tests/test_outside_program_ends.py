"""zedado-ruze with outside programs that leave processes behind, remove
their input, fail at once, end oddly, are cut off mid-line, cannot start,
or meet planted modules, a killed or stopped watcher, a full or read-only
/dev/shm and a low hard CPU limit: each run ends as it should, in time,
and leaves no process of the program and no formula file behind."""
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from outside import (left_behind, private_mounts, processes_with, real_program,
                     unique_seconds)
from support import child_env, run_cli

FIXTURES = Path(__file__).parent / "fixtures"
MODEL = FIXTURES / "cli" / "small.acts"
# A formula of 91 KB (2500 variables at --ub 16): more than a /dev/shm of
# 64 KiB holds.
WEBSHOP = Path(__file__).parents[1] / "examples" / "webshop.acts"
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
SPIN = "exec %(python)s -c 'while True: pass'\n"
# The run's times are bounds against a hang, with room for a slow, busy
# machine: QUICK for a program that ends at once, AT_LIMIT for one that
# runs to its limit (a budget of 5 s: 2 s of CPU time, 4 s of wall-clock
# time, 2 s more after SIGTERM).
QUICK, AT_LIMIT = 30, 40
# "... a CPU-time limit, after X of its N CPU seconds": a program that
# signalled itself at once used well under half of its limit.
EARLY_SIGXCPU = re.compile(r"a CPU-time limit, after (\d+\.\d) of its (\d+) "
                           r"CPU seconds and no error output")
LIE = 'exec %(python)s %(liar)s %(rc2)s "$1" '
# A worker that uses 4 s of CPU time. Two of them use more than the 7 s
# of CPU time that a budget of 10 s leaves each process, but each less.
BUSY = ("%(python)s -c 'import time; any(iter(lambda: time.process_time() "
        ">= 4, True))'")
TWO_BUSY = BUSY + " &\n" + BUSY + "\nwait\n"
# Caught at the CPU-time limit: the answer, without a final newline, and
# status 30.
ANSWER_AT_SIGXCPU = (
    '%(python)s %(liar)s %(rc2)s "$1" -c nonl | %(python)s -c \'import '
    'signal, sys; answer = sys.stdin.read(); signal.signal(signal.SIGXCPU, '
    'lambda *_: (sys.stdout.write(answer), sys.exit(30))); '
    'exec(\"while True: pass\")\'\n')
LONG_MODEL_LINE = ("returned a wrong answer: its model line (line 4) is "
                   "longer than 5254 characters, more than the formula's 579 "
                   "variables take")
NO_MODEL_LINE = ("printed 's %s' but no model line ('v ...'): give the "
                 "program's option that prints the model\n")
# Each line of a message is bounded, also one that quotes an error output
# without newlines.
LONGEST_MESSAGE_LINE = 600

# name: (program body, --timeout, status, outcome, text, longest run in s).
# outcome: SUITE (the optimal suite of LB tests), UNKNOWN ("c UNKNOWN"
# after the line given, if any, as a pattern), or the error message after
# "MaxSAT solver 'PROGRAM' " (its start; EARLY_SIGXCPU checks the rest).
CASES = {
    "background_child": (
        SLEEPS + ' < "$1" > /dev/null 2>&1 &\nexec ' + GOOD + ' "$1"\n',
        TIMEOUT, 0, SUITE, None, QUICK),
    # The child's output stays on the program's pipes.
    "setsid_child_holding_the_pipes": (
        "setsid " + SLEEPS + ' &\nexec ' + GOOD + ' "$1"\n',
        TIMEOUT, 0, SUITE, None, QUICK),
    "daemonised_grandchild": (
        'exec %(python)s %(daemonise)s %(marker)s ' + GOOD + ' "$1"\n',
        TIMEOUT, 0, SUITE, None, QUICK),
    # Budget 5 s: the wall-clock limit comes after 4 s.
    "daemonised_grandchild_past_the_limit": (
        'exec %(python)s %(daemonise)s %(marker)s /bin/sleep 100\n',
        5, 0, UNKNOWN, None, AT_LIMIT),
    "input_removed": (
        'cp "$1" "$1.copy.wcnf" && rm -f "$1"\n' + GOOD + ' "$1.copy.wcnf"\n'
        'status=$?\nrm -f "$1.copy.wcnf"\nexit $status\n',
        TIMEOUT, 0, SUITE, None, QUICK),
    # Its answer stands; the folder goes with the run.
    "input_replaced_by_a_folder": (
        'cp "$1" "$1.copy.wcnf" && rm -f "$1" && mkdir "$1" && : > "$1/x"\n'
        + GOOD + ' "$1.copy.wcnf"\nstatus=$?\nrm -f "$1.copy.wcnf"\n'
        'exit $status\n', TIMEOUT, 0, SUITE, None, QUICK),
    "exit_152_at_once": (
        "exit 152\n", TIMEOUT, 1, "failed with status 152 (128 + SIGXCPU), ",
        None, QUICK),
    "own_sigxcpu_at_once": (
        'exec %(python)s -c "import os, signal; '
        'os.kill(os.getpid(), signal.SIGXCPU)"\n',
        TIMEOUT, 1, "failed with status -24 (SIGXCPU), ", None, QUICK),
    # Stopped between a cost line and its model line: the last complete
    # answer counts.
    "cost_line_after_the_last_model": (
        'exec %(python)s %(liar)s %(rc2)s "$1" "+o 1"\n',
        TIMEOUT, 0, SUITE, None, QUICK),
    # A better cost and half its model line when the wall-clock limit
    # stops it: the last complete answer counts.
    "model_line_cut_after_an_answer": (
        GOOD + ' "$1"\nprintf "o 0\\nv 0101"\nexec sleep %(marker)s\n',
        5, 0, SUITE, None, AT_LIMIT),
    # Only half a model line when the CPU-time limit stops it: no answer.
    "only_a_cut_model_line": (
        'printf "o 0\\nv 0101"\n' + SPIN, 5, 0, UNKNOWN, None, AT_LIMIT),
    "unsatisfiable": (
        'echo "s UNSATISFIABLE"\nexit 20\n', TIMEOUT, 0, UNKNOWN,
        "c MaxSAT solver '%(program)s' found no suite of at most 12 tests "
        "\\(s UNSATISFIABLE\\)", QUICK),
    # Long before its limit, by itself, with no answer: said so.
    "no_answer_at_once": (
        'echo "s UNKNOWN"\n', TIMEOUT, 0, UNKNOWN,
        "c MaxSAT solver '%(program)s' ended after (\\d+\\.\\d) s of its 19 "
        "without an answer \\(s UNKNOWN\\)", QUICK),
    # A status line, then a crash: a failure, with its error output.
    "status_line_then_a_segfault": (
        'echo "s OPTIMUM FOUND"\necho "about to fail" >&2\n'
        "sh -c 'kill -SEGV $$'\n", TIMEOUT, 1,
        "failed with status 139 (128 + SIGSEGV):\nabout to fail\n", None,
        QUICK),
    "tab_after_each_tag": (LIE + "tabs\n", TIMEOUT, 0, SUITE, None, QUICK),
    # An answer claimed without its model line: refused, not "no answer".
    "optimum_without_a_model_line": (
        'printf "s OPTIMUM FOUND\\no 0\\n"\nexit 30\n', TIMEOUT, 1,
        NO_MODEL_LINE % "OPTIMUM FOUND", None, QUICK),
    "satisfiable_without_a_model_line": (
        'printf "o 2\\ns SATISFIABLE\\n"\n', TIMEOUT, 1,
        NO_MODEL_LINE % "SATISFIABLE", None, QUICK),
    "rc2_without_its_model_option": (
        'exec %(rc2)s --vnew "$1"\n', TIMEOUT, 1,
        NO_MODEL_LINE % "OPTIMUM FOUND", None, QUICK),
    # Together over the limit of each: no time-out, but what they did.
    "two_busy_processes_then_a_failure": (
        TWO_BUSY + "echo 'gave up' >&2\nexit 1\n", 10, 1,
        "failed with status 1:\ngave up\n", None, QUICK),
    "two_busy_processes_then_an_answer_without_newline": (
        TWO_BUSY + LIE + "-c nonl exit:30\n", 10, 0, SUITE, None, QUICK),
    "answer_without_newline_at_the_cpu_limit": (
        ANSWER_AT_SIGXCPU, 5, 0, SUITE, None, AT_LIMIT),
    # However it arrives, a model line too long for the formula is refused.
    "long_model_line_in_one_write": (
        LIE + "v=more:7500\n", TIMEOUT, 1, LONG_MODEL_LINE, None, QUICK),
    "long_model_line_in_two_writes": (
        LIE + "v=more:7500 split\n", TIMEOUT, 1, LONG_MODEL_LINE, None, QUICK),
    "literal_model_line": (
        'exec %(rc2)s -vv "$1"\n', TIMEOUT, 1, "prints the model in the "
        "literal form (line 4: 'v 1 -2 -3 ", None, QUICK),
    "error_output_without_newlines": (
        "%(python)s -c 'import sys; sys.stderr.write(\"x\" * 2000000)'\n"
        "exit 1\n", TIMEOUT, 1, "failed with status 1:\nxxx", None, QUICK),
    # Too short for the set-up: one line, and no program run.
    "timeout_0": (
        "exec true\n", 0, 0, UNKNOWN, "c The time-out of 0 s is too short: "
        "(?:it ran out during the encoding|the set-up takes 3 s of it "
        "\\(encoding 1 s, margin 2 s\\)), so no time is left for MaxSAT",
        QUICK),
    "timeout_1": (
        "exec true\n", 1, 0, UNKNOWN, "c The time-out of 1 s is too short: "
        "the set-up takes 3 s of it \\(encoding 1 s, margin 2 s\\), so no "
        "time is left for MaxSAT", QUICK),
    "status_line_then_a_python_error": (
        'exec %(python)s -c "print(\'s OPTIMUM FOUND\', flush=True); '
        'raise ValueError(\'no model\')"\n', TIMEOUT, 1,
        "failed with status 1:\nTraceback (most recent call last):\n", None,
        QUICK),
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
    # A program that is not run records no formula file.
    formula = [record.read_text().strip()] if record.exists() else []
    assert left_behind(marker, str(program), *formula) == []
    assert not any(map(os.path.exists, formula))
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stdout
    assert took < longest
    if outcome == SUITE:
        assert len(out.read_text().splitlines()) == LB + 1
        assert "VALIDATION OK" in result.stdout.splitlines()
    elif outcome == UNKNOWN:
        lines = result.stdout.splitlines()
        assert lines[-1] == "c UNKNOWN" and not out.exists()
        assert lines.count("c UNKNOWN") == 1
        assert not re.search(r" -\d+s", result.stdout)  # no negative time
        if text is not None:
            said = re.fullmatch(text % {"program": re.escape(str(program))},
                                lines[-2])
            assert said, lines[-2]
            if said.groups():  # long before the wall-clock limit
                assert float(said.group(1)) < 19 / 2
        else:
            assert "without an answer" not in result.stdout
    else:
        assert result.stderr.startswith("MaxSAT solver '%s' %s"
                                        % (program, outcome)), result.stderr
        assert not out.exists()
        assert max(map(len, result.stderr.splitlines())) \
            < LONGEST_MESSAGE_LINE
        if "Traceback" not in outcome:  # the program's own is quoted
            assert "Traceback" not in result.stderr
        if "SIGXCPU" in outcome:
            early = EARLY_SIGXCPU.search(result.stderr)
            assert early, result.stderr
            used, limit = float(early.group(1)), int(early.group(2))
            assert limit == TIMEOUT - 3 and used < limit / 2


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
        _, err = arrion.communicate(timeout=60)
        assert time.monotonic() - started < QUICK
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


# A child's peak size counts from the process it was forked from, so
# arrion is started by a small process that measures it: it prints
# arrion's status and the peak size in KiB of arrion and the processes it
# waited for.
MEASURE = ("import os, subprocess, sys\n"
           "arrion = subprocess.Popen(sys.argv[1:],\n"
           "                          stdout=subprocess.DEVNULL)\n"
           "_, status, usage = os.wait4(arrion.pid, 0)\n"
           "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)\n")


def test_answer_after_lots_of_output_is_read_in_little_memory(tmp_path, rc2):
    # 200 MB of comment lines before the answer; the whole output held in
    # memory would take arrion past 400 MB.
    flood = ("%s -c \"import sys; w = sys.stdout.buffer.write; line = b'c ' + "
             "b'x' * 998 + b'\\\\n'\n[w(line * 64) for _ in range(3200)]\"\n"
             % sys.executable)
    program, _ = write_program(tmp_path, flood + "exec " + GOOD % {"rc2": rc2}
                               + ' "$1"\n')
    result = run_cli([sys.executable, "-c", MEASURE] + ARRION, "zedado-ruze",
                     MODEL, "--ub", UB, "--msat-path", program)
    status, peak_kib = map(int, result.stdout.split())
    assert status == 0, result.stderr
    assert peak_kib < 200 * 1024


def test_model_line_of_100_mb_is_refused_in_little_memory(tmp_path):
    # For 579 variables; kept whole, the line and its model would take
    # arrion past 1 GB.
    program, record = write_program(
        tmp_path, "exec %s -c \"import sys; w = sys.stdout.buffer.write; "
        "w(b'o 0\\\\nv '); [w(b'0' * 1000000) for _ in range(100)]; "
        "w(b'\\\\n')\"\n" % sys.executable)
    started = time.monotonic()
    result = run_cli([sys.executable, "-c", MEASURE] + ARRION, "zedado-ruze",
                     MODEL, "--ub", UB, "--msat-path", program)
    took = time.monotonic() - started
    status, peak_kib = map(int, result.stdout.split())
    assert status == 1
    assert result.stderr == (
        "MaxSAT solver '%s' returned a wrong answer: its model line (line 2) "
        "is longer than 5254 characters, more than the formula's 579 "
        "variables take\n" % program)
    assert peak_kib < 200 * 1024
    assert took < QUICK
    formula = record.read_text().strip()
    assert left_behind(str(program), formula) == []
    assert not os.path.exists(formula)


def write_unrunnable(tmp_path, case):
    """A program path that cannot be run, for ``case``."""
    path = tmp_path / "solver"
    if case == "folder":
        path.mkdir()
    elif case == "broken_link":
        path.symlink_to(tmp_path / "gone")
        return path, tmp_path / "gone"
    elif case != "missing":
        path.write_bytes({
            "not_executable": b"#!/bin/sh\nexit 0\n",
            "crlf_first_line": b"#!/bin/sh\r\nexit 0\r\n",
            "missing_interpreter": b"#!/nonexistent/sh\nexit 0\n",
        }[case])
        path.chmod(0o644 if case == "not_executable" else 0o755)
    return path, path


# name: what is wrong, as the one line of the refusal says it.
UNRUNNABLE = {
    "not_executable": "it is not executable (its permissions do not let "
                      "this user run it)",
    "folder": "it is a folder, not a program",
    "missing": "there is no such file",
    "broken_link": "it is a symbolic link to a missing file ('%(target)s')",
    "crlf_first_line": "its first line '#!/bin/sh\\r' ends with a carriage "
                       "return (Windows line ends), which the system takes "
                       "as part of the interpreter's name or arguments",
    "missing_interpreter": "its first line names the interpreter "
                           "'/nonexistent/sh', which does not exist",
}


@pytest.mark.parametrize("case", sorted(UNRUNNABLE))
def test_program_that_cannot_run_is_refused_before_the_encoding(tmp_path,
                                                                case):
    given, program = write_unrunnable(tmp_path, case)
    started = time.monotonic()
    result = run_cli(ARRION, "zedado-ruze", MODEL, "--ub", UB,
                     "--msat-path", given)
    assert time.monotonic() - started < QUICK
    assert result.returncode == 1
    assert result.stdout == ""  # before the encoding
    # The path as given, a link not resolved.
    assert result.stderr == "MaxSAT solver '%s' cannot be run: %s\n" % (
        given, UNRUNNABLE[case] % {"target": program})


# In the namespace: mount what the case asks for, run arrion (its status
# goes to the last line), and list what it left in /dev/shm and TMPDIR.
IN_NAMESPACE = """
mode=$1
shift
case $mode in
small) mount -t tmpfs -o size=64k tmpfs /dev/shm ;;
file_size_limit) mount -t tmpfs tmpfs /dev/shm && ulimit -f 100 ;;
read_only) mount -t tmpfs -o ro tmpfs /dev/shm ;;
neither) mount -t tmpfs -o size=64k tmpfs /dev/shm &&
         mount -t tmpfs -o size=64k tmpfs "$TMPDIR" ;;
esac || exit 99
"$@" 2>&1
echo "status $?"
echo "left: $(ls -A /dev/shm "$TMPDIR" | grep clausio_wcnf)"
"""


# name: the line that says where the formula's file went, or why it went
# nowhere.
ROOM = {
    "small": "c The formula's file is in %(tmp)s (/dev/shm: no space left on "
             "device, 64.0 KiB free)",
    "read_only": "c The formula's file is in %(tmp)s (/dev/shm: read-only "
                 "file system)",
    "neither": "MaxSAT solver '%(program)s' was not run: no folder can hold "
               "the formula's file (/dev/shm: no space left on device, 64.0 "
               "KiB free; %(tmp)s: no space left on device, 64.0 KiB free)",
    # 100 blocks of 512 bytes: no folder helps.
    "file_size_limit": "MaxSAT solver '%(program)s' was not run: the "
                       "formula's file is larger than the file-size limit of "
                       "this process (ulimit -f, 50.0 KiB)",
}


@pytest.mark.parametrize("case", sorted(ROOM))
def test_formula_file_goes_where_there_is_room(tmp_path, rc2, case):
    namespace = private_mounts()
    program, _ = write_program(tmp_path, "exec " + GOOD % {"rc2": rc2}
                               + ' "$1"\n')
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = child_env()
    env["TMPDIR"] = str(tmp)
    started = time.monotonic()
    result = subprocess.run(
        namespace + ["sh", "-c", IN_NAMESPACE, "sh", case] + ARRION
        + ["zedado-ruze", str(WEBSHOP), "--ub", "16", "--msat-path",
           str(program)], env=env, capture_output=True, text=True, timeout=120)
    assert time.monotonic() - started < QUICK
    lines = result.stdout.splitlines()
    assert lines[-1] == "left: ", result.stdout  # nothing in either folder
    assert ROOM[case] % {"tmp": tmp, "program": program} in lines
    assert "Traceback" not in result.stdout
    if case in ("neither", "file_size_limit"):
        assert lines[-2] == "status 1"
    else:
        assert lines[-2] == "status 0"
        assert "Test suite size: 13" in lines and "VALIDATION OK" in lines


@pytest.mark.parametrize("body, last", [
    ("exec " + GOOD + ' "$1"\n', "Num forbidden: 1"),
    # At its CPU-time limit, of 1 s here: a time-out, not a failure.
    (SPIN, "c UNKNOWN"),
], ids=["rc2", "spinning"])
def test_hard_cpu_limit_below_the_budget_is_kept(tmp_path, rc2, body, last):
    # The caller's hard limit of 4 CPU seconds, which arrion cannot raise
    # without CAP_SYS_RESOURCE: the program gets 1 s and 3 s of grace.
    tools = [shutil.which("setpriv"), shutil.which("prlimit")]
    if None in tools:
        pytest.skip("setpriv and prlimit (util-linux) are not installed")
    program, record = write_program(tmp_path, body % {
        "rc2": rc2, "python": sys.executable})
    started = time.monotonic()
    result = run_cli([tools[0], "--bounding-set=-sys_resource", tools[1],
                      "--cpu=4"] + ARRION, "zedado-ruze", MODEL, "--ub", UB,
                     "--timeout", TIMEOUT, "--msat-path", program)
    assert time.monotonic() - started < QUICK
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert ("c MaxSAT solver '%s': its CPU-time limit is 1 s, not 17 s: the "
            "hard limit of this process (ulimit -Ht) is 4 s" % program in lines)
    assert lines[-1] == last and result.stderr == ""
    formula = record.read_text().strip()
    assert left_behind(str(program), formula) == []
    assert not os.path.exists(formula)


@pytest.mark.parametrize("stop", [
    # Before or after the watcher has answered the start of the program.
    "kill -STOP $PPID",
    # While the program runs.
    "sleep 1\nkill -STOP $PPID",
], ids=["at_once", "after_a_second"])
def test_stopped_watcher_ends_the_run_long_before_the_limit(tmp_path, stop):
    marker = unique_seconds()
    watcher_pid = tmp_path / "watcher.pid"
    program, record = write_program(
        tmp_path, "echo $PPID > %s\n%s\nexec sleep %s\n"
        % (watcher_pid, stop, marker))
    started = time.monotonic()
    # A budget of 100 s: a run that waited for its wall-clock limit (99 s)
    # did not see the stopped watcher.
    result = run_cli(ARRION, "zedado-ruze", MODEL, "--ub", UB,
                     "--timeout", 100, "--msat-path", program)
    assert time.monotonic() - started < AT_LIMIT
    assert result.returncode == 1
    assert result.stderr == (
        "MaxSAT solver '%s' was not run to its end: the watcher of the "
        "outside program stopped answering (it is suspended, as by SIGSTOP); "
        "the program was stopped\n" % program)
    formula = record.read_text().strip()
    assert left_behind(marker, formula) == []
    assert not os.path.exists(formula)
    watcher = int(watcher_pid.read_text())
    assert not psutil.pid_exists(watcher) or psutil.Process(
        watcher).status() == psutil.STATUS_ZOMBIE


# Blocks SIGCHLD and ignores the signals of the limits, then becomes the
# command given.
LAUNCHER = """
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
for signum in (signal.SIGTERM, signal.SIGXCPU, signal.SIGINT, signal.SIGHUP):
    signal.signal(signum, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
"""
# Fails after half a second, saying what it has of its caller's signals.
SAYS_ITS_SIGNALS = """exec %s -c 'import signal, sys, time
time.sleep(0.5)
ignored = [s.name for s in (signal.SIGCHLD, signal.SIGTERM, signal.SIGXCPU,
           signal.SIGINT, signal.SIGHUP)
           if signal.getsignal(s) == signal.SIG_IGN]
blocked = sorted(s.name for s in signal.pthread_sigmask(signal.SIG_BLOCK, []))
sys.exit("blocked %%s, ignored %%s" %% (blocked, ignored))'
"""


def test_callers_signal_mask_and_dispositions_are_not_inherited(tmp_path):
    # A budget of 100 s: a watcher deaf to its child's end would wait for
    # the wall-clock limit.
    program, record = write_program(tmp_path,
                                    SAYS_ITS_SIGNALS % sys.executable)
    started = time.monotonic()
    result = run_cli([sys.executable, "-c", LAUNCHER, sys.executable, "-m",
                      "arrion.cli"], "zedado-ruze", MODEL, "--ub", UB,
                     "--timeout", 100, "--msat-path", program)
    assert time.monotonic() - started < QUICK
    assert result.returncode == 1
    assert result.stderr == ("MaxSAT solver '%s' failed with status 1:\n"
                             "blocked [], ignored []\n" % program)
    formula = record.read_text().strip()
    assert left_behind(str(program), formula) == []
    assert not os.path.exists(formula)


def test_relative_program_path_without_a_current_folder(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    write_program(work, "exit 0\n")
    result = subprocess.run(
        ["sh", "-c", 'cd "$1" && rm -r "$1" && shift && exec "$@"', "sh",
         str(work)] + ARRION + ["zedado-ruze", str(MODEL), "--ub", str(UB),
                                "--msat-path", "./solver"],
        env=child_env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "MaxSAT solver './solver' cannot be run: the current folder, where "
        "its relative path starts, no longer exists\n")


# Runs RC2 when it is called by the name "mymaxsat".
DISPATCH = """#!/bin/sh
case "${0##*/}" in
mymaxsat) exec %s -vv --vnew "$1" ;;
esac
echo "called as $0" >&2
exit 1
"""


@pytest.mark.parametrize("given, found", [
    # A link to a program that acts on its name: the link is run.
    ("%(bin)s/mymaxsat", True),
    # A name without "/": looked up on the PATH, as a shell does.
    ("mymaxsat", True),
    ("othermaxsat", False),
])
def test_program_is_run_by_the_name_given(tmp_path, rc2, given, found):
    dispatch = tmp_path / "dispatch"
    dispatch.write_text(DISPATCH % rc2)
    dispatch.chmod(0o755)
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "mymaxsat").symlink_to(dispatch)
    env = child_env()
    env["PATH"] = str(folder) + os.pathsep + env["PATH"]
    result = subprocess.run(
        ARRION + ["zedado-ruze", str(MODEL), "--ub", str(UB), "--msat-path",
                  given % {"bin": folder}],
        env=env, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    if found:
        assert result.returncode == 0, result.stderr
        assert "Test suite size: %d" % LB in result.stdout.splitlines()
    else:
        assert result.returncode == 1 and result.stdout == ""
        assert result.stderr == (
            "MaxSAT solver 'othermaxsat' cannot be run: no program of that "
            "name is on the PATH (%s)\n" % env["PATH"])


# In the namespace: a folder mounted "noexec" with a program in it.
NOEXEC = """
mount -t tmpfs -o noexec tmpfs "$1" || exit 99
printf '#!/bin/sh\\nexit 0\\n' > "$1/solver" && chmod 755 "$1/solver"
shift
exec "$@"
"""


def test_program_on_a_noexec_mount_is_refused_saying_so(tmp_path):
    namespace = private_mounts()
    folder = tmp_path / "mounted"
    folder.mkdir()
    result = subprocess.run(
        namespace + ["sh", "-c", NOEXEC, "sh", str(folder)] + ARRION
        + ["zedado-ruze", str(MODEL), "--ub", str(UB), "--msat-path",
           str(folder / "solver")],
        env=child_env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stderr
    assert result.stderr == (
        "MaxSAT solver '%s' cannot be run: it is on a file system mounted "
        "\"noexec\", from which no program may be run\n" % (folder / "solver"))
