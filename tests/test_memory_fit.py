"""Running out of memory: refused at once when foreseen, one line when not.

Each command runs in a child process under an address-space limit, as a
user's `ulimit -v` would set it.
"""
import resource
import subprocess
import sys
import time
from pathlib import Path

import pytest

from arrion.memory_estimates import counting_tree_clauses
from clausio.encoders.pb import IncrementalEncoder
from support import child_env

ARRION = [sys.executable, "-m", "arrion.cli"]
# Room for the interpreter, its libraries and thread stacks, and a little
# more: far below what the large models below need.
LIMIT_BYTES = 1536 * 1024 ** 2
WEBSHOP = Path(__file__).resolve().parents[1] / "examples" / "webshop.acts"


def run_limited(*args, limit=LIMIT_BYTES):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    started = time.monotonic()
    result = subprocess.run(ARRION + [str(a) for a in args],
                            env=child_env(), capture_output=True, text=True,
                            timeout=120, preexec_fn=set_limit)
    return result, time.monotonic() - started


@pytest.fixture(scope="module")
def large_model(tmp_path_factory):
    """60 parameters of 6 values: 63,720 pairs and 7,391,520 triples."""
    path = tmp_path_factory.mktemp("models") / "large.acts"
    path.write_text("[Parameter]\n" + "".join(
        "P%d (enum) : 0, 1, 2, 3, 4, 5\n" % i for i in range(60)))
    return path


@pytest.mark.parametrize("model, args, step, advice", [
    ("large", ["vuruzi-rev", "-t", "2"], "The MaxSAT set-up of vuruzi-rev "
     "for 63,720 combinations", "use IPOG or DIVEZ-its for this model"),
    ("large", ["DIVEZ-its", "-t", "3"], "The DIVEZ-its pool of all "
     "7,391,520 combinations", "bound the pool with --max-mem-GB"),
    # Not even the lower bound of 36 tests fits.
    ("large", ["VAZOV", "-t", "2", "--ub", "2000"],
     "The SAT encoding of 2000 tests", "use IPOG or DIVEZ-its for this model"),
    ("webshop", ["zedado-ruze", "-t", "2", "--ub", "100000"],
     "The MaxSAT encoding 'ccx' of 100000 tests",
     "give a smaller --ub (at most "),
])
def test_step_that_cannot_fit_is_refused_at_once(tmp_path, large_model, model,
                                                 args, step, advice):
    out_file = tmp_path / "suite.csv"
    model_file = large_model if model == "large" else WEBSHOP
    result, seconds = run_limited(args[0], model_file, *args[1:],
                                  "--out-file", out_file)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(step + " would need about ")
    assert " GiB of memory, but this process can get " in lines[0]
    assert advice in lines[0]
    assert seconds < 20 and not out_file.exists()


@pytest.mark.parametrize("args", [
    ["vuruzi-rev", "-t", "2"],
    ["DIVEZ-its", "-t", "3"],
    ["VAZOV", "-t", "2", "--ub", "16"],
    ["zedado-ruze", "-t", "2", "--ub", "16"],
])
def test_run_that_fits_gives_the_same_suite_under_the_limit(tmp_path, args):
    suites = []
    for limit in (LIMIT_BYTES, resource.RLIM_INFINITY):
        out_file = tmp_path / ("suite-" + str(limit) + ".csv")
        result, _ = run_limited(args[0], WEBSHOP, *args[1:], "--out-file",
                                out_file, limit=limit)
        assert result.returncode == 0, result.stderr
        assert "VALIDATION OK" in result.stdout
        suites.append(out_file.read_bytes())
    assert suites[0] == suites[1]


def test_memory_error_in_a_step_ends_with_one_line(tmp_path, large_model):
    # A pool bound far above what the limit holds: nothing foresees it.
    out_file = tmp_path / "suite.csv"
    result, _ = run_limited("DIVEZ-its", large_model, "-t", "3",
                            "--max-pool-size", "100000000", "--out-file",
                            out_file)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "Out of memory while running DIVEZ-its: no memory left; bound the "
        "pool with --max-mem-GB or --max-pool-size"]
    assert not out_file.exists()


@pytest.mark.parametrize("n_literals", [1, 2, 3, 7, 100, 1001, 4099])
def test_counting_tree_size_is_counted_exactly(n_literals):
    literals = list(range(1, n_literals + 1))
    encoder = IncrementalEncoder(literals, bound=n_literals,
                                 max_var=n_literals)
    _, clauses = encoder.get_init_clauses()
    # The initial clauses add the bound's own cut to the tree.
    cut = encoder.extend(n_literals)[1]
    assert counting_tree_clauses(n_literals) == len(clauses) - len(cut)
