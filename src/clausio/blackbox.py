"""Running an outside solver program with limits and capturing its output.

The program is started from an argument list (never through a shell), in a
session of its own, by a watcher process (``clausio.guard``) that ends
every process the program started once the program has ended, with its
output captured through pipes.
"""

import errno
import math
import os
import selectors
import shutil
import signal
import tempfile
import time

from clausio.guard import RunGuard

__all__ = ["SystemBlackBox"]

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

    After ``run``: ``stdout``, ``stderr`` (text; with ``parsing_info``
    only their last MiB), ``returncode``, ``cpu_seconds`` (of the program
    and every process it started), ``timed_out`` and, with
    ``parsing_info``, ``cost``, ``model`` and ``status`` (the answer read
    as the output arrived).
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
        self.timed_out = False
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
        stopped.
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
        if guard is None:
            with RunGuard() as own_guard:
                self._run_command(command, own_guard, answer)
        else:
            self._run_command(command, guard, answer)
        if answer is not None:
            self.cost, self.model, self.status = answer.result()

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
        pipes = []
        try:
            for _ in range(2):
                pipes.append(os.pipe())
            guard.start(command, pipes[0][1], pipes[1][1],
                        self._child_limits() if own_limits else ())
        except BaseException:
            for read_end, _ in pipes:
                os.close(read_end)
            raise
        finally:
            for _, write_end in pipes:
                os.close(write_end)
        self.returncode, self.cpu_seconds, self.timed_out = _collect(
            guard, {pipes[0][0]: stdout, pipes[1][0]: stderr}, wall,
            spare_root=wrapped)
        self.stdout = stdout.text()
        self.stderr = stderr.text()
        if own_limits and self.max_cpu_time is not None:
            self.timed_out |= self._cpu_limit_hit()

    def _cpu_limit_hit(self):
        """Whether the CPU limit ended the program.

        Its SIGXCPU shows as the program's signal, as status 128 + SIGXCPU
        from a wrapper shell, or not at all (unbuffer turns it into status
        0); the CPU time that the program used tells in every case. A
        program that shows that signal well before its limit, having
        used less than half of it, sent it to itself or was given a
        limit of its own: it failed, it did not run out of time.
        """
        limit = _whole_seconds(self.max_cpu_time)
        if self.returncode in (-signal.SIGXCPU, 128 + signal.SIGXCPU):
            return self.cpu_seconds >= limit / 2
        return self.cpu_seconds >= limit - _CPU_ACCOUNTING_SLACK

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

    def _child_limits(self):
        """The limits the program starts with: (RLIMIT name, soft, hard)."""
        limits = []
        if self.max_cpu_time is not None:
            soft = _whole_seconds(self.max_cpu_time)
            # SIGXCPU at the limit lets the program print its answer; the
            # hard limit kills it if it does not stop.
            limits.append(("RLIMIT_CPU", soft, soft + int(_GRACE_SECONDS) + 1))
        if self.memory_limit is not None:
            size = int(self.memory_limit * 1024 * 1024)
            limits.append(("RLIMIT_AS", size, size))
        return limits


def _collect(guard, outputs, wall, spare_root):
    """Read the program's output until the watcher reports that it and all
    it started have ended; return (returncode, cpu_seconds, timed_out).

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
        if ended is None:
            guard.kill_program()
            ended = reader.read_until(time.monotonic() + _KILL_SECONDS)
        if ended is None:
            raise guard.lost("did not end the program")
        # Nothing of the program is left to write: what remains is in the
        # pipes.
        reader.drain(time.monotonic() + _DRAIN_SECONDS)
        return ended[1], ended[2], timed_out
    finally:
        reader.close()


class _Reader:
    """Reads a program's output pipes and its watcher's messages side by
    side."""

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
        message) or the deadline passes (None)."""
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            for key, _ in self._selector.select(left):
                if key.fileobj is self._guard:
                    message = self._guard.receive()
                    if message[0] == "ended":
                        self._selector.unregister(self._guard)
                        return message
                else:
                    self._read(key.fd)

    def drain(self, deadline):
        """Read what is left in the pipes, until they close or the
        deadline passes (a process given the pipes' ends from outside the
        program may hold them open)."""
        while len(self._selector.get_map()) > 0:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            for key, _ in self._selector.select(left):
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
