"""Option parsing, the output step and suite translation, in process."""
import argparse
import itertools
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support import child_env

FIXTURES = Path(__file__).parent / "fixtures" / "cli"
SMALL_ACTS = FIXTURES / "small.acts"


from arrion.cli import ipog, utils
from arrion.cli.__main__ import get_parser


def output_args(**overrides):
    args = argparse.Namespace(out_file=None, out_format="csv",
                              skip_validation=False, all_missing_tuples=False,
                              strength=2)
    for name, value in overrides.items():
        setattr(args, name, value)
    return args


@pytest.fixture
def small_model():
    return utils.get_SUT(argparse.Namespace(in_file=str(SMALL_ACTS),
                                            in_format=None))


def all_allowed_tests(model):
    """Every complete test of the small fixture that its constraint allows."""
    tests = itertools.product(*(range(d) for d in model.params_domains))
    # A == a2 requires B == b0.
    return [t for t in tests if t[0] != 2 or t[1] == 0]


# --- parsing ----------------------------------------------------------------

@pytest.mark.parametrize("argv, expected", [
    ([], dict(strength=2, in_format=None, seed=1, break_param_ties=False,
              break_val_ties=False, out_file=None, out_format="csv",
              skip_validation=False, all_missing_tuples=False)),
    (["-t", "3", "-s", "5", "-bpt"],
     dict(strength=3, seed=5, break_param_ties=True, break_val_ties=False)),
    (["--strength", "3", "--seed", "5", "--break-val-ties",
      "--in-format", "arrion", "--out-format", "acts", "--out-file", "o",
      "--skip-validation", "--all-missing-tuples"],
     dict(strength=3, seed=5, break_param_ties=False, break_val_ties=True,
          in_format="arrion", out_format="acts", out_file="o",
          skip_validation=True, all_missing_tuples=True)),
])
def test_ipog_namespace(argv, expected):
    args = get_parser().parse_args(["IPOG", "model.acts"] + argv)
    assert args.command == "IPOG" and args.in_file == "model.acts"
    assert args.run_command is ipog.main
    assert {name: getattr(args, name) for name in expected} == expected


def test_ipog_command_passes_its_options_to_the_generator(
        monkeypatch, tmp_path, capsys):
    calls = []

    class RecordingIPOG:
        def __init__(self, sut_model, **kwargs):
            calls.append(kwargs)
            self.sut_model = sut_model

        def run(self, *args, **kwargs):
            calls.append((args, kwargs))
            return all_allowed_tests(self.sut_model)

    monkeypatch.setattr(ipog, "IPOG", RecordingIPOG)
    out = tmp_path / "suite.csv"
    args = get_parser().parse_args(
        ["IPOG", str(SMALL_ACTS), "-t", "3", "-s", "9", "-bvt",
         "--out-file", str(out)])
    args.run_command(args)
    # The generator's own defaults break ties; the command must not.
    assert calls == [dict(strength=3, seed=9, break_param_ties=False,
                          break_val_ties=True), ((), {})]
    assert "VALIDATION OK" in capsys.readouterr().out


# --- process_output ---------------------------------------------------------

def process_failing_suite(small_model, suite, args):
    """A suite that fails validation ends the command with status 1."""
    with pytest.raises(SystemExit) as ended:
        utils.process_output(small_model, suite, args)
    assert ended.value.code == 1


def test_missing_tuple_is_reported_not_raised(small_model, tmp_path, capsys):
    # Without the tests holding A=a0 and D=d0 only that pair is missing.
    suite = [t for t in all_allowed_tests(small_model)
             if not (t[0] == 0 and t[3] == 0)]
    args = output_args(out_file=str(tmp_path / "s.csv"))
    process_failing_suite(small_model, suite, args)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == [f"Test suite size: {len(suite)}",
                         "Validating MCAC..."]
    assert lines[2].startswith("VALIDATION WRONG: Tuple '")
    assert lines[2].endswith("' not found within test suite for "
                             "'strength=2'")
    assert len(lines) == 3

    process_failing_suite(small_model, suite,
                          output_args(all_missing_tuples=True,
                                      out_file=str(tmp_path / "s.csv")))
    assert capsys.readouterr().out.splitlines()[-1] == (
        "VALIDATION WRONG: Not found 1 tuples for 'strength=2'")


