import errno
import os
import socket
import subprocess
import signal
import stat
import sys
import textwrap
import threading
import time
from contextlib import nullcontext

import psutil
import pytest

from clausio import blackbox
from clausio.blackbox import ProgramNotStarted, SystemBlackBox
from clausio.guard import RunGuard, RunGuardFailed
from clausio.running import (LiteralModelLine, ModelLineTooLong, ParsingInfo,
                             UnreadableOutput)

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


# Children of a program under a CPU-time limit of 2 s, reaped by the
# program itself, which then fails. Each child below the limit stops
# computing once its own CPU time reaches 1.8 s, however busy the machine;
# the second then idles until a second after the first has ended, so that
# the two do not end together.
CHILD_CPU = """
import subprocess, sys, time
BUSY = "import sys, time\\nwhile time.process_time() < 1.8: pass\\n"
first = subprocess.Popen([sys.executable, "-c", BUSY])
second = subprocess.Popen([sys.executable, "-c", BUSY + "sys.stdin.read()"],
                          stdin=subprocess.PIPE)
first.wait()
time.sleep(1)
second.stdin.close()
second.wait()
sys.exit(1)
"""
CHILD_PAST_THE_LIMIT = """
import subprocess, sys
subprocess.run([sys.executable, "-c", "while True: pass"])
sys.exit(1)
"""


@pytest.mark.parametrize("body, timed_out", [(CHILD_CPU, False),
                                             (CHILD_PAST_THE_LIMIT, True)])
def test_a_time_out_is_a_process_that_reached_the_cpu_limit(script, body,
                                                             timed_out):
    bb = SystemBlackBox([script(body)], max_cpu_time=2)
    bb.run("inst")
    assert bb.returncode == 1 and bb.timed_out == timed_out
    if not timed_out:  # together above the limit, each below it
        assert bb.cpu_seconds >= 3.6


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


@pytest.mark.parametrize("start, mode, reason", [
    (None, None, "there is no such file"),
    (b"echo hi\n", 0o644, "it is not executable (its permissions do not let "
                          "this user run it)"),
    (b"", 0o755, "the system cannot run it: it is no program for this "
                 "machine and has no first line '#!INTERPRETER'"),
    (b"#!/bin/sh\r\necho hi\r\n", 0o755,
     "its first line '#!/bin/sh\\r' ends with a carriage return (Windows "
     "line ends), which the system takes as part of the interpreter's name "
     "or arguments"),
    (b"#! /nonexistent/python -u\n", 0o755, "its first line names the "
     "interpreter '/nonexistent/python', which does not exist"),
], ids=["missing", "not_executable", "empty", "crlf", "missing_interpreter"])
def test_program_that_cannot_start_raises_saying_why(tmp_path, start, mode,
                                                     reason):
    program = tmp_path / "solver"
    if start is not None:
        program.write_bytes(start)
        program.chmod(mode)
    with pytest.raises(ProgramNotStarted) as failure:
        SystemBlackBox([str(program), SystemBlackBox.Instance]).run("x")
    assert isinstance(failure.value, OSError)
    assert failure.value.strerror == reason
    assert str(failure.value) == str(program) + ": " + reason


def test_failed_start_in_the_child_is_a_program_not_started():
    # Any exception of the start, here the limits' setting in the child
    # (a soft limit above the hard one), is the program's failure to start.
    read_end, write_end = os.pipe()
    try:
        with RunGuard() as guard:
            with pytest.raises(ProgramNotStarted) as failure:
                guard.start(["/bin/true"], write_end, write_end,
                            [("RLIMIT_CPU", 5, 2)])
    finally:
        os.close(read_end)
        os.close(write_end)
    assert failure.value.errno is None
    assert failure.value.strerror == (
        "its limits could not be set: ValueError: current limit exceeds "
        "maximum limit")


def test_watcher_stopped_before_it_answers_the_start_is_lost_at_once():
    # The program may stop its watcher (its parent) before the watcher has
    # confirmed the start: waiting for that answer must not take its whole
    # time (30 s) either.
    read_end, write_end = os.pipe()
    try:
        with RunGuard() as guard:
            os.kill(guard._watcher.pid, signal.SIGSTOP)
            started = time.monotonic()
            with pytest.raises(RunGuardFailed) as failure:
                guard.start(["/bin/true"], write_end, write_end)
            waited = time.monotonic() - started
    finally:
        os.close(read_end)
        os.close(write_end)
    assert waited < 15
    assert str(failure.value) == (
        "the watcher of the outside program stopped answering (it is "
        "suspended, as by SIGSTOP); the program was stopped")


