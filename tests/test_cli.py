"""The `arrion` console command, run as a user runs it."""
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import arrion
from arrion.cli.output_location import file_system_type, output_file_problem
from outside import private_mounts
from support import child_env, run_cli, suite_rows

FIXTURES = Path(__file__).parent / "fixtures" / "cli"
SMALL_ACTS = FIXTURES / "small.acts"
SMALL_ARRION = FIXTURES / "small.arrion"
FORMATS_LINE = "Supported formats are ['acts', 'arrion']"



# The installed console command when there is one, else the same entry
# through the interpreter (development tree on PYTHONPATH).
_INSTALLED = shutil.which("arrion")
ARRION = [_INSTALLED] if _INSTALLED else [sys.executable, "-m", "arrion.cli"]


def run_arrion(*args, cwd=None):
    return run_cli(ARRION, *args, cwd=cwd)


def report_lines(stdout):
    """Lines of the output step: neither generator comments nor suite."""
    return [line for line in stdout.splitlines() if not line.startswith("c ")]


def copy_model(src, dst):
    dst.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(src, dst)
    return dst


# --- entry ----------------------------------------------------------------

def test_version_information_of_package_root():
    assert tuple(arrion.version_info) == (0, 5, 0, "beta")
    assert arrion.version_info.release_level == "beta"
    assert arrion.__version__ == "0.5.0"


@pytest.mark.parametrize("args", [
    ["--version"],
    # The version is answered before the command or the model is looked at.
    ["--version", "IPOG", "no-such-model.acts"],
])
def test_version_option(args):
    result = run_arrion(*args)
    assert (result.returncode, result.stdout) == (0, "arrion 0.5.0 (beta)\n")
    assert result.stderr == ""


