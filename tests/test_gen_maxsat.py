"""The standalone WCNF-based model generator and its MaxSAT solver runner,
against stand-in solver programs that the tests write."""
import subprocess
import sys
from pathlib import Path

import pytest

import arrion.sut.gen.gen_maxsat as gen_maxsat
from arrion.sut.gen.maxsat_blackbox import MaxSATBlackBox
from arrion.sut.sut import ArrionParser
from clausio.blackbox import SystemBlackBox
from clausio.formulas.loaders import load_cnf
from clausio.solvers.sat import Glucose41
from support import child_env

GEN_DIR = Path(gen_maxsat.__file__).parent

# Variables 1..5. Soft clauses: [-3] w3, [1, -2] w2, [-1] w1, [4, 5] w5;
# top weight 12, so the highest cost is 11.
WCNF_TEXT = """c small instance
h 1 2 3 0
h -1 -2 0
3 -3 0
2 1 -2 0
1 -1 0
5 4 5 0
"""
# 1 true, 2 false, 3 false, 4 true, 5 true: only [-1] is falsified.
MODEL_BITS = "10011"


@pytest.fixture
def wcnf(tmp_path):
    path = tmp_path / "inst.wcnf"
    path.write_text(WCNF_TEXT)
    return path


def write_solver(folder, output_lines):
    """A stand-in MaxSAT solver: records its arguments, prints the lines."""
    path = folder / "solver.py"
    path.write_text(
        "#!" + sys.executable + "\n"
        "import sys\n"
        "open(sys.argv[0] + '.args', 'w').write(repr(sys.argv[1:]))\n"
        "print(" + repr("\n".join(output_lines)) + ")\n")
    path.chmod(0o755)
    return path


@pytest.fixture
def solver(tmp_path):
    return write_solver(tmp_path, ["c stand-in", "o 1", "s OPTIMUM FOUND",
                                   "v " + MODEL_BITS])


def solver_args(solver):
    return eval(Path(str(solver) + ".args").read_text())


def sections(path):
    """(parameter lines, clauses) of a written model."""
    lines = Path(path).read_text().splitlines()
    problem = next(i for i, line in enumerate(lines) if line.startswith("p"))
    return lines[:problem], load_cnf(str(path)).clauses


def params_of(path):
    return ArrionParser().parse_file(str(path)).params_names


# --- the runner --------------------------------------------------------------

@pytest.mark.parametrize("kwargs, clock", [
    ({}, None),
    ({"max_clock_time": 7, "runsolver": True, "unbuffer": True,
      "memory_limit": 512}, 7),
])
def test_runner_settings(kwargs, clock):
    box = MaxSATBlackBox("/opt/solver", **kwargs)
    assert box.arguments == ["/opt/solver", SystemBlackBox.Instance]
    assert box.max_cpu_time is None and box.max_clock_time == clock
    assert box.memory_limit == kwargs.get("memory_limit")
    assert box.runsolver == kwargs.get("runsolver")
    assert box.unbuffer == kwargs.get("unbuffer", False)


def test_runner_passes_only_the_instance_and_reads_cost_and_model(
        solver, wcnf):
    box = MaxSATBlackBox(str(solver), max_clock_time=10)
    box.run(str(wcnf))
    assert solver_args(solver) == [str(wcnf)]
    assert box.cost == 1 and box.model == [1, -2, -3, 4, 5]


