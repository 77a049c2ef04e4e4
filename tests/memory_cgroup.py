"""A real memory cgroup for a test's child processes (v1 or v2, whichever
the machine lets this process make), removed afterwards."""
import os
import random
import time
from pathlib import Path


class CgroupUnavailable(Exception):
    """No memory cgroup can be made here; the message says why."""


def _own_groups():
    """{"v1": path, "v2": path} of this process's memory cgroups."""
    groups = {}
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        hierarchy, controllers, path = line.split(":", 2)
        if hierarchy == "0" and controllers == "":
            groups["v2"] = path
        elif "memory" in controllers.split(","):
            groups["v1"] = path
    return groups


def _mounts():
    """{"v1": (root, point), "v2": (root, point)} of the memory hierarchies."""
    mounts = {}
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        dash = fields.index("-")
        kind, options = fields[dash + 1], fields[dash + 3].split(",")
        if kind == "cgroup2":
            mounts.setdefault("v2", (fields[3], fields[4]))
        elif kind == "cgroup" and "memory" in options:
            mounts.setdefault("v1", (fields[3], fields[4]))
    return mounts


def _folder(root, point, group):
    relative = group
    if root != "/" and relative.startswith(root):
        relative = relative[len(root):]
    return Path(point + relative.rstrip("/"))


class MemoryCgroup:
    """A memory cgroup with `limit` bytes, holding an inner group without a
    limit of its own: a process in `inner` is limited one level up."""

    def __init__(self, limit, name="arrion-test"):
        self.limit = limit
        self.name = name
        self.folder = None
        reasons = []
        groups, mounts = _own_groups(), _mounts()
        for version in ("v1", "v2"):
            if version not in groups or version not in mounts:
                reasons.append(version + ": no memory hierarchy mounted")
                continue
            try:
                self._make(version, _folder(*mounts[version],
                                            groups[version]))
                return
            except OSError as error:
                reasons.append(version + ": " + str(error))
                self.remove()
        raise CgroupUnavailable("no memory cgroup can be made here ("
                                + "; ".join(reasons) + ")")

    def _make(self, version, parent):
        self.version = version
        name = "%s-%d-%d" % (self.name, os.getpid(),
                             random.randrange(10 ** 9))
        self.folder = parent / name
        self.folder.mkdir()
        if version == "v1":
            (self.folder / "memory.limit_in_bytes").write_text(
                str(self.limit))
        else:
            # The parent hands its memory controller down, or fails.
            controllers = (parent / "cgroup.controllers").read_text().split()
            if "memory" not in controllers:
                raise OSError("the memory controller is not enabled in "
                              + str(parent))
            (self.folder / "memory.max").write_text(str(self.limit))
            (self.folder / "cgroup.subtree_control").write_text("+memory")
        self.inner = self.folder / "inner"
        self.inner.mkdir()

    def command(self, argv):
        """`argv` run by a shell that first moves itself into the inner
        group."""
        return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"',
                str(self.inner)] + [str(a) for a in argv]

    def remove(self):
        if self.folder is None:
            return
        for folder in (self.folder / "inner", self.folder):
            for _ in range(50):
                try:
                    folder.rmdir()
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    # Its last process is still being reaped.
                    time.sleep(0.1)
        self.folder = None