@pytest.mark.parametrize("args, error", [
    ([], "the following arguments are required: command"),
    (["ACTS", SMALL_ACTS], "invalid choice: 'ACTS'"),
    (["ipog", SMALL_ACTS], "invalid choice: 'ipog'"),
    (["IPOG"], "the following arguments are required: in_file"),
    (["IPOG", SMALL_ACTS, "--in-format", "ACTS"], "invalid choice: 'ACTS'"),
    (["IPOG", SMALL_ACTS, "--out-format", "xml"], "invalid choice: 'xml'"),
    (["IPOG", SMALL_ACTS, "-t", "two"], "invalid int value: 'two'"),
    (["IPOG", SMALL_ACTS, "--no-such-option"], "unrecognized arguments"),
])
def test_usage_errors_end_with_status_2(args, error):
    result = run_arrion(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: arrion")
    assert error in result.stderr


def test_help_of_ipog_shows_shared_groups_before_its_own():
    result = run_arrion("IPOG", "--help")
    assert result.returncode == 0
    out = result.stdout
    positions = [out.index(title) for title in
                 ("Input SUT:", "Output MCAC:", "Algorithm:")]
    assert positions == sorted(positions)
    assert "(default: 2)" in out  # --strength
    assert "usage: arrion IPOG" in out


# --- model loading ----------------------------------------------------------

@pytest.mark.parametrize("source, name, extra", [
    (SMALL_ACTS, "model.acts", []),
    (SMALL_ACTS, "sub/model.tar.acts", []),
    (SMALL_ARRION, "model.arrion", []),
    (SMALL_ACTS, "model.txt", ["--in-format", "acts"]),
    (SMALL_ARRION, "model.acts", ["--in-format", "arrion"]),
])
def test_model_format_from_suffix_or_option(tmp_path, source, name, extra):
    model = copy_model(source, tmp_path / name)
    result = run_arrion("IPOG", model, *extra)
    assert result.returncode == 0, result.stderr
    assert "VALIDATION OK" in report_lines(result.stdout)


def test_arrion_model_suite_uses_literals_as_value_names():
    result = run_arrion("IPOG", SMALL_ARRION)
    rows = suite_rows(result.stdout)
    assert rows[0] == ["P1", "P2", "P3"]
    for p1, p2, p3 in rows[1:]:
        assert p1 in ("1", "-1") and p2 in ("2", "-2")
        assert p3 in ("3", "4", "5")
        assert (p1, p2) != ("-1", "-2")  # the clause "1 2"


@pytest.mark.parametrize("name, shown", [
    ("model", ""),
    (".acts", ""),
    ("model.ACTS", "ACTS"),
    ("model.csv", "csv"),
])
def test_unknown_format_ends_with_status_255(tmp_path, name, shown):
    model = copy_model(SMALL_ACTS, tmp_path / name)
    result = run_arrion("IPOG", model)
    assert result.returncode == 255
    assert result.stderr == f"Invalid format '{shown}'. {FORMATS_LINE}\n"
    assert result.stdout == ""


@pytest.mark.parametrize("model, extra, expected", [
    (FIXTURES / "no-such-model.acts", [], ["FileNotFoundError"]),
    (FIXTURES / "empty.acts", [],
     ["ActsParseError", "No parameters found in"]),
    (FIXTURES / "bad_param.acts", [],
     ["ActsParseError", "Wrong parameter format: B : b0, b1"]),
    # ACTS text is no model of the own format.
    (SMALL_ACTS, ["--in-format", "arrion"], []),
])
def test_bad_model_file_ends_with_status_1_naming_the_file(model, extra,
                                                           expected):
    result = run_arrion("IPOG", model, *extra)
    assert result.returncode == 1
    assert "Test suite size:" not in result.stdout
    for text in expected + [model.name]:
        assert text in result.stderr


# --- generation and output ------------------------------------------------

def test_csv_on_standard_output_then_report():
    result = run_arrion("IPOG", SMALL_ACTS)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    suite_start = next(i for i, line in enumerate(lines)
                       if line.startswith("c T: "))
    # Generator comments first, then the whole suite, then the report.
    assert all(line.startswith("c ") for line in lines[:suite_start])
    rows = suite_rows(result.stdout)
    assert lines[suite_start:suite_start + len(rows)] == [
        "c T: " + ",".join(row) for row in rows]
    assert rows[0] == ["A", "B", "C", "D"]
    tests = rows[1:]
    for a, b, c, d in tests:
        assert a in ("a0", "a1", "a2") and d in ("d0", "d1", "d2")
        assert a != "a2" or b == "b0"  # the model's constraint
    report = lines[suite_start + len(rows):]
    assert report[:3] == [f"Test suite size: {len(tests)}",
                          "Validating MCAC...", "VALIDATION OK"]
    assert report[3].startswith("Num covered: ")
    assert report[4].startswith("Num forbidden: ")
    assert len(report) == 5
    assert result.stderr == ""


def test_csv_to_file_replaces_it_without_prefix(tmp_path):
    out = tmp_path / "suite.csv"
    out.write_text("stale content that is longer than any suite line\n" * 50)
    out.chmod(0o640)
    result = run_arrion("IPOG", SMALL_ACTS, "--out-file", out)
    assert result.returncode == 0, result.stderr
    assert not any(line.startswith("c T: ")
                   for line in result.stdout.splitlines())
    lines = out.read_text().splitlines()
    assert lines[0] == "A,B,C,D"
    assert len(lines) > 1 and "stale" not in out.read_text()
    assert f"Test suite size: {len(lines) - 1}" in result.stdout
    assert "VALIDATION OK" in result.stdout
    # The suite is renamed into place: no temporary file stays behind and
    # the replaced file keeps its permissions.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["suite.csv"]
    assert stat.S_IMODE(out.stat().st_mode) == 0o640


def test_new_output_file_gets_the_usual_permissions(tmp_path):
    reference = tmp_path / "reference"
    reference.write_text("")
    out = tmp_path / "suite.csv"
    result = run_arrion("IPOG", SMALL_ACTS, "--out-file", out,
                        "--skip-validation")
    assert result.returncode == 0, result.stderr
    assert (stat.S_IMODE(out.stat().st_mode)
            == stat.S_IMODE(reference.stat().st_mode))


PSEUDO_OUTPUTS = {
    # A kernel file, a new file in a kernel folder, a device that fails
    # every write.
    "kernel file": ("/proc/version", "/proc", "proc",
                    "it is on the pseudo file system proc"),
    "kernel folder": ("/proc/s.csv", "/proc", "proc",
                      "the folder '/proc' is on the pseudo file system proc"),
    "sys folder": ("/sys/kernel/s.csv", "/sys/kernel", "sysfs",
                   "the folder '/sys/kernel' is on the pseudo file system "
                   "sysfs"),
    "full device": ("/dev/full", "/dev/full", None,
                    "it is a character device, neither a terminal nor "
                    "/dev/null"),
    # Opening it makes a terminal pair nobody reads: the suite vanished,
    # or the run waited for ever.
    "pty multiplexer": ("/dev/ptmx", "/dev/ptmx", None,
                        "it is a character device, neither a terminal nor "
                        "/dev/null"),
    "zero device": ("/dev/zero", "/dev/zero", None,
                    "it is a character device, neither a terminal nor "
                    "/dev/null"),
}


def _pseudo_output(case):
    path, place, kind, reason = PSEUDO_OUTPUTS[case]
    if not os.path.exists(place):
        pytest.skip(place + " does not exist here")
    if kind is not None and file_system_type(os.stat(place).st_dev) != kind:
        pytest.skip(place + " is not on the " + kind + " file system here")
    return path, reason


def _refused_output(tmp_path, case, request):
    """An output path of the kind `case`, and why it cannot be written."""
    if case in PSEUDO_OUTPUTS:
        return _pseudo_output(case)
    if case == "missing folder":
        return tmp_path / "missing" / "s.csv", \
            "the folder '{}' does not exist".format(tmp_path / "missing")
    if case == "folder":
        return tmp_path, "it is a folder"
    if case == "folder with separator":
        return str(tmp_path / "new") + os.sep, "the path names a folder"
    if case == "below a file":
        (tmp_path / "file").write_text("")
        return tmp_path / "file" / "s.csv", "Not a directory"
    folder = tmp_path / "closed"
    folder.mkdir(mode=0o555)
    if os.access(folder, os.W_OK):
        # The superuser writes anywhere but in an immutable folder.
        try:
            made = subprocess.run(["chattr", "+i", str(folder)],
                                  capture_output=True).returncode == 0
        except OSError:
            made = False
        if made:
            request.addfinalizer(lambda: subprocess.run(
                ["chattr", "-i", str(folder)], capture_output=True))
        if not made or os.access(folder, os.W_OK):
            pytest.skip("no folder this user cannot write (chattr +i "
                        "refused here)")
    return folder / "s.csv", "the folder '{}' is not writable".format(folder)


@pytest.mark.parametrize("case, command", [
    ("missing folder", ["IPOG"]),
    ("missing folder", ["DIVEZ-its"]),
    ("missing folder", ["VAZOV", "--ub", "9"]),
    ("folder", ["IPOG"]),
    ("folder with separator", ["IPOG"]),
    ("below a file", ["IPOG"]),
    ("unwritable folder", ["zedado-ruze", "--ub", "9"]),
    ("kernel file", ["IPOG"]),
    ("kernel folder", ["DIVEZ-its"]),
    ("sys folder", ["IPOG"]),
    ("full device", ["IPOG"]),
    ("pty multiplexer", ["IPOG"]),
    ("pty multiplexer", ["DIVEZ-its"]),
    ("zero device", ["VAZOV", "--ub", "9"]),
])
def test_unwritable_output_file_is_refused_before_any_work(tmp_path, case,
                                                           command, request):
    out, reason = _refused_output(tmp_path, case, request)
    result = run_arrion(*command, SMALL_ACTS, "--out-file", out)
    assert result.returncode == 1
    assert result.stderr == "Cannot write the output file '{}': {}\n".format(
        out, reason)
    # Refused before the model is read or anything is generated.
    assert result.stdout == ""


# --- an output that is one of the command's own inputs --------------------

PLANTED_CNF = FIXTURES.parent / "gen" / "planted_3sat_60.cnf"
ZOR_E_FAST = ["--n-params", "6", "--n-seeds", "2", "--min-confl", "0",
              "--max-confl", "50"]


def _inputs_and_links(folder):
    """A model, a warm-start folder and a CNF formula in `folder`, with a
    symbolic and a hard link to each."""
    copy_model(SMALL_ACTS, folder / "model.acts")
    (folder / "ws").mkdir()
    (folder / "ws" / "a.csv").write_text("A,B,C,D\na0,b0,c0,d0\n")
    shutil.copyfile(PLANTED_CNF, folder / "in.cnf")
    (folder / "solver.sh").write_text("#!/bin/sh\nexit 1\n")
    (folder / "solver.sh").chmod(0o755)
    for name, target in (("model", "model.acts"), ("ws", "ws/a.csv"),
                         ("cnf", "in.cnf")):
        os.symlink(target, folder / (name + "-link.csv"))
        os.link(folder / target, folder / (name + "-hard.csv"))


def _files(folder):
    """Every file below `folder` (links read through) with its bytes."""
    return {str(path.relative_to(folder)): path.read_bytes()
            for path in sorted(folder.rglob("*")) if path.is_file()}


# (command line run in the folder of _inputs_and_links, the output it
# names, the input that output is)
OUTPUT_OVER_INPUT = [
    (["IPOG", "model.acts", "--out-file", "model.acts"], "model.acts",
     "the model file 'model.acts'"),
    (["IPOG", "model.acts", "--out-file", "model-link.csv"],
     "model-link.csv", "the model file 'model.acts'"),
    (["IPOG", "model.acts", "--out-format", "acts", "--out-file",
      "model-hard.csv"], "model-hard.csv", "the model file 'model.acts'"),
    (["IPOG", "ws/../model.acts", "--out-file", "./model.acts"],
     "./model.acts", "the model file 'ws/../model.acts'"),
    (["zedado-ruze", "model.acts", "--ub", "9", "--out-file",
      "model-link.csv"], "model-link.csv", "the model file 'model.acts'"),
    (["zedado-ruze", "model.acts", "--ub", "9", "--msat-path",
      "./solver.sh", "--out-file", "solver.sh"], "solver.sh",
     "the MaxSAT solver program './solver.sh'"),
    (["VAZOV", "model.acts", "--ub", "9", "--out-file", "model.acts"],
     "model.acts", "the model file 'model.acts'"),
    (["DIVEZ-its", "model.acts", "--out-file", "model-hard.csv"],
     "model-hard.csv", "the model file 'model.acts'"),
    (["DIVEZ-its", "model.acts", "--ws-csv-folder", "ws", "--out-file",
      "ws/a.csv"], "ws/a.csv", "the warm-start file 'ws/a.csv'"),
    (["DIVEZ-its", "model.acts", "--ws-csv-folder", "ws", "--out-file",
      "ws-link.csv"], "ws-link.csv", "the warm-start file 'ws/a.csv'"),
    (["DIVEZ-its", "model.acts", "--ws-csv-folder", "ws", "--out-file",
      "ws-hard.csv"], "ws-hard.csv", "the warm-start file 'ws/a.csv'"),
    (["ZOR-E", "in.cnf", *ZOR_E_FAST, "--out", "in.cnf"], "in.cnf",
     "the CNF formula 'in.cnf'"),
    (["ZOR-E", "in.cnf", *ZOR_E_FAST, "--out", "cnf-link.csv"],
     "cnf-link.csv", "the CNF formula 'in.cnf'"),
    (["ZOR-E", "in.cnf", *ZOR_E_FAST, "--out", "cnf-hard.csv"],
     "cnf-hard.csv", "the CNF formula 'in.cnf'"),
]


@pytest.mark.parametrize("command, out, input_named", OUTPUT_OVER_INPUT,
                         ids=[" ".join(case[0][:1] + case[0][-1:])
                              for case in OUTPUT_OVER_INPUT])
def test_output_that_is_an_input_is_refused_before_any_work(
        tmp_path, command, out, input_named):
    _inputs_and_links(tmp_path)
    before = _files(tmp_path)
    result = run_arrion(*command, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "Cannot write the output file '" + out + "': it is the same "
        "file as " + input_named + ", which the command reads\n")
    # Nothing written: every input (and every link) as it was, no
    # temporary file.
    assert _files(tmp_path) == before


def test_terminal_is_asked_whether_it_is_one():
    # Without a controlling terminal /dev/tty opens as nothing.
    result = subprocess.run(ARRION + ["IPOG", str(SMALL_ACTS), "--out-file",
                                      "/dev/tty"],
                            env=child_env(), capture_output=True, text=True,
                            timeout=120, start_new_session=True)
    assert result.returncode == 1
    assert result.stderr == ("Cannot write the output file '/dev/tty': it is "
                             "a character device, neither a terminal nor "
                             "/dev/null\n")
    # A terminal (the other end of a pseudo-terminal) takes a suite.
    leader, follower = os.openpty()
    try:
        assert output_file_problem(os.ttyname(follower)) is None
    finally:
        os.close(leader)
        os.close(follower)


def test_output_file_may_be_the_null_device():
    result = run_arrion("IPOG", SMALL_ACTS, "--out-file", os.devnull)
    assert result.returncode == 0, result.stderr
    assert "VALIDATION OK" in result.stdout


# A full disk: a small tmpfs mounted in a private mount namespace, holding
# an earlier suite; the new one does not fit.
FULL_DISK = """
set -e
disk=$1; shift
mount -t tmpfs -o size=16k tmpfs "$disk"
printf 'previous suite\\n' > "$disk/suite.csv"
status=0
"$@" > /dev/null 2> "$disk.err" || status=$?
echo "status $status"
ls -A "$disk"
cat "$disk/suite.csv"
"""


def test_full_disk_ends_in_one_line_keeping_the_earlier_file(tmp_path):
    namespace = private_mounts()
    model = tmp_path / "wide.acts"
    model.write_text("[Parameter]\n" + "".join(
        "P%d (enum) : " % p + ", ".join("v%d" % v for v in range(60)) + "\n"
        for p in range(2)))
    disk = tmp_path / "disk"
    disk.mkdir()
    out = disk / "suite.csv"
    result = subprocess.run(
        namespace + ["sh", "-c", FULL_DISK, "sh", str(disk)] + ARRION
        + ["IPOG", str(model), "--out-file", str(out), "--skip-validation"],
        env=child_env(), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # 3,600 tests of about 8 bytes do not fit in 16 KiB; the earlier file
    # stays, and no temporary file is left.
    assert result.stdout == "status 1\nsuite.csv\nprevious suite\n"
    assert (tmp_path / "disk.err").read_text() == (
        "Cannot write the output file '" + str(out)
        + "': No space left on device\n")


def test_output_file_may_be_standard_output():
    result = run_arrion("IPOG", SMALL_ACTS, "--out-file", "/dev/stdout")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    size = lines.index(next(l for l in lines if l.startswith("Test suite")))
    # The suite without prefix, in order between the comments and the size.
    header = lines.index("A,B,C,D")
    assert all(line.startswith("c ") for line in lines[:header])
    assert size - header - 1 == int(lines[size].split()[-1])
    assert "VALIDATION OK" in lines[size:]


def test_output_to_standard_output_redirected_to_a_file(tmp_path):
    # The suite goes into the open stream: the lines before it stay, and
    # the lines after it land in the same file.
    log = tmp_path / "log.txt"
    with open(log, "w") as fh:
        result = subprocess.run(ARRION + ["IPOG", str(SMALL_ACTS),
                                          "--out-file", "/dev/stdout"],
                                stdout=fh, stderr=subprocess.PIPE,
                                env=child_env(), timeout=120)
    assert result.returncode == 0, result.stderr
    lines = log.read_text().splitlines()
    header = lines.index("A,B,C,D")
    assert lines[0].startswith("c ") and header > 0
    assert "VALIDATION OK" in lines[header:]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.txt"]


def _acts_configurations(text):
    return [line for line in text.splitlines()
            if line.startswith("Configuration #")]


def test_acts_listing_on_standard_output():
    result = run_arrion("IPOG", SMALL_ACTS, "--out-format", "acts")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "c T: " not in out
    assert "------------Test Cases--------------\n\nConfiguration #1:\n\n" \
           "1 = A=" in out
    configs = _acts_configurations(out)
    assert configs == [f"Configuration #{i}:"
                       for i in range(1, len(configs) + 1)]
    assert f"Test suite size: {len(configs)}" in out
    assert "VALIDATION OK" in out


def test_acts_listing_to_file(tmp_path):
    out = tmp_path / "suite.txt"
    result = run_arrion("IPOG", SMALL_ACTS, "--out-format", "acts",
                        "--out-file", out)
    assert result.returncode == 0, result.stderr
    text = out.read_text()
    assert text.startswith("------------Test Cases--------------\n\n")
    assert _acts_configurations(result.stdout) == []
    assert (f"Test suite size: {len(_acts_configurations(text))}"
            in result.stdout)


def test_skip_validation_ends_with_the_size_line():
    result = run_arrion("IPOG", SMALL_ACTS, "--skip-validation")
    assert result.returncode == 0, result.stderr
    assert report_lines(result.stdout)[-1].startswith("Test suite size: ")
    assert "Validat" not in result.stdout


def test_all_missing_tuples_on_a_complete_suite():
    result = run_arrion("IPOG", SMALL_ACTS, "--all-missing-tuples")
    assert result.returncode == 0, result.stderr
    assert "VALIDATION OK" in report_lines(result.stdout)


def test_strength_3_suite_to_file(tmp_path):
    out3 = tmp_path / "t3.csv"
    run3 = run_arrion("IPOG", SMALL_ACTS, "-t", "3", "--out-file", out3)
    run3_long = run_arrion("IPOG", SMALL_ACTS, "--strength", "3")
    for result in (run3, run3_long):
        assert result.returncode == 0, result.stderr
        assert "VALIDATION OK" in report_lines(result.stdout)
    assert suite_rows(run3_long.stdout) == [
        line.split(",") for line in out3.read_text().splitlines()]
    # Every 3-way combination of A, B, D that the constraint allows is there.
    tests3 = [line.split(",") for line in out3.read_text().splitlines()[1:]]
    abd = {(a, b, d) for a, b, _, d in tests3}
    assert len(abd) == 3 * 2 * 3 - 3  # a2 forbids b1


@pytest.mark.parametrize("first, second", [
    (["-s", "7"], ["--seed", "7"]),
    ([], ["--seed", "1"]),
    (["-s", "3", "-bpt", "-bvt"], ["--seed", "3", "--break-param-ties",
                                   "--break-val-ties"]),
])
def test_seed_options_are_equivalent_and_reproducible(first, second):
    a = run_arrion("IPOG", SMALL_ACTS, "--skip-validation", *first)
    b = run_arrion("IPOG", SMALL_ACTS, "--skip-validation", *second)
    assert a.returncode == b.returncode == 0
    assert a.stdout == b.stdout


# --- one-valued parameters ------------------------------------------------

# A is always "a", so B=b1 is forbidden in every test.
ONE_VALUED_MODELS = {
    "acts": ("[Parameter]\nA (enum) : a\nB (enum) : b0, b1\n"
             "C (enum) : c0, c1\n[Constraint]\nA != a || B == b0\n",
             [["a", "b0", "c0"], ["a", "b0", "c1"]]),
    "arrion": ("c A: 1\nc B: 2,-2\nc C: 3,-3\np cnf 3 1\n-1 2 0\n",
               [["1", "2", "3"], ["1", "2", "-3"]]),
}


@pytest.mark.parametrize("fmt", sorted(ONE_VALUED_MODELS))
@pytest.mark.parametrize("command", [
    ["IPOG"], ["DIVEZ-its"], ["DIVEZ-its", "--impl", "orig"],
    ["vuruzi-rev"], ["VAZOV", "--ub", "6"], ["zedado-ruze", "--ub", "6"],
])
def test_one_valued_parameter_always_takes_its_value(tmp_path, fmt, command):
    text, tests = ONE_VALUED_MODELS[fmt]
    model = tmp_path / ("one." + fmt)
    model.write_text(text)
    result = run_arrion(*command, model)
    assert result.returncode == 0, result.stderr
    rows = suite_rows(result.stdout)
    assert sorted(rows[1:]) == sorted(tests)
    assert "VALIDATION OK" in result.stdout
    assert "Num forbidden: 3" in result.stdout


# --- option values --------------------------------------------------------

ALL_COMMANDS = [["IPOG"], ["DIVEZ-its"], ["vuruzi-rev"], ["VAZOV", "--ub", "9"],
                ["zedado-ruze", "--ub", "9"]]


@pytest.mark.parametrize("command", ALL_COMMANDS)
@pytest.mark.parametrize("strength, error", [
    ("0", "argument --strength/-t: must be at least 1: 0"),
    ("-2", "argument --strength/-t: must be at least 1: -2"),
    # The small model has four parameters.
    ("5", "strength 5 is above the 4 parameters of '"),
])
def test_strength_outside_the_model_is_a_usage_error(command, strength,
                                                     error):
    result = run_arrion(*command, SMALL_ACTS, "-t", strength)
    assert result.returncode == 2
    assert "arrion " + command[0] + ": error: " + error in result.stderr
    assert "Test suite size:" not in result.stdout


SEED_RANGE = "must be between -2147483648 and 2147483647: "


@pytest.mark.parametrize("command, option, value, extra, error", [
    ("DIVEZ-its", "--seed", "2147483648", [], SEED_RANGE),
    ("DIVEZ-its", "--seed", "18446744073709551616", [], SEED_RANGE),
    ("DIVEZ-its", "--max-window-size", "0", [], "must be at least 1: 0"),
    ("DIVEZ-its", "--max-window-size", "-1", [], "must be at least 1: -1"),
    ("DIVEZ-its", "--min-free-tests", "-1", [], "must be at least 0: -1"),
    ("DIVEZ-its", "--max-pool-size", "9223372036854775808", [],
     "must be between 1 and 9223372036854775807: "),
    ("DIVEZ-its", "--max-mem-GB", "1e300", [], "must be at most "),
    ("DIVEZ-its", "--time-limit", "99999999999", [], "must be between 0 and"),
    ("vuruzi-rev", "--seed", "-2147483649", [], SEED_RANGE),
    ("vuruzi-rev", "--intermediate-maxsat-timeout", "99999999999", [],
     "must be between 0 and"),
    ("VAZOV", "--ub", "0", [], "must be between 1 and "),
    ("VAZOV", "--ub", "99999999999999999999", [],
     "(the most tests whose encoding fits in this machine's memory): "),
    ("VAZOV", "--seed", "4294967296", ["--ub", "9"], SEED_RANGE),
    ("VAZOV", "--timeout", "99999999999", ["--ub", "9"],
     "must be between 0 and"),
    ("zedado-ruze", "--ub", "-1", [], "must be between 1 and "),
    ("zedado-ruze", "--ub", "99999999999999999999", [],
     "(the most tests whose encoding fits in this machine's memory): "),
    ("zedado-ruze", "--seed", "2147483648", ["--ub", "9"], SEED_RANGE),
    ("zedado-ruze", "--timeout", "-5", ["--ub", "9"], "must be between 0"),
])
def test_unusable_values_are_usage_errors(command, option, value, extra,
                                          error):
    result = run_arrion(command, SMALL_ACTS, option, value, *extra)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: arrion " + command)
    assert ("arrion " + command + ": error: argument " + option
            in result.stderr)
    assert error in result.stderr


@pytest.mark.parametrize("command", [["DIVEZ-its"], ["vuruzi-rev"],
                                     ["VAZOV", "--ub", "11"]])
@pytest.mark.parametrize("seed", ["2147483647", "-2147483648"])
def test_seeds_at_the_ends_of_the_solver_range_run(command, seed):
    result = run_arrion(*command, SMALL_ACTS, "--seed", seed,
                        "--skip-validation")
    assert result.returncode == 0, result.stderr


# --- standard output closed, full or gone -----------------------------------

def _run_with_stdout(state, argv):
    """Run the command with its standard output `state`: "closed" at the
    start, "full" (/dev/full: every write fails with ENOSPC), "hung up" (a
    terminal whose other end is closed, EIO) or "gone" (a pipe whose reader
    went away, EPIPE).  Returns (status, error text)."""
    if state == "closed":
        child = subprocess.run(["/bin/sh", "-c", 'exec "$@" >&-', "sh"]
                               + argv, env=child_env(), stdout=None,
                               stderr=subprocess.PIPE, timeout=120)
        return child.returncode, child.stderr.decode()
    if state == "full":
        with open("/dev/full", "wb") as full:
            child = subprocess.run(argv, env=child_env(), stdout=full,
                                   stderr=subprocess.PIPE, timeout=120)
        return child.returncode, child.stderr.decode()
    if state == "hung up":
        leader, follower = os.openpty()
        os.close(leader)
        try:
            child = subprocess.run(argv, env=child_env(), stdout=follower,
                                   stderr=subprocess.PIPE, timeout=120,
                                   start_new_session=True)
        finally:
            os.close(follower)
        return child.returncode, child.stderr.decode()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=child_env())
    proc.stdout.close()
    err = proc.stderr.read()
    return proc.wait(timeout=120), err.decode()


NO_SPACE_LINE = "Cannot write to standard output: No space left on device\n"
IO_ERROR_LINE = "Cannot write to standard output: Input/output error\n"
# (status, standard error) without --out-file and with it.
STDOUT_STATES = {
    "closed": ((1, "standard output is closed; give --out-file\n"), (0, "")),
    "full": ((1, NO_SPACE_LINE), (1, NO_SPACE_LINE)),
    "hung up": ((1, IO_ERROR_LINE), (1, IO_ERROR_LINE)),
    "gone": ((1, ""), (1, "")),
}


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("command", ALL_COMMANDS)
@pytest.mark.parametrize("state", sorted(STDOUT_STATES))
def test_standard_output_closed_full_or_gone(tmp_path, command, state):
    reference = tmp_path / "reference.csv"
    done = run_arrion(*command, SMALL_ACTS, "--out-file", reference)
    assert done.returncode == 0, done.stderr
    argv = ARRION + command + [str(SMALL_ACTS)]
    without, with_file = STDOUT_STATES[state]

    assert _run_with_stdout(state, argv) == without
    if state == "closed":
        # /dev/stdout is that closed standard output.
        assert _run_with_stdout(state, argv + ["--out-file", "/dev/stdout"]) \
            == without
    assert sorted(tmp_path.iterdir()) == [reference]

    # The suite asked for is written all the same, byte for byte.
    out = tmp_path / "suite.csv"
    assert _run_with_stdout(state, argv + ["--out-file", str(out)]) \
        == with_file
    assert out.read_bytes() == reference.read_bytes()
    assert sorted(tmp_path.iterdir()) == [reference, out]


# An --out-file that opens a standard descriptor closed at the start would
# write the suite to the null device held there: refused like a closed
# standard output.  (shell redirection, --out-file, status, error text);
# "link" is a link to /dev/stdout, "link2" a link to a link to /dev/fd/2.
CLOSED_DESCRIPTOR_CASES = [
    ("2>&- >/dev/null", "/dev/stderr", 1, None),
    ("2>&- >/dev/null", "/dev/fd/2", 1, None),
    ("2>&- >/dev/null", "link2", 1, None),
    (">&-", "link", 1, "standard output is closed; give --out-file\n"),
    (">&-", "/proc/self/fd/1", 1,
     "standard output is closed; give --out-file\n"),
    ("<&- >/dev/null", "/proc/thread-self/fd/0", 1,
     "Cannot write the output file '/proc/thread-self/fd/0': it is "
     "standard input, closed at the start\n"),
    # Open descriptors, and the null device named as itself, take it.
    (">/dev/null", "/dev/stderr", 0, "suite"),
    (">&-", "/dev/null", 0, ""),
    ("2>&- >/dev/null", "link", 0, None),
]


@pytest.mark.parametrize("redirection, out_file, status, error",
                         CLOSED_DESCRIPTOR_CASES)
def test_out_file_on_a_standard_descriptor_closed_at_the_start(
        tmp_path, redirection, out_file, status, error):
    os.symlink("/dev/stdout", tmp_path / "link")
    os.symlink("/dev/fd/2", tmp_path / "fd2")
    os.symlink("fd2", tmp_path / "link2")
    argv = ARRION + ["IPOG", str(SMALL_ACTS), "--out-file", out_file]
    child = subprocess.run(["/bin/sh", "-c", 'exec "$@" ' + redirection,
                            "sh"] + argv, env=child_env(), cwd=tmp_path,
                           stdout=None, stderr=subprocess.PIPE, timeout=120)
    assert child.returncode == status, child.stderr
    if error == "suite":
        assert child.stderr.decode().startswith("A,B,C,D\n")
    elif error is not None:
        assert child.stderr.decode() == error
    assert sorted(p.name for p in tmp_path.iterdir()) == \
        ["fd2", "link", "link2"]


@pytest.mark.parametrize("path, descriptor", [
    ("/dev/stdout", 1), ("/dev/stderr", 2), ("/dev/stdin", 0),
    ("/dev/fd/2", 2), ("/proc/self/fd/1", 1), ("/proc/thread-self/fd/2", 2),
    ("/proc/self/../self/fd/1", 1), ("link", 1), ("link2", 2),
    ("/dev/null", None), ("/dev/fd/1/x", None), ("/proc/self/fdinfo/1", None),
    ("/proc/1/fd/1", None), ("suite.csv", None), ("loop", None),
])
def test_descriptor_an_out_file_opens(tmp_path, monkeypatch, path,
                                      descriptor):
    from arrion.cli.standard_streams import opened_descriptor
    monkeypatch.chdir(tmp_path)
    os.symlink("/dev/stdout", "link")
    os.symlink("/dev/fd/2", "fd2")
    os.symlink("fd2", "link2")
    os.symlink("loop", "loop")
    assert opened_descriptor(path) == descriptor


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("option", ["--version", "--help"])
@pytest.mark.parametrize("state, line", [
    ("closed", "Cannot write to standard output: it is closed\n"),
    ("full", NO_SPACE_LINE), ("gone", "")])
def test_text_only_options_fail_when_their_text_is_lost(option, state, line):
    assert _run_with_stdout(state, ARRION + [option]) == (1, line)


def test_closed_standard_error_never_reaches_standard_output(tmp_path):
    # An outside program that fails with a message, a suite file refused.
    failing = tmp_path / "solver"
    failing.write_text("#!/bin/sh\necho 'solver exploded' >&2\nexit 3\n")
    failing.chmod(0o755)
    (tmp_path / "ws").mkdir()
    (tmp_path / "ws" / "0.csv").write_text("A,B,C,D\nzz,b0,c0,d0\n")
    for command in (["zedado-ruze", "--ub", "9", "--msat-path", failing],
                    ["DIVEZ-its", "--ws-csv-folder", tmp_path / "ws"]):
        argv = ARRION + [command[0], str(SMALL_ACTS)] \
            + [str(word) for word in command[1:]]
        child = subprocess.run(["/bin/sh", "-c", 'exec "$@" 2>&-', "sh"]
                               + argv, env=child_env(), capture_output=True,
                               text=True, timeout=120)
        assert child.returncode == 1
        assert "exploded" not in child.stdout
        assert "Error" not in child.stdout and "failed" not in child.stdout
        assert "zz" not in child.stdout and "Traceback" not in child.stdout


@pytest.mark.parametrize("command", [["IPOG"], ["DIVEZ-its"]])
def test_closed_output_pipe_ends_quietly(command):
    # The reader is gone before the first line, as with `| head -0`.
    proc = subprocess.Popen(ARRION + command + [str(SMALL_ACTS)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_env())
    proc.stdout.close()
    stderr = proc.stderr.read()
    assert proc.wait(timeout=120) == 1
    assert stderr == b""


@pytest.mark.parametrize("command", ALL_COMMANDS)
def test_model_that_admits_no_test_is_refused(tmp_path, command):
    model = tmp_path / "none.acts"
    model.write_text("[Parameter]\nA (enum) : a\nB (enum) : b0, b1\n"
                     "[Constraint]\nA != a\n")
    result = run_arrion(*command, model)
    assert result.returncode == 1
    assert "The constraints of the model file '" + str(model) \
        + "' admit no test" in result.stderr
    assert "Test suite size:" not in result.stdout


@pytest.mark.parametrize("command", [["DIVEZ-its"], ["vuruzi-rev"]])
def test_parameters_sharing_a_variable_are_refused_before_generating(
        tmp_path, command):
    # Generators took such models and looped, failed or missed tuples.
    model = tmp_path / "shared.arrion"
    model.write_text("c A: 1,-1\nc B: 1,-1\np cnf 1 0\n")
    result = run_arrion(*command, model)
    assert result.returncode == 1
    assert ("Variable 1 of parameter 'B' is already used by parameter 'A' "
            "in " + str(model) + ", line 2") in result.stderr
    assert "o T:" not in result.stdout


@pytest.mark.parametrize("name, content, expected", [
    ("tag.acts", b"[Parameter]\nA (enum): a,b\n[Test Set]\n",
     "Unknown section tag '[Test Set]' in {}, line 3"),
    ("latin.acts", b"[Parameter]\nA (enum): caf\xe9,b\n",
     "invalid continuation byte (in {}, line 2)"),
    ("big.arrion", b"c A: 1,-1\nc B: 2,-2\np cnf 2 1\n1 10000000 0\n",
     "Literal 10000000 is above the 2 variables of the problem line in {}, "
     "line 4"),
    ("open.arrion", b"c A: 1,-1\nc B: 2,-2\np cnf 2 1\n1 2\n",
     "Clause without its closing 0 in {}, line 4"),
    ("late.arrion", b"c A: 1,-1\np cnf 2 1\nc B: 2,-2\n1 2 0\n",
     "Parameter declaration after the problem line in {}, line 3"),
    ("none.arrion", b"p cnf 2 1\n1 2 0\n", "No parameter declared in {}"),
    ("bytes.arrion", b"c A: 1,-1\nc \x80A: 2,-2\nc \xffA: 3,-3\np cnf 3 0\n",
     "invalid start byte (in {}, line 2)"),
    ("type.acts", b"[Parameter]\nA (enwm) : a1, a2\n",
     "Unknown type '(enwm)' of parameter 'A' in {}, line 2"),
    ("joined.acts", b"[Parameter]\nC (enum) : c1, c2*D (enum) : d1, d2\n",
     "Value 'c2*D (enum) : d1' of parameter 'C' holds '(enum) :' in {}, "
     "line 2"),
])
def test_bad_model_file_names_file_line_and_fault(tmp_path, name, content,
                                                  expected):
    model = tmp_path / name
    model.write_bytes(content)
    # Under a UTF-8 locale: under a single-byte one an .acts file that is
    # not UTF-8 is read with that encoding.
    env = dict(child_env(), LC_ALL="C.UTF-8")
    result = subprocess.run(ARRION + ["IPOG", str(model)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert expected.format(model) in result.stderr
    assert "Test suite size:" not in result.stdout


# Parameters whose names differ only by brackets: each constraint literal
# names the one it spells.
TWIN_MODEL = """[System]
Name: twins
[Parameter]
Size(cm) (enum) : small, large
Sizecm (enum) : small, large
Mode (enum) : x, y
[Constraint]
C1: Size(cm) != large || Mode == x
"""


def test_constraint_holds_as_written_in_the_suite_and_warm_start(tmp_path):
    model = tmp_path / "twin.acts"
    model.write_text(TWIN_MODEL)

    def breaks_c1(row):
        return row["Size(cm)"] == "large" and row["Mode"] != "x"

    def rows(path):
        lines = path.read_text().splitlines()
        header = lines[0].split(",")
        return [dict(zip(header, line.split(","))) for line in lines[1:]]

    out = tmp_path / "twin.csv"
    result = run_arrion("IPOG", model, "-t", 2, "--out-file", out)
    assert result.returncode == 0, result.stderr
    assert "VALIDATION OK" in result.stdout
    suite = rows(out)
    assert not any(breaks_c1(row) for row in suite)
    pairs = {(row["Sizecm"], row["Mode"]) for row in suite}
    assert ("large", "y") in pairs and len(pairs) == 4

    # A test that C1 allows starts a suite; one that it forbids is refused
    # naming the constraint as written.
    warm = tmp_path / "ws"
    warm.mkdir()
    (warm / "start.csv").write_text("Size(cm),Sizecm,Mode\nsmall,large,y\n")
    out = tmp_path / "grown.csv"
    result = run_arrion("DIVEZ-its", model, "-t", 2, "--ws-csv-folder", warm,
                        "--out-file", out)
    assert result.returncode == 0, result.stderr
    assert "c Loaded 1 previous tests" in result.stdout
    assert "VALIDATION OK" in result.stdout
    assert not any(breaks_c1(row) for row in rows(out))
    (warm / "start.csv").write_text("Size(cm),Sizecm,Mode\nlarge,small,y\n")
    result = run_arrion("DIVEZ-its", model, "-t", 2, "--ws-csv-folder", warm,
                        "--out-file", out)
    assert result.returncode == 1
    assert "breaks the constraint 'C1: Size(cm) != large || Mode == x'" \
        in result.stderr
