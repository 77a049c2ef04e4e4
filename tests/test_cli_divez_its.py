"""The "DIVEZ-its" command, run as a user runs it."""
import sys
from pathlib import Path

import pytest

from arrion.memory.estimates import bytes_per_pool_combination
from arrion.sut import ActsParser
from support import run_cli, suite_rows

FIXTURES = Path(__file__).parent / "fixtures" / "cli"
SMALL_ACTS = FIXTURES / "small.acts"
ARRION = [sys.executable, "-m", "arrion.cli"]
NONE_RANGE = ("c Initializing DIVEZ-its with start tuple 'None' and end "
              "tuple 'None'")


def run_divez(*args, cwd=None):
    return run_cli(ARRION + ["DIVEZ-its"], *args, cwd=cwd)


def write_suite(path, rows):
    path.write_text("A,B,C,D\n" + "".join(",".join(r) + "\n" for r in rows))


# --- single run ----------------------------------------------------------

@pytest.mark.parametrize("options", [
    [],
    ["-t", "3", "--pool-impl", "fast", "--pv-heuristic", "ipog"],
    ["--max-pool-size", "3", "--seed", "4", "--pv-heuristic", "approx"],
    ["--impl", "orig"],
])
def test_single_run_writes_and_validates_the_suite(options):
    result = run_divez(SMALL_ACTS, *options)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("c CMD: ")
    assert lines[0].endswith(" DIVEZ-its " + str(SMALL_ACTS) + "".join(
        " " + o for o in options))
    assert lines[1].startswith("c Namespace(command='DIVEZ-its', ")
    assert lines[2] == NONE_RANGE
    rows = suite_rows(result.stdout)
    assert rows[0] == ["A", "B", "C", "D"]
    assert "Test suite size: " + str(len(rows) - 1) in lines
    assert "Validating real test suite with " + str(len(rows) - 1) \
        + " tests..." in lines
    assert "VALIDATION OK" in lines
    assert all("*" not in row for row in rows)


def test_no_complete_tests_leaves_open_values(tmp_path):
    model = tmp_path / "wide.acts"
    model.write_text("[Parameter]\n" + "".join(
        "P%d (enum): 0, 1\n" % i for i in range(6)))
    result = run_divez(model, "--no-complete-tests")
    assert result.returncode == 0, result.stderr
    assert any("*" in row for row in suite_rows(result.stdout))
    assert "VALIDATION OK" in result.stdout


@pytest.mark.parametrize("pool_impl", ["py", "fast"])
def test_memory_budget_sets_the_pool_size(pool_impl):
    # Priced per combination as the memory refusal prices the pool.
    model = ActsParser().parse_file(str(SMALL_ACTS))
    expected = int(1.0 * 1024 ** 3 / bytes_per_pool_combination(
        model, 2, pool_impl))
    result = run_divez(SMALL_ACTS, "--max-mem-GB", "1", "--pool-impl",
                       pool_impl)
    assert result.returncode == 0, result.stderr
    assert "c Chunk size for 1.0GB: " + str(expected) in \
        result.stdout.splitlines()


def test_time_limit_prints_the_suite_so_far_and_the_run_goes_on():
    result = run_divez(SMALL_ACTS, "--time-limit", "0")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    notice = lines.index(
        "c Time limit reached. Print current test suite and exit.")
    assert lines[notice + 1] == "c T: A,B,C,D"
    assert "VALIDATION OK" in lines


def test_range_bounds_are_read_back_from_tuple_texts():
    start = "frozenset({(0,1),(3,2)})"
    result = run_divez(SMALL_ACTS, "--start-tupl", start,
                       "--end-tupl", " None\t")
    assert result.returncode == 0, result.stderr
    shown = str(frozenset({(0, 1), (3, 2)}))
    assert "c Initializing DIVEZ-its with start tuple '" + shown \
        + "' and end tuple 'None'" in result.stdout.splitlines()
    assert "VALIDATION OK" in result.stdout


START_END = "Start tupl and end tupl not implemented yet for Fast pool"
REFINE = "Refinement not implemented yet in Fast pool"
WARM_FAST = "Warm start not implemented yet for Fast pool"
WARM_ORIG = "Warm start not implemented yet for --impl orig"