class _RefusingChannel:
    """A socket that refuses its first sends for want of memory."""

    def __init__(self, refusals):
        self.refusals = refusals
        self.sent = []

    def send(self, data):
        if self.refusals:
            self.refusals -= 1
            raise OSError(errno.ENOBUFS, os.strerror(errno.ENOBUFS))
        self.sent.append(data)


def test_message_refused_for_want_of_memory_is_sent_again():
    # A message lost between the runner and the watcher would leave the
    # other side waiting: each side tries again.
    from clausio import _watcher
    guard = RunGuard()
    guard._channel = _RefusingChannel(2)
    guard._send(["kill"])
    assert guard._channel.sent == [b'["kill"]']
    watcher = _watcher.Watcher(_RefusingChannel(2))
    watcher.send(["ready"])
    assert watcher.channel.sent == [b'["ready"]']


def test_long_command_line_reaches_the_program():
    # 300 KiB: more than one packet to the watcher can hold.
    count = SystemBlackBox(["/bin/sh", "-c", 'echo "$#"', "sh"]
                           + ["x" * 1023] * 300)
    count.run("x")
    assert count.stdout == "300\n" and count.returncode == 0
    with pytest.raises(ProgramNotStarted,
                       match="its command line is too long for the system"):
        SystemBlackBox(["/bin/sh", "-c", "true", "sh"]
                       + ["x" * 1023] * 4096).run("x")


def test_limits_above_the_inherited_hard_limits_are_kept(script,
                                                         monkeypatch):
    # As for a caller whose hard limits (ulimit -H) are 4 CPU seconds and
    # 512 MiB, which it cannot raise.
    hard = {blackbox.resource.RLIMIT_CPU: 4,
            blackbox.resource.RLIMIT_AS: 512 << 20}
    monkeypatch.setattr(blackbox, "_inherited_hard_limit", hard.get)
    path = script("""
        import resource
        print(resource.getrlimit(resource.RLIMIT_CPU),
              resource.getrlimit(resource.RLIMIT_AS))
        """)
    bb = SystemBlackBox([path], max_cpu_time=17, memory_limit=1024)
    assert bb.limits_kept() == [
        "its CPU-time limit is 1 s, not 17 s: the hard limit of this process "
        "(ulimit -Ht) is 4 s",
        "its memory limit is 512 MiB, not 1024 MiB: the hard limit of this "
        "process (ulimit -Hv) is 512 MiB"]
    bb.run("x")
    assert bb.stdout == "(1, 4) (%d, %d)\n" % (512 << 20, 512 << 20)
    assert bb.cpu_limit == 1
    assert SystemBlackBox([path], max_cpu_time=1).limits_kept() == []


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
    # Without the sleep the run ends with the program, long before its
    # limit: no time-out.
    assert bb.cost == 1 and bb.timed_out == sleeps_after_answering
    assert took < 30  # a bound against a hang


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


@pytest.mark.parametrize("final_line, answer", [
    (True, (3, [1], "SATISFIABLE")),
    # Cut off when the program was stopped: the last complete answer.
    (False, (2, [-1, 2], "SATISFIABLE")),
])
def test_only_complete_lines_count(final_line, answer):
    reader = MAXSAT.reader()
    reader.feed(b"o 2\nv 01\ns SATISFIABLE\no 3\nv 1")
    assert reader.result(final_line=final_line) == answer


def test_model_line_longer_than_the_formula_takes_is_refused():
    # For 3 variables: 2 characters each (a value and a blank), and a
    # margin for the line's own marks.
    info = ParsingInfo.from_template(variables=3)
    reader = info.reader()
    reader.feed(b"o 1\nv 101\no 0\nv ")
    for _ in range(100):
        reader.feed(b"0" * 1000)
    reader.feed(b"\n")
    with pytest.raises(ModelLineTooLong) as failure:
        reader.result()
    assert (failure.value.lineno, failure.value.limit,
            failure.value.variables) == (4, 4102, 3)
    # Cut off, it is no answer: the one before stands.
    reader = info.reader()
    reader.feed(b"o 1\nv 101\no 0\nv " + b"0" * 100000)
    assert reader.result(final_line=False) == (1, [1, -2, 3], None)


@pytest.mark.parametrize("pieces", [
    [b"o 1\nv 101" + b"0" * 5000 + b"\n"],
    [b"o 1\nv 101" + b"0" * 2500, b"0" * 2500 + b"\n"],
    [b"o 1\nv 101", b"0" * 5000, b"\no 0\n"],
], ids=["one_piece", "two_pieces", "line_ends_in_a_later_piece"])
def test_length_rule_holds_however_the_line_arrived(pieces):
    reader = ParsingInfo.from_template(variables=3).reader()
    for piece in pieces:
        reader.feed(piece)
    with pytest.raises(ModelLineTooLong):
        reader.result()


