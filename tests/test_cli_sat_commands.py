"""The VAZOV, zedado-ruze and vuruzi-rev commands, and the ACTS command
module, which the console command does not register."""
import argparse
import json
import sys
import time
from pathlib import Path

import pytest

from clausio.solvers.sat import Glucose41, Cadical152
import arrion.cli.acts as acts_command
import arrion.cli.maxsat_its as its_command
import arrion.cli.maxsat_mcac as mcac_command
import arrion.cli.vazov as vazov_command
from arrion.cli.__main__ import get_parser
from support import run_cli, suite_rows, write_executable

FIXTURES = Path(__file__).parent / "fixtures" / "cli"
SMALL_ACTS = FIXTURES / "small.acts"  # 4 parameters, 37 pairs, 1 forbidden
ARRION = [sys.executable, "-m", "arrion.cli"]


def run_arrion(*args, cwd=None):
    return run_cli(ARRION, *args, cwd=cwd)


@pytest.fixture
def hard_model(tmp_path):
    """3^6: 12 tests are needed, and refuting 11 takes the solvers long."""
    path = tmp_path / "hard.acts"
    path.write_text("[Parameter]\n" + "".join(
        "P%d (enum) : 0, 1, 2\n" % i for i in range(6)))
    return path


# --- registration and options ---------------------------------------------

def test_help_lists_commands_in_registry_order():
    out = run_arrion("--help").stdout
    names = ["IPOG", "DIVEZ-its", "vuruzi-rev", "VAZOV", "zedado-ruze",
             "ZOR-E"]
    usage = out[:out.index("\n\n")]
    assert "{" + ",".join(names) + "}" in " ".join(usage.split())
    # The command list shows them, with their help texts, in that order.
    listed = [line.split()[0] for line in out.splitlines()
              if line.startswith("    ") and line.split()[0] in names]
    assert listed == names


@pytest.mark.parametrize("args, error", [
    (["VAZOV", SMALL_ACTS], "the following arguments are required: --ub"),
    (["VAZOV", SMALL_ACTS, "--ub", "9", "--solver", "glucose41"],
     "invalid choice: 'glucose41'"),
    (["VAZOV", SMALL_ACTS, "--ub", "9", "--timeout", "1.5"],
     "invalid int value: '1.5'"),
    (["zedado-ruze", SMALL_ACTS], "the following arguments are required: "
                                  "--ub"),
    (["zedado-ruze", SMALL_ACTS, "--ub", "9", "--enc", "CCX"],
     "invalid choice: 'CCX'"),
    (["vuruzi-rev", SMALL_ACTS, "--maxsat-timeout", "1.5"],
     "invalid int value: '1.5'"),
    (["vuruzi-rev", SMALL_ACTS, "--ub", "9"], "unrecognized arguments"),
])
def test_usage_errors(args, error):
    result = run_arrion(*args)
    assert result.returncode == 2 and result.stdout == ""
    assert error in result.stderr


@pytest.mark.parametrize("module, argv, expected", [
    (vazov_command, ["VAZOV", "m.acts", "--ub", "10"],
     ("m", 2, 10, 10000, Glucose41, 1)),
    (vazov_command, ["VAZOV", "m.acts", "--ub", "7", "-t", "3", "--seed",
                     "4", "--timeout", "60", "--solver", "Cadical152"],
     ("m", 3, 7, 60, Cadical152, 4)),
    (mcac_command, ["zedado-ruze", "m.acts", "--ub", "10"],
     ("m", 2, 10, 10000, 1, "ccx", None)),
    (mcac_command, ["zedado-ruze", "m.acts", "--ub", "8", "--enc", "ccx-a1",
                    "--msat-path", "bin/solver", "--seed", "5"],
     ("m", 2, 8, 10000, 5, "ccx-a1", "bin/solver")),
    # The command encodes forbidden tuples unless asked not to.
    (its_command, ["vuruzi-rev", "m.acts"],
     ("m", 2, 1, False, False, None, 10)),
    (its_command, ["vuruzi-rev", "m.acts", "-s", "3", "--filter-allowed",
                   "--soft-param-tupls", "--maxsat-timeout", "0",
                   "--intermediate-maxsat-timeout", "0"],
     ("m", 2, 3, True, True, 0, 0)),
    (its_command, ["vuruzi-rev", "m.acts", "--seed", "8"],
     ("m", 2, 8, False, False, None, 10)),
])
def test_options_reach_the_generator(monkeypatch, module, argv, expected):
    calls = []
    generator = {vazov_command: "run_vazov", mcac_command: "run_maxsat_mcac",
                 its_command: "run_maxsat_its"}[module]
    monkeypatch.setattr(module, generator,
                        lambda *args: calls.append(args) or [])
    monkeypatch.setattr(module.utils, "get_SUT", lambda args: "m")
    monkeypatch.setattr(module.utils, "process_output",
                        lambda *args: None)
    args = get_parser().parse_args(argv)
    assert args.run_command is module.main
    args.run_command(args)
    assert calls == [expected]


