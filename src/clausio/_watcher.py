"""The watcher process of ``clausio.guard``: it starts the runner's
program, and ends every process that the program started.

Run as a script in isolated mode (``python -I``), so that nothing of the
current folder or of the environment is imported. Its standard input is a
sequenced-packet socket to the runner; each packet is one JSON message:

runner to watcher:
  ["path", path]                  remove path if the runner dies
  ["run", argv, limits, env] + 2 fds  start the program, its output on
                                  the fds, ``env`` added to its environment
  ["signal", signum, spare_root]  signal every process of the program
  ["kill"]                        kill every process of the program
  ["done"]                        the run is over: end and keep the files
watcher to runner:
  ["ready"]                       sent once, before anything runs
  ["started", pid] or ["error", errno or null, text, filename]
  ["ended", returncode, cpu_seconds, process_cpu_seconds]
                                  the program and all it started ended;
                                  CPU seconds of them all, and the most
                                  that one of them used (a CPU-time
                                  limit holds for each process alone)

A message too long for one packet comes in pieces: every piece but the last
starts with "+", which no JSON text does.

The watcher and the program start with an empty signal mask and the
default dispositions of the signals that the run relies on, whatever the
runner inherited: a blocked SIGCHLD would hide the program's end, an
ignored SIGTERM or SIGXCPU its limits.

The watcher is the program's parent and its child subreaper: a process
that the program started and left behind (a daemon, a child in a session
of its own) is re-parented to the watcher, never to init, so the
watcher's descendants are exactly the processes the program started. As
soon as the program itself has ended they are killed, and the program
counts as ended once the watcher has no child left. If the runner's end of
the socket closes before "done", the runner died: everything is killed
and the files are removed.
"""

import ctypes
import errno
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import time
from typing import NamedTuple

import psutil

_PR_SET_CHILD_SUBREAPER = 36
# Largest packet: a piece of a message.
_MESSAGE_BYTES = 1 << 16
_MORE = b"+"
# Seconds spent killing the program's processes before giving up.
_KILL_SECONDS = 5.0
# Signals whose default action the run relies on: the program's end
# (SIGCHLD), its limits (SIGTERM, SIGXCPU), and Ctrl-C and a closed
# terminal, which the watcher alone ignores.
_DEFAULT_SIGNALS = (signal.SIGCHLD, signal.SIGTERM, signal.SIGXCPU,
                    signal.SIGINT, signal.SIGHUP)
_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Under a CPU-time limit, how often the CPU time of each of the program's
# processes is read. One reaped by its own parent (a shell, a wrapper)
# leaves its exact CPU time in its parent's account of its reaped
# children; only where that account cannot tell is the most it used
# bounded from its last reading.
_SAMPLE_SECONDS = 0.2
# Errors of a send that may pass (memory short for a moment), and how long
# a send is tried again.
_SEND_AGAIN = (errno.ENOBUFS, errno.ENOMEM, errno.EAGAIN)
_SEND_SECONDS = 10.0