@pytest.mark.parametrize("options, error", [
    (["--pool-impl", "fast", "--start-tupl", "frozenset({(0,1),(3,2)})"],
     START_END),
    (["--pool-impl", "fast", "--end-tupl", "frozenset({(0,1),(3,2)})",
      "--ws-csv-folder", "{ws}"], START_END),
    (["--pool-impl", "fast", "--maxsat-timeout", "5"], REFINE),
    (["--pool-impl", "fast", "--intermediate-maxsat-timeout", "5",
      "--ws-csv-folder", "{ws}"], REFINE),
    # A warm start is used or refused, never loaded and dropped.
    (["--pool-impl", "fast", "--ws-csv-folder", "{ws}"], WARM_FAST),
    (["--impl", "orig", "--ws-csv-folder", "{ws}"], WARM_ORIG),
    (["--impl", "orig", "--pool-impl", "fast", "--ws-csv-folder", "{ws}"],
     WARM_ORIG),
])
def test_options_the_run_cannot_honour_are_refused_before_any_work(
        tmp_path, options, error):
    ws = tmp_path / "ws"
    ws.mkdir()
    write_suite(ws / "part.csv", [["a0", "b0", "c0", "d0"]])
    before = (ws / "part.csv").read_bytes()
    out = tmp_path / "new.csv"
    result = run_divez(SMALL_ACTS, "--out-file", out,
                       *[o.replace("{ws}", str(ws)) for o in options])
    assert (result.returncode, result.stderr) == \
        (1, "NotImplementedError: " + error + "\n")
    # Refused before the range, the pool or the warm start is read.
    cmd, namespace = result.stdout.splitlines()
    assert cmd.startswith("c CMD: ") and namespace.startswith("c Namespace(")
    assert not out.exists()
    assert (ws / "part.csv").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ws"]


def test_warm_start_from_finished_suites(tmp_path):
    folder = tmp_path / "done"
    (folder / "sub").mkdir(parents=True)
    write_suite(folder / "0.csv", [["a0", "b0", "c0", "d0"],
                                   ["a1", "b1", "c1", "d1"],
                                   ["a2", "b0", "c0", "d2"]])
    write_suite(folder / "1.csv", [["a0", "b1", "c1", "d2"],
                                   ["a1", "b0", "c0", "d0"],
                                   ["a2", "b0", "c1", "d1"],
                                   ["a0", "b0", "c1", "d1"]])
    write_suite(folder / "sub" / "2.csv", [["a1", "b1", "c0", "d2"]])
    (folder / "notes.txt").write_text("not a suite")
    out = tmp_path / "new.csv"
    result = run_divez(SMALL_ACTS, "--ws-csv-folder", folder,
                       "--out-file", out)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "c Loaded 7 previous tests" in lines
    new_tests = out.read_text().splitlines()[1:]
    assert 0 < len(new_tests) < 8
    assert "Validating real test suite with " + str(7 + len(new_tests)) \
        + " tests..." in lines
    assert "VALIDATION OK" in lines


