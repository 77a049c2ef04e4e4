"""A suite that fails validation ends every command with status 1; the
verdict line and the written suite stay for the user to look at."""
import sys
from pathlib import Path

import pytest

import arrion.cli.ipog as ipog_command
import arrion.cli.maxsat_its as its_command
import arrion.cli.maxsat_mcac as mcac_command
import arrion.cli.vazov as vazov_command
from arrion.cli.__main__ import get_parser
from support import run_cli

SMALL_ACTS = Path(__file__).parent / "fixtures" / "cli" / "small.acts"
ARRION = [sys.executable, "-m", "arrion.cli"]
ONE_TEST = [[0, 0, 0, 0]]  # misses most pairs of the model


class OneTestIPOG:
    def __init__(self, *args, **kwargs):
        pass

    def run(self):
        return ONE_TEST


@pytest.mark.parametrize("module, generator, replacement, argv", [
    (ipog_command, "IPOG", OneTestIPOG, ["IPOG"]),
    (its_command, "run_maxsat_its", lambda *args: ONE_TEST, ["vuruzi-rev"]),
    (vazov_command, "run_vazov", lambda *args: ONE_TEST,
     ["VAZOV", "--ub", "9"]),
    (mcac_command, "run_maxsat_mcac", lambda *args: ONE_TEST,
     ["zedado-ruze", "--ub", "9"]),
])
def test_failed_validation_ends_the_command_with_status_1(
        monkeypatch, capsys, tmp_path, module, generator, replacement, argv):
    monkeypatch.setattr(module, generator, replacement)
    out = tmp_path / "suite.csv"
    args = get_parser().parse_args(
        argv[:1] + [str(SMALL_ACTS)] + argv[1:] + ["--out-file", str(out)])
    with pytest.raises(SystemExit) as ended:
        args.run_command(args)
    assert ended.value.code == 1
    assert capsys.readouterr().out.splitlines()[-1].startswith(
        "VALIDATION WRONG: Tuple '")
    assert out.read_text() == "A,B,C,D\na0,b0,c0,d0\n"


def test_warm_start_row_that_breaks_a_constraint(tmp_path):
    # C1 forbids A=a2 with B=b1: refused as it is read, before any work.
    (tmp_path / "ws").mkdir()
    (tmp_path / "ws" / "0.csv").write_text("A,B,C,D\na2,b1,c0,d0\n")
    out = tmp_path / "suite.csv"
    result = run_cli(ARRION + ["DIVEZ-its"], SMALL_ACTS, "--ws-csv-folder",
                     tmp_path / "ws", "--out-file", out)
    assert result.returncode == 1, result.stderr
    assert result.stderr == "Test suite file '" + str(tmp_path / "ws"
                                                      / "0.csv") \
        + "', line 2: the test A=a2, B=b1, C=c0, D=d0 breaks the " \
        "constraint 'C1: A != a2 || B == b0'\n"
    assert "VALIDATION" not in result.stdout
    assert not out.exists()