class Watcher:

    def __init__(self, channel):
        self.channel = channel
        self.files = []
        self.root = None          # the program's Popen
        self.root_status = None
        self.cpu_seconds = 0.0    # of every process reaped so far
        self.process_cpu_seconds = 0.0  # the most of one of them
        self.cpu_limited = False  # whether the program has a CPU limit
        self.samples = {}  # pid: _Reading
        # Processes reaped here since the last sample: pid: (CPU seconds of
        # their reaped children at their last reading, and at their end).
        self.reaped = {}
        self.reported = False

    def send(self, message):
        """Send ``message``; a send refused for want of memory is tried
        again for a while, as the runner waits for every message."""
        data = json.dumps(message).encode("utf-8")
        deadline = time.monotonic() + _SEND_SECONDS
        while True:
            try:
                self.channel.send(data)
                return
            except OSError as error:
                if (error.errno not in _SEND_AGAIN
                        or time.monotonic() > deadline):
                    return  # the runner is gone; its end says so too
            time.sleep(0.01)

    def start(self, argv, limits, env, fds):
        self.cpu_limited = any(name == "RLIMIT_CPU" for name, _, _ in limits)
        limits = [(getattr(resource, name), soft, hard)
                  for name, soft, hard in limits]
        # subprocess does not pass on why the limits' setting failed in
        # the child: the child writes it here.
        cause_read, cause_write = os.pipe()

        def child_set_up():
            # Between fork and exec: system calls only.
            try:
                _default_signals()
                for which, soft, hard in limits:
                    resource.setrlimit(which, (soft, hard))
            except BaseException as error:
                os.write(cause_write, _described(error).encode("utf-8"))
                raise
        try:
            self.root = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=fds[0], stderr=fds[1],
                start_new_session=True, env=dict(os.environ, **env),
                preexec_fn=child_set_up)
        except OSError as error:
            self.send(["error", error.errno, error.strerror,
                       os.fsdecode(error.filename or argv[0])])
            return
        except Exception as error:
            # Any other failure of the start is the program's too.
            os.close(cause_write)
            cause_write = None
            cause = os.read(cause_read, 4096).decode("utf-8", "replace")
            self.send(["error", None, "its limits could not be set: " + cause
                       if cause else _described(error), argv[0]])
            return
        finally:
            # Only the program may hold the write ends, so that the
            # runner sees the end of its output.
            for fd in fds:
                os.close(fd)
            for fd in (cause_read, cause_write):
                if fd is not None:
                    os.close(fd)
        self.send(["started", self.root.pid])

    def reap(self):
        """Wait for every child that has ended; True when none is left."""
        while True:
            try:
                ended = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG
                                  | os.WNOWAIT)
            except ChildProcessError:
                return True
            if ended is None:
                return False
            # Its own CPU time is read while it is a zombie: once reaped,
            # only its usage with its children's is left.
            zombie = _cpu_reading(ended.si_pid)
            pid, status, usage = os.wait4(ended.si_pid, 0)
            with_children = usage.ru_utime + usage.ru_stime
            self.cpu_seconds += with_children
            before = self.samples.pop(pid, None)  # known exactly
            if zombie is None:
                self.note_process_cpu(with_children)
            else:
                self.note_process_cpu(zombie.own)
                if self.cpu_limited:
                    self.reaped[pid] = (
                        None if before is None else before.children,
                        zombie.children)
            if self.root is not None and pid == self.root.pid:
                self.root_status = os.waitstatus_to_exitcode(status)
                self.root.returncode = self.root_status  # reaped here

    def note_process_cpu(self, seconds):
        self.process_cpu_seconds = max(self.process_cpu_seconds, seconds)

    def sample(self):
        """Read the CPU time of each running process of the program, and
        note what each that has ended since, unseen by the watcher, used."""
        now = time.monotonic()
        readings = {}
        pids = _descendant_pids(os.getpid())
        if pids is None:
            pids = [process.pid for process in self.descendants()]
        for pid in pids:
            reading = _cpu_reading(pid)
            if reading is None:
                continue
            before = self.samples.get(pid)
            if before is None:
                reading = reading._replace(when=now, paced=now)
            elif now - before.paced < _SAMPLE_SECONDS / 2:
                # CPU time counts in clock ticks: a pace over so short a
                # while would be no measure.
                reading = reading._replace(when=now, pace=before.pace,
                                           paced=before.paced,
                                           paced_own=before.paced_own)
            else:
                pace = (reading.own - before.paced_own) / (now - before.paced)
                reading = reading._replace(when=now, pace=max(1.0, pace),
                                           paced=now, paced_own=reading.own)
            readings[pid] = reading
        ended = {}
        for pid, before in self.samples.items():
            if pid not in readings:
                ended.setdefault(before.parent, []).append(before)
        for parent, children in ended.items():
            self.note_ended_children(
                children, self.children_growth(parent, readings), now)
        self.samples = readings
        self.reaped.clear()

    def children_growth(self, parent, readings):
        """CPU seconds that ``parent`` took into its account of reaped
        children since its last reading; None when unknown."""
        if parent in self.reaped:
            before, after = self.reaped[parent]
        elif parent in readings and parent in self.samples:
            before = self.samples[parent].children
            after = readings[parent].children
        else:
            return None
        return None if before is None else after - before

    def note_ended_children(self, children, growth, now):
        """Note the most that each of ``children``, processes of one parent
        that ended since their last readings, used. Reaped by that parent,
        their CPU time is in its account: what it grew by, less what they
        had at their last readings, is what they all used since, the
        exact time of one alone. Where the account cannot hold them all
        (a parent that did not reap them), each is bounded by its last
        reading and the time since at the pace it went (one CPU at
        least)."""
        unseen = None
        if growth is not None:
            unseen = growth - sum(child.own + child.children
                                  for child in children)
            if unseen < 0:
                unseen = None
        for child in children:
            most = child.own + (now - child.when) * child.pace
            if unseen is not None:
                most = min(most, child.own + unseen)
            self.note_process_cpu(most)

    def signal_all(self, signum, spare_root):
        for process in self.descendants():
            if spare_root and self.root is not None \
                    and process.pid == self.root.pid:
                continue
            try:
                process.send_signal(signum)
            except psutil.Error:
                pass

    def kill_all(self):
        """Kill the descendants until none is left; the orphans of each
        round come back to the watcher for the next one. A process that
        cannot be killed (one that changed its user) is given up after a
        while, so that the runner is not kept waiting for ever."""
        deadline = time.monotonic() + _KILL_SECONDS
        while not self.reap() and time.monotonic() < deadline:
            self.signal_all(signal.SIGKILL, spare_root=False)
            time.sleep(0.01)

    def descendants(self):
        try:
            return psutil.Process().children(recursive=True)
        except psutil.Error:
            return []

    def report_if_over(self):
        """Once the program has ended, end what it left and tell the
        runner."""
        if self.reported:
            return
        if self.root is not None and self.root_status is None:
            return
        self.kill_all()
        if self.cpu_limited:
            self.sample()  # none is left: those not reaped here are noted
        self.reported = True
        self.send(["ended", self.root_status, self.cpu_seconds,
                   self.process_cpu_seconds])

    def remove_files(self):
        for path in self.files:
            try:
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
            except OSError:
                pass

    def handle(self, message, fds):
        """Act on one message; False once the run is over."""
        kind = message[0]
        if kind == "path":
            self.files.append(message[1])
        elif kind == "run":
            self.start(message[1], message[2], message[3], fds)
        elif kind == "signal":
            self.signal_all(message[1], message[2])
        elif kind == "kill":
            self.kill_all()
            self.reap()
            self.report_if_over()
        elif kind == "done":
            self.kill_all()
            return False
        return True

    def serve(self):
        wakeup_read, wakeup_write = os.pipe()
        os.set_blocking(wakeup_read, False)
        os.set_blocking(wakeup_write, False)
        signal.set_wakeup_fd(wakeup_write)
        signal.signal(signal.SIGCHLD, lambda signum, frame: None)
        selector = selectors.DefaultSelector()
        selector.register(self.channel, selectors.EVENT_READ)
        selector.register(wakeup_read, selectors.EVENT_READ)
        self.send(["ready"])
        pieces = bytearray()
        while True:
            sampling = self.cpu_limited and not self.reported
            for key, _ in selector.select(_SAMPLE_SECONDS if sampling
                                          else None):
                if key.fileobj == wakeup_read:
                    while True:
                        try:
                            if not os.read(wakeup_read, 512):
                                break
                        except BlockingIOError:
                            break
                    continue
                data, fds, _, _ = socket.recv_fds(self.channel,
                                                  _MESSAGE_BYTES, 2)
                if not data:
                    # The runner died before the run was over. The files
                    # go first: removing them is quick and cannot fail on
                    # a process that resists.
                    self.remove_files()
                    self.kill_all()
                    return
                if data.startswith(_MORE):
                    pieces += data[len(_MORE):]
                    continue
                message = json.loads(bytes(pieces) + data)
                pieces.clear()
                if not self.handle(message, fds):
                    return
            self.reap()
            if self.cpu_limited and not self.reported:
                self.sample()
            if self.root is not None:
                self.report_if_over()