def test_runner_self_test_prints_cost_and_model_length(solver, wcnf):
    result = subprocess.run(
        [sys.executable, str(GEN_DIR / "maxsat_blackbox.py"), str(solver),
         str(wcnf), "10"], env=child_env(), capture_output=True, text=True,
        timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "COST: 1\nModel Len: 5\n"


# --- gen_sut with an outside solver ------------------------------------------

def test_bounded_cost_model(solver, wcnf, tmp_path, capsys):
    out = tmp_path / "m.arrion"
    gen_maxsat.gen_sut(str(solver), str(wcnf), 10, 30, str(out), 1)
    assert capsys.readouterr().out.splitlines() == [
        "c Solving with " + str(solver) + " during 10s",
        "c Found model with cost 1 (max cost: 11). Bound: 6",
        "c Finished building formula",
    ]
    decls, clauses = sections(out)
    # At most n_params variables: every one is a parameter, nothing drawn.
    assert decls == ["c p%d: %d,%d" % (v, v, -v) for v in range(1, 6)]
    b1, b2 = 6, 7  # indicators above every variable of the instance
    assert clauses[:8] == [
        [1, 2, 3], [-1, -2],
        [1, -2, b1], [-1, -b1], [2, -b1],
        [4, 5, b2], [-4, -b2], [-5, -b2],
    ]
    # The solution extends to a model; a solution of cost 7 does not.
    sat = Glucose41()
    sat.add_clauses(clauses)
    assert sat.solve([1, -2, -3, 4, 5]) is True
    assert sat.solve([1, -2, 3, -4, -5]) is False  # falsifies [-3], [4, 5]


def test_unit_soft_clauses_get_no_indicators(tmp_path, capsys):
    instance = tmp_path / "units.wcnf"
    instance.write_text("h 1 2 0\n4 -1 0\n4 -2 0\n1 3 0\n")
    solver = write_solver(tmp_path, ["o 0", "v 100"])
    out = tmp_path / "m.arrion"
    gen_maxsat.gen_sut(str(solver), str(instance), 10, 3, str(out), 1)
    assert "c Found model with cost 5 (max cost: 9). Bound: 7" in \
        capsys.readouterr().out.splitlines()
    _, clauses = sections(out)
    assert clauses[0] == [1, 2]
    # cost 5 of 9 gives the bound 7 over the literals 1, 2, -3 (w 4, 4, 1)
    sat = Glucose41()
    sat.add_clauses(clauses)
    assert sat.solve([1, -2]) is True
    assert sat.solve([1, 2]) is False


def test_draw_is_repeatable_and_only_above_n_params(tmp_path):
    instance = tmp_path / "big.wcnf"
    instance.write_text("h 1 2 0\n" + "".join(
        "1 %d 0\n" % v for v in range(3, 21)))
    solver = write_solver(tmp_path, ["o 0", "v " + "1" * 20])
    params = []
    for seed in (5, 5, 6):
        out = tmp_path / ("m%d.arrion" % len(params))
        gen_maxsat.gen_sut(str(solver), str(instance), 10, 4, str(out), seed)
        params.append(params_of(out))
    assert params[0] == params[1] != params[2]
    assert len(params[0]) == 4
    numbers = [int(name[1:]) for name in params[0]]
    assert numbers == sorted(numbers) and max(numbers) <= 20

    gen_maxsat.gen_sut(str(solver), str(instance), 10, 0, str(out), 1)
    assert sections(out)[0] == []


def test_simple_model_keeps_the_satisfied_soft_clauses(solver, wcnf,
                                                       tmp_path, capsys):
    out = tmp_path / "m.arrion"
    gen_maxsat.gen_sut_simple(str(solver), str(wcnf), 10, 2, str(out), 1)
    assert capsys.readouterr().out.splitlines()[1] == \
        "c Found model with cost 1 (max cost: 11)"
    decls, clauses = sections(out)
    # [-1] is falsified and left out; [1, -2] has two true literals and
    # appears once.
    assert clauses == [[1, 2, 3], [-1, -2], [-3], [1, -2], [4, 5]]
    assert len(decls) == 2


def test_no_model_from_the_solver_writes_nothing(tmp_path, wcnf):
    solver = write_solver(tmp_path, ["s UNKNOWN"])
    out = tmp_path / "m.arrion"
    with pytest.raises(ValueError, match="No model"):
        gen_maxsat.gen_sut(str(solver), str(wcnf), 10, 3, str(out), 1)
    assert not out.exists()


# --- the built-in solver -----------------------------------------------------

def test_builtin_solver_declares_instance_variables_only(wcnf, tmp_path,
                                                         capsys):
    # The linear solver adds a block variable to the instance for each soft
    # clause of two literals (6 and 7 here); those are no parameters.
    out = tmp_path / "m.arrion"
    gen_maxsat.gen_sut(None, str(wcnf), 30, 6, str(out), 1)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "c Solving with Linear during 30s"
    assert "c Found model with cost 1 (max cost: 11). Bound: 6" in lines
    assert params_of(out) == ["p1", "p2", "p3", "p4", "p5"]


def test_unsatisfiable_hard_clauses_write_nothing(tmp_path):
    instance = tmp_path / "unsat.wcnf"
    instance.write_text("h 1 0\nh -1 0\n1 2 0\n")
    out = tmp_path / "m.arrion"
    with pytest.raises(ValueError, match="No model"):
        gen_maxsat.gen_sut(None, str(instance), 10, 3, str(out), 1)
    assert not out.exists()


@pytest.mark.parametrize("extra", [[], ["--msat", "SOLVER"]])
def test_script_command_line(wcnf, solver, tmp_path, extra):
    out = tmp_path / "m.arrion"
    extra = [str(solver) if a == "SOLVER" else a for a in extra]
    result = subprocess.run(
        [sys.executable, str(GEN_DIR / "gen_maxsat.py"), str(wcnf),
         "--out-file", str(out), "--n-params", "3", "--seed", "2"] + extra,
        env=child_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "c Solving with " + (extra[1] if extra else "Linear")
        + " during 30s\n")
    assert len(params_of(out)) == 3


def test_script_usage_error_and_failure_statuses(tmp_path):
    script = [sys.executable, str(GEN_DIR / "gen_maxsat.py")]
    missing_out = subprocess.run(script + ["x.wcnf"], env=child_env(),
                                 capture_output=True, text=True, timeout=60)
    assert missing_out.returncode == 2
    missing_file = subprocess.run(
        script + [str(tmp_path / "none.wcnf"), "--out-file",
                  str(tmp_path / "m.arrion")],
        env=child_env(), capture_output=True, text=True, timeout=60)
    assert missing_file.returncode == 1
    assert not (tmp_path / "m.arrion").exists()
