"""Running an outside solver program with limits and capturing its output.

The program is started from an argument list (never through a shell), in a
session of its own, by a watcher process (``clausio.guard``) that ends
every process the program started once the program has ended, with its
output captured through pipes.
"""

import errno
import math
import os
import re
import resource
import selectors
import shutil
import signal
import stat
import tempfile
import time

from clausio.guard import (WATCHER_CHECK_SECONDS, WATCHER_STOPPED,
                           ProgramNotStarted, RunGuard)

__all__ = ["ANSWER_STATUSES", "ProgramNotStarted", "SystemBlackBox",
           "program_problem"]

# The statuses of a program that ended by itself with an answer, as the
# MaxSAT Evaluations define them: none said (0), satisfiable (10),
# unsatisfiable (20), optimum found (30).
ANSWER_STATUSES = (0, 10, 20, 30)

# Time a program gets to write its answer after it was asked to stop.
_GRACE_SECONDS = 2.0
# Extra time beyond the limits before the runner's own watchdog steps in
# when runsolver enforces them.
_WATCHDOG_MARGIN = 5.0
# The kernel signals the CPU limit on a clock tick, so the CPU time that
# it accounts may fall just short of the limit.
_CPU_ACCOUNTING_SLACK = 0.1
# Time to read what is left in the pipes once the program has ended; a
# process outside it that was handed their ends may hold them open.
_DRAIN_SECONDS = 1.0
# Time for the watcher to kill the program's processes.
_KILL_SECONDS = 10.0
# Bytes of each output stream kept when the answer is read as it arrives.
_KEPT_OUTPUT_BYTES = 1 << 20
# Reads of 64 KiB from each pipe once the time to drain them is over: what
# a pipe can hold, not what a process outside the program keeps writing.
_LATE_READS = 16
# Bytes of a program's start read for its "#!" line.
_FIRST_LINE_BYTES = 512


class _Placeholder:
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "<" + self.name + ">"


