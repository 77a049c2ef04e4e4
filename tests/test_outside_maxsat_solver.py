"""zedado-ruze with a real MaxSAT solver program: RC2 of python-sat."""
import sys
from pathlib import Path

import pytest

from outside import real_program
from support import run_cli, suite_rows

MODEL = Path(__file__).parent / "fixtures" / "cli" / "small.acts"
ARRION = [sys.executable, "-m", "arrion.cli"]


def solver_wrapper(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


@pytest.fixture
def rc2():
    return real_program("rc2.py")


def zedado_ruze(*args):
    return run_cli(ARRION, "zedado-ruze", MODEL, "--ub", "12", *args)


def test_rc2_finds_the_built_in_solvers_suite_size(tmp_path, rc2):
    # RC2 wants its flags, and ignores the seed that follows the file.
    solver = solver_wrapper(tmp_path, "rc2", 'exec %s -vv --vnew "$1"\n' % rc2)
    outside = zedado_ruze("--msat-path", solver)
    built_in = zedado_ruze()
    assert outside.returncode == 0, outside.stderr
    assert "VALIDATION OK" in outside.stdout.splitlines()
    assert len(suite_rows(outside.stdout)) == len(suite_rows(built_in.stdout)) > 0


def test_crashing_rc2_fails_the_command(tmp_path, rc2):
    # Handed a name without the .wcnf suffix, RC2 reads the file as CNF
    # and fails on it.
    solver = solver_wrapper(tmp_path, "rc2", 'ln -s "$1" "%s"\nexec %s "%s"\n'
                            % (tmp_path / "formula", rc2, tmp_path / "formula"))
    result = zedado_ruze("--msat-path", solver)
    assert result.returncode == 1
    assert "c UNKNOWN" not in result.stdout
    assert result.stderr.startswith("MaxSAT solver '%s' failed with status 1:\n"
                                    % solver)
    assert result.stderr.rstrip().splitlines()[-1].startswith("ValueError: ")
