"""Running an outside solver program with limits and capturing its output.

The program is started from an argument list (never through a shell), in a
process group of its own, with its output captured through pipes.
"""

import os
import resource
import shutil
import signal
import subprocess

__all__ = ["SystemBlackBox"]

# Time a program gets to write its answer after it was asked to stop.
_GRACE_SECONDS = 2.0
# Extra time beyond the limits before the runner's own watchdog steps in
# when runsolver enforces them.
_WATCHDOG_MARGIN = 5.0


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
    installed, runsolver enforces them; otherwise the runner does, with
    RLIMIT_CPU and RLIMIT_AS in the child and a kill of the process group
    when the wall-clock limit expires. ``unbuffer`` runs the program under
    the ``unbuffer`` tool when it is installed, so that its output is not
    held back in buffers when it is stopped.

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
        self.cost = None
        self.model = None
        self.status = None

    def run(self, instance, seed=None):
        """Run the program once on ``instance`` and wait until it ends."""
        self._reset()
        command = self._command(instance, seed)
        if any(limit is not None and limit <= 0
               for limit in (self.max_cpu_time, self.max_clock_time)):
            # No time left: the program could not produce an answer.
            self.timed_out = True
            return
        runsolver = self._runsolver_path()
        if runsolver:
            command = self._runsolver_prefix(runsolver) + command
        if self.unbuffer:
            tool = shutil.which("unbuffer")
            if tool:
                command = [tool] + command
        own_limits = not runsolver
        needs_rlimits = own_limits and (self.max_cpu_time is not None
                                        or self.memory_limit is not None)
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=self._child_limits if needs_rlimits else None)
        wall = self.max_clock_time
        if wall is not None and not own_limits:
            wall += _WATCHDOG_MARGIN
        out, err, self.timed_out = self._communicate(process, wall)
        self.stdout = out.decode("utf-8", errors="replace")
        self.stderr = err.decode("utf-8", errors="replace")
        self.returncode = process.returncode
        if self.parsing_info is not None:
            self.cost, self.model, self.status = self.parsing_info.parse(self.stdout)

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
        if not self.runsolver:
            return None
        if isinstance(self.runsolver, (str, os.PathLike)):
            return shutil.which(os.fspath(self.runsolver))
        return shutil.which("runsolver")

    def _runsolver_prefix(self, runsolver):
        prefix = [runsolver, "-w", "/dev/null"]
        if self.max_cpu_time is not None:
            prefix += ["-C", str(_whole_seconds(self.max_cpu_time))]
        if self.max_clock_time is not None:
            prefix += ["-W", str(_whole_seconds(self.max_clock_time))]
        if self.memory_limit is not None:
            prefix += ["-V", str(int(self.memory_limit))]
        return prefix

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

    @staticmethod
    def _communicate(process, wall):
        try:
            return process.communicate(timeout=wall) + (False,)
        except subprocess.TimeoutExpired:
            pass
        # Out of wall-clock time: ask the whole process group to stop, then
        # kill it; the output written so far is kept.
        _signal_group(process, signal.SIGTERM)
        try:
            return process.communicate(timeout=_GRACE_SECONDS) + (True,)
        except subprocess.TimeoutExpired:
            _signal_group(process, signal.SIGKILL)
            return process.communicate() + (True,)


def _text(item):
    return os.fspath(item) if isinstance(item, (str, bytes, os.PathLike)) else str(item)


def _signal_group(process, sig):
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass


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
