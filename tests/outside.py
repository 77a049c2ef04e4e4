"""Finding the real outside programs that some tests run.

setup.sh installs them; in CI (CI=true) a missing one fails the test
instead of skipping it, so that a broken setup cannot pass unnoticed.
"""
import os
import pathlib
import shutil

import pytest

PROJECT_ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where setup.sh puts the programs that it builds itself.
TOOLS_BIN = PROJECT_ROOT / "build" / "tools" / "bin"


def in_ci():
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def missing(what):
    """Skip the test, or fail it in CI, for lack of ``what``."""
    message = what + " is not installed (scripts/setup.sh installs it)"
    if in_ci():
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def real_program(name):
    """The path of the installed program ``name``."""
    path = shutil.which(name) or shutil.which(name, path=str(TOOLS_BIN))
    if path is None:
        missing(name)
    return path