# --- VAZOV ----------------------------------------------------------------

def test_vazov_end_to_end():
    result = run_arrion("VAZOV", SMALL_ACTS, "--ub", "11", "--solver",
                        "Cadical")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    sizes = [line for line in lines if line.startswith("o ")]
    assert sizes == ["o 11", "o 10", "o 9"]
    assert "c LB REACHED" in lines
    rows = suite_rows(result.stdout)
    assert rows[0] == ["A", "B", "C", "D"] and len(rows) == 10
    assert lines[-5:-3] == ["Test suite size: 9", "Validating MCAC..."]
    assert lines[-3] == "VALIDATION OK"


@pytest.mark.parametrize("command, extra, last_lines", [
    # Below the lower bound of 9: nothing to solve.
    ("VAZOV", ["--ub", "5"], ["c LB REACHED", "c UNKNOWN"]),
    # No time left for the first solve.
    ("VAZOV", ["--ub", "11", "--timeout", "3"], ["c UNKNOWN", "c UNKNOWN"]),
    ("zedado-ruze", ["--ub", "11", "--timeout", "3"],
     ["c The time-out of 3 s is too short: the set-up takes 3 s of it "
      "(encoding 1 s, margin 2 s), so no time is left for MaxSAT",
      "c UNKNOWN"]),
    # The time runs out while encoding: the encoding stops there (a
    # number of tests whose encoding fits in memory, but takes seconds).
    ("VAZOV", ["--ub", "10000", "--timeout", "1"],
     ["c Encoding SAT...", "c UNKNOWN", "c UNKNOWN"]),
    ("zedado-ruze", ["--ub", "10000", "--timeout", "1"],
     ["c Encoding MaxSAT 'ccx' ...", "c The time-out of 1 s is too short: "
      "it ran out during the encoding, so no time is left for MaxSAT",
      "c UNKNOWN"]),
])
def test_no_suite_found_prints_unknown_and_writes_nothing(
        tmp_path, hard_model, command, extra, last_lines):
    out_file = tmp_path / "suite.csv"
    result = run_arrion(command, hard_model, "--out-file", out_file, *extra)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-len(last_lines):] == last_lines
    assert "Test suite size:" not in result.stdout
    assert not out_file.exists()


@pytest.mark.parametrize("command, last_lines", [
    ("VAZOV", ["c LB 200000", "c UB 40", "c LB REACHED", "c UNKNOWN"]),
    ("zedado-ruze", ["c Encoding MaxSAT 'ccx' ..."]),
])
def test_lower_bound_above_ub_is_said_before_encoding(tmp_path, command,
                                                      last_lines):
    """A parameter of 50,000 values, free of constraints, next to one of 4:
    no suite has fewer than 200,000 tests, known before any clause."""
    path = tmp_path / "wide.acts"
    path.write_text(
        "[Parameter]\nA (enum) : 0, 1, 2, 3\nB (enum) : 0, 1\n"
        "Wide (enum) : " + ", ".join(str(i) for i in range(50000)) + "\n"
        "[Constraint]\nC1: A != 0 || B == 1\n")
    # Said within 2 s here.  Encoding 40 tests first would spend the
    # 100 s budget; 50 s leaves a slow, busy machine ample room.
    started = time.monotonic()
    result = run_arrion(command, path, "--ub", "40", "--timeout", "100")
    assert time.monotonic() - started < 50
    lines = [line for line in result.stdout.splitlines()
             if not line.startswith(("c Elapsed", "c Executing"))]
    assert lines[-len(last_lines):] == last_lines
    if command == "zedado-ruze":
        assert result.returncode == 1
        assert result.stderr == ("Lower bound '200000' must be lower or "
                                 "equal than ub '40'\n")


# --- zedado-ruze ------------------------------------------------------------

def test_zedado_ruze_built_in_solver_to_file(tmp_path):
    out_file = tmp_path / "suite.csv"
    result = run_arrion("zedado-ruze", SMALL_ACTS, "--ub", "10", "--enc",
                        "cx", "--out-file", out_file)
    assert result.returncode == 0, result.stderr
    assert "c Solving with Linear MaxSAT" in result.stdout
    lines = out_file.read_text().splitlines()
    assert lines[0] == "A,B,C,D" and len(lines) == 10
    assert "VALIDATION OK" in result.stdout.splitlines()


OUTSIDE_SOLVER = """
    import json, os
    from clausio.formulas.loaders import load_wcnf
    from arrion.enc.linear import LinearMaxSat
    with open(os.path.join(os.path.dirname(sys.argv[0]), "argv.json"),
              "w") as fh:
        json.dump(sys.argv, fh)
    msat = LinearMaxSat(load_wcnf(sys.argv[1]), verbose=False)
    with open(os.devnull, "w") as quiet:
        sys.stdout, real = quiet, sys.stdout
        cost = msat.solve()
        sys.stdout = real
    print("o", cost)
    print("s OPTIMUM FOUND")
    print("v", "".join("1" if l > 0 else "0" for l in msat.get_model()))
"""


