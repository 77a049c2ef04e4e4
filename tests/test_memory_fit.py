"""Running out of memory: refused at once when foreseen, one line when not.

Each command runs in a child process under an address-space limit, as a
user's `ulimit -v` would set it.
"""
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from arrion.memory.estimates import counting_tree_clauses
from clausio.encoders.pb import IncrementalEncoder
from memory_cgroup import CgroupUnavailable, MemoryCgroup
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
    # A pool bound far above what the limit holds, the estimate's refusal
    # turned off.
    out_file = tmp_path / "suite.csv"
    result, _ = run_limited("DIVEZ-its", large_model, "-t", "3",
                            "--max-pool-size", "100000000", "--out-file",
                            out_file, "--no-memory-check")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "Out of memory while running DIVEZ-its: no memory left; bound the "
        "pool with --max-mem-GB or --max-pool-size"]
    assert not out_file.exists()


# Room for start-up and a bounded pool of some 400,000 combinations, so
# that the advised ways start within seconds.
ADVICE_LIMIT_BYTES = 512 * 1024 ** 2
ADVISED_WAY = re.compile(r"\(e\.g\. (--max-mem-GB \S+|--max-pool-size \d+)\)"
                         r"|give (--pool-impl fast) \(")


def starts_building(args, limit):
    """Whether the command starts building tests under `limit`: it prints
    its first progress line (then it is stopped) rather than ending."""
    def set_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryFile("w+") as out:
        proc = subprocess.Popen(ARRION + [str(a) for a in args], env=child_env(),
                                stdout=out, stderr=subprocess.PIPE, text=True,
                                preexec_fn=set_limit)
        deadline = time.monotonic() + 120
        try:
            while proc.poll() is None and time.monotonic() < deadline:
                out.seek(0)
                if any(line.startswith("o T:") for line in out):
                    return True
                time.sleep(0.1)
            return False
        finally:
            proc.kill()
            proc.communicate()


@pytest.mark.parametrize("options, fast_advised", [
    ([], True),
    # The fast pool has no refinement or warm start, --impl orig no fast
    # pool: advice that names it there ends in a refusal.
    (["--maxsat-timeout", "2"], False),
    (["--intermediate-maxsat-timeout", "2"], False),
    (["--ws-csv-folder", "{ws}"], False),
    (["--impl", "orig"], False),
])
def test_advice_names_only_ways_that_run_with_the_options_given(
        tmp_path, large_model, options, fast_advised):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "part.csv").write_text(",".join("P%d" % i for i in range(60))
                                 + "\n" + ",".join(["0"] * 60) + "\n")
    args = ["DIVEZ-its", large_model, "-t", "3",
            *[str(o).replace("{ws}", str(ws)) for o in options]]
    result, _ = run_limited(*args, limit=ADVICE_LIMIT_BYTES)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    ways = [a or b for a, b in ADVISED_WAY.findall(line)]
    assert [way.split()[0] for way in ways] == [
        "--max-mem-GB", "--max-pool-size"] + ["--pool-impl"] * fast_advised
    for way in ways:
        assert starts_building(args + way.split(), ADVICE_LIMIT_BYTES), way


@pytest.mark.parametrize("n_literals", [1, 2, 3, 7, 100, 1001, 4099])
def test_counting_tree_size_is_counted_exactly(n_literals):
    literals = list(range(1, n_literals + 1))
    encoder = IncrementalEncoder(literals, bound=n_literals,
                                 max_var=n_literals)
    _, clauses = encoder.get_init_clauses()
    # The initial clauses add the bound's own cut to the tree.
    cut = encoder.extend(n_literals)[1]
    assert counting_tree_clauses(n_literals) == len(clauses) - len(cut)


# ----------------------------------------------------------------------
# Inside a memory cgroup: Slurm's --mem, containers and systemd slices
# limit memory so, and MemAvailable still shows the whole machine.

CGROUP_LIMIT = 700 * 1024 ** 2


@pytest.fixture(scope="module")
def cgroup():
    try:
        group = MemoryCgroup(CGROUP_LIMIT)
    except CgroupUnavailable as error:
        pytest.skip(str(error))
    yield group
    group.remove()


def run_in_cgroup(group, argv):
    started = time.monotonic()
    result = subprocess.run(group.command(argv), env=child_env(),
                            capture_output=True, text=True, timeout=300)
    return result, time.monotonic() - started