def test_forbidden_test_is_reported(small_model, tmp_path, capsys):
    suite = all_allowed_tests(small_model) + [(2, 1, 0, 0)]
    process_failing_suite(small_model, suite,
                          output_args(out_file=str(tmp_path / "s.csv")))
    assert capsys.readouterr().out.splitlines()[-1].startswith(
        "VALIDATION WRONG: Forbidden tuple found in test case '")


def test_empty_suite(small_model, tmp_path, capsys):
    out = tmp_path / "s.csv"
    process_failing_suite(small_model, [], output_args(out_file=str(out)))
    assert out.read_text() == "A,B,C,D\n"
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Test suite size: 0"
    assert lines[-1].startswith("VALIDATION WRONG: Tuple '")


def test_real_test_suite_is_the_one_validated(small_model, tmp_path, capsys):
    real = all_allowed_tests(small_model)
    written = real[:2]
    utils.process_output(small_model, written,
                         output_args(out_file=str(tmp_path / "s.csv")),
                         real_test_suite=real)
    assert capsys.readouterr().out.splitlines()[:3] == [
        "Test suite size: 2",
        f"Validating real test suite with {len(real)} tests...",
        "VALIDATION OK"]


def test_failed_write_keeps_the_previous_file(small_model, tmp_path,
                                              monkeypatch, capsys):
    out = tmp_path / "suite.csv"
    out.write_text("previous suite\n")

    def print_half_then_fail(test_suite, prefix="c T: ", fh=None):
        print(prefix + "A,B,C,D", file=fh)
        raise KeyboardInterrupt

    monkeypatch.setattr(small_model, "print_test_suite", print_half_then_fail)
    with pytest.raises(KeyboardInterrupt):
        utils.process_output(small_model, all_allowed_tests(small_model),
                             output_args(out_file=str(out)))
    assert out.read_text() == "previous suite\n"
    assert [p.name for p in tmp_path.iterdir()] == ["suite.csv"]
    assert "Test suite size:" not in capsys.readouterr().out


def test_output_file_through_a_symlink_updates_its_target(
        small_model, tmp_path, capsys):
    target = tmp_path / "real.csv"
    target.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(target)
    utils.process_output(small_model, [(0, 0, 0, 0)],
                         output_args(out_file=str(link),
                                     skip_validation=True))
    assert link.is_symlink()
    assert target.read_text() == "A,B,C,D\na0,b0,c0,d0\n"


def test_output_to_a_pipe_writes_into_it(small_model, tmp_path, capsys):
    # Renaming a finished file over a pipe or a device (/dev/null) would
    # replace it by a regular file and the reader would get nothing.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        utils.process_output(small_model, [(0, 0, 0, 0)],
                             output_args(out_file=str(pipe),
                                         skip_validation=True))
        assert stat.S_ISFIFO(os.stat(pipe).st_mode)
        assert os.read(reader, 4096) == b"A,B,C,D\na0,b0,c0,d0\n"
    finally:
        os.close(reader)


def test_file_in_a_folder_closed_to_new_files(small_model, tmp_path,
                                              monkeypatch, capsys):
    def no_new_file(folder, name):
        raise PermissionError(13, "Permission denied", folder)

    monkeypatch.setattr(utils, "_create_temporary_file", no_new_file)
    existing = tmp_path / "suite.csv"
    existing.write_text("previous suite\n")
    args = output_args(out_file=str(existing), skip_validation=True)
    utils.process_output(small_model, [(0, 0, 0, 0)], args)
    assert existing.read_text() == "A,B,C,D\na0,b0,c0,d0\n"

    missing = tmp_path / "new.csv"
    with pytest.raises(SystemExit) as raised:
        utils.process_output(small_model, [(0, 0, 0, 0)],
                             output_args(out_file=str(missing)))
    assert raised.value.code == ("Cannot write the output file '"
                                 + str(missing) + "': Permission denied")


