"""The "ZOR-E" command, run as a user runs it."""
import argparse
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import arrion.cli.gen as gen_command
from arrion.cli.__main__ import get_parser
from arrion.cli.gen import list_instances, output_name
from arrion.sut.sut import ArrionParser
from support import child_env, run_cli

FIXTURES = Path(__file__).parent / "fixtures" / "gen"
PLANTED = FIXTURES / "planted_3sat_60.cnf"
UNSAT = FIXTURES / "unsat_php_3_2.cnf"

# Options that let the small fixtures pass the conflict range at once.
FAST = ["--min-confl", "0", "--n-params", "6", "--n-seeds", "2"]


def zor_e(*args):
    return run_cli([sys.executable, "-m", "arrion.cli", "ZOR-E"], *args)


@pytest.fixture
def instances(tmp_path):
    """An input folder with instances at several depths, one of them UNSAT."""
    root = tmp_path / "in"
    for rel, src in [("y.cnf", PLANTED), ("sat/lvl2/x.cnf", PLANTED),
                     ("bad.cnf", UNSAT), ("notes.txt", PLANTED)]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(src, root / rel)
    return root


def test_single_file_writes_the_model_at_out_and_prints_nothing(tmp_path):
    out = tmp_path / "model.arrion"
    out.write_text("to be replaced\n")
    result = zor_e(PLANTED, "--out", out, "--ext-glob", "*.none",
                   "--n-jobs", "3", *FAST)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert ArrionParser().parse_file(str(out)).params_domains == [2] * 6
    assert list(tmp_path.iterdir()) == [out]


@pytest.mark.parametrize("extra, changed", [
    ([], {}),
    (["--timeout", "7", "--n-params", "4", "--max-confl", "90",
      "--min-confl", "80", "--n-seeds", "3", "--inc-assumps", "2",
      "--dec-assumps", "1", "--max-tries", "9", "--seed", "5"],
     {"timeout": 7, "n_params": 4, "max_confl": 90, "min_confl": 80,
      "n_seeds": 3, "inc_assumps": 2, "dec_assumps": 1, "max_tries": 9,
      "seed": 5}),
])
def test_single_file_options_reach_the_generator(monkeypatch, tmp_path,
                                                 extra, changed):
    calls = []
    monkeypatch.setattr(gen_command, "gen_sut",
                        lambda *args, **kwargs: calls.append((args, kwargs)))
    args = get_parser().parse_args(
        ["ZOR-E", str(PLANTED), "--out", str(tmp_path / "m.arrion")] + extra)
    args.run_command(args)
    values = dict({"timeout": 30, "n_params": 30, "max_confl": 10000,
                   "min_confl": 5000, "n_seeds": 5, "inc_assumps": 10,
                   "dec_assumps": 5, "max_tries": 100, "seed": 1}, **changed)
    positional = (PLANTED, values.pop("timeout"), values.pop("n_params"),
                  tmp_path / "m.arrion")
    assert calls == [(positional, values)]
    # Both paths are parsed as paths, not as plain text.
    assert all(isinstance(calls[0][0][i], Path) for i in (0, 3))


def test_single_file_failure_ends_with_status_1_and_no_model(tmp_path):
    out = tmp_path / "model.arrion"
    result = zor_e(UNSAT, "--out", out, *FAST)
    assert result.returncode == 1
    assert "ValueError: Formula is UNSAT" in result.stderr
    assert not out.exists()


def test_folder_reports_each_instance_and_goes_on_after_a_value_error(
        instances, tmp_path):
    out = tmp_path / "out"
    result = zor_e(instances, "--out", out, "--ext-glob", "*.cnf",
                   "--n-jobs", "2", *FAST)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == [
        "+ sat/lvl2/x.cnf: Stored in x-sat-lvl2-6p-10000c-seed_1.arrion",
        "+ y.cnf: Stored in y-.-6p-10000c-seed_1.arrion",
        "- bad.cnf: Formula is UNSAT",
    ]
    assert sorted(p.name for p in out.iterdir()) == [
        "x-sat-lvl2-6p-10000c-seed_1.arrion", "y-.-6p-10000c-seed_1.arrion"]
    # Every model depends only on its instance and the options.
    models = [p.read_text() for p in out.iterdir()]
    assert models[0] == models[1]