@pytest.mark.parametrize("text", [
    b"o\t2\ns\tOPTIMUM FOUND\nv\t01\n",
    b"o  2\r\ns \t OPTIMUM FOUND\r\n v \t0 1\r\n",
])
def test_tags_are_followed_by_any_blank(text):
    reader = MAXSAT.reader()
    reader.feed(text)
    assert reader.result() == (2, [-1, 2], "OPTIMUM FOUND")


@pytest.mark.parametrize("text, lineno", [
    (b"o 1\nv -1 2 -3\n", 2),
    # Too long for bits, read as far as the line's start.
    (b"o 1\nv " + b" ".join(b"-%d" % n for n in range(1, 3000)) + b"\n", 2),
    # Several lines, the last of which reads as bits.
    (b"o 1\nv -1 2\nv 1\n", 2),
])
def test_model_in_the_literal_form_is_named(text, lineno):
    reader = ParsingInfo.from_template(variables=3).reader()
    reader.feed(text)
    with pytest.raises(LiteralModelLine) as failure:
        reader.result()
    assert failure.value.lineno == lineno


def test_cost_line_too_long_to_keep_is_unreadable():
    reader = MAXSAT.reader()
    reader.feed(b"o " + b"9" * 10000 + b"\nv 1\n")
    with pytest.raises(UnreadableOutput, match="line 1: bad cost line"):
        reader.result()


def test_program_stopped_mid_line_gives_its_last_complete_answer(script):
    path = script("""
        import sys, time
        sys.stdout.write("o 4\\nv 01\\no 3\\nv 1")
        sys.stdout.flush()
        time.sleep(60)
        """)
    bb = SystemBlackBox([path, SystemBlackBox.Instance], max_clock_time=1,
                        parsing_info=MAXSAT)
    bb.run("inst")
    assert bb.timed_out and (bb.cost, bb.model) == (4, [-1, 2])


def test_output_left_in_the_pipes_is_read_however_late_the_drain():
    # A runner that comes to drain the pipes after their time is over (a
    # busy machine) still reads what the program wrote before it ended.
    read_end, write_end = os.pipe()
    os.write(write_end, b"o 1\nv 1\n")
    os.close(write_end)
    ours, theirs = socket.socketpair()

    class Watcher:
        def fileno(self):
            return ours.fileno()

    answer = MAXSAT.reader()
    output = blackbox._Output(None, answer)
    reader = blackbox._Reader(Watcher(), {read_end: output})
    try:
        reader.drain(time.monotonic() - 1)
    finally:
        reader.close()
        ours.close()
        theirs.close()
    assert output.text() == "o 1\nv 1\n"
    assert answer.result() == (1, [1], None)


def test_lost_watcher_stops_only_its_own_program(script, tmp_path):
    # Two runs in two threads of this process; the watcher of the first
    # dies. Only the first program is stopped: the second, started later,
    # ends by itself with its answer.
    pid_file = tmp_path / "first.pid"
    first = script("""
        import os, time
        open(%r, "w").write("%%d %%d" %% (os.getpid(), os.getppid()))
        time.sleep(60)
        """ % str(pid_file), name="first.py")
    second = script("""
        import time
        time.sleep(3)
        print("o 1"); print("v 1")
        """, name="second.py")
    results = {}

    def run(name, path):
        bb = SystemBlackBox([path], max_clock_time=60, parsing_info=MAXSAT)
        try:
            bb.run("x")
            results[name] = (bb.returncode, bb.cost)
        except RunGuardFailed as error:
            results[name] = str(error)

    threads = [threading.Thread(target=run, args=("first", first))]
    threads[0].start()
    while not pid_file.exists() or not pid_file.read_text():
        time.sleep(0.02)
    threads.append(threading.Thread(target=run, args=("second", second)))
    threads[1].start()
    time.sleep(0.5)  # the second program runs
    program, watcher = map(int, pid_file.read_text().split())
    os.kill(watcher, signal.SIGKILL)
    for thread in threads:
        thread.join(60)
    assert results["first"].startswith(
        "the watcher of the outside program ended during the run (killed "
        "by SIGKILL); the program was stopped")
    assert results["second"] == (0, 1)
    assert not _alive(psutil.Process(program), within=2) \
        if psutil.pid_exists(program) else True
