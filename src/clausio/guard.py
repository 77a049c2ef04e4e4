"""A watcher process that runs a program for the runner and ends every
process the program started, however the run ends.

Outside programs run in sessions of their own, so neither a Ctrl-C at the
terminal nor the runner's death reaches them, and a runner that dies by a
signal runs no clean-up. The watcher (``clausio._watcher``) starts the
program as its own child and is its child subreaper, so no process the
program starts can leave its tree, not by a session of its own nor by a
double fork. It kills that tree as soon as the program has ended, and when
the runner dies (its socket closes) it also removes the files and folders
it was given.

The watcher runs in isolated mode, so no module of the current folder can
stand in for one that it imports, and it must confirm its start before the
program runs. A watcher that cannot start, or ends during the run, is a
``RunGuardFailed``; the program is then stopped by the runner itself:
for the run, the runner is a child subreaper too, so the processes that the
dead watcher leaves are re-parented to it and can be found. They carry the
run's own mark in their environment (and the program's session), so that
only they are killed, never the programs of other runs of this process nor
its other children.
"""

import ctypes
import errno
import json
import os
import secrets
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

import psutil

__all__ = ["ProgramNotStarted", "RunGuard", "RunGuardFailed"]

_WATCHER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "_watcher.py")
# Seconds for the watcher to start (an interpreter and psutil), to answer
# a start request, and to end once told that the run is over.
_WATCHER_START_SECONDS = 30.0
_WATCHER_REPLY_SECONDS = 30.0
_WATCHER_EXIT_SECONDS = 5.0
_WATCHER_DEATH_SECONDS = 0.5
# How often a wait for the watcher looks whether it was stopped (by a
# signal or a debugger), and how long it may stay stopped before it counts
# as lost: stopped, it would never answer. The program itself may stop it
# before it has even confirmed the program's start.
WATCHER_CHECK_SECONDS = 0.5
_WATCHER_STOPPED_SECONDS = 1.0
WATCHER_STOPPED = "stopped answering (it is suspended, as by SIGSTOP)"
_MESSAGE_BYTES = 1 << 16
# A message to the watcher longer than this (a long command line) goes in
# pieces: one packet of a sequenced-packet socket must fit in its buffer.
_PIECE_BYTES = 1 << 15
# Marks a piece that more of the same message follows (JSON never starts
# with it).
_MORE = b"+"
# Errors of a send that may pass (memory short for a moment), and how long
# a send is tried again.
_SEND_AGAIN = (errno.ENOBUFS, errno.ENOMEM, errno.EAGAIN)
_SEND_SECONDS = 10.0
# The environment variable that marks every process of a run's program.
RUN_MARK_VARIABLE = "CLAUSIO_RUN_MARK"
# Seconds spent killing the processes of a program whose watcher died.
_KILL_SECONDS = 5.0
_PR_SET_CHILD_SUBREAPER = 36
_PR_GET_CHILD_SUBREAPER = 37
# Runs of this process under way, in any thread: the process is a child
# subreaper while there is one, and what it was before once none is left.
_subreaper_lock = threading.Lock()
_subreaper_runs = 0
_subreaper_before = None
# Lines of the watcher's own error output quoted when it fails.
_ERROR_TAIL_LINES = 5


class RunGuardFailed(RuntimeError):
    """The watcher could not start, or ended before the run was over."""