class SystemBlackBox:
    """An outside program run synchronously, with optional limits.

    ``arguments`` is the command as a list; the class attributes
    ``Instance`` and ``Seed`` may stand among its items and are replaced by
    the instance path and the seed given to ``run``.

    Limits: ``max_cpu_time`` (seconds of CPU), ``max_clock_time`` (seconds
    of wall-clock time) and ``memory_limit`` (MiB of address space). With
    ``runsolver`` (true, or the path of the program) and runsolver
    installed, runsolver enforces them (a path that cannot be run is an
    error); otherwise the runner does, with
    RLIMIT_CPU and RLIMIT_AS in the child and a kill of every process of
    the program when the wall-clock limit expires. ``unbuffer`` runs the program under
    the ``unbuffer`` tool when it is installed, so that its output is not
    held back in buffers when it is stopped.

    The processes that the program started end with it, and all of them
    are killed if this process dies while they run (see
    ``clausio.guard``).

    Limits above the hard limits that this process inherited (``ulimit
    -H``) cannot be given to the program: it gets the hard limits instead,
    and ``limits_kept`` says so.

    After ``run``: ``stdout``, ``stderr`` (text; with ``parsing_info``
    only their last MiB), ``returncode``, ``cpu_seconds`` (of the program
    and every process it started), ``process_cpu_seconds`` (the most that
    one of these processes used: the CPU-time limit holds for each alone),
    ``wall_seconds``, ``cpu_limit`` (the CPU-time limit it had, in whole
    seconds), ``timed_out`` (a limit was reached: the wall-clock limit, or
    the CPU-time limit by one of the program's processes) and, with
    ``parsing_info``, ``cost``, ``model`` and ``status`` (the answer read
    as the output arrived: complete lines only, and the last line without
    its newline only when the program ended by itself with one of
    ``ANSWER_STATUSES``, also after its CPU-time limit's signal; a line
    cut off when the program was stopped is no answer).
    """

    Instance = _Placeholder("Instance")
    Seed = _Placeholder("Seed")

    def __init__(self, arguments, runsolver=None, unbuffer=False, memory_limit=None,
                 max_cpu_time=None, max_clock_time=None, parsing_info=None):
        if isinstance(arguments, (str, bytes)):
            raise TypeError("arguments must be a list of program arguments, not a string")
        self.arguments = list(arguments)
        if not self.arguments:
            raise ValueError("arguments must name a program")
        self.runsolver = runsolver
        self._runsolver_path()  # refuses a runsolver that cannot be run
        self.unbuffer = unbuffer
        self.memory_limit = _positive_or_none(memory_limit, "memory_limit")
        self.max_cpu_time = _number_or_none(max_cpu_time, "max_cpu_time")
        self.max_clock_time = _number_or_none(max_clock_time, "max_clock_time")
        self.parsing_info = parsing_info
        self._reset()

    def _reset(self):
        self.stdout = ""
        self.stderr = ""
        self.returncode = None
        self.cpu_seconds = 0.0
        self.process_cpu_seconds = 0.0
        self.wall_seconds = 0.0
        self.cpu_limit = None
        self.timed_out = False
        self._stopped = False  # by the runner, or runsolver, at a limit
        self.memory_out = False
        self.cost = None
        self.model = None
        self.status = None

    def run(self, instance, seed=None, guard=None):
        """Run the program once on ``instance`` and wait until it ends.

        ``guard``: an open ``RunGuard`` that the caller also gives its
        files to; by default the run opens one of its own. A malformed
        answer raises ``clausio.running.UnreadableOutput``, with the
        runner's state (``stdout`` ...) already set; a watcher that fails
        raises ``clausio.guard.RunGuardFailed`` once the program was
        stopped; a program that cannot be started raises
        ``ProgramNotStarted`` (an ``OSError``) saying why.
        """
        self._reset()
        command = self._command(instance, seed)
        if any(limit is not None and limit <= 0
               for limit in (self.max_cpu_time, self.max_clock_time)):
            # No time left: the program could not produce an answer.
            self.timed_out = True
            return
        answer = (None if self.parsing_info is None
                  else self.parsing_info.reader())
        started = time.monotonic()
        try:
            if guard is None:
                with RunGuard() as own_guard:
                    self._run_command(command, own_guard, answer)
            else:
                self._run_command(command, guard, answer)
        finally:
            self.wall_seconds = time.monotonic() - started
        if answer is not None:
            self.cost, self.model, self.status = answer.result(
                final_line=self.ended_by_itself())

    def ended_by_itself(self):
        """Whether the program ended by itself, with one of
        ``ANSWER_STATUSES``: not stopped at a limit, not by a signal and
        not with a status of failure. A program that caught its CPU-time
        limit's signal and then ended so did end by itself."""
        return not self._stopped and self.returncode in ANSWER_STATUSES

    def limits_kept(self):
        """Sentences on the limits that the program gets lower than asked,
        because this process cannot raise its own hard limits that far."""
        return self._limits()[1]

    def _run_command(self, command, guard, answer):
        runsolver = self._runsolver_path()
        if runsolver:
            with tempfile.TemporaryDirectory(prefix="clausio_runsolver") as reports:
                guard.watch_path(reports)
                command = self._runsolver_prefix(runsolver, reports) + command
                self._start(command, guard, answer, own_limits=False)
                self._read_runsolver_reports(reports)
        else:
            self._start(command, guard, answer, own_limits=True)

    def _start(self, command, guard, answer, own_limits):
        wrapped = False
        if self.unbuffer:
            tool = shutil.which("unbuffer")
            if tool:
                command = [tool] + command
                wrapped = True
        wall = self.max_clock_time
        if wall is not None and not own_limits:
            wall += _WATCHDOG_MARGIN
        # With an answer to read, only the output's tail is kept: the
        # answer reader keeps the answer itself, however long the output.
        keep = None if answer is None else _KEPT_OUTPUT_BYTES
        stdout = _Output(keep, answer)
        stderr = _Output(keep)
        limits = self._limits()[0] if own_limits else []
        self.cpu_limit = (None if self.max_cpu_time is None else next(
            (soft for name, soft, _ in limits if name == "RLIMIT_CPU"),
            _whole_seconds(self.max_cpu_time)))
        pipes = []
        try:
            for _ in range(2):
                pipes.append(os.pipe())
            guard.start(command, pipes[0][1], pipes[1][1], limits)
        except BaseException as error:
            for read_end, _ in pipes:
                os.close(read_end)
            if isinstance(error, ProgramNotStarted):
                raise ProgramNotStarted(
                    error.errno, _why_not_started(command[0], error),
                    command[0]) from None
            raise
        finally:
            for _, write_end in pipes:
                os.close(write_end)
        (self.returncode, self.cpu_seconds, self.process_cpu_seconds,
         self._stopped) = _collect(
            guard, {pipes[0][0]: stdout, pipes[1][0]: stderr}, wall,
            spare_root=wrapped)
        self.timed_out = self._stopped
        self.stdout = stdout.text()
        self.stderr = stderr.text()
        if own_limits and self.max_cpu_time is not None:
            self.timed_out |= self._cpu_limit_hit()

    def _cpu_limit_hit(self):
        """Whether a process of the program reached the CPU-time limit,
        and so received its signal.

        The limit holds for each process alone, so the CPU time of the one
        that used the most tells (exact for a process that has ended, a
        bound from its readings only where no account of it is left),
        whatever the program's status: the signal may show as the
        program's, as status 128 + SIGXCPU from a wrapper shell, or not at
        all (a handler, or unbuffer). Processes that together used more
        than the limit, but each less, did not reach it; a SIGXCPU well
        before the limit was sent by the program itself, or under a limit
        of its own.
        """
        return (self.process_cpu_seconds
                >= self.cpu_limit - _CPU_ACCOUNTING_SLACK)

    def _command(self, instance, seed):
        command = []
        for item in self.arguments:
            if item is SystemBlackBox.Instance:
                command.append(_text(instance))
            elif item is SystemBlackBox.Seed:
                if seed is None:
                    raise ValueError("the command holds the Seed placeholder "
                                     "but no seed was given")
                command.append(str(seed))
            else:
                command.append(_text(item))
        return command

    def _runsolver_path(self):
        """runsolver's path; None when it is not asked for, or asked for
        with True and not installed."""
        if not self.runsolver:
            return None
        if isinstance(self.runsolver, (str, os.PathLike)):
            path = shutil.which(os.fspath(self.runsolver))
            if path is None:
                raise FileNotFoundError(
                    errno.ENOENT, "runsolver cannot be run (no such "
                    "executable file)", os.fspath(self.runsolver))
            return path
        return shutil.which("runsolver")

    def _runsolver_prefix(self, runsolver, reports):
        prefix = [runsolver, "-w", os.path.join(reports, "watcher"),
                  "-v", os.path.join(reports, "values")]
        if self.max_cpu_time is not None:
            prefix += ["-C", str(_whole_seconds(self.max_cpu_time))]
        if self.max_clock_time is not None:
            prefix += ["-W", str(_whole_seconds(self.max_clock_time))]
        if self.memory_limit is not None:
            prefix += ["--vsize-limit", str(math.ceil(self.memory_limit))]
        return prefix

    def _read_runsolver_reports(self, reports):
        """Take the program's status and limits from runsolver's reports.

        runsolver itself always ends with status 0; its watcher report
        tells how the program ended and its values file which limit ended
        it.
        """
        watcher = _read_text(os.path.join(reports, "watcher"))
        status = _runsolver_child_status(watcher)
        if status is None:
            if self.timed_out:
                return  # the runner's watchdog stopped runsolver itself
            raise RuntimeError("runsolver did not run the program (status "
                               + str(self.returncode) + "): "
                               + _tail(watcher + self.stderr))
        self.returncode = status
        values = _runsolver_values(_read_text(os.path.join(reports, "values")))
        self.timed_out |= values.get("TIMEOUT") == "true"
        self.memory_out = values.get("MEMOUT") == "true"
        self._stopped |= self.timed_out or self.memory_out

    def _limits(self):
        """The limits the program starts with, as (RLIMIT name, soft,
        hard), and sentences on those kept below what was asked."""
        limits = []
        kept = []
        if self.max_cpu_time is not None:
            soft = _whole_seconds(self.max_cpu_time)
            # SIGXCPU at the limit lets the program print its answer; the
            # hard limit kills it if it does not stop.
            extra = int(_GRACE_SECONDS) + 1
            hard = _inherited_hard_limit(resource.RLIMIT_CPU)
            if hard is not None and soft + extra > hard:
                kept_soft = min(soft, max(hard - extra, 1), hard)
                limits.append(("RLIMIT_CPU", kept_soft, hard))
                if kept_soft < soft:
                    kept.append("its CPU-time limit is %d s, not %d s: the "
                                "hard limit of this process (ulimit -Ht) is "
                                "%d s" % (kept_soft, soft, hard))
            else:
                limits.append(("RLIMIT_CPU", soft, soft + extra))
        if self.memory_limit is not None:
            size = int(self.memory_limit * 1024 * 1024)
            hard = _inherited_hard_limit(resource.RLIMIT_AS)
            if hard is not None and size > hard:
                kept.append("its memory limit is %d MiB, not %d MiB: the hard "
                            "limit of this process (ulimit -Hv) is %d MiB"
                            % (hard >> 20, size >> 20, hard >> 20))
                size = hard
            limits.append(("RLIMIT_AS", size, size))
        return limits, kept


