"""clausio's solvers when memory runs out, in a child process under a small
address-space limit: a failed call raises MemoryError, a solver whose
engine failed half-way refuses every later call, and neither using nor
deleting it ends the process."""
import json
import resource
import subprocess
import sys
import textwrap

import pytest

from support import child_env

ADDRESS_SPACE = 1500 * 2**20

# Builds a solver of 10**6 variables, fills the address space, gives
# `release` MB back, makes `call` twice, releases everything,
# makes it once more and drops the solver; prints what each call gave.
CHILD = textwrap.dedent("""
    import json, mmap, sys
    from clausio.solvers.sat import Cadical

    call, release = sys.argv[1], int(sys.argv[2])
    s = Cadical(propagation=True)
    s.add_clause([1, -(10**6)])
    if call == "model":
        assert s.solve([1]) is True
    # The arguments are built before memory runs short.
    clauses = [[v, -v - 1] for v in range(2, 200000)]
    assumptions = list(range(2, 300000))
    calls = {
        "add": lambda: s.add_clauses(clauses),
        "assume": lambda: s.solve(assumptions),
        "solve": lambda: s.solve(),
        "limited": lambda: s.solve_hard_limited([2]),
        "propagate": lambda: s.propagate([-1]),
        "model": lambda: s.model()[:1],
    }
    s.set_conf_budget(10)

    # Results go into slots made beforehand and are written out once the
    # memory is back.
    results = [None, None, None]

    def attempt(slot):
        try:
            results[slot] = calls[call]()
        except Exception as e:
            results[slot] = e

    def shown(result):
        if isinstance(result, Exception):
            return "%s: %s" % (type(result).__name__, result)
        return repr(result)

    # Untouched anonymous mappings take address space, not memory.
    ballast = []
    for step in (2**26, 2**20):
        try:
            while True:
                ballast.append(mmap.mmap(-1, step))
        except (OSError, MemoryError):
            pass
    del ballast[len(ballast) - release:]
    attempt(0)
    attempt(1)
    del ballast[:]
    attempt(2)
    del s
    print(json.dumps([shown(r) for r in results]))
""")


def run_child(*args):
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    return subprocess.run([sys.executable, "-X", "dev", "-c", CHILD] + [str(a) for a in args],
                          env=child_env(), capture_output=True, text=True, timeout=120,
                          preexec_fn=limit_address_space)


NAMES = {"add": "add_clauses", "assume": "solve", "solve": "solve",
         "limited": "solve_hard_limited", "propagate": "propagate"}


@pytest.mark.parametrize("call", sorted(NAMES))
@pytest.mark.parametrize("release", [0, 16])
def test_a_solver_that_failed_in_its_engine_refuses_later_calls(call, release):
    child = run_child(call, release)
    assert child.returncode == 0, child.stderr[-2000:]
    assert "SystemError" not in child.stdout + child.stderr
    outcomes = json.loads(child.stdout)
    assert any(o.startswith("MemoryError") for o in outcomes[:2]), outcomes
    unusable = "RuntimeError: solver unusable: it ran out of memory during " + NAMES[call]
    if unusable in outcomes:
        # Only after a MemoryError, and then for good.
        at = outcomes.index(unusable)
        assert at > 0 and outcomes[at - 1].startswith("MemoryError: std::bad_alloc")
        assert outcomes[at:] == [unusable] * (3 - at)
    else:
        # Every failure came before the engine changed: the solver works.
        assert outcomes[2] in ("None", "True", "(True, [2])"), outcomes


@pytest.mark.parametrize("release", [0, 8, 16, 24, 32])
def test_model_under_memory_pressure_raises_or_answers(release):
    # The model's list is built while memory is short: it either comes
    # whole or raises MemoryError, and the solver stays usable.
    child = run_child("model", release)
    assert child.returncode == 0, child.stderr[-2000:]
    first, second, last = json.loads(child.stdout)
    assert "SystemError" not in child.stdout + child.stderr
    for answer in (first, second):
        assert answer in ("[1]", "MemoryError: ") or answer.startswith("MemoryError"), answer
    assert last == "[1]"


def test_a_reservation_the_process_cannot_hold_is_refused_up_front():
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            from clausio.solvers.sat import Cadical
            s = Cadical()
            s.add_clause([1])
            try:
                s.add_clause([2**24])
            except MemoryError as e:
                print("refused:", e)
            print(s.max_var(), s.solve([-2]), s.model())
        """)],
        env=child_env(), capture_output=True, text=True, timeout=60,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                              (ADDRESS_SPACE, ADDRESS_SPACE)))
    assert child.returncode == 0, child.stderr
    assert "refused: reserving 16777215 more variables needs about" in child.stdout
    assert child.stdout.splitlines()[-1] == "1 True [1, -2]"
