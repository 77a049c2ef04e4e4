import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from arrion.alg.ca.divez_orig import RAZOVudeOrig
from arrion.sut import ActsParser, ArrionParser, SystemUnderTest
from arrion.val import validate_test_suite
from support import casa_model_path, child_env

FIXTURES = Path(__file__).parent / "fixtures"
MEM = re.compile(r"^c Memory consumption \(MB\): \d+(\.\d+)?(e[-+]?\d+)?$")
PROGRESS = re.compile(r"^o T:(\d+);TCov:(\d+);AccCov:(\d+)$")

MODELS = {
    "unconstrained": lambda: SystemUnderTest([3, 3, 2, 2, 4, 2]),
    "small": lambda: ActsParser().parse_file(
        str(FIXTURES / "cli" / "small.acts")),
    "three": lambda: ActsParser().parse_file(
        str(FIXTURES / "sut" / "three_params.acts")),
    "aux": lambda: ArrionParser().parse_file(
        str(FIXTURES / "sut" / "aux_var.arrion")),
    "spins": lambda: ActsParser().parse_file(
        str(casa_model_path("spins"))),
    "Syn_3": lambda: ActsParser().parse_file(
        str(casa_model_path("Syn_3"))),
}

REFINE = dict(maxsat_timeout=10, maxsat_lits_threshold=2000)


def quiet_run(sut, strength, seed=1, **run_args):
    driver = RAZOVudeOrig(sut, strength=strength, seed=seed)
    return driver, driver.run(verbose=False, **run_args)


@pytest.mark.parametrize("model, strength, run_args", [
    ("unconstrained", 2, {}),
    ("unconstrained", 3, {}),
    ("small", 2, {}),
    ("small", 3, {"max_pool_size": 4}),
    ("three", 2, {}),
    ("three", 3, {}),
    ("aux", 2, {}),
    ("spins", 2, {}),
    ("spins", 3, {"max_pool_size": 50}),
    ("Syn_3", 2, {}),
    ("unconstrained", 2, REFINE),
    ("unconstrained", 3, REFINE),
    ("spins", 2, REFINE),
    ("small", 3, dict(REFINE, max_pool_size=10)),
    ("Syn_3", 2, dict(REFINE, intermediate_maxsat_timeout=5,
                      max_pool_size=20)),
], ids=lambda x: str(x) if not isinstance(x, dict) else "-".join(x))
def test_every_suite_is_a_covering_array(model, strength, run_args, capsys):
    sut = MODELS[model]()
    driver, suite = quiet_run(sut, strength, **run_args)
    assert suite == driver.pool_mngr.test_suite
    assert all(len(test) == sut.n_params for test in suite)
    validate_test_suite(sut, suite, strength)
    capsys.readouterr()


def test_refinement_shortens_the_suite_and_keeps_the_count(capsys):
    sut = SystemUnderTest([3, 3, 3, 3, 2])
    _, plain = quiet_run(sut, 2)
    driver = RAZOVudeOrig(sut, strength=2, seed=1)
    refined = driver.run(**REFINE)
    out = capsys.readouterr().out.splitlines()
    assert len(refined) < len(plain)
    assert any(line.startswith("c [REFINE] Improved UB") for line in out)
    # The last progress line follows the final refinement and totals every
    # tuple of the model exactly once.
    progress = [PROGRESS.match(line) for line in out if PROGRESS.match(line)]
    assert int(progress[-1].group(1)) == len(refined)
    assert int(progress[-1].group(3)) == sut.total_num_tupls(2)
    assert out[-3:-2] == [progress[-1].group(0)]


def test_progress_lines_are_exact(capsys):
    sut = SystemUnderTest([2, 2, 2])
    suite = RAZOVudeOrig(sut, strength=2, seed=1).run()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "c Finish TuplsMngr initialization"
    assert MEM.match(out[1])
    assert out[2] == "c [PoolManager] No more unseen tuples"
    body = out[3:]
    assert len(body) == 3 * len(suite)
    acc = 0
    for i in range(len(suite)):
        line, mem, forbidden = body[3 * i:3 * i + 3]
        match = PROGRESS.match(line)
        acc += int(match.group(2))
        assert line == "o T:" + str(i + 1) + ";TCov:" + match.group(2) \
            + ";AccCov:" + str(acc)
        assert MEM.match(mem)
        assert forbidden == "c Num forbidden: 0"
    assert acc == 12


def test_quiet_run_keeps_only_the_pool_line(capsys):
    quiet_run(SystemUnderTest([2, 2, 2]), 2)
    assert capsys.readouterr().out == "c [PoolManager] No more unseen tuples\n"