def _collect(guard, outputs, wall, spare_root):
    """Read the program's output until the watcher reports that it and all
    it started have ended; return (returncode, cpu_seconds,
    process_cpu_seconds, stopped at the wall-clock limit).

    At the wall-clock limit every process of the program gets SIGTERM (all
    but the program itself when ``spare_root``, a wrapper that must stay
    to pass the program's last output on), and SIGKILL after the grace
    time.
    """
    reader = _Reader(guard, outputs)
    try:
        deadline = None if wall is None else time.monotonic() + wall
        ended = reader.read_until(deadline)
        timed_out = ended is None
        if timed_out:
            guard.signal_program(signal.SIGTERM, spare_root)
            ended = reader.read_until(time.monotonic() + _GRACE_SECONDS)
            if ended is None and guard.stopped():
                raise guard.lost(WATCHER_STOPPED)
        if ended is None:
            guard.kill_program()
            ended = reader.read_until(time.monotonic() + _KILL_SECONDS)
        if ended is None:
            raise guard.lost("did not end the program")
        # Nothing of the program is left to write: what remains is in the
        # pipes.
        reader.drain(time.monotonic() + _DRAIN_SECONDS)
        return ended[1], ended[2], ended[3], timed_out
    finally:
        reader.close()


class _Reader:
    """Reads a program's output pipes and its watcher's messages side by
    side, and looks out for a watcher that was stopped."""

    def __init__(self, guard, outputs):
        self._guard = guard
        self._outputs = outputs
        self._selector = selectors.DefaultSelector()
        for fd in outputs:
            os.set_blocking(fd, False)
            self._selector.register(fd, selectors.EVENT_READ)
        self._selector.register(guard, selectors.EVENT_READ)

    def read_until(self, deadline):
        """Read until the watcher says that the program has ended (its
        message) or the deadline passes (None). A watcher found stopped
        for a while raises ``RunGuardFailed``: it would never say."""
        next_check = time.monotonic() + WATCHER_CHECK_SECONDS
        while True:
            now = time.monotonic()
            if now >= next_check:
                next_check = now + WATCHER_CHECK_SECONDS
                self._guard.check_not_stopped()
            left = None if deadline is None else deadline - now
            if left is not None and left <= 0:
                return None
            for key, _ in self._selector.select(
                    WATCHER_CHECK_SECONDS if left is None
                    else min(left, WATCHER_CHECK_SECONDS)):
                if key.fileobj is self._guard:
                    message = self._guard.receive()
                    if message[0] == "ended":
                        self._selector.unregister(self._guard)
                        return message
                else:
                    self._read(key.fd)

    def drain(self, deadline):
        """Read what is left in the pipes: all that they hold, then what
        comes until they close or the deadline passes (a process given
        the pipes' ends from outside the program may hold them open). A
        late start (a busy machine) loses nothing that was written."""
        late_reads = 0
        while len(self._selector.get_map()) > 0:
            left = deadline - time.monotonic()
            if left <= 0:
                late_reads += 1
                if late_reads > _LATE_READS:
                    return
            events = self._selector.select(max(left, 0))
            if not events:
                return
            for key, _ in events:
                self._read(key.fd)

    def _read(self, fd):
        data = os.read(fd, 65536)
        if data:
            self._outputs[fd].feed(data)
        else:
            self._selector.unregister(fd)
            os.close(fd)

    def close(self):
        for key in list(self._selector.get_map().values()):
            self._selector.unregister(key.fileobj)
            if key.fileobj is not self._guard:
                os.close(key.fd)
        self._selector.close()


