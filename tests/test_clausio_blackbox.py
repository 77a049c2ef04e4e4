import os
import subprocess
import signal
import stat
import sys
import textwrap
import time
from contextlib import nullcontext

import psutil
import pytest

from clausio.blackbox import SystemBlackBox
from clausio.running import ParsingInfo

MAXSAT = ParsingInfo.from_template(output_format="maxsat", model_format="binary")


@pytest.fixture
def script(tmp_path):
    """Write an executable stand-in solver and return its path."""
    def write(body, name="solver.py"):
        path = tmp_path / name
        path.write_text("#!" + sys.executable + "\n" + textwrap.dedent(body))
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return str(path)
    return write


@pytest.mark.parametrize("body, cost, model", [
    # binary model of the best of two solutions
    ("""
     import sys
     print("c args", sys.argv[1:])
     print("o 5"); print("o 2"); print("s OPTIMUM FOUND"); print("v 1001")
     """, 2, [1, -2, -3, 4]),
    ("""
     print("s UNSATISFIABLE")
     """, None, None),
    ("", None, None),  # silent
    # a cost without its model line is no usable answer
    ("""
     print("o 3"); print("s UNKNOWN")
     """, None, None),
])
def test_maxsat_output_is_parsed(script, body, cost, model):
    bb = SystemBlackBox([script(body), SystemBlackBox.Instance, SystemBlackBox.Seed],
                        parsing_info=MAXSAT, max_cpu_time=20)
    bb.run("/some/f.wcnf", 42)
    assert bb.cost == cost and bb.model == model
    assert bb.returncode == 0 and not bb.timed_out


def test_placeholders_and_arguments_reach_the_program_literally(script, tmp_path):
    path = script("""
        import sys
        print(repr(sys.argv[1:]))
        sys.stderr.write("warn\\n")
        """)
    odd = "a b; echo $HOME > x"
    bb = SystemBlackBox(arguments=[path, "-x", odd, SystemBlackBox.Instance])
    bb.run(tmp_path / "inst.wcnf")
    assert bb.stdout.strip() == repr(["-x", odd, str(tmp_path / "inst.wcnf")])
    assert bb.stderr == "warn\n"
    assert bb.cost is None and bb.model is None
    with pytest.raises(ValueError):
        SystemBlackBox([path, SystemBlackBox.Seed]).run("inst")


def test_wall_clock_limit_kills_the_process_group_and_keeps_output(script):
    path = script("""
        import subprocess, sys, time
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        print("o 4"); print("v 01", flush=True)
        time.sleep(60)
        """)
    bb = SystemBlackBox([path, SystemBlackBox.Instance], max_clock_time=1, parsing_info=MAXSAT)
    bb.run("inst")
    assert bb.timed_out and bb.returncode != 0
    assert (bb.cost, bb.model) == (4, [-1, 2])


def test_cpu_limit_stops_a_busy_program(script):
    path = script("""
        print("o 9"); print("v 1", flush=True)
        while True:
            pass
        """)
    bb = SystemBlackBox([path, SystemBlackBox.Instance], max_cpu_time=1, parsing_info=MAXSAT)
    bb.run("inst")
    assert bb.returncode < 0 and bb.timed_out  # ended by a signal
    assert (bb.cost, bb.model) == (9, [1])


@pytest.mark.parametrize("limit", [{"max_cpu_time": 0}, {"max_clock_time": -3}])
def test_no_time_left_runs_nothing(script, tmp_path, limit):
    marker = tmp_path / "ran"
    path = script("open(%r, 'w').close()\nprint('o 1'); print('v 1')" % str(marker))
    bb = SystemBlackBox([path, SystemBlackBox.Instance], parsing_info=MAXSAT, **limit)
    bb.run("inst")
    assert not marker.exists() and bb.cost is None and bb.timed_out


def test_memory_limit_applies_to_the_program(script):
    path = script("""
        try:
            block = bytearray(400 * 1024 * 1024)
            print("allocated")
        except MemoryError:
            print("refused")
        """)
    bb = SystemBlackBox([path, SystemBlackBox.Instance], None, False, 200)
    bb.run("inst")
    assert bb.stdout.strip() == "refused"


def test_program_that_cannot_start_raises(tmp_path):
    with pytest.raises(OSError):
        SystemBlackBox([str(tmp_path / "missing"), SystemBlackBox.Instance]).run("x")
    not_executable = tmp_path / "plain.txt"
    not_executable.write_text("echo hi\n")
    with pytest.raises(OSError):
        SystemBlackBox([str(not_executable)]).run("x")