@pytest.mark.parametrize("run_args, tail", [
    ({}, []),
    # The final refinement still runs, on an empty window, and the progress
    # lines after it report the empty suite.
    (REFINE, ["c [REFINE] Starting refine process with 0 tuples and 0 tests",
              MEM, "c [REFINE] Empty window. Skipping...",
              "o T:0;TCov:0;AccCov:0", MEM, "c Num forbidden: 0"]),
])
def test_empty_tuple_space_gives_an_empty_suite(run_args, tail, capsys):
    driver = RAZOVudeOrig(SystemUnderTest([2, 2]), strength=3)
    assert driver.run(**run_args) == []
    out = capsys.readouterr().out.splitlines()
    expected = ["c Finish TuplsMngr initialization", MEM,
                "c [PoolManager] No more unseen tuples"] + tail
    assert len(out) == len(expected)
    for line, want in zip(out, expected):
        assert want.match(line) if want is MEM else line == want


def test_pool_bound_zero_stops_at_once(capsys):
    _, suite = quiet_run(SystemUnderTest([2, 2, 2]), 2, max_pool_size=0)
    assert suite == []


def test_same_seed_same_suite_and_ignored_keywords():
    sut = ActsParser().parse_file(str(casa_model_path("spins")))
    _, first = quiet_run(sut, 2, seed=7)
    driver = RAZOVudeOrig(sut, strength=2, seed=7, pool_impl="native",
                          start_tupl=[1], end_tupl=[2], pv_heuristic="x",
                          ws_test_suite=[[0] * sut.n_params])
    again = driver.run(verbose=False, refine_min_free_tests=3,
                       complete_tests=False)
    assert again == first


def test_test_without_new_coverage_breaks_the_run(capsys):
    driver = RAZOVudeOrig(SystemUnderTest([2, 2, 2]), strength=2)
    real = driver.bot_algorithm
    built = []

    def repeat_first():
        if not built:
            built.append(real())
            return built[0]
        again = type(built[0])(3)
        again.fix_tuple(built[0].pv_set)
        return again

    driver.bot_algorithm = repeat_first
    with pytest.raises(AssertionError):
        driver.run()
    out = capsys.readouterr().out.splitlines()
    assert len(driver.pool_mngr.test_suite) == 2
    assert out[-3].startswith("o T:2;TCov:0;AccCov:")


# ----------------------------------------------------------------------
# Time limit: the handler ends the process, so each case runs in a child.

STALLING_RUN = """
    import sys, time
    from arrion.alg.ca.divez_orig import RAZOVudeOrig
    from arrion.sut import SystemUnderTest

    sut = SystemUnderTest([3, 3, 3, 3])
    driver = RAZOVudeOrig(sut, strength=2)
    real = driver.bot_algorithm
    calls = []

    def bot_algorithm():
        calls.append(1)
        if len(calls) == 3:
            {stall}
        return real()

    driver.bot_algorithm = bot_algorithm
    driver.run(time_limit={limit})
    print("run returned")
"""


def run_child(tmp_path, stall, limit):
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(STALLING_RUN).format(stall=stall,
                                                          limit=limit))
    return subprocess.run([sys.executable, str(script)], capture_output=True,
                          text=True, timeout=60, env=child_env())


def test_time_limit_prints_the_suite_so_far_and_exits_zero(tmp_path):
    done = run_child(tmp_path, "time.sleep(30)", 1)
    assert done.returncode == 0
    out = done.stdout.splitlines()
    start = out.index("c Time limit reached. Print current test suite and "
                      "exit.")
    assert out[start + 1] == "c T: p0,p1,p2,p3"
    tests = out[start + 2:]
    # The two tests added before the stall, and nothing after them.
    assert len(tests) == 2
    assert all(re.match(r"^c T: \d,\d,\d,\d$", line) for line in tests)
    assert "o T:2;" in "\n".join(out[:start])


def test_time_limit_zero_fires_at_once(tmp_path):
    done = run_child(tmp_path, "time.sleep(30)", 0)
    assert done.returncode == 0
    assert "c Time limit reached. Print current test suite and exit." in (
        done.stdout)
    assert "run returned" not in done.stdout


def test_failing_run_is_not_turned_into_success_by_its_timer(tmp_path):
    done = run_child(tmp_path, "raise RuntimeError('stop')", 3)
    assert done.returncode == 1
    assert "RuntimeError: stop" in done.stderr
    assert "Time limit reached" not in done.stdout
