"""Finding the real outside programs that some tests run, the privileges
that some tests need, and the processes that such programs leave.

setup.sh installs the programs; in CI (CI=true) a missing one fails the
test instead of skipping it, so that a broken setup cannot pass unnoticed.
A privilege that this user lacks (a mount namespace, a cgroup) skips the
test with the reason, in CI too: CI runs as root, where such tests run, and
a user who may not do it has nothing broken to see.
"""
import functools
import itertools
import os
import pathlib
import shutil
import subprocess
import time

import psutil
import pytest

PROJECT_ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where setup.sh puts the programs that it builds itself.
TOOLS_BIN = PROJECT_ROOT / "build" / "tools" / "bin"


def in_ci():
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def lacking(message):
    """Skip the test, or fail it in CI, saying what it lacks."""
    if in_ci():
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def missing(what):
    """Skip the test, or fail it in CI, for lack of the program ``what``."""
    lacking(what + " is not installed (scripts/setup.sh installs it)")


def not_allowed(message):
    """Skip the test, in CI too, for a privilege that this user lacks."""
    pytest.skip(message)


def needs_root(purpose):
    """Skip the test unless it runs as root, which it needs for
    ``purpose`` ("run a Slurm cluster")."""
    if os.geteuid() != 0:
        not_allowed("needs root to " + purpose)


MOUNT_NAMESPACE_REFUSED = ("may not make a private mount namespace here "
                           "(unshare --mount needs CAP_SYS_ADMIN): ")


@functools.cache
def _mount_namespace_refusal(unshare):
    """Why `unshare` may not make a private mount namespace here (None: it
    may); tried once per run."""
    done = subprocess.run([unshare, "--mount", "--propagation", "private",
                           "true"], capture_output=True, text=True,
                          timeout=60)
    if done.returncode == 0:
        return None
    return done.stderr.strip() or "exit status " + str(done.returncode)


def private_mounts():
    """The command prefix that runs a program in a private mount
    namespace, where it may mount what it likes. Without unshare the test
    lacks a program; where this user may not make one it is skipped."""
    unshare = real_program("unshare")
    refusal = _mount_namespace_refusal(unshare)
    if refusal is not None:
        not_allowed(MOUNT_NAMESPACE_REFUSED + refusal)
    return [unshare, "--mount", "--propagation", "private"]


def not_in_checkout(path):
    """Skip the test, or fail it in CI, for lack of the project's file
    ``path``."""
    lacking(str(path) + " is not in this checkout")


def real_program(name):
    """The path of the installed program ``name``."""
    path = shutil.which(name) or shutil.which(name, path=str(TOOLS_BIN))
    if path is None:
        missing(name)
    return path


_markers = itertools.count()


def unique_seconds():
    """A sleep duration that no other process on the machine uses, to find
    the sleeps of one test in the process table."""
    return "77%d.%d" % (os.getpid(), next(_markers))


def processes_with(*texts):
    """The processes whose command line holds one of ``texts``."""
    found = []
    for process in psutil.process_iter(["cmdline"]):
        cmdline = " ".join(process.info["cmdline"] or ())
        if any(text in cmdline for text in texts):
            found.append(process)
    return found


def left_behind(*texts, within=2.0):
    """Processes holding ``texts`` that are still there after ``within``
    seconds; any found are killed, so that the test leaves nothing."""
    deadline = time.monotonic() + within
    while True:
        found = [p for p in processes_with(*texts) if p.pid != os.getpid()]
        if not found or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    for process in found:
        try:
            process.kill()
        except psutil.Error:
            pass
    return [" ".join(p.info["cmdline"] or ()) for p in found]