class _Reading(NamedTuple):
    """One reading of a process: its own CPU seconds, those of the
    children it reaped, its parent, when it was read, and the pace of its
    CPU time (CPUs in use) since ``paced``, when it had ``paced_own``."""
    own: float
    children: float
    parent: int
    when: float = 0.0
    pace: float = 1.0
    paced: float = 0.0
    paced_own: float = 0.0


def _cpu_reading(pid):
    """The CPU seconds of the process ``pid`` and of the children it
    reaped, and its parent, as a `_Reading` (``when`` and the pace still
    to be set); None when they cannot be read."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            text = stream.read()
        # After the command's name, which may hold anything but ends with
        # the last ")": state, ppid, ..., utime and stime as fields 12 and
        # 13, cutime and cstime as 14 and 15.
        fields = text[text.rindex(b")") + 2:].split()
        own = (int(fields[11]) + int(fields[12])) / _CLOCK_TICKS
        children = (int(fields[13]) + int(fields[14])) / _CLOCK_TICKS
        return _Reading(own, children, int(fields[1]), paced_own=own)
    except (OSError, ValueError, IndexError):
        return None


def _descendant_pids(root):
    """The processes below ``root``, from the kernel's lists of each
    thread's children: cheaper than a scan of every process, several times
    a second. None where the kernel keeps no such lists."""
    found = []
    parents = [root]
    while parents:
        pid = parents.pop()
        try:
            threads = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue  # ended meanwhile
        for thread in threads:
            try:
                with open("/proc/%d/task/%s/children" % (pid, thread),
                          "rb") as stream:
                    children = [int(child) for child in stream.read().split()]
            except FileNotFoundError:
                if pid == root and thread == str(root):
                    return None
                continue
            except OSError:
                continue
            found += children
            parents += children
    return found


def _default_signals():
    """An empty signal mask and the default dispositions of the signals
    that the run relies on."""
    signal.pthread_sigmask(signal.SIG_SETMASK, ())
    for signum in _DEFAULT_SIGNALS:
        signal.signal(signum, signal.SIG_DFL)


def _described(error):
    text = str(error)
    return type(error).__name__ + (": " + text if text else "")


def main():
    _default_signals()
    # Ctrl-C and a closed terminal are for the runner; the watcher must
    # outlive it to clean up.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        sys.exit("cannot become the child subreaper: " + os.strerror(error))
    channel = socket.socket(fileno=0)
    Watcher(channel).serve()


if __name__ == "__main__":
    main()
