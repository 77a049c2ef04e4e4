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
dead watcher leaves are re-parented to it and can be found.
"""

import ctypes
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

import psutil

__all__ = ["RunGuard", "RunGuardFailed"]

_WATCHER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "_watcher.py")
# Seconds for the watcher to start (an interpreter and psutil), to answer
# a start request, and to end once told that the run is over.
_WATCHER_START_SECONDS = 30.0
_WATCHER_REPLY_SECONDS = 30.0
_WATCHER_EXIT_SECONDS = 5.0
_WATCHER_DEATH_SECONDS = 0.5
_MESSAGE_BYTES = 1 << 16
# Seconds spent killing the processes of a program whose watcher died.
_KILL_SECONDS = 5.0
_PR_SET_CHILD_SUBREAPER = 36
_PR_GET_CHILD_SUBREAPER = 37
# Lines of the watcher's own error output quoted when it fails.
_ERROR_TAIL_LINES = 5


class RunGuardFailed(RuntimeError):
    """The watcher could not start, or ended before the run was over."""


class RunGuard:
    """Context manager: the watcher, open for one run.

    ``start`` runs a program under it; the block reads the program's
    output and waits for ``receive`` to give ["ended", returncode,
    cpu_seconds]. If the block raises or this process dies, the program's
    processes are killed and the files given to ``watch_path`` removed;
    after a normal end of the block the files stay (the caller removes
    them).
    """

    def __init__(self):
        self._watcher = None
        self._channel = None
        self._program = None
        self._ready = False    # the watcher confirmed its start
        self._started = False  # a program was started under it
        self._was_subreaper = None
        self._children_before = set()

    def __enter__(self):
        self._was_subreaper = _set_child_subreaper(True)
        self._children_before = {child.pid
                                 for child in psutil.Process().children()}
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
        return its process id. Raises ``OSError`` if it cannot start."""
        self._send(["run", [os.fsdecode(item) for item in argv],
                    [list(limit) for limit in limits]],
                   fds=[stdout_fd, stderr_fd])
        self._started = True
        message = self._reply(_WATCHER_REPLY_SECONDS)
        if message[0] == "error":
            raise OSError(message[1], message[2], message[3])
        if message[0] != "started":
            raise self.lost("gave no answer to the start of the program")
        try:
            self._program = psutil.Process(message[1])
        except psutil.Error:
            self._program = None  # already ended
        return message[1]

    def signal_program(self, signum, spare_root=False):
        """Send ``signum`` to every process of the program (but the
        program itself with ``spare_root``)."""
        self._send(["signal", int(signum), spare_root])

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
        ready = selectors.DefaultSelector()
        ready.register(self._channel, selectors.EVENT_READ)
        try:
            if not ready.select(seconds):
                raise self.lost("gave no sign of life within "
                                 + str(int(seconds)) + " s")
        finally:
            ready.close()
        return self.receive()

    def _send(self, message, fds=()):
        try:
            data = json.dumps(message).encode("utf-8")
            if fds:
                socket.send_fds(self._channel, [data], list(fds))
            else:
                self._channel.send(data)
        except OSError:
            raise self.lost("ended during the run") from None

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
        processes were re-parented to this process: every child that this
        process gained during the run is one of them."""
        victims = []
        program = self._program
        try:
            if program is not None and program.is_running():
                victims = [program] + program.children(recursive=True)
        except psutil.Error:
            pass
        _kill(victims)
        deadline = time.monotonic() + _KILL_SECONDS
        while time.monotonic() < deadline:
            orphans = [child for child in psutil.Process().children()
                       if child.pid not in self._children_before
                       and child.pid != self._watcher.pid]
            if not orphans:
                return
            for orphan in orphans:
                try:
                    _kill([orphan] + orphan.children(recursive=True))
                    os.waitpid(orphan.pid, os.WNOHANG)
                except (psutil.Error, ChildProcessError):
                    pass
            time.sleep(0.01)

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
        if self._was_subreaper is False:
            _set_child_subreaper(False)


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

