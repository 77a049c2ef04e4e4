"""ZedADO-RUZE: one MaxSAT model of the whole suite, built-in or outside."""
import json
import os
import re
import time
from pathlib import Path

import pytest

from arrion.val import validate_test_suite
from arrion.alg.ca import run_maxsat_mcac
from arrion.alg.ca import maxsat_mcac
from arrion.alg.ca.maxsat_mcac import MaxSatSolverFailed
from support import acts_model, write_executable


# Solves the WCNF it is given, reports in the MaxSAT Evaluation format and
# records what it saw of its command line and its input file.
SOLVING_PROGRAM = """
    import json, os
    from clausio.formulas.loaders import load_wcnf
    from arrion.enc.linear import LinearMaxSat
    wcnf_path, seed = sys.argv[1], sys.argv[2]
    with open(os.path.join(os.path.dirname(sys.argv[0]), "seen.json"),
              "w") as fh:
        json.dump({"argv": sys.argv, "exists": os.path.isfile(wcnf_path),
                   "mode": os.stat(wcnf_path).st_mode & 0o777}, fh)
    formula = load_wcnf(wcnf_path)
    msat = LinearMaxSat(formula, verbose=False)
    with open(os.devnull, "w") as quiet:
        real_stdout, sys.stdout = sys.stdout, quiet
        cost = msat.solve()
        sys.stdout = real_stdout
    bits = "".join("1" if lit > 0 else "0" for lit in msat.get_model())
    print("c stand-in solver")
    print("o", cost)
    print("s OPTIMUM FOUND")
    print("v", bits)
"""


def setup_lines(enc, lb, ub, budget):
    return ["c Encoding MaxSAT '%s' ..." % enc, "c LB %d" % lb,
            "c UB %d" % ub, "c Elapsed time: 1s",
            "c Executing MaxSAT with %ss out of %ss" % (budget, budget)]


@pytest.mark.parametrize("enc", ["ccx", "cx", "CCX-A1"])
@pytest.mark.parametrize("ub", [9, 12])
def test_built_in_solver(capsys, enc, ub):
    model = acts_model([3, 3, 2, 3], ["P0 != 2 || P2 == 0"])
    suite = run_maxsat_mcac(model, 2, ub, 100, seed=5, enc=enc)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:6] == setup_lines(enc, 9, ub, 97) + [
        "c Solving with Linear MaxSAT"]
    assert "s OPTIMUM FOUND" in lines[6:]
    # The lower bound is reachable here, so the optimum has cost 0.
    assert len(suite) == 9
    validate_test_suite(model, suite, 2)


def test_built_in_solver_out_of_time_gives_nothing(capsys):
    # 3^6 needs 12 tests: no model of at most 11 exists, and a budget of
    # 3 s leaves nothing after the encoding and the margin: said in one
    # line, and no solver is run.
    suite = run_maxsat_mcac(acts_model([3] * 6), 2, 11, 3)
    lines = capsys.readouterr().out.splitlines()
    assert lines == setup_lines("ccx", 9, 11, 0)[:4] + [
        "c The time-out of 3 s is too short: the set-up takes 3 s of it "
        "(encoding 1 s, margin 2 s), so no time is left for MaxSAT"]
    assert suite == []


@pytest.mark.parametrize("ub, enc, error, message", [
    (5, "ccx", AssertionError, "Lower bound '9' must be lower or equal than "
                               "ub '5'"),
    (10, "cxx", ValueError, "Unknown MaxSAT encoding: cxx"),
])
def test_refused_inputs_propagate(capsys, ub, enc, error, message):
    with pytest.raises(error, match=message):
        run_maxsat_mcac(acts_model([3] * 4), 2, ub, 100, enc=enc)
    assert capsys.readouterr().out == "c Encoding MaxSAT '%s' ...\n" % enc


def test_outside_program_by_absolute_path(tmp_path, monkeypatch, capsys):
    write_executable(tmp_path / "solver.py", SOLVING_PROGRAM)
    monkeypatch.chdir(tmp_path)
    model = acts_model([3, 3, 2, 3], ["P0 != 2 || P2 == 0"])

    suite = run_maxsat_mcac(model, 2, 12, 100, seed=42,
                            msat_path=Path("sub/../solver.py"))

    # Nothing of the outside run is printed by the generator.
    assert capsys.readouterr().out.splitlines() == setup_lines(
        "ccx", 9, 12, 97)
    seen = json.loads((tmp_path / "solver.py").with_name("seen.json")
                      .read_text())
    program, wcnf_path, seed = seen["argv"]
    assert program == str(tmp_path / "solver.py")
    assert wcnf_path.startswith("/dev/shm/clausio_wcnf")
    assert Path(wcnf_path).suffix == ".wcnf"  # solvers pick a reader by it
    assert seed == "42"
    assert seen["exists"] and seen["mode"] == 0o600
    assert not os.path.exists(wcnf_path)
    assert len(suite) == 9
    validate_test_suite(model, suite, 2)


