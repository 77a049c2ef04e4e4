"""Faults of a shared file system, injected into the file operations of one
process: `python file_faults.py FAULT ARGS...` runs `arrion ARGS...` with
FAULT (JSON) in force.

A fault names a call ("open": os.open and open; "stat"; "unlink"), a
pattern of the paths it hits (relative to `folder`, the whole path
matched) and the numbers of the hits it acts on (from 1; `from` makes it
every hit from that one on). It fails them with the error `errno`
("ESTALE"), or holds them until the path `wait_for` exists (at most
`wait_max` seconds).
"""
import builtins
import errno
import io
import json
import os
import re
import runpy
import sys
import time


class Fault:
    def __init__(self, folder, call, name, when=(), since=None,
                 errno_name=None, wait_for=None, wait_max=30):
        self.folder = os.path.abspath(folder)
        self.call = call
        self.name = re.compile(name)
        self.when = set(when)
        self.since = since
        self.code = getattr(errno, errno_name) if errno_name else None
        self.wait_for = wait_for
        self.wait_max = wait_max
        self.hits = 0

    def hit(self, call, path, dir_fd=None):
        if call != self.call or isinstance(path, int):
            return
        path = os.fsdecode(os.fspath(path))
        if dir_fd is not None and not os.path.isabs(path):
            path = os.path.join(os.readlink("/proc/self/fd/%d" % dir_fd),
                                path)
        relative = os.path.relpath(os.path.abspath(path), self.folder)
        if relative.startswith("..") or not self.name.fullmatch(relative):
            return
        self.hits += 1
        if self.hits not in self.when and (
                self.since is None or self.hits < self.since):
            return
        if self.wait_for is not None:
            deadline = time.monotonic() + self.wait_max
            while not os.path.exists(self.wait_for) and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
            return
        raise OSError(self.code, os.strerror(self.code), path)


def install(fault):
    """Route this process's file operations through `fault`."""
    real_open, real_builtin_open = os.open, builtins.open
    real_stat, real_unlink = os.stat, os.unlink

    def fault_open(path, *args, dir_fd=None, **kwargs):
        fault.hit("open", path, dir_fd)
        return real_open(path, *args, dir_fd=dir_fd, **kwargs)

    def fault_builtin_open(file, *args, **kwargs):
        fault.hit("open", file)
        return real_builtin_open(file, *args, **kwargs)

    def fault_stat(path, *args, dir_fd=None, **kwargs):
        fault.hit("stat", path, dir_fd)
        return real_stat(path, *args, dir_fd=dir_fd, **kwargs)

    def fault_unlink(path, *args, dir_fd=None, **kwargs):
        fault.hit("unlink", path, dir_fd)
        return real_unlink(path, *args, dir_fd=dir_fd, **kwargs)

    os.open, os.stat, os.unlink = fault_open, fault_stat, fault_unlink
    builtins.open = io.open = fault_builtin_open


if __name__ == "__main__":
    install(Fault(**json.loads(sys.argv[1])))
    sys.argv = ["arrion"] + sys.argv[2:]
    runpy.run_module("arrion.cli", run_name="__main__", alter_sys=True)