def test_runsolver_and_unbuffer_fall_back_when_missing(script, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable))
    path = script("""print("o 1"); print("v 10")""")
    bb = SystemBlackBox([path, SystemBlackBox.Instance], runsolver=True, unbuffer=True,
                        max_clock_time=20, parsing_info=MAXSAT)
    bb.run("inst")
    assert (bb.cost, bb.model) == (1, [1, -2])


@pytest.mark.parametrize("text", ["o x\nv 1\n", "o 1\nv 1 -2\n"])
def test_malformed_maxsat_output_raises(text):
    with pytest.raises(ValueError, match="line"):
        MAXSAT.parse(text)


def test_bad_construction():
    with pytest.raises(TypeError):
        SystemBlackBox("solver --flag")
    with pytest.raises(ValueError):
        ParsingInfo.from_template(output_format="sat")


@pytest.mark.parametrize("sleeps_after_answering", [False, True])
def test_escaped_grandchild_holding_the_output_ends_with_the_run(
        script, tmp_path, sleeps_after_answering):
    # A grandchild in a session of its own, whose parent has ended, keeps
    # the output pipe open: the run ends when the program does, or at its
    # wall-clock limit, and the grandchild with it.
    pid_file = tmp_path / "escaped.pid"
    path = script("""
        import os, time
        child = os.fork()
        if child == 0:
            os.setsid()
            if os.fork() == 0:
                open(%r, "w").write(str(os.getpid()))
                time.sleep(30)
            os._exit(0)
        os.waitpid(child, 0)
        print("o 1"); print("v 1", flush=True)
        if %r:
            time.sleep(30)
        """ % (str(pid_file), sleeps_after_answering))
    bb = SystemBlackBox([path, SystemBlackBox.Instance], max_clock_time=1,
                        parsing_info=MAXSAT)
    started = time.monotonic()
    bb.run("inst")
    took = time.monotonic() - started
    escaped = psutil.Process(int(pid_file.read_text())) \
        if psutil.pid_exists(int(pid_file.read_text())) else None
    if escaped is not None:
        escaped.kill()
    assert escaped is None or not _alive(escaped)
    assert bb.cost == 1 and bb.timed_out == sleeps_after_answering
    assert took < (6 if sleeps_after_answering else 0.9)


def test_runsolver_path_that_cannot_run_is_refused(script, tmp_path):
    path = script("""print("o 1"); print("v 1")""")
    not_executable = tmp_path / "runsolver"
    not_executable.write_text("")
    for runsolver in ("/nonexistent/runsolver", not_executable):
        with pytest.raises(FileNotFoundError, match="runsolver cannot be run"):
            SystemBlackBox([path, SystemBlackBox.Instance], runsolver=runsolver)


def _alive(process, within=0.0):
    """Whether ``process`` still runs (a zombie does not) after ``within`` s."""
    deadline = time.monotonic() + within
    while True:
        try:
            running = process.status() != psutil.STATUS_ZOMBIE
        except psutil.NoSuchProcess:
            running = False
        if not running or time.monotonic() >= deadline:
            return running
        time.sleep(0.05)


@pytest.mark.parametrize("fails", [False, True])
def test_guard_ends_programs_and_removes_files_only_on_failure(tmp_path, fails):
    from clausio.guard import RunGuard
    leftover = tmp_path / "formula.wcnf"
    leftover.write_text("h 1 0\n")
    pid_file = tmp_path / "child.pid"
    # The program's child escapes to a session of its own; on failure the
    # program is still running.
    program = [sys.executable, "-c", "import subprocess, sys, time\n"
               "child = subprocess.Popen([sys.executable, '-c', 'import time; "
               "time.sleep(60)'], start_new_session=True)\n"
               "open(%r, 'w').write(str(child.pid))\n"
               "time.sleep(60 if %r else 0.5)" % (str(pid_file), fails)]
    read_end, write_end = os.pipe()
    with pytest.raises(RuntimeError) if fails else nullcontext():
        with RunGuard() as guard:
            guard.watch_path(leftover)
            root = psutil.Process(guard.start(program, write_end, write_end))
            os.close(write_end)
            while not pid_file.exists() or not pid_file.read_text():
                time.sleep(0.02)
            child = psutil.Process(int(pid_file.read_text()))
            if fails:
                raise RuntimeError("the runner gave up")
            assert guard.receive()[:2] == ["ended", 0]
    os.close(read_end)
    assert leftover.exists() != fails
    assert not any(_alive(p, within=2) for p in (root, child))