def test_headroom_sees_the_cgroup_limit_one_level_up(cgroup):
    result, _ = run_in_cgroup(cgroup, [
        sys.executable, "-c", "from clausio.memory import memory_headroom; "
        "print(memory_headroom())"])
    assert result.returncode == 0, result.stderr
    assert 0 < int(result.stdout) <= CGROUP_LIMIT


@pytest.mark.parametrize("args, step", [
    (["DIVEZ-its", "-t", "3"],
     "The DIVEZ-its pool of all 7,391,520 combinations"),
    (["vuruzi-rev", "-t", "2"],
     "The MaxSAT set-up of vuruzi-rev for 63,720 combinations"),
])
def test_step_beyond_the_cgroup_limit_is_refused_in_one_line(
        cgroup, tmp_path, large_model, args, step):
    out_file = tmp_path / "suite.csv"
    result, seconds = run_in_cgroup(cgroup, ARRION + [
        args[0], large_model] + args[1:] + ["--out-file", out_file])
    # Not killed by the kernel (status 137 or -9): refused.
    assert result.returncode == 1, (result.returncode, result.stderr)
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(step + " would need about ")
    assert seconds < 30 and not out_file.exists()


def test_run_that_fits_runs_inside_the_same_cgroup(cgroup, tmp_path):
    out_file = tmp_path / "suite.csv"
    result, _ = run_in_cgroup(cgroup, ARRION + [
        "DIVEZ-its", WEBSHOP, "-t", "3", "--out-file", out_file])
    assert result.returncode == 0, result.stderr
    assert "VALIDATION OK" in result.stdout and out_file.exists()


# ----------------------------------------------------------------------
# What the estimates count.

@pytest.fixture(scope="module")
def narrowed_model(tmp_path_factory):
    """One parameter of 2,000 values that a constraint narrows to 2, and 12
    binary parameters: 48,264 pairs, of which 312 are allowed."""
    path = tmp_path_factory.mktemp("models") / "narrowed.acts"
    path.write_text(
        "[Parameter]\nW (enum) : " + ", ".join(map(str, range(2000)))
        + "\n" + "".join("B%d (enum) : 0, 1\n" % i for i in range(12))
        + "[Constraint]\nW == 0 || W == 1\n")
    return path


def test_wide_parameter_narrowed_by_a_constraint_runs(tmp_path,
                                                      narrowed_model):
    # All 48,264 pairs in 20 tests would be some 0.8 GiB: far more than the
    # limit leaves, but the constraint leaves 312 of them.
    out_file = tmp_path / "suite.csv"
    result, _ = run_limited("VAZOV", narrowed_model, "-t", "2", "--ub", "20",
                            "--out-file", out_file, limit=500 * 1024 ** 2)
    assert result.returncode == 0, result.stderr
    assert "VALIDATION OK" in result.stdout


def auxiliary_clause_model(path, n_clauses):
    """10 binary parameters and `n_clauses` constraint clauses over 1,000
    auxiliary variables, all satisfied with those false."""
    rng = random.Random(1)
    lines = ["c P%d: %d, -%d" % (i, i + 1, i + 1) for i in range(10)]
    lines.append("p cnf 1010 %d" % n_clauses)
    for _ in range(n_clauses):
        lines.append("%d %d %d 0" % (-rng.randint(11, 1010),
                                     rng.randint(11, 1010),
                                     rng.choice((1, -1)) * rng.randint(1, 10)))
    path.write_text("\n".join(lines) + "\n")
    return path


def test_constraint_clauses_copied_into_every_test_are_counted(tmp_path):
    from arrion.memory.estimates import (BYTES_PER_COPIED_CLAUSE,
                                         suite_encoding_bytes)
    from arrion.sut import ArrionParser
    model = ArrionParser().parse_file(
        auxiliary_clause_model(tmp_path / "aux.arrion", 1000))
    assert (suite_encoding_bytes(model, 2, 10, 4, "sat")
            - suite_encoding_bytes(model, 2, 9, 4, "sat")
            >= 1000 * BYTES_PER_COPIED_CLAUSE)


def test_auxiliary_clause_model_beyond_the_limit_ends_in_one_line(tmp_path):
    model = auxiliary_clause_model(tmp_path / "aux.arrion", 100_000)
    out_file = tmp_path / "suite.csv"
    result, _ = run_limited("VAZOV", model, "-t", "2", "--ub", "10",
                            "--out-file", out_file, limit=400 * 1024 ** 2)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith(("The SAT encoding of 10 tests would need "
                                "about ", "Out of memory while ")), lines
    assert "Traceback" not in result.stderr and not out_file.exists()