def test_zedado_ruze_outside_solver_by_relative_path(tmp_path):
    (tmp_path / "bin").mkdir()
    program = write_executable(tmp_path / "bin" / "solver", OUTSIDE_SOLVER)
    result = run_arrion("zedado-ruze", SMALL_ACTS, "--ub", "11",
                        "--msat-path", "bin/solver", "--seed", "6",
                        cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "c Solving with Linear MaxSAT" not in result.stdout
    argv = json.loads((tmp_path / "bin" / "argv.json").read_text())
    assert argv[0] == str(program)
    assert argv[1].startswith("/dev/shm/clausio_wcnf") and argv[2] == "6"
    assert "VALIDATION OK" in result.stdout.splitlines()
    assert len(suite_rows(result.stdout)) == 10


def test_zedado_ruze_outside_solver_without_solution(tmp_path):
    write_executable(tmp_path / "solver", 'print("s UNKNOWN")\n')
    out_file = tmp_path / "suite.csv"
    result = run_arrion("zedado-ruze", SMALL_ACTS, "--ub", "11",
                        "--msat-path", tmp_path / "solver",
                        "--out-file", out_file, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "c UNKNOWN"
    assert not out_file.exists()


def test_zedado_ruze_ub_below_lower_bound_fails_in_one_line():
    result = run_arrion("zedado-ruze", SMALL_ACTS, "--ub", "5")
    assert result.returncode == 1
    assert result.stderr == ("Lower bound '9' must be lower or equal than "
                             "ub '5'\n")


# --- vuruzi-rev -------------------------------------------------------------

@pytest.mark.parametrize("extra, encoded, zero_stop", [
    ([], 37, True),
    (["--filter-allowed"], 36, False),
])
def test_vuruzi_rev_end_to_end(extra, encoded, zero_stop):
    result = run_arrion("vuruzi-rev", SMALL_ACTS, *extra)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "c To be covered: %d tuples" % encoded
    assert ("c Found test with 0 coverage. Exiting." in lines) == zero_stop
    test_lines = [line for line in lines if line.startswith("o T:")]
    size = len(suite_rows(result.stdout)) - 1
    assert test_lines[-1].startswith("o T:%d;" % size)
    assert test_lines[-1].endswith(";AccCov:36")
    assert "Test suite size: %d" % size in lines
    assert "VALIDATION OK" in lines


# --- ACTS command module ---------------------------------------------------

def acts_parser():
    parser = argparse.ArgumentParser(prog="acts-test")
    acts_command.setup_parser(parser.add_subparsers(dest="command"))
    return parser


def write_java(path, output):
    """Stand-in for the ACTS run: leaves a mark next to itself and writes
    `output` to the file named last."""
    return write_executable(path, """
        open(sys.argv[0] + ".ran", "w").close()
        with open(sys.argv[-1], "w") as out:
            out.write(%r)
        """ % output)


ACTS_SUITE = "# ACTS\nA,B,C,D\na0,b0,c0,d0\na2,*,c1,d1\n"


def test_acts_command_converts_rows(tmp_path, capsys):
    java = write_java(tmp_path / "java", ACTS_SUITE)
    out_file = tmp_path / "suite.csv"
    args = acts_parser().parse_args([
        "ACTS", str(SMALL_ACTS), "--in-format", "acts", "--acts-path",
        "acts.jar", "--java-cmd", str(java), "--out-file", str(out_file),
        "--skip-validation"])
    args.run_command(args)
    assert capsys.readouterr().out == "Test suite size: 2\n"
    # "*" is an unassigned value, printed back as "*".
    assert out_file.read_text().splitlines() == [
        "A,B,C,D", "a0,b0,c0,d0", "a2,*,c1,d1"]


@pytest.mark.parametrize("output, extra, error", [
    (ACTS_SUITE, [], AssertionError),                  # format not named
    ("# x\nA,B,C,D\na0, b0,c0,d0\n", ["--in-format", "acts"], ValueError),
    ("# x\nA,B,C,D\na0,b0,c0,d0,e\n", ["--in-format", "acts"], IndexError),
])
def test_acts_command_refusals(tmp_path, output, extra, error):
    java = write_java(tmp_path / "java", output)
    args = acts_parser().parse_args(["ACTS", str(SMALL_ACTS), "--acts-path",
                                     "acts.jar", "--java-cmd", str(java)]
                                    + extra)
    with pytest.raises(error):
        args.run_command(args)
    # The format is checked before ACTS is started.
    assert (tmp_path / "java.ran").exists() == (error is not AssertionError)
