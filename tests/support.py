"""Helpers shared by several test modules: models, tuples, test cases and
child processes."""
import io
import itertools
import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


from clausio.formulas import CNF
from arrion.sut import ActsParser, ParamVal
from arrion.sut.sut import SystemUnderTest


# The CASA benchmark models ship with the project.
CASA_MODELS = Path(__file__).resolve().parents[1] / "bench" / "models" / \
    "casa"


def casa_model_path(name):
    """Path of the CASA benchmark model `name`."""
    path = CASA_MODELS / (name + ".acts")
    assert path.is_file(), "no benchmark model " + str(path)
    return path


def child_env():
    """Environment for a child interpreter that imports exactly what this
    process imports (the installed package, or the development tree)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return env


# The command with the warm-start check switched off: the only way left to
# put a test that breaks the constraints into a worker's suite, for tests
# of what becomes of a suite that fails validation.  Run as
# [python, "-c", UNCHECKED_WARM_START, <arguments after "arrion">].
UNCHECKED_WARM_START = """
import sys
from arrion.sut.constraint_check import ConstraintCheck
ConstraintCheck.broken = lambda self, row: None
sys.argv[0] = "arrion"
from arrion.cli.__main__ import main
main()
"""


def run_cli(command, *args, cwd=None):
    """Run `command` (an argument list) with `args` appended, as text,
    capturing both streams."""
    return subprocess.run(command + [str(a) for a in args], cwd=cwd,
                          env=child_env(), capture_output=True, text=True,
                          timeout=120)


def ended(proc, deadline, what):
    """(status, standard error) of the started `proc`, which must end
    within `deadline` seconds; else it is killed and the test fails, naming
    it as `what`."""
    try:
        _, err = proc.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("%s still waits after %d s" % (what, deadline))
    return proc.returncode, err


def suite_rows(stdout):
    """The value names of every "c T: " suite line of a command's output."""
    return [line[len("c T: "):].split(",")
            for line in stdout.splitlines() if line.startswith("c T: ")]


def write_executable(path, body):
    """An executable Python program that sees the packages this test sees."""
    path.write_text("#!" + sys.executable + "\n" + "import sys\n"
                    + "sys.path[:0] = " + repr(sys.path) + "\n"
                    + textwrap.dedent(body))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def acts_model(domains, constraints=()):
    """Model with parameters P0, P1, ... whose value names are 0, 1, ..."""
    lines = ["[Parameter]"]
    lines += ["P%d (enum): %s" % (i, ", ".join(str(v) for v in range(d)))
              for i, d in enumerate(domains)]
    if constraints:
        lines += ["[Constraint]"] + list(constraints)
    return ActsParser().parse_file(io.StringIO("\n".join(lines) + "\n"))


def make_model(domains, forbidden=(), clauses=()):
    """Model over ``domains``; each entry of ``forbidden`` is a combination
    of (p, v) pairs that no test may hold, ``clauses`` are extra clauses of
    (p, v, positive) literals."""
    model = SystemUnderTest(list(domains))
    cnf = CNF()
    for combination in forbidden:
        cnf.add_clause([-model.x(0, p, v) for p, v in combination])
    for clause in clauses:
        cnf.add_clause([model.x(0, p, v) if positive else -model.x(0, p, v)
                        for p, v, positive in clause])
    model.set_constraints(cnf)
    return model


def value_tuples(domains, strength):
    """Every value tuple of `strength` parameters, built independently of
    the model: tuples of (p, v) pairs, parameters ascending."""
    for params in itertools.combinations(range(len(domains)), strength):
        for values in itertools.product(*(range(domains[p]) for p in params)):
            yield tuple(zip(params, values))


def pv_tupl(*pairs):
    """A value tuple as the pools hold it: a frozenset of `ParamVal`."""
    return frozenset(ParamVal(p, v) for p, v in pairs)


def with_pairs(test_case, pairs):
    """`test_case` after fixing every (p, v) of `pairs`, in their order."""
    for p, v in pairs:
        test_case.fix_param(p, v)
    return test_case


def with_values(test_case, values, unset=None):
    """`test_case` after fixing, in parameter order, every value of `values`
    other than `unset`."""
    return with_pairs(test_case, [(p, v) for p, v in enumerate(values)
                                  if v != unset])


def native_uncovered(handle, domains, strength):
    """Value tuples still uncovered in a native `fast_pool_mngr` pool, read
    with its get_best_pv: the first t-1 pairs go into the partial test and
    every value of the last parameter is a candidate, counted only by the
    tuple it completes."""
    # Imported here so that modules without native pool tests never load it.
    from arrion.alg.ca.divez import fast_pool_mngr
    found = set()
    n = len(domains)
    for params in itertools.combinations(range(n), strength):
        *fixed, p = params
        for vals in itertools.product(*(range(domains[q]) for q in fixed)):
            partial = [-1] * n
            for q, x in zip(fixed, vals):
                partial[q] = x
            row = fast_pool_mngr.get_best_pv(
                handle, partial, [p], [list(range(domains[p]))])[0]
            found |= {tuple(zip(params, (*vals, v)))
                      for v, hit in enumerate(row) if hit}
    return found


def greedy_test(mngr, test_case, tupl, rng):
    """`test_case` seeded with `tupl`, then given one of the pool manager's
    best values (drawn with `rng`) while any value scores, and 0 for every
    parameter left."""
    test_case.fix_tuple(tupl)
    while True:
        cands, count = mngr.get_best_pv(test_case, set())
        if count <= 0:
            break
        test_case.fix_param(*rng.choice(cands))
    for p in test_case.get_unfixed_params():
        test_case.fix_param(p, 0)
    return test_case