def test_running_out_anywhere_ends_in_one_line(tmp_path):
    # Limits from just below the refusal to just above the run's need: the
    # memory runs out at a different step under each (the encoding, the
    # solver's first C++ throw, the start of the timer thread), and each
    # step must end in the one line, never in a message of the C library.
    model = auxiliary_clause_model(tmp_path / "aux.arrion", 100_000)
    out_file = tmp_path / "suite.csv"
    for mib in range(380, 500, 8):
        result, _ = run_limited("VAZOV", model, "-t", "2", "--ub", "10",
                                "--out-file", out_file,
                                limit=mib * 1024 ** 2)
        if result.returncode == 0:
            assert "VALIDATION OK" in result.stdout
            continue
        assert result.returncode == 1, (mib, result.stderr)
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith((
            "The SAT encoding of 10 tests would need about ",
            "Out of memory while ")), (mib, result.stderr)
        assert not out_file.exists()


def test_fast_pool_out_of_memory_ends_in_one_line(tmp_path):
    # 3,000 binary parameters: 4,498,500 t-sets, about 1 GiB in the fast
    # pool; no estimate stops a pool bounded far above that.
    model = tmp_path / "binary.acts"
    model.write_text("[Parameter]\n" + "".join(
        "P%d (enum) : 0, 1\n" % i for i in range(3000)))
    out_file = tmp_path / "suite.csv"
    result, _ = run_limited("DIVEZ-its", model, "-t", "2", "--pool-impl",
                            "fast", "--max-pool-size", "1000000000",
                            "--no-memory-check",
                            "--out-file", out_file, limit=700 * 1024 ** 2)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "Out of memory while running DIVEZ-its: Unexpected error "
        "encountered: out of memory; bound the pool with --max-mem-GB or "
        "--max-pool-size"]


def test_native_memory_error_is_pythons_memory_error():
    from arrion.alg.ca.divez import fast_pool_mngr
    native = fast_pool_mngr.NativeError
    assert issubclass(native.MemoryError, MemoryError)
    assert issubclass(native.MemoryError, native)
    assert not issubclass(native.ValueError, ValueError)


def test_need_and_have_differ_where_they_round_alike():
    from arrion.memory.fit import need_and_have_texts
    need, have = need_and_have_texts(int(0.2449 * 1024 ** 3),
                                     int(0.2401 * 1024 ** 3))
    assert need != have
    assert need_and_have_texts(3 * 1024 ** 3, 1024 ** 3) == ("3.0 GiB",
                                                              "1.0 GiB")


# ----------------------------------------------------------------------
# Start-up.

@pytest.mark.parametrize("limit_kb", [300_000, 250_000])
def test_start_up_fits_a_small_address_space(tmp_path, limit_kb):
    out_file = tmp_path / "suite.csv"
    result, _ = run_limited("IPOG", WEBSHOP, "--out-file", out_file,
                            limit=limit_kb * 1024)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


@pytest.mark.parametrize("limit_kb", [40_000, 70_000, 90_000, 105_000])
def test_a_limit_below_start_up_gives_one_line(tmp_path, limit_kb):
    result, _ = run_limited("IPOG", WEBSHOP, "--out-file",
                            tmp_path / "suite.csv", limit=limit_kb * 1024)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("Out of memory while starting arrion: ")


def test_numeric_threads_are_one_unless_the_user_chose(tmp_path):
    script = tmp_path / "probe.py"
    script.write_text(
        "import os, sys\n"
        "import arrion.cli.start_up\n"
        "print(os.environ.get('OPENBLAS_NUM_THREADS'))\n"
        "print(open('/proc/self/status').read().split('Threads:')[1]"
        ".split()[0])\n")
    # The library starts no more threads than the process has processors.
    chosen = str(min(2, len(os.sched_getaffinity(0))))
    for env_value, threads in ((None, "1"), ("2", chosen)):
        env = child_env()
        env.pop("OPENBLAS_NUM_THREADS", None)
        env.pop("OMP_NUM_THREADS", None)
        if env_value is not None:
            env["OPENBLAS_NUM_THREADS"] = env_value
        result = subprocess.run([sys.executable, str(script)], env=env,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        seen, running = result.stdout.split()
        # The variable is set only while numpy loads: children get the
        # environment as it was.
        assert seen == str(env_value)
        assert running == threads