class _Output:
    """One output stream of the program: all of it, or its last ``keep``
    bytes; each piece also goes to ``answer``, the reader of the answer."""

    def __init__(self, keep=None, answer=None):
        self._keep = keep
        self._answer = answer
        self._data = bytearray()

    def feed(self, data):
        if self._answer is not None:
            self._answer.feed(data)
        self._data += data
        if self._keep is not None and len(self._data) > 2 * self._keep:
            del self._data[:-self._keep]

    def text(self):
        data = self._data
        if self._keep is not None and len(data) > self._keep:
            data = data[-self._keep:]
        return data.decode("utf-8", errors="replace")


def program_problem(path):
    """Why the file ``path`` cannot be started as a program, in words, or
    None when nothing is seen against it: the file itself, its
    permissions and the interpreter that a "#!" first line names."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            return ("it is a symbolic link to a missing file ('"
                    + os.readlink(path) + "')")
        return "there is no such file"
    except OSError as error:
        return _lowered(error.strerror)
    if stat.S_ISDIR(info.st_mode):
        return "it is a folder, not a program"
    if not stat.S_ISREG(info.st_mode):
        return "it is not a regular file"
    if not os.access(path, os.X_OK):
        if _on_noexec_mount(path):
            return ("it is on a file system mounted \"noexec\", from which "
                    "no program may be run")
        return ("it is not executable (its permissions do not let this user "
                "run it)")
    return _interpreter_problem(path)


def _on_noexec_mount(path):
    try:
        return bool(os.statvfs(path).f_flag & os.ST_NOEXEC)
    except OSError:
        return False


def _interpreter_problem(path):
    """What is wrong with the "#!" line of the program ``path``, if it has
    one: an interpreter that is missing or cannot run, or a carriage
    return (Windows line ends), which the system reads as part of the
    line."""
    try:
        with open(path, "rb") as stream:
            start = stream.read(_FIRST_LINE_BYTES)
    except OSError:
        return None  # a binary that may be run without being read
    if not start.startswith(b"#!"):
        return None
    line = start.split(b"\n", 1)[0]
    shown = repr(line.decode("utf-8", "replace"))
    if b"\r" in line:
        return ("its first line " + shown + " ends with a carriage return "
                "(Windows line ends), which the system takes as part of the "
                "interpreter's name or arguments")
    # As the system reads it: the name ends at a blank.
    interpreter = re.match(rb"[ \t]*([^ \t\0]*)", line[2:]).group(1)
    if not interpreter:
        return "its first line " + shown + " names no interpreter"
    name = "'" + os.fsdecode(interpreter) + "'"
    try:
        info = os.stat(interpreter)
    except OSError:
        return ("its first line names the interpreter " + name
                + ", which does not exist")
    if not stat.S_ISREG(info.st_mode) or not os.access(interpreter, os.X_OK):
        return ("its first line names the interpreter " + name
                + ", which is not an executable file")
    return None


def _why_not_started(program, error):
    """Why ``program`` (the command's first item) did not start, from the
    error of its start, in words."""
    found = program if os.sep in program else shutil.which(program)
    if found is None:
        problem = "no program of that name is on the PATH"
    else:
        problem = program_problem(found)
    if problem is not None:
        return problem
    if error.errno == errno.ENOEXEC:
        return ("the system cannot run it: it is no program for this machine "
                "and has no first line '#!INTERPRETER'")
    if error.errno == errno.ENOENT:
        return ("the system cannot run it: the loader or a library that it "
                "needs is missing")
    if error.errno == errno.E2BIG:
        return "its command line is too long for the system"
    if error.errno == errno.EACCES:
        return ("permission denied (is it on a file system that does not "
                "allow programs to run?)")
    if error.errno is None:
        return error.strerror  # not a system error: said as it was raised
    return _lowered(error.strerror)


def _lowered(text):
    return text[:1].lower() + text[1:] if text else "unknown error"


def _inherited_hard_limit(which):
    """This process's hard limit ``which``; None when there is none."""
    hard = resource.getrlimit(which)[1]
    return None if hard == resource.RLIM_INFINITY else hard


def _read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            return stream.read()
    except FileNotFoundError:
        return ""


def _runsolver_child_status(watcher):
    """The program's status from runsolver's watcher report, or None."""
    for line in watcher.splitlines():
        if line.startswith("Child status: "):
            return int(line.split(":")[1])
        if line.startswith("Child ended because it received signal "):
            return -int(line.split()[6])
    return None


def _runsolver_values(text):
    values = {}
    for line in text.splitlines():
        name, sep, value = line.partition("=")
        if sep and not name.startswith("#"):
            values[name.strip()] = value.strip()
    return values


def _tail(text, lines=10):
    return "\n".join(text.strip().splitlines()[-lines:])


def _text(item):
    return os.fspath(item) if isinstance(item, (str, bytes, os.PathLike)) else str(item)


def _whole_seconds(seconds):
    return max(1, int(-(-seconds // 1)))  # round up, at least one second


def _number_or_none(value, name):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(name + " must be a number of seconds: " + repr(value))
    return value


def _positive_or_none(value, name):
    if value is None:
        return None
    if isinstance(value, bool) or value <= 0:
        raise ValueError(name + " must be a positive number: " + repr(value))
    return value