class RunGuard:
    """Context manager: the watcher, open for one run.

    ``start`` runs a program under it; the block reads the program's
    output and waits for ``receive`` to give ["ended", returncode,
    cpu_seconds, process_cpu_seconds]. If the block raises or this process
    dies, the program's processes are killed and the files given to
    ``watch_path`` removed; after a normal end of the block the files stay
    (the caller removes them).
    """

    def __init__(self):
        self._watcher = None
        self._channel = None
        self._program_pid = None
        self._ready = False    # the watcher confirmed its start
        self._started = False  # a program was started under it
        self._mark = secrets.token_hex(8)
        self._subreaper = False
        self._stopped_since = None  # when the watcher was found stopped

    def __enter__(self):
        _subreaper_enter()
        self._subreaper = True
        try:
            self._start_watcher()
        except BaseException:
            self._restore_subreaper()
            raise
        return self

    def _start_watcher(self):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            self._watcher = subprocess.Popen(
                [sys.executable, "-I", _WATCHER_SCRIPT], stdin=theirs,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                start_new_session=True)
        except OSError as error:
            ours.close()
            raise RunGuardFailed("the watcher of the outside program could "
                                 "not be started: " + str(error)) from None
        finally:
            theirs.close()
        self._channel = ours
        try:
            message = self._reply(_WATCHER_START_SECONDS)
            if message != ["ready"]:
                raise self.lost("did not start")
            self._ready = True
        except BaseException:
            self._close()
            raise

    def fileno(self):
        """The watcher's socket, to wait on it among other files."""
        return self._channel.fileno()

    def watch_path(self, path):
        """Remove the file or folder ``path`` if the run fails."""
        self._send(["path", os.path.abspath(path)])

    def start(self, argv, stdout_fd, stderr_fd, limits=()):
        """Start ``argv`` in a session of its own, its output on the two
        file descriptors, with ``limits`` as (RLIMIT name, soft, hard);
        return its process id. Raises ``ProgramNotStarted`` (an
        ``OSError``; its ``errno`` is None when the cause was no system
        error) if it cannot start."""
        self._send(["run", [os.fsdecode(item) for item in argv],
                    [list(limit) for limit in limits],
                    {RUN_MARK_VARIABLE: self._mark}],
                   fds=[stdout_fd, stderr_fd])
        self._started = True
        message = self._reply(_WATCHER_REPLY_SECONDS)
        if message[0] == "error":
            raise ProgramNotStarted(message[1], message[2], message[3])
        if message[0] != "started":
            raise self.lost("gave no answer to the start of the program")
        self._program_pid = message[1]
        return message[1]

    def signal_program(self, signum, spare_root=False):
        """Send ``signum`` to every process of the program (but the
        program itself with ``spare_root``)."""
        self._send(["signal", int(signum), spare_root])

    def stopped(self):
        """Whether the watcher is stopped (by a signal, or a debugger)."""
        try:
            return psutil.Process(self._watcher.pid).status() in (
                psutil.STATUS_STOPPED, psutil.STATUS_TRACING_STOP)
        except psutil.Error:
            return False

    def check_not_stopped(self):
        """Raise ``RunGuardFailed`` once the watcher has been found stopped
        at checks a while apart; called every ``WATCHER_CHECK_SECONDS``
        while waiting for it."""
        if not self.stopped():
            self._stopped_since = None
            return
        now = time.monotonic()
        if self._stopped_since is None:
            self._stopped_since = now
        elif now - self._stopped_since >= _WATCHER_STOPPED_SECONDS:
            raise self.lost(WATCHER_STOPPED)

    def kill_program(self):
        """Kill every process of the program; "ended" follows."""
        self._send(["kill"])

    def receive(self):
        """The watcher's next message; ``RunGuardFailed`` if it ended."""
        try:
            data = self._channel.recv(_MESSAGE_BYTES)
        except OSError:
            data = b""
        if not data:
            raise self.lost("ended during the run" if self._ready
                            else "did not start")
        return json.loads(data)

    def _reply(self, seconds):
        deadline = time.monotonic() + seconds
        with selectors.DefaultSelector() as ready:
            ready.register(self._channel, selectors.EVENT_READ)
            while not ready.select(max(0.0, min(
                    WATCHER_CHECK_SECONDS, deadline - time.monotonic()))):
                self.check_not_stopped()
                if time.monotonic() >= deadline:
                    raise self.lost("gave no sign of life within "
                                    + str(int(seconds)) + " s")
        return self.receive()

    def _send(self, message, fds=()):
        data = json.dumps(message).encode("utf-8")
        while len(data) > _PIECE_BYTES:
            self._send_packet(_MORE + data[:_PIECE_BYTES], ())
            data = data[_PIECE_BYTES:]
        self._send_packet(data, fds)

    def _send_packet(self, data, fds):
        """Send one packet; one refused for want of memory for a moment is
        sent again: a packet lost would leave the other side waiting."""
        deadline = time.monotonic() + _SEND_SECONDS
        while True:
            try:
                if fds:
                    socket.send_fds(self._channel, [data], list(fds))
                else:
                    self._channel.send(data)
                return
            except OSError as error:
                if (error.errno not in _SEND_AGAIN
                        or time.monotonic() > deadline):
                    raise self.lost("ended during the run") from None
            time.sleep(0.01)

    def lost(self, what):
        """Stop the program without the watcher (which is killed if it
        still runs); return the error to raise, saying that it ``what``."""
        try:
            # Its socket closes a moment before it has fully ended.
            self._watcher.wait(_WATCHER_DEATH_SECONDS)
            ended_by_itself = True
        except subprocess.TimeoutExpired:
            ended_by_itself = False
            self._watcher.kill()
            self._watcher.wait()
        self._stop_program_itself()
        text = "the watcher of the outside program " + what
        if ended_by_itself:
            text += " (" + _ending(self._watcher.returncode) + ")"
        if self._started:
            text += "; the program was stopped"
        return RunGuardFailed(text + self._watcher_errors())

    def _stop_program_itself(self):
        """Kill the program and what it started. Without the watcher, its
        processes were re-parented to this process (a child subreaper);
        they are told from this process's other descendants by the run's
        mark or the program's session."""
        killed = set()
        deadline = time.monotonic() + _KILL_SECONDS
        while True:
            victims = self._program_processes()
            if not victims or time.monotonic() > deadline:
                break
            _kill(victims)
            killed.update(victim.pid for victim in victims)
            _reap(killed)
            time.sleep(0.01)
        while killed and time.monotonic() < deadline:
            _reap(killed)
            if killed:
                time.sleep(0.01)

    def _program_processes(self):
        """The running processes of this run's program among this
        process's descendants."""
        found = []
        for process in psutil.Process().children(recursive=True):
            if process.pid == self._watcher.pid:
                continue
            try:
                if (process.status() != psutil.STATUS_ZOMBIE
                        and self._is_the_programs(process)):
                    found.append(process)
            except psutil.Error:
                pass
        return found

    def _is_the_programs(self, process):
        if self._program_pid is not None:
            try:
                if self._program_pid in (process.pid,
                                         os.getsid(process.pid)):
                    return True
            except OSError:
                return False
        return process.environ().get(RUN_MARK_VARIABLE) == self._mark

    def _watcher_errors(self):
        try:
            text = self._watcher.stderr.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            return ""
        lines = text.strip().splitlines()[-_ERROR_TAIL_LINES:]
        return (":\n" + "\n".join(lines)) if lines else ""

    def _close(self):
        self._channel.close()
        try:
            self._watcher.wait(_WATCHER_EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            self._watcher.kill()
            self._watcher.wait()
        self._watcher.stderr.close()

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is None and self._watcher.poll() is None:
            try:
                self._send(["done"])
            except RunGuardFailed:
                pass  # the run is over: nothing is left to guard
        # Closing the socket without "done" makes the watcher act now.
        try:
            self._close()
        finally:
            self._restore_subreaper()
        return False

    def _restore_subreaper(self):
        if self._subreaper:
            self._subreaper = False
            _subreaper_leave()


class ProgramNotStarted(OSError):
    """The program could not be started: ``strerror`` says why, ``errno``
    is the system's error number (None for another cause) and
    ``filename`` the program."""

    def __init__(self, number, reason, program):
        super().__init__(number, reason, program)

    def __str__(self):
        if self.filename is None:
            return self.strerror
        return str(self.filename) + ": " + self.strerror


def _subreaper_enter():
    global _subreaper_runs, _subreaper_before
    with _subreaper_lock:
        if _subreaper_runs == 0:
            _subreaper_before = _set_child_subreaper(True)
        _subreaper_runs += 1


def _subreaper_leave():
    global _subreaper_runs
    with _subreaper_lock:
        _subreaper_runs -= 1
        if _subreaper_runs == 0 and _subreaper_before is False:
            _set_child_subreaper(False)


def _reap(pids):
    """Collect those of ``pids`` that have ended as children of this
    process (the orphans of a killed process come to it) and forget those
    that are gone."""
    for pid in list(pids):
        try:
            if os.waitpid(pid, os.WNOHANG)[0] != 0:
                pids.discard(pid)
        except ChildProcessError:
            if not psutil.pid_exists(pid):
                pids.discard(pid)


def _set_child_subreaper(flag):
    """Make this process a child subreaper, or no longer one; return
    whether it was one before (None where this cannot be done)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        before = ctypes.c_int(0)
        if libc.prctl(_PR_GET_CHILD_SUBREAPER, ctypes.byref(before),
                      0, 0, 0) != 0:
            return None
        if bool(before.value) != flag:
            libc.prctl(_PR_SET_CHILD_SUBREAPER, int(flag), 0, 0, 0)
        return bool(before.value)
    except (OSError, AttributeError):
        return None


def _kill(processes):
    for process in processes:
        try:
            process.kill()
        except psutil.Error:
            pass


def _ending(returncode):
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            return "killed by " + signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal " + str(-returncode)
    return "status " + str(returncode)