def test_a_suite_grown_step_by_step_in_its_warm_start_folder(tmp_path):
    # The first step's output is new, so no input: it is written. Run
    # again, that output is a loaded warm-start file: refused, and the
    # folder keeps every test.
    full = run_cli(ARRION + ["IPOG"], SMALL_ACTS, "--out-file",
                   tmp_path / "full.csv")
    assert full.returncode == 0, full.stderr
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "part.csv").write_text(
        "".join((tmp_path / "full.csv").read_text().splitlines(True)[:6]))
    step = ("--ws-csv-folder", "ws", "--out-file", "ws/new.csv")
    first = run_divez(SMALL_ACTS, *step, cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert "c Loaded 5 previous tests" in first.stdout.splitlines()
    assert "VALIDATION OK" in first.stdout.splitlines()
    grown = {path.name: path.read_bytes() for path in ws.iterdir()}
    assert sorted(grown) == ["new.csv", "part.csv"]
    again = run_divez(SMALL_ACTS, *step, cwd=tmp_path)
    assert (again.returncode, again.stdout, again.stderr) == (
        1, "", "Cannot write the output file 'ws/new.csv': it is the same "
        "file as the warm-start file 'ws/new.csv', which the command "
        "reads\n")
    assert {path.name: path.read_bytes() for path in ws.iterdir()} == grown
    # What the folder holds still covers the model: nothing left to add.
    check = run_divez(SMALL_ACTS, "--ws-csv-folder", "ws", cwd=tmp_path)
    assert check.returncode == 0, check.stderr
    assert "Test suite size: 0" in check.stdout.splitlines()
    assert "VALIDATION OK" in check.stdout.splitlines()


@pytest.mark.parametrize("name, text", [
    ("odd.arrion", 'c A,B: 1,-1\nc "Q: 2,-2\nc x"y: 3,-3\nc P;Q R: 4,-4\n'
                   "p cnf 4 1\n1 2 0\n"),
    ("odd.acts", '[Parameter]\nA,B (enum): a, "b\nV (enum): "v, w", x"y\n'
                 "W (enum): EN; DE, x\ty\n"),
    # A value above the CSV reader's default field limit (128 KiB).
    ("long.acts", "[Parameter]\nA (enum) : " + "x" * 131073 + ", b\n"
                  "B (enum) : 0, 1\n"),
])
def test_written_suite_reads_back_as_warm_start(tmp_path, name, text):
    model = tmp_path / name
    model.write_text(text)
    (tmp_path / "ws").mkdir()
    first = run_cli(ARRION + ["IPOG"], model, "--out-file",
                    tmp_path / "ws" / "s.csv")
    assert first.returncode == 0, first.stderr
    n_tests = int(first.stdout.split("Test suite size: ")[1].split()[0])
    result = run_divez(model, "--ws-csv-folder", tmp_path / "ws",
                       "--out-file", tmp_path / "new.csv")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # The same tests: they cover everything, so nothing new is needed.
    assert "c Loaded " + str(n_tests) + " previous tests" in lines
    assert "Test suite size: 0" in lines
    assert "Validating real test suite with " + str(n_tests) \
        + " tests..." in lines
    assert "VALIDATION OK" in lines


@pytest.mark.parametrize("options", [
    ["--max-pool-size", "3", "--max-mem-GB", "1"],
    ["--pool-impl", "rust"],
    ["--impl", "old"],
    ["--pv-heuristic", "EXACT"],
    ["--max-pool-size", "0"],
    ["--max-mem-GB", "0"], ["--max-mem-GB", "-1"], ["--max-mem-GB", "nan"],
    ["--max-mem-GB", "inf"],
    ["--max-parallel-jobs", "0"], ["--parallel-num-pools", "0"],
    ["--time-limit", "99999999999"], ["--maxsat-timeout", "-1"],
    # A bound is data, never code.
    ["--start-tupl", "__import__('os').getcwd()"],
    ["--end-tupl", "frozenset({(0,1)"],
    ["--start-tupl", "frozenset()"], ["--start-tupl", "1"],
    ["--start-tupl", "{(0, 'a')}"],
    ["--ws-csv-folder", "no-such-folder"],
])
def test_usage_errors_end_with_status_2(options):
    result = run_divez(SMALL_ACTS, *options)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: arrion DIVEZ-its")
    assert result.stdout == ""


@pytest.mark.parametrize("options", [
    # Values that need the model to be refused.
    ["--max-mem-GB", "1e-12"],
    ["--start-tupl", "{(0, 1)}"],
    ["--start-tupl", "{(0, 1), (0, 2)}"],
    ["--end-tupl", "{(0, 1), (9, 0)}"],
    ["--end-tupl", "{(0, 7), (1, 0)}"],
    # Each parallel job's tuple count must fit in 64 bits.
    ["--max-pool-size", "4611686018427387904", "--parallel-num-pools", "2",
     "--submitter-script", "submit.sh"],
])
def test_values_that_do_not_fit_the_model_end_with_status_2(options):
    result = run_divez(SMALL_ACTS, *options)
    assert result.returncode == 2
    assert result.stderr.startswith("arrion DIVEZ-its: error: ")
    assert "Test suite size:" not in result.stdout


def test_empty_warm_start_folder_is_named(tmp_path):
    result = run_divez(SMALL_ACTS, "--ws-csv-folder", tmp_path)
    assert (result.returncode, result.stderr) == (
        1, "ValueError: No test suite file (*.csv) in the folder '"
        + str(tmp_path) + "'\n")


@pytest.mark.parametrize("text, message", [
    ("A,B,C,D\na0,b0,c0\n", "line 2 has 3 cells, its header 4"),
    ("A,B,C\na0,b0,c0\n", "Parameter 'D' has no column"),
    # A test the constraints forbid (they changed since it was written).
    ("A,B,C,D\na0,b0,c0,d0\na2,b1,c1,d2\n", "line 3: the test A=a2, B=b1, "
     "C=c1, D=d2 breaks the constraint 'C1: A != a2 || B == b0'\n"),
    ("A,B,C,D\na2,b1,*,*\n", "line 2: the test A=a2, B=b1, C=*, D=* "
     "breaks the constraint 'C1: A != a2 || B == b0'\n"),
])
def test_bad_warm_start_file_is_named(tmp_path, text, message):
    (tmp_path / "0.csv").write_text(text)
    result = run_divez(SMALL_ACTS, "--ws-csv-folder", tmp_path)
    assert result.returncode == 1
    assert message in result.stderr
    assert str(tmp_path / "0.csv") in result.stderr
    # Refused before any work, in one line.
    assert "Traceback" not in result.stderr
    assert "c Loaded" not in result.stdout
    assert "Test suite size:" not in result.stdout


# --- parallel master -----------------------------------------------------

@pytest.mark.parametrize("options, message", [
    (["--parallel-num-pools", "2"],
     "ERROR: Pool size cannot be None in parallel mode\n"),
    (["--parallel-num-pools", "1", "--max-pool-size", "3"],
     "ERROR: Submitter script cannot be None in parallel mode\n"),
])
def test_master_without_pool_size_or_script_ends_with_status_255(
        tmp_path, options, message):
    result = run_divez(SMALL_ACTS, *options, "--out-folder", tmp_path)
    assert (result.returncode, result.stderr) == (255, message)
    assert list(tmp_path.iterdir()) == []


def test_master_submits_jobs_and_finishes(tmp_path):
    record = tmp_path / "jobs.txt"
    script = tmp_path / "submit.py"
    script.write_text("#!" + sys.executable + "\nimport sys\n"
                      "open(%r, 'a').write(sys.argv[3] + '\\n')\n"
                      % str(record))
    script.chmod(0o755)
    result = run_divez(SMALL_ACTS, "--parallel-num-pools", "2",
                       "--max-mem-GB", "0.000001", "--submitter-script",
                       script, "--out-folder", tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "c Submission finished"
    assert NONE_RANGE not in lines
    assert "Test suite size:" not in result.stdout
    commands = record.read_text().splitlines()
    assert len(commands) >= 2
    # The master's claim on its folder is gone with it.
    assert sorted(path.name for path in (tmp_path / "small-s2-1").iterdir()) \
        == ["job-count", "logs", "run-id"]
    for command in commands:
        # The worker derives its own pool size from the budget.
        assert "--max-mem-GB 1e-06 " in command
        assert "--max-pool-size" not in command


@pytest.mark.parametrize("body, status", [
    ("sys.stderr.write('queue is closed\\n'); sys.exit(3)", "exit status 3"),
    ("os.kill(os.getpid(), 9)", "killed by signal 9"),
])
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_master_ends_when_the_script_refuses_a_job(tmp_path, body, status,
                                                   jobs):
    script = tmp_path / "submit.py"
    script.write_text("#!" + sys.executable + "\nimport os, sys\n" + body
                      + "\n")
    script.chmod(0o755)
    result = run_divez(SMALL_ACTS, "--parallel-num-pools", "2",
                       "--max-pool-size", "3", "--max-parallel-jobs", jobs,
                       "--submitter-script", script, "--out-folder", tmp_path)
    assert result.returncode == 1
    message = "ERROR: Submitter script failed for job-0 (" + status + ")"
    assert result.stderr.startswith(message)
    instance = tmp_path / "small-s2-1"
    if "queue" in body:
        # Nothing queued, by the script's word: nothing kept either.
        assert result.stderr == message + ": queue is closed\n"
        assert not instance.exists()
    else:
        # Killed on its way, the script may have queued the job.
        assert result.stderr.splitlines()[-1] == (
            "ERROR: the master stopped after queuing 0 job(s); these may "
            "still be queued or running: job-0 (stopped while being "
            "queued). Cancel them before removing '" + str(instance)
            + "' to run again; on Slurm: by job name (every job of yours "
            "of that name) scancel --name=job-0")
        assert instance.is_dir()
    assert "c Submission finished" not in result.stdout


def test_master_names_a_script_that_cannot_run(tmp_path):
    script = tmp_path / "submit.sh"
    script.write_text("#!/bin/sh\n")
    result = run_divez(SMALL_ACTS, "--parallel-num-pools", "2",
                       "--max-pool-size", "3", "--submitter-script", script,
                       "--out-folder", tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith(
        "ERROR: Submitter script could not be run for job-0: ")
    assert str(script) in result.stderr