def test_failed_write_ends_in_one_line_keeping_the_earlier_file(
        small_model, tmp_path, monkeypatch, capsys):
    out = tmp_path / "suite.csv"
    out.write_text("previous suite\n")

    def disk_full(test_suite, prefix="c T: ", fh=None):
        print("A,B,C,D", file=fh)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(small_model, "print_test_suite", disk_full)
    with pytest.raises(SystemExit) as raised:
        utils.process_output(small_model, [(0, 0, 0, 0)],
                             output_args(out_file=str(out)))
    assert raised.value.code == ("Cannot write the output file '" + str(out)
                                 + "': No space left on device")
    assert [p.name for p in tmp_path.iterdir()] == ["suite.csv"]
    assert out.read_text() == "previous suite\n"
    # Nothing is validated after it.
    assert "Validating" not in capsys.readouterr().out


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_device_that_is_full_ends_in_one_line(small_model, capsys):
    # Written directly, as any device; the command's up-front check refuses
    # this one, the write step reports it all the same.
    with pytest.raises(SystemExit) as raised:
        utils.process_output(small_model, [(0, 0, 0, 0)] * 2000,
                             output_args(out_file="/dev/full"))
    assert raised.value.code == ("Cannot write the output file '/dev/full': "
                                 "No space left on device")


# --- preprocessing ------------------------------------------------------------

class _SimplifiableModel:
    simplified = object()
    constants = {"X": (1, 0)}

    def simplify(self):
        return self.simplified, self.constants


@pytest.mark.parametrize("simplify_sut, validate_orig, expect", [
    (False, False, ("model", "model", "empty")),
    (False, True, ("model", "model", "empty")),
    (True, False, ("simplified", "simplified", "constants")),
    (True, True, ("simplified", "model", "constants")),
])
def test_apply_preprocessing_flag_combinations(simplify_sut, validate_orig,
                                               expect):
    model = _SimplifiableModel()
    named = {"model": model, "simplified": model.simplified,
             "constants": model.constants, "empty": {}}
    args = argparse.Namespace(simplify_sut=simplify_sut,
                              validate_orig=validate_orig)
    result = utils.apply_preprocessing(model, args)
    assert result[0] is named[expect[0]] and result[1] is named[expect[1]]
    assert result[2] == named[expect[2]]
    if not (simplify_sut and validate_orig):
        suite = [(0, 1)]
        assert utils.translate_test_suite(result[0], result[1], suite,
                                          result[2], args) is suite


def test_preprocessing_options_are_off_by_default():
    args = utils.get_preprocessing_parser().parse_args([])
    assert (args.simplify_sut, args.validate_orig) == (False, False)


PREPROCESS_MODEL = """\
[Parameter]
P0 (enum) : x0, x1, x2
P1 (enum) : y0, y1
P2 (enum) : z0, z1, z2
P3 (enum) : w0, w1

[Constraint]
C1: P1 == y1
C2: P2 != z0
C3: P3 == w0
"""


def test_translate_back_to_the_model_as_read(tmp_path, capsys):
    model_file = tmp_path / "pre.acts"
    model_file.write_text(PREPROCESS_MODEL)
    model = utils.get_SUT(argparse.Namespace(in_file=str(model_file),
                                             in_format=None))
    args = argparse.Namespace(simplify_sut=True, validate_orig=True)
    in_sut, out_sut, constants = utils.apply_preprocessing(model, args)
    assert out_sut is model
    assert sorted(constants.values()) == [(1, 1), (3, 0)]
    assert in_sut.params_names == ["P0", "P2"]
    suite = [(2, 1), (None, 0)]  # P2's values are z1, z2 once z0 is gone
    translated = utils.translate_test_suite(in_sut, out_sut, suite,
                                            constants, args)
    assert [list(t) for t in translated] == [[2, 1, 2, 0], [None, 1, 1, 0]]


