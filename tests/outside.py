"""Finding the real outside programs that some tests run, and the
processes that such programs leave.

setup.sh installs them; in CI (CI=true) a missing one fails the test
instead of skipping it, so that a broken setup cannot pass unnoticed.
"""
import itertools
import os
import pathlib
import shutil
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


def needs_root(purpose):
    """Skip the test, or fail it in CI, unless it runs as root, which it
    needs for ``purpose`` ("run a Slurm cluster")."""
    if os.geteuid() != 0:
        lacking("needs root to " + purpose)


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
