"""Running an outside solver program with limits and capturing its output.

The program is started from an argument list (never through a shell), in a
process group of its own, with its output captured through pipes.
"""

import errno
import math
import os
import resource
import selectors
import shutil
import signal
import subprocess
import tempfile
import time

import psutil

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
# Time to read what is left in the pipes once everything was killed; a
# process that escaped the kill may hold them open for ever.
_DRAIN_SECONDS = 1.0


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
    RLIMIT_CPU and RLIMIT_AS in the child and a kill of the process group
    when the wall-clock limit expires. ``unbuffer`` runs the program under
    the ``unbuffer`` tool when it is installed, so that its output is not
    held back in buffers when it is stopped.

    The program and its children are killed if this process dies while
    they run (see ``clausio.guard``).

    After ``run``: ``stdout``, ``stderr`` (text), ``returncode``,
    ``timed_out`` and, with ``parsing_info``, ``cost`` and ``model``.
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
        runner's state (``stdout`` ...) already set.
        """
        self._reset()
        command = self._command(instance, seed)
        if any(limit is not None and limit <= 0
               for limit in (self.max_cpu_time, self.max_clock_time)):
            # No time left: the program could not produce an answer.
            self.timed_out = True
            return
        if guard is None:
            with RunGuard() as own_guard:
                self._run_command(command, own_guard)
        else:
            self._run_command(command, guard)
        if self.parsing_info is not None:
            self.cost, self.model, self.status = self.parsing_info.parse(self.stdout)

    def _run_command(self, command, guard):
        runsolver = self._runsolver_path()
        if runsolver:
            with tempfile.TemporaryDirectory(prefix="clausio_runsolver") as reports:
                guard.watch_path(reports)
                command = self._runsolver_prefix(runsolver, reports) + command
                self._start(command, guard, own_limits=False)
                self._read_runsolver_reports(reports)
        else:
            self._start(command, guard, own_limits=True)

    def _start(self, command, guard, own_limits):
        wrapped = False
        if self.unbuffer:
            tool = shutil.which("unbuffer")
            if tool:
                command = [tool] + command
                wrapped = True
        needs_rlimits = own_limits and (self.max_cpu_time is not None
                                        or self.memory_limit is not None)
        wall = self.max_clock_time
        if wall is not None and not own_limits:
            wall += _WATCHDOG_MARGIN
        cpu_before = _children_cpu_seconds()
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=self._child_limits if needs_rlimits else None)
        guard.watch_process(process.pid)
        out, err, self.timed_out = _collect(process, wall, spare_root=wrapped)
        self.stdout = out.decode("utf-8", errors="replace")
        self.stderr = err.decode("utf-8", errors="replace")
        self.returncode = process.returncode
        if own_limits and self.max_cpu_time is not None:
            self.timed_out |= self._cpu_limit_hit(_children_cpu_seconds()
                                                  - cpu_before)

    def _cpu_limit_hit(self, used):
        """Whether the CPU limit ended the program.

        Its SIGXCPU shows as the program's signal, as status 128 + SIGXCPU
        from a wrapper shell, or not at all (unbuffer turns it into status
        0); the CPU time that the tree used tells in every case.
        """
        return (self.returncode in (-signal.SIGXCPU, 128 + signal.SIGXCPU)
                or used >= _whole_seconds(self.max_cpu_time)
                - _CPU_ACCOUNTING_SLACK)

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
        # Runs in the child between fork and exec: only system calls here.
        if self.max_cpu_time is not None:
            soft = _whole_seconds(self.max_cpu_time)
            # SIGXCPU at the limit lets the program print its answer; the
            # hard limit kills it if it does not stop.
            resource.setrlimit(resource.RLIMIT_CPU, (soft, soft + int(_GRACE_SECONDS) + 1))
        if self.memory_limit is not None:
            size = int(self.memory_limit * 1024 * 1024)
            resource.setrlimit(resource.RLIMIT_AS, (size, size))


def _collect(process, wall, spare_root):
    """Read the program's output until it ends; return (out, err, timed_out).

    At the wall-clock limit every process of the program's tree gets
    SIGTERM (all but the root when ``spare_root``, a wrapper that must stay
    to pass the program's last output on), and SIGKILL after the grace
    time. The call returns even when a process escaped and holds the pipes.
    """
    reader = _PipeReader(process)
    try:
        deadline = None if wall is None else time.monotonic() + wall
        if reader.read_until(deadline) and _wait(process, deadline):
            return reader.output() + (False,)
        groups = set()
        _signal_tree(process, signal.SIGTERM, groups, spare_root)
        grace = time.monotonic() + _GRACE_SECONDS
        if not (reader.read_until(grace) and _wait(process, grace)):
            _signal_tree(process, signal.SIGKILL, groups, spare_root=False)
            reader.read_until(time.monotonic() + _DRAIN_SECONDS)
            _wait(process, time.monotonic() + _DRAIN_SECONDS)
        return reader.output() + (True,)
    finally:
        reader.close()


class _PipeReader:
    """Reads a process's standard output and error side by side."""

    def __init__(self, process):
        self._chunks = {process.stdout: [], process.stderr: []}
        self._order = (process.stdout, process.stderr)
        self._selector = selectors.DefaultSelector()
        for pipe in self._order:
            os.set_blocking(pipe.fileno(), False)
            self._selector.register(pipe, selectors.EVENT_READ)

    def read_until(self, deadline):
        """Read until both pipes are closed (True) or the deadline passes."""
        while self._selector.get_map():
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            for key, _ in self._selector.select(left):
                data = os.read(key.fileobj.fileno(), 65536)
                if data:
                    self._chunks[key.fileobj].append(data)
                else:
                    self._selector.unregister(key.fileobj)
                    key.fileobj.close()
        return True

    def close(self):
        for key in list(self._selector.get_map().values()):
            self._selector.unregister(key.fileobj)
            key.fileobj.close()
        self._selector.close()

    def output(self):
        return tuple(b"".join(self._chunks[pipe]) for pipe in self._order)


def _wait(process, deadline):
    try:
        process.wait(None if deadline is None
                     else max(0.0, deadline - time.monotonic()))
        return True
    except subprocess.TimeoutExpired:
        return False


def _signal_tree(process, sig, groups, spare_root):
    """Send ``sig`` to the process groups of the program's whole tree.

    ``groups`` gathers every group seen, so that a later call still
    reaches processes whose parent has ended. unbuffer starts the program
    in a session of its own, which the root's group does not hold.
    """
    groups.add(process.pid)
    try:
        tree = psutil.Process(process.pid).children(recursive=True)
    except psutil.NoSuchProcess:
        tree = []
    for child in tree:
        try:
            groups.add(os.getpgid(child.pid))
        except ProcessLookupError:
            pass
    groups.discard(os.getpgrp())
    for group in groups:
        if spare_root and group == process.pid:
            continue
        try:
            os.killpg(group, sig)
        except (ProcessLookupError, PermissionError):
            pass


def _children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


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