class Terminated(Exception):
    pass


def _raise_terminated(signum, frame):
    raise Terminated


@pytest.mark.parametrize("signum, raised", [
    (signal.SIGINT, KeyboardInterrupt), (signal.SIGTERM, Terminated),
    (signal.SIGHUP, Terminated)])
@pytest.mark.parametrize("step", ["replace", "create"])
def test_signal_at_a_file_step_leaves_no_temporary_file(
        small_model, tmp_path, monkeypatch, capsys, step, signum, raised):
    out = tmp_path / "suite.csv"
    out.write_text("previous suite\n")
    real_replace = os.replace
    real_create = utils._create_temporary_file

    def signal_this_thread():
        # raise() signals this thread; a kill() may land on another thread
        # and reach the interpreter only after the step has ended.
        signal.raise_signal(signum)

    def replace_interrupted(src, dst):
        signal_this_thread()
        real_replace(src, dst)

    def create_interrupted(folder, name):
        made = real_create(folder, name)
        signal_this_thread()
        return made

    if step == "replace":
        monkeypatch.setattr(utils.os, "replace", replace_interrupted)
    else:
        monkeypatch.setattr(utils, "_create_temporary_file",
                            create_interrupted)
    # The handler the signal finds once the file steps are done (set also
    # for Ctrl-C, which a shell ignores in background jobs).
    previous = signal.signal(signum, signal.default_int_handler
                             if raised is KeyboardInterrupt
                             else _raise_terminated)
    try:
        with pytest.raises(raised):
            utils.process_output(small_model, all_allowed_tests(small_model),
                                 output_args(out_file=str(out)))
    finally:
        signal.signal(signum, previous)
    assert [p.name for p in tmp_path.iterdir()] == ["suite.csv"]
    if step == "create":
        assert out.read_text() == "previous suite\n"
    else:
        assert out.read_text().startswith("A,B,C,D\n")


# A real process writing a suite large enough to be caught while its
# temporary file exists.
SLOW_WRITER = """
import argparse, signal, sys
from arrion.cli import utils
# As in a terminal, whatever the test runner ignores.  Ctrl-C meets the
# package's native handler, as in a command.
for signum in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, signal.SIG_DFL)
from arrion.sut import SystemUnderTest
model = SystemUnderTest([2] * 60)
suite = [tuple((i >> (k % 17)) & 1 for k in range(60))
         for i in range(100000)]
args = argparse.Namespace(out_file=sys.argv[1], out_format="csv",
                          skip_validation=True, all_missing_tuples=False,
                          strength=2)
utils.process_output(model, suite, args)
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP,
                                    signal.SIGINT])
def test_signal_while_the_temporary_file_exists_leaves_nothing(tmp_path,
                                                               signum):
    out = tmp_path / "suite.csv"
    out.write_text("previous suite\n")
    child = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, str(out)],
                             env=child_env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        while not any(p.name.endswith(".tmp") for p in tmp_path.iterdir()):
            assert child.poll() is None, "ended before writing"
            time.sleep(0.001)
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.communicate()
    # The signal still ends the process, as it would have.
    assert child.returncode == -signum
    if signum == signal.SIGINT:
        assert stderr == "SIGINT: Interrupted by Ctrl-C.\n"
    assert [p.name for p in tmp_path.iterdir()] == ["suite.csv"]
    assert out.read_text() == "previous suite\n"


def test_ignored_hangup_lets_the_write_finish(small_model, tmp_path, capsys):
    # As under nohup: the signal the user asked to ignore stays ignored.
    out = tmp_path / "suite.csv"
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        def hang_up_then_print(test_suite, prefix="c T: ", fh=None):
            signal.raise_signal(signal.SIGHUP)
            print("A,B,C,D", file=fh)

        small_model.print_test_suite = hang_up_then_print
        utils.process_output(small_model, [], output_args(
            out_file=str(out), skip_validation=True))
        assert signal.getsignal(signal.SIGHUP) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGHUP, previous)
    assert out.read_text() == "A,B,C,D\n"