@pytest.mark.parametrize("body, timeout, said", [
    # no solution reported, long before the limit: said so
    ('print("s UNKNOWN")', 100, " (s UNKNOWN)"),
    ('print("o 1")', 100, ""),                    # a cost without a model
    ("while True:\n    pass", 4, None),          # stopped at its CPU limit
])
def test_outside_program_without_answer(tmp_path, capsys, body, timeout,
                                        said):
    record = tmp_path / "wcnf_path"
    program = write_executable(
        tmp_path / "solver.py",
        "open(%r, 'w').write(sys.argv[1])\n" % str(record) + body)
    suite = run_maxsat_mcac(acts_model([3] * 4), 2, 10, timeout,
                            msat_path=program)
    assert suite == []
    assert not os.path.exists(record.read_text())
    budget = timeout - 3
    lines = capsys.readouterr().out.splitlines()
    if said is not None:
        ended = lines.pop()
        match = re.fullmatch(r"c MaxSAT solver '%s' ended after (\d+\.\d) s "
                             r"of its 99 without an answer%s"
                             % (re.escape(str(program)), re.escape(said)),
                             ended)
        assert match and float(match.group(1)) < 99 / 2, ended
    assert lines[-1] == (
        "c Executing MaxSAT with %ds out of %ds" % (budget, budget))


def test_outside_program_not_started_without_time(tmp_path, capsys):
    record = tmp_path / "started"
    program = write_executable(tmp_path / "solver.py", """
        open(%r, "w").close()
        print("o 0"); print("v 1")
        """ % str(record))
    assert run_maxsat_mcac(acts_model([3] * 4), 2, 10, 3,
                           msat_path=program) == []
    assert not record.exists()


@pytest.mark.parametrize("body, reported", [
    # a crash: the tail of its error output is quoted, not its start
    ("sys.stderr.write(''.join('line %d\\n' % i for i in range(40)))\n"
     "sys.exit(3)", "status 3:\n" + "\n".join("line %d" % i
                                             for i in range(20, 40))),
    ("import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)",
     "status -11 (SIGSEGV) and no error output"),
])
def test_failing_outside_program_raises(tmp_path, body, reported):
    program = write_executable(tmp_path / "solver.py", body)
    with pytest.raises(MaxSatSolverFailed) as failure:
        run_maxsat_mcac(acts_model([3] * 4), 2, 10, 100, msat_path=program)
    assert str(failure.value) == ("MaxSAT solver '%s' failed with %s"
                                  % (program, reported))


def test_non_zero_status_with_an_answer_is_no_failure(tmp_path):
    # Solvers of the MaxSAT Evaluations encode their answer in the status.
    program = write_executable(tmp_path / "solver.py",
                               "print('s UNSATISFIABLE')\nsys.exit(20)")
    assert run_maxsat_mcac(acts_model([3] * 4), 2, 10, 100,
                           msat_path=program) == []


def test_writing_the_formula_counts_against_the_budget(tmp_path, monkeypatch,
                                                       capsys):
    # The program reports the CPU limit that it was given, as a failure.
    program = write_executable(tmp_path / "solver.py", """
        import resource
        sys.exit("limit %d" % resource.getrlimit(resource.RLIMIT_CPU)[0])
        """)
    real_encode = maxsat_mcac.encode_maxsat

    def slow_to_write(*args, **kwargs):
        lb, formula = real_encode(*args, **kwargs)
        write = formula.write_dimacs

        def slow_write(**kw):
            time.sleep(1.2)
            write(**kw)
        formula.write_dimacs = slow_write
        return lb, formula

    monkeypatch.setattr(maxsat_mcac, "encode_maxsat", slow_to_write)
    with pytest.raises(MaxSatSolverFailed) as failure:
        run_maxsat_mcac(acts_model([3] * 4), 2, 10, 100, msat_path=program)
    # The budget is announced after encoding (97 s here, the encoding taking
    # under a second and 2 s kept back); the 1.2 s of writing the file are
    # taken from it, however long the encoding took on a busy machine.
    announced = re.fullmatch(r"c Executing MaxSAT with (\d+)s out of \1s",
                             capsys.readouterr().out.splitlines()[-1])
    limit = re.search(r"limit (\d+)$", str(failure.value))
    assert announced and limit, str(failure.value)
    announced, limit = int(announced.group(1)), int(limit.group(1))
    assert 90 <= announced <= 97
    assert announced - 3 <= limit <= announced - 1
