"""A UTF-8 model gives the same suite, byte for byte, under a UTF-8 locale,
the C locale and an ISO-8859-1 locale.

The ISO-8859-1 locale is made with `localedef` into a private LOCPATH, so
that the machine's own locales do not matter.  Read as ISO-8859-1, the
UTF-8 bytes of "č" (C4 8D) would hold the C1 control U+008D, and "Č" could
not be written back at all.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import child_env

LATIN1 = "en_US.ISO-8859-1"
LOCALES = ["C.UTF-8", "C", LATIN1]

CZECH_ACTS = ("[System]\nName: cz\n\n[Parameter]\n"
              "Barva (enum) : červená, zelená, modrá\n"
              "Velikost (enum) : malý, střední, velký\n"
              "Živočich (enum) : pes, kočka\n"
              "Čas (enum) : ráno, večer\n\n[Constraint]\n"
              "C1: Barva != \"modrá\" || Živočich != \"pes\"\n")
CZECH_ARRION = ("c Barva: 1,2,3\nc Živočich: 4,-4\nc Čas: 5,-5\n"
                "p cnf 5 4\n1 2 3 0\n-1 -2 0\n-1 -3 0\n-2 -3 0\n")

_INSTALLED = shutil.which("arrion")
ARRION = [_INSTALLED] if _INSTALLED else [sys.executable, "-m", "arrion.cli"]


@pytest.fixture(scope="module")
def locpath(tmp_path_factory):
    """A folder holding the ISO-8859-1 locale, for LOCPATH."""
    if shutil.which("localedef") is None:
        pytest.skip("no localedef here to make an ISO-8859-1 locale")
    folder = tmp_path_factory.mktemp("locales")
    made = subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                           str(folder / LATIN1)],
                          capture_output=True, text=True, timeout=120)
    if not (folder / LATIN1).is_dir():
        pytest.skip("localedef could not make " + LATIN1 + ": "
                    + (made.stderr or made.stdout).strip())
    probe = subprocess.run(
        [sys.executable, "-c", "import locale; "
         "print(locale.getpreferredencoding(False))"],
        env=locale_env(folder, LATIN1), capture_output=True, text=True,
        timeout=60)
    if probe.stdout.strip() != "ISO-8859-1":
        pytest.skip("the locale made with localedef is not in use: "
                    + probe.stdout + probe.stderr)
    return folder


def locale_env(folder, name):
    env = child_env()
    # What would set the encoding of the streams or of files behind the
    # locale's back.
    for variable in ("PYTHONIOENCODING", "PYTHONUTF8", "LANG", "LANGUAGE"):
        env.pop(variable, None)
    env["LOCPATH"] = str(folder)
    env["LC_ALL"] = name
    return env


def run_under(folder, name, *args):
    return subprocess.run(ARRION + [str(a) for a in args],
                          env=locale_env(folder, name), capture_output=True,
                          timeout=120)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return path


@pytest.mark.parametrize("command", [["IPOG"], ["DIVEZ-its"]])
@pytest.mark.parametrize("model_name, text", [("cz.acts", CZECH_ACTS),
                                              ("cz.arrion", CZECH_ARRION)])
def test_suite_file_is_the_same_under_every_locale(locpath, tmp_path, command,
                                                   model_name, text):
    model = write(tmp_path, model_name, text)
    suites = {}
    for name in LOCALES:
        out = tmp_path / (name + ".csv")
        result = run_under(locpath, name, *command, model, "--out-file", out)
        assert result.returncode == 0, (name, result.stderr.decode())
        assert b"VALIDATION OK" in result.stdout
        suites[name] = out.read_bytes()
    assert suites[LATIN1] == suites["C"] == suites["C.UTF-8"]
    header = suites["C.UTF-8"].decode("utf-8").splitlines()[0]
    assert "Živočich" in header.split(",") and "Čas" in header.split(",")


@pytest.mark.parametrize("command", [
    ["IPOG"], ["IPOG", "--out-format", "acts"],
    ["IPOG", "--out-file", "/dev/stdout"],
    # The suite so far, printed when the time limit is reached.
    ["DIVEZ-its", "--time-limit", "0"]])
def test_suite_on_standard_output_is_the_same_under_every_locale(
        locpath, tmp_path, command):
    model = write(tmp_path, "cz.acts", CZECH_ACTS)
    outputs = {name: run_under(locpath, name, command[0], model, *command[1:])
               for name in LOCALES}
    shown = {}
    for name, result in outputs.items():
        assert result.returncode == 0, (name, result.stderr.decode())
        assert result.stderr == b""
        # DIVEZ-its also prints its memory use and options: its suite lines.
        shown[name] = result.stdout if command[0] == "IPOG" else [
            line for line in result.stdout.splitlines()
            if line.startswith(b"c T: ")]
    assert shown[LATIN1] == shown["C"] == shown["C.UTF-8"]
    assert "Živočich".encode("utf-8") in outputs[LATIN1].stdout


def test_warm_start_suite_is_read_under_every_locale(locpath, tmp_path):
    # A suite written under one locale is read back under another.
    model = write(tmp_path, "cz.acts", CZECH_ACTS)
    folder = tmp_path / "ws"
    folder.mkdir()
    first = run_under(locpath, "C.UTF-8", "IPOG", model, "--out-file",
                      folder / "0.csv")
    assert first.returncode == 0, first.stderr.decode()
    for name in LOCALES:
        result = run_under(locpath, name, "DIVEZ-its", model,
                           "--ws-csv-folder", folder, "--skip-validation")
        assert result.returncode == 0, (name, result.stderr.decode())
        assert b"Test suite size: 0" in result.stdout


def test_file_in_the_locale_encoding_is_still_read(locpath, tmp_path):
    # An ISO-8859-1 model under its own locale reads, and its suite is
    # written in the same encoding, as before.
    model = tmp_path / "latin.acts"
    model.write_bytes("[Parameter]\nA (enum) : café, thé\n"
                      "B (enum) : b1, b2\n".encode("latin-1"))
    out = tmp_path / "suite.csv"
    result = run_under(locpath, LATIN1, "IPOG", model, "--out-file", out)
    assert result.returncode == 0, result.stderr.decode()
    assert out.read_bytes().decode("latin-1").splitlines()[1:] == [
        "café,b1", "café,b2", "thé,b1", "thé,b2"]
    # Under a UTF-8 locale the same file is no UTF-8: refused at its line.
    result = run_under(locpath, "C.UTF-8", "IPOG", model)
    assert result.returncode == 1
    assert "(in " + str(model) + ", line 2)" in result.stderr.decode()


# --- one encoding per model: single run, job, warm start --------------------

# The locales, the C locale also without Python's UTF-8 mode (its encoding
# then is ASCII).
LOCALE_CASES = {"C.UTF-8": ("C.UTF-8", {}), "C": ("C", {}),
                "C ascii": ("C", {"PYTHONUTF8": "0"}),
                LATIN1: (LATIN1, {})}
LATIN1_ACTS = ("[System]\nName: l\n\n[Parameter]\n"
               "Einheit (enum) : Fuß², Zoll\nGröße (enum) : a, b\n"
               "X (enum) : p, q, r\n").encode("latin-1")
# (model bytes, its encoding, the locales that read it).
MODELS = {"utf-8": (CZECH_ACTS.encode("utf-8"), "utf-8", list(LOCALE_CASES)),
          "latin-1": (LATIN1_ACTS, "latin-1", [LATIN1])}
# A value of each model, as it reads.
SAMPLES = {"utf-8": "červená", "latin-1": "Fuß²"}
CASES = [(model, case) for model in MODELS for case in MODELS[model][2]]


def run_case(folder, case, *args, run_id=None):
    name, extra = LOCALE_CASES[case]
    env = dict(locale_env(folder, name), **extra)
    env.pop("ARRION_JOB_RECORD", None)
    env.pop("ARRION_RUN_ID", None)
    if run_id is not None:
        env["ARRION_RUN_ID"] = run_id
    result = subprocess.run(ARRION + [str(a) for a in args], env=env,
                            capture_output=True, timeout=120)
    assert b"Traceback" not in result.stderr, result.stderr.decode()
    return result


@pytest.mark.parametrize("model_kind, case", CASES)
def test_job_warm_start_and_single_run_write_the_models_encoding(
        locpath, tmp_path, model_kind, case):
    data, encoding, _ = MODELS[model_kind]
    sample = SAMPLES[model_kind]
    model = tmp_path / "m.acts"
    model.write_bytes(data)
    header = ",".join(line.split(" (")[0] for line in
                      data.decode(encoding).splitlines() if " (enum)" in line)

    single = tmp_path / "single.csv"
    done = run_case(locpath, case, "DIVEZ-its", model, "--out-file", single)
    assert done.returncode == 0, done.stderr.decode()
    text = single.read_bytes()
    assert text.startswith(header.encode(encoding) + b"\n")
    assert sample.encode(encoding) in text

    # A job of a run (its instance folder and run id) writes the same bytes.
    instance = tmp_path / "inst"
    (instance / "logs").mkdir(parents=True)
    (instance / "run-id").write_text("1a2b\n")
    done = run_case(locpath, case, "DIVEZ-its", model, "--out-file",
                    instance / "0.csv", run_id="1a2b")
    assert done.returncode == 0, done.stderr.decode()
    assert (instance / "0.csv").read_bytes() == text
    assert (instance / "0.csv.sha256").is_file()

    # A later job starts from it, and a single run from a folder of suites:
    # read back in the model's encoding, every test of it.
    n_tests = len(text.splitlines()) - 1
    for out, folder, run_id in ((instance / "1.csv", instance, "1a2b"),
                                (tmp_path / "warm.csv", instance, None)):
        done = run_case(locpath, case, "DIVEZ-its", model, "--ws-csv-folder",
                        folder, "--out-file", out, run_id=run_id)
        assert done.returncode == 0, done.stderr.decode()
        assert b"c Loaded %d previous tests" % n_tests in done.stdout
        assert b"Test suite size: 0" in done.stdout
        assert out.read_bytes() == header.encode(encoding) + b"\n"


@pytest.mark.parametrize("model_kind, case", CASES)
def test_suite_not_in_the_models_encoding_is_refused_in_one_line(
        locpath, tmp_path, model_kind, case):
    data, encoding, _ = MODELS[model_kind]
    model = tmp_path / "m.acts"
    model.write_bytes(data)
    folder = tmp_path / "ws"
    folder.mkdir()
    suite = folder / "0.csv"
    header = ",".join(line.split(" (")[0] for line in
                      data.decode(encoding).splitlines() if " (enum)" in line)
    if encoding == "utf-8":
        # A byte that is no UTF-8, after a blank line.
        suite.write_bytes(header.encode() + b"\n\n\xff,a,p\n")
        line = ("Test suite file '" + str(suite) + "', line 3 is not utf-8 "
                "text, the encoding of its model: byte 0xff cannot be read")
    else:
        # Every byte decodes as ISO-8859-1: the first value is the model's
        # own, read in its encoding; the unknown one is named.
        suite.write_bytes((header + "\nFuß²,a,zz\n").encode(encoding))
        line = ("Value 'zz' is no value of parameter 'X', in test suite "
                "file '" + str(suite) + "', line 2")
    done = run_case(locpath, case, "DIVEZ-its", model, "--ws-csv-folder",
                    folder)
    assert done.returncode == 1
    assert done.stderr.decode(encoding) == line + "\n"


LOCAL_SUBMITTER = """#!/bin/sh
# JOB LOGS COMMAND: the job runs at once, to its end.
sh -c "$3" > "$2/$1.log" 2>&1
"""


@pytest.mark.parametrize("model_kind", sorted(MODELS))
def test_parallel_master_jobs_write_and_read_the_models_encoding(
        locpath, tmp_path, model_kind):
    data, encoding, cases = MODELS[model_kind]
    model = tmp_path / "m.acts"
    model.write_bytes(data)
    script = tmp_path / "submit.sh"
    script.write_text(LOCAL_SUBMITTER)
    script.chmod(0o755)
    outputs = {}
    for case in cases:
        out = tmp_path / case.replace(" ", "-")
        out.mkdir()
        # Later jobs start from the earlier ones' files (--filter-tuples).
        done = run_case(locpath, case, "DIVEZ-its", model, "-t", 2,
                        "--max-pool-size", 4, "--parallel-num-pools", 1,
                        "--max-parallel-jobs", 1, "--filter-tuples",
                        "--out-folder", out, "--submitter-script", script)
        assert (done.returncode, done.stderr) == (0, b""), case
        instance = next(out.iterdir())
        jobs = sorted(instance.glob("*.csv"))
        assert len(jobs) > 1
        header = ",".join(line.split(" (")[0] for line in
                          data.decode(encoding).splitlines()
                          if " (enum)" in line)
        for job in jobs:
            assert job.read_bytes().decode(encoding).splitlines()[0] \
                == header
        assert b"c Loaded " in (instance / "logs" / "job-1.log").read_bytes()
        outputs[case] = [job.read_bytes() for job in jobs]
    assert all(jobs == outputs[cases[0]] for jobs in outputs.values())


# A model built in Python has no file encoding: its suites are written in
# the locale's (`suite_encoding`), and read back in the same one.  "Ã©" is
# what the UTF-8 bytes of "é" read as in ISO-8859-1.
PYTHON_MODEL_ROUND_TRIP = """
import codecs
import sys
from arrion.sut import SystemUnderTest
model = SystemUnderTest([2, 2], ["P", "Q"],
                        {"P": ["\\u00e9", "\\u00c3\\u00a9"], "Q": ["x", "y"]})
# Its file then holds the bytes C3 A9 alone, which also read as UTF-8.
suite = [(1, 0), (1, 1)]
with open(sys.argv[1], "w", encoding=model.suite_encoding()) as fh:
    model.print_test_suite(suite, prefix="", fh=fh)
print(codecs.lookup(model.suite_encoding()).name,
      model.load_test_suites([sys.argv[1]]))
"""


@pytest.mark.parametrize("case, encoding", [
    (LATIN1, "iso8859-1"), ("C.UTF-8", "utf-8"), ("C", "utf-8")])
def test_model_built_in_python_reads_its_own_suite_back(locpath, tmp_path,
                                                        case, encoding):
    env = locale_env(locpath, case)
    done = subprocess.run([sys.executable, "-c", PYTHON_MODEL_ROUND_TRIP,
                           str(tmp_path / "s.csv")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == encoding + " [[1, 0], [1, 1]]\n"
