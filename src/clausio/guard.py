"""A watcher that ends a run's programs and removes its files when the
runner dies before the run is over.

Outside programs run in sessions of their own, so neither a Ctrl-C at the
terminal nor the runner's death reaches them, and a runner that dies by a
signal runs no clean-up. The watcher is a small process in a session of
its own that holds the read end of a pipe from the runner: the pipe closes
when the runner exits, however it exits, and unless the runner said that
the run is over, the watcher kills every process of the programs' trees
and removes the files and folders.
"""

import json
import os
import subprocess
import sys

__all__ = ["RunGuard"]

# Seconds to wait for the watcher to end once it was told the run's end.
_WATCHER_EXIT_SECONDS = 5.0

# The watcher's program. It takes one JSON message a line: ["pid", pid],
# ["path", path] or ["done"]. It scans the trees every second, because a
# process whose parent ended leaves the tree and can only be found again
# through the process group seen before.
_WATCHER = r'''
import json, os, select, shutil, signal, sys
import psutil

roots = {}
groups = set()
pids = {}
files = []
done = False

def scan():
    for pid, created in list(roots.items()):
        try:
            root = psutil.Process(pid)
            if root.create_time() != created:
                continue
            tree = [root] + root.children(recursive=True)
        except psutil.Error:
            continue
        for proc in tree:
            try:
                pids[proc.pid] = proc.create_time()
                groups.add(os.getpgid(proc.pid))
            except (psutil.Error, OSError):
                pass

def end_all():
    scan()
    groups.discard(os.getpgrp())
    groups.discard(0)
    groups.discard(1)
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    for pid, created in pids.items():
        try:
            proc = psutil.Process(pid)
            if proc.create_time() == created:
                proc.kill()
        except psutil.Error:
            pass
    for path in files:
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.unlink(path)
        except OSError:
            pass

signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
pending = b""
while True:
    ready, _, _ = select.select([0], [], [], 1.0)
    if not ready:
        scan()
        continue
    data = os.read(0, 65536)
    if not data:
        break
    pending += data
    *lines, pending = pending.split(b"\n")
    for line in lines:
        message = json.loads(line)
        if message[0] == "pid":
            try:
                roots[message[1]] = psutil.Process(message[1]).create_time()
            except psutil.Error:
                pass
            scan()
        elif message[0] == "path":
            files.append(message[1])
        elif message[0] == "done":
            done = True
if not done:
    end_all()
'''


class RunGuard:
    """Context manager: while it is open, the programs and files given to
    it are ended and removed if this process dies or the block raises.

    A normal end of the block leaves them alone (the caller has waited for
    the programs and removes its files itself).
    """

    def __init__(self):
        self._watcher = None
        self._pipe = None

    def __enter__(self):
        read_end, write_end = os.pipe()
        try:
            self._watcher = subprocess.Popen(
                [sys.executable, "-c", _WATCHER], stdin=read_end,
                stdout=subprocess.DEVNULL, start_new_session=True)
        except BaseException:
            os.close(write_end)
            raise
        finally:
            os.close(read_end)
        self._pipe = os.fdopen(write_end, "w", encoding="utf-8")
        return self

    def watch_process(self, pid):
        """End the tree of process ``pid`` (and its process groups)."""
        self._send(["pid", pid])

    def watch_path(self, path):
        """Remove the file or folder ``path``."""
        self._send(["path", os.path.abspath(path)])

    def _send(self, message):
        try:
            self._pipe.write(json.dumps(message) + "\n")
            self._pipe.flush()
        except BrokenPipeError:
            pass  # the watcher was killed: the run goes on unguarded

    def __exit__(self, exc_type, exc, traceback):
        try:
            if exc_type is None:
                self._send(["done"])
        finally:
            # Closing the pipe without "done" makes the watcher act now.
            try:
                self._pipe.close()
            except BrokenPipeError:
                pass
            try:
                self._watcher.wait(_WATCHER_EXIT_SECONDS)
            except subprocess.TimeoutExpired:
                self._watcher.kill()
                self._watcher.wait()
        return False