class RecordingStream:
    """Standard output that keeps every single write."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize("failure, line", [
    (None, "+ sat/x.cnf: Stored in x-sat-30p-10000c-seed_1.arrion\n"),
    (ValueError("Formula is UNSAT"), "- sat/x.cnf: Formula is UNSAT\n"),
])
def test_each_result_line_is_written_whole(monkeypatch, tmp_path, failure,
                                           line):
    # Workers share standard output: a line written in pieces can be split
    # by another worker's line.
    def fake_gen_sut(*args, **kwargs):
        if failure is not None:
            raise failure

    monkeypatch.setattr(gen_command, "gen_sut", fake_gen_sut)
    stream = RecordingStream()
    monkeypatch.setattr(sys, "stdout", stream)
    args = get_parser().parse_args(
        ["ZOR-E", str(tmp_path), "--out", str(tmp_path / "out")])
    gen_command._gen(str(tmp_path / "sat" / "x.cnf"), args)
    assert stream.writes == [line]


@pytest.mark.parametrize("make_out, ext, message", [
    (False, None, "Extension must be given when 'input' is a folder"),
    (True, None, "Extension must be given when 'input' is a folder"),
    (True, "*.cnf", "Output is not a directory or already exists"),
])
def test_folder_usage_errors(instances, tmp_path, make_out, ext, message):
    out = tmp_path / "out"
    if make_out:
        out.mkdir()
    args = [instances, "--out", out] + (["--ext-glob", ext] if ext else [])
    result = zor_e(*args)
    assert result.returncode == 2
    assert result.stderr == message + "\n"
    assert out.exists() == make_out
    if make_out:
        assert list(out.iterdir()) == []


def test_folder_without_matching_instances_creates_the_output_only(
        instances, tmp_path):
    out = tmp_path / "new" / "out"
    result = zor_e(instances, "--out", out, "--ext-glob", "*.wcnf")
    assert (result.returncode, result.stdout) == (0, "")
    assert out.is_dir() and list(out.iterdir()) == []


def test_folder_matching_the_pattern_fails_alone(instances, tmp_path):
    (instances / "dir.cnf").mkdir()
    out = tmp_path / "out"
    result = zor_e(instances, "--out", out, "--ext-glob", "[dy]*.cnf", *FAST)
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == [
        "+ y.cnf: Stored in y-.-6p-10000c-seed_1.arrion",
        "- dir.cnf: is a folder, not an instance"]


@pytest.mark.parametrize("options, error", [
    (["--n-params", "0"], "argument --n-params: must be at least 1: 0"),
    (["--n-jobs", "0"], "argument --n-jobs: must be at least 1: 0"),
    (["--n-seeds", "0"], "argument --n-seeds: must be between 1 and "
                         "10000000: 0"),
    (["--n-seeds", "10000001"], "argument --n-seeds: must be between 1 and "
                                "10000000: 10000001"),
    (["--timeout", "-1"], "argument --timeout: must be between 0 and "),
    (["--timeout", "99999999999"], "argument --timeout: must be between 0"),
    (["--inc-assumps", "-1"], "argument --inc-assumps: must be at least 1"),
    (["--dec-assumps", "0"], "argument --dec-assumps: must be at least 1"),
    (["--max-tries", "0"], "argument --max-tries: must be at least 1: 0"),
    (["--max-confl", "-1"], "argument --max-confl: must be at least 0: -1"),
    (["--min-confl", "-5"], "argument --min-confl: must be at least 0: -5"),
    (["--min-confl", "100", "--max-confl", "10"],
     "--min-confl 100 is above --max-confl 10"),
])
def test_unusable_values_are_refused_before_the_output_is_made(
        instances, tmp_path, options, error):
    out = tmp_path / "out"
    result = zor_e(instances, "--out", out, "--ext-glob", "*.cnf", *options)
    assert result.returncode == 2
    assert "arrion ZOR-E: error: " + error in result.stderr
    assert "Traceback" not in result.stderr
    assert not out.exists()


# Runs the command with a generator that kills its worker process on one
# instance, as the system's out-of-memory killer would.
WORKER_DIES = """
import os, sys
import arrion.cli.gen as gen_command
from arrion.cli.__main__ import get_parser

def gen_sut(instance, timeout, n_params, out_file, **kwargs):
    if instance.endswith("dies.cnf"):
        os._exit(9)
    open(out_file, "w").close()

gen_command.gen_sut = gen_sut
args = get_parser().parse_args(["ZOR-E", sys.argv[1], "--out", sys.argv[2],
                                "--ext-glob", "*.cnf", "--n-jobs", "2"])
args.run_command(args)
"""


def test_folder_stops_with_status_1_when_a_worker_process_dies(tmp_path):
    root = tmp_path / "in"
    root.mkdir()
    for name in ["a.cnf", "dies.cnf", "b.cnf"]:
        (root / name).write_text("")
    # Guards against the command waiting for ever on the lost instance.
    result = subprocess.run(
        [sys.executable, "-c", WORKER_DIES, str(root), str(tmp_path / "out")],
        env=child_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "terminated abruptly" in result.stderr


def test_models_written_below_the_input_folder_are_not_taken_as_instances(
        instances):
    out = instances / "models"
    # The model of y.cnf is named y-...: it would match if listed later.
    result = zor_e(instances, "--out", out, "--ext-glob", "y*", *FAST)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "+ y.cnf: Stored in y-.-6p-10000c-seed_1.arrion\n"
    assert [p.name for p in out.iterdir()] == ["y-.-6p-10000c-seed_1.arrion"]


def test_instance_listing_walks_every_depth_and_matches_names_only(tmp_path):
    root = tmp_path / "in"
    for rel in ["a.cnf", "d/.x.cnf", "d/e/b.cnf", "d/e/b.CNF", "c.cnf.xz"]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    (root / "m.cnf").mkdir()
    (root / "link").symlink_to(root / "d", target_is_directory=True)
    found = sorted(str(Path(p).relative_to(root))
                   for p in list_instances(str(root), "*.cnf"))
    assert found == ["a.cnf", "d/.x.cnf", "d/e/b.cnf", "m.cnf"]


@pytest.mark.parametrize("rel_path, options, expected", [
    ("sat/lvl2/x.cnf.xz", {}, "x-sat-lvl2-30p-10000c-seed_1.arrion"),
    ("y.cnf", {}, "y-.-30p-10000c-seed_1.arrion"),
    ("y.cnf", {"n_params": 20, "max_confl": 8000, "seed": 3},
     "y-.-20p-8000c-seed_3.arrion"),
    ("d/.x.cnf", {}, "-d-30p-10000c-seed_1.arrion"),
    ("a-b/x.cnf", {}, "x-a-b-30p-10000c-seed_1.arrion"),
    ("a/b/x.cnf", {}, "x-a-b-30p-10000c-seed_1.arrion"),
    ("noext", {}, "noext-.-30p-10000c-seed_1.arrion"),
])
def test_output_names(rel_path, options, expected):
    args = argparse.Namespace(**dict({"n_params": 30, "max_confl": 10000,
                                      "seed": 1}, **options))
    assert output_name(rel_path, args) == expected


def test_help_lists_the_command_and_shows_the_defaults():
    listing = subprocess.run([sys.executable, "-m", "arrion.cli", "--help"],
                             env=child_env(), capture_output=True, text=True)
    assert "Implementation of the ZOR-E Combinatorial Testing Generator" \
        in " ".join(listing.stdout.split())
    result = zor_e("--help")
    text = " ".join(result.stdout.split())
    assert result.returncode == 0
    assert "Timeout for the SAT solver in seconds (default: 30)" in text
    assert "Number of variables to increse the assumptions (default: 10)" \
        in text
