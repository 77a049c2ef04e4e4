"""Options, model loading and suite output shared by the algorithm commands."""
import argparse
import contextlib
import math
import os
import pathlib
import stat
import sys
import threading
from typing import Dict, List, Tuple

from arrion.cli import standard_streams
from arrion.cleanup.file_cleanup import (
    create_temporary_file, remove_if_present, signals_deferred,
    termination_unwinds)
from arrion.memory.fit import memory_available
from arrion.sut import ActsParser, ArrionParser
from arrion.sut.checkers import SatForbiddenTuplChecker
from arrion.sut.file_text import same_encoding
from arrion.sut.sut import SystemUnderTest
from arrion.val import validate_test_suite, TestSuiteValidationError

IN_FORMATS = {
    "acts": ActsParser,
    "arrion": ArrionParser,
}


# ----------------------------------------------------------------------
# Option value types: a value no run can use is a usage error (status 2)
# before anything is read or started.

def positive_int(text):
    value = _convert(int, text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1: " + text)
    return value


def non_negative_int(text):
    value = _convert(int, text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be at least 0: " + text)
    return value


def int_between(low, high):
    """Type of an integer option whose values lie in [low, high]."""
    def integer_in_range(text):
        value = _convert(int, text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(
                "must be between " + str(low) + " and " + str(high) + ": "
                + text)
        return value
    return integer_in_range


# The SAT solvers take their seed as a C int.
solver_seed = int_between(-2 ** 31, 2 ** 31 - 1)

# Counts that reach the native modules as 64-bit integers.
INT64_MAX = 2 ** 63 - 1
native_count = int_between(1, INT64_MAX)

# Every test of a covering-array encoding takes at least this many bytes
# (the smallest model, one parameter of two values, takes about 700).
MIN_ENCODING_BYTES_PER_TEST = 512


# What to do when the encoding of a whole suite runs out of memory.
SMALLER_ENCODING = "give a smaller --ub, or use IPOG or DIVEZ-its for this model"


def suite_size_bound(text):
    """An upper bound on the tests of a suite that is encoded whole: no
    more tests than the machine's memory can hold the encoding of."""
    value = _convert(int, text)
    most = max(1, memory_available() // MIN_ENCODING_BYTES_PER_TEST)
    if not 1 <= value <= most:
        raise argparse.ArgumentTypeError(
            "must be between 1 and " + str(most) + " (the most tests whose "
            "encoding fits in this machine's memory): " + text)
    return value


def positive_float(text):
    value = _convert(float, text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError("must be a positive finite number: "
                                         + text)
    return value


def seconds(text):
    """A time in whole seconds that a timer thread can wait for."""
    value = _convert(int, text)
    if not 0 <= value <= threading.TIMEOUT_MAX:
        raise argparse.ArgumentTypeError(
            "must be between 0 and " + str(int(threading.TIMEOUT_MAX))
            + " seconds: " + text)
    return value


def existing_folder(text):
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError("no such folder: " + text)
    return pathlib.Path(text)


def _convert(kind, text):
    try:
        return kind(text)
    except ValueError:
        # The text argparse gives for a plain int or float option.
        raise argparse.ArgumentTypeError(
            "invalid " + kind.__name__ + " value: " + repr(text)) from None


def usage_error(args, message):
    """End the run as the argument parser ends it on a bad value."""
    print("arrion " + str(getattr(args, "command", "")) + ": error: "
          + message, file=sys.stderr, flush=True)
    sys.exit(2)


def _parent_parser(title, description):
    """A parser for `parents=` of the commands, and its one option group."""
    parser = argparse.ArgumentParser(add_help=False)
    return parser, parser.add_argument_group(title, description)


def get_input_parser():
    parser, group = _parent_parser(
        "Input SUT", "Input System Under Test (SUT) parameters")
    group.add_argument("in_file", type=str,
                       help="Input SUT in one of the supported formats")
    group.add_argument(
        "--in-format", type=str, default=None, choices=IN_FORMATS.keys(),
        help="Format of 'in_file'. If 'None', infer from file extension.")
    group.add_argument("--strength", "-t", type=positive_int, default=2,
                       help="Desired strength for the MCAC (at most the "
                            "number of parameters)")
    parser.set_defaults(output_and_inputs=model_output_and_inputs)
    return parser


def model_output_and_inputs(args):
    """The suite file of a command and the one file it reads, its model."""
    return getattr(args, "out_file", None), [("the model file",
                                              args.in_file)]


def get_SUT(args: argparse.Namespace):
    in_format = args.in_format
    if in_format is None:
        # Only the last suffix counts, compared exactly (".ACTS" is no format).
        in_format = pathlib.Path(args.in_file).suffix.replace(".", "")
        if in_format not in IN_FORMATS:
            print("Invalid format '" + in_format
                  + "'. Supported formats are " + str(list(IN_FORMATS.keys())),
                  file=sys.stderr)
            sys.exit(-1)
    parser = IN_FORMATS[in_format]()
    try:
        sut_model = parser.parse_file(args.in_file)
    except Exception as err:
        # Not every parser error says which file it came from.
        err.add_note("while reading the " + in_format + " model file '"
                     + str(args.in_file) + "'")
        raise
    # Every command would fail, or agree on an empty suite, in its own way.
    if not SatForbiddenTuplChecker(sut_model).is_allowed([]):
        raise ValueError("The constraints of the model file '"
                         + str(args.in_file) + "' admit no test")
    # Programs may load a model without asking for a strength.
    strength = getattr(args, "strength", None)
    if strength is not None and strength > sut_model.n_params:
        usage_error(args, "strength " + str(strength) + " is above the "
                    + str(sut_model.n_params) + " parameters of '"
                    + str(args.in_file) + "'")
    return sut_model


def get_preprocessing_parser():
    parser, group = _parent_parser(
        "SUT preprocessing", "System Under Test (SUT) preprocessing options")
    group.add_argument(
        "--simplify-sut", action="store_true",
        help="Simplify the input SUT taking into account its constraints. "
             "Remove forbidden parameters and values.")
    group.add_argument(
        "--validate-orig", action="store_true",
        help="Validate the output MCAC over the original version of the SUT "
             "(i.e. not simplified). Only valid if '--simplify-sut' is "
             "active and '--skip-validation' is innactive.")
    return parser


def apply_preprocessing(sut_model: SystemUnderTest, args: argparse.Namespace):
    """Return (model to generate on, model of the final suite, constants)."""
    in_sut = out_sut = sut_model
    constants = {}
    if args.simplify_sut:
        in_sut, constants = sut_model.simplify()
    if not args.validate_orig:
        out_sut = in_sut
    return in_sut, out_sut, constants


def translate_test_suite(in_sut: SystemUnderTest, out_sut: SystemUnderTest,
                         test_suite: List[Tuple[int]], constants: Dict,
                         args: argparse.Namespace):
    """Express a suite built on the simplified model over the model as read."""
    if not (args.simplify_sut and args.validate_orig):
        return test_suite
    # Ascending parameter order lets each insertion land at its final place.
    fixed_pairs = sorted(constants.values())
    translated = []
    for test in test_suite:
        # Going through value names also remaps values of kept parameters,
        # whose indexes shift when forbidden values were removed.
        names = list(in_sut.convert_test_case(test))
        for p, v in fixed_pairs:
            param_name = out_sut.params_names[p]
            names.insert(p, out_sut.params_values[param_name][v])
        translated.append(out_sut.test_case_to_indxs(names))
    return translated


def get_output_parser():
    parser, group = _parent_parser(
        "Output MCAC",
        "Output Mixed Covering Array with Constraints (MCAC) parameters")
    group.add_argument(
        "--out-file", type=str, default=None,
        help="Output file where the MCAC will be written. If None -> stdout")
    group.add_argument("--out-format", type=str, default="csv",
                       choices=["csv", "acts"], help="Output MCAC format")
    group.add_argument(
        "--skip-validation", action="store_true",
        help="Skips the validation of the generated MCAC (validation can "
             "consume huge amounts of time for strengths > 3)")
    group.add_argument(
        "--all-missing-tuples", action="store_true",
        help="Print the number of missing tuples during the validation")
    return parser


def _create_temporary_file(folder, name):
    """Open a new, uniquely named file for `name` in folder for writing."""
    return create_temporary_file(name, folder=folder)


def _write_file_directly(out_file, write, encoding=None):
    with open(out_file, "w", encoding=encoding) as fh:
        write(fh)


@contextlib.contextmanager
def _written_in(stream, encoding):
    """`stream`, or, when it writes another encoding than `encoding` (None:
    any), a file over a copy of its descriptor that writes `encoding`, in
    order after what the stream wrote."""
    if encoding is None or same_encoding(getattr(stream, "encoding", None),
                                         encoding):
        yield stream
        return
    try:
        fd = os.dup(stream.fileno())
    except (AttributeError, OSError, ValueError):
        yield stream  # no descriptor (a stream in memory): as it is
        return
    try:
        stream.flush()
    except BaseException:
        os.close(fd)
        raise
    with open(fd, "w", encoding=encoding, errors=stream.errors) as view:
        yield view


def _standard_stream_for(status):
    """sys.stdout or sys.stderr when `status` is the file it writes to."""
    for stream in (sys.stdout, sys.stderr):
        try:
            own = os.fstat(stream.fileno())
        except (AttributeError, OSError, ValueError):
            continue
        if (own.st_dev, own.st_ino) == (status.st_dev, status.st_ino):
            return stream
    return None


def write_file_atomically(out_file, write, encoding=None):
    """Call write(fh) on a temporary file next to out_file, then rename it.

    Readers that wait for out_file (such as a master polling for job
    results) never see a half-written suite, and a failed or interrupted
    run leaves any earlier file untouched and no temporary file behind.
    What cannot be replaced that way (a pipe, a device, a file in a
    folder closed to new files) is written in place.  The text is written
    in `encoding` (None: the locale's).
    """
    try:
        status = os.stat(out_file)
    except OSError:
        status = None
    if status is not None:
        stream = _standard_stream_for(status)
        if stream is not None:
            # /dev/stdout, or the file standard output is redirected to:
            # written through the open stream, in order with the other
            # lines, never replaced or truncated.
            with _written_in(stream, encoding) as fh:
                write(fh)
            stream.flush()
            return
        if not stat.S_ISREG(status.st_mode):
            # A pipe or a device (/dev/null) is written to, never replaced
            # by a regular file.
            _write_file_directly(out_file, write, encoding)
            return
    # Through a symbolic link the file it points to is replaced, as a plain
    # open() would write there.
    target = os.path.realpath(out_file)
    folder, name = os.path.split(target)
    with termination_unwinds():
        _write_through_temporary_file(out_file, target, folder, name, write,
                                      encoding)


def _write_through_temporary_file(out_file, target, folder, name, write,
                                  encoding):
    tmp_path = None
    try:
        # An interrupt between making the file and knowing its name would
        # leave it behind, so it waits until the name is known.
        creation_error = None
        with signals_deferred():
            try:
                tmp_path, fd = _create_temporary_file(folder, name)
            except OSError as err:
                creation_error = err
        if creation_error is not None:
            _write_without_temporary_file(out_file, target, creation_error,
                                          write, encoding)
            return
        with os.fdopen(fd, "w", encoding=encoding) as fh:
            write(fh)
        with signals_deferred():
            try:
                os.chmod(tmp_path, os.stat(target).st_mode & 0o7777)
            except FileNotFoundError:
                pass
            os.replace(tmp_path, target)
            tmp_path = None
    except BaseException:
        if tmp_path is not None:
            with signals_deferred():
                remove_if_present(tmp_path)
        raise


def _write_without_temporary_file(out_file, target, err, write, encoding):
    if isinstance(err, PermissionError) and os.path.isfile(target):
        # A file the user may write in a folder where no new file can be
        # made: overwrite it in place, as a plain open() would.
        _write_file_directly(out_file, write, encoding)
        return
    # Report the file the user asked for, not the temporary name.
    raise OSError(err.errno, err.strerror, out_file) from err


def _write_test_suite(sut_model, test_suite, args):
    # The names go out in the encoding they were read in, so a suite holds
    # the model file's bytes whatever the locale.
    encoding = getattr(sut_model, "text_encoding", None)
    if args.out_format == "csv":
        def write(fh, prefix=""):
            sut_model.print_test_suite(test_suite, prefix=prefix, fh=fh)
    else:
        def write(fh, prefix=None):
            sut_model.print_test_suite_acts(test_suite, fh)
    if args.out_file is None:
        try:
            with _written_in(sys.stdout, encoding) as fh:
                write(fh, "c T: ")
        except OSError as err:
            # Standard output failed: noted, the run goes on.
            standard_streams.stdout_failed(err)
        return
    try:
        write_file_atomically(args.out_file, write, encoding)
    except BrokenPipeError:
        raise  # standard output closed by its reader: the entry's to end
    except OSError as err:
        # No space, a quota, an I/O error: the earlier file is kept.
        sys.exit("Cannot write the output file '" + args.out_file + "': "
                 + (err.strerror or str(err)))


def process_output(sut_model: SystemUnderTest, test_suite,
                   args: argparse.Namespace, start_tupl=None, end_tupl=None,
                   real_test_suite=None, job_output=None):
    """Write the suite, then validate it.

    A job of the parallel master (`job_output`, an
    arrion.cli.job_output.JobOutput) writes under a temporary name, and
    its output file gets its name only once the suite is validated: a
    suite that fails validation is kept under another name, and one whose
    validation never ends (killed, out of time or memory) leaves no output
    file. A failed validation then ends the job with the verdict as its
    reason.
    """
    if job_output is None:
        _write_test_suite(sut_model, test_suite, args)
    else:
        job_output.write(lambda fh: sut_model.print_test_suite(
            test_suite, prefix="", fh=fh), sut_model.suite_encoding())
    print("Test suite size:", len(test_suite), flush=True)
    if args.skip_validation:
        if job_output is not None:
            job_output.publish()
        return None

    if real_test_suite is not None:
        print("Validating real test suite with " + str(len(real_test_suite))
              + " tests...", flush=True)
        suite_to_check = real_test_suite
    else:
        print("Validating MCAC...")
        suite_to_check = test_suite

    try:
        num_covered, num_forbidden = validate_test_suite(
            sut_model, suite_to_check, strength=args.strength,
            start_tupl=start_tupl, end_tupl=end_tupl,
            fail_first=not args.all_missing_tuples)
    except TestSuiteValidationError as err:
        print("VALIDATION WRONG:", err, flush=True)
        if job_output is not None:
            kept = job_output.keep_invalid()
            sys.exit("VALIDATION WRONG: " + str(err) + " (the suite is "
                     "kept as '" + str(kept) + "')")
        # The suite stays written for a look, but a caller must be able
        # to tell it from a good one.
        sys.exit(1)
    print("VALIDATION OK", flush=True)
    print("Num covered:", num_covered, flush=True)
    print("Num forbidden:", num_forbidden, flush=True)
    if job_output is not None:
        job_output.publish()
    return None


# Options and steps of the commands that shrink a suite from an upper bound
# within a time limit.

def add_ub_option(group):
    group.add_argument("--ub", type=suite_size_bound, required=True,
                       help="Upper bound on the number of tests of the MCAC")


def add_memory_check_option(parser):
    parser.add_argument(
        "--no-memory-check", action="store_true",
        help="Start every step even when its memory estimate is more than "
             "the process can get; it may then run out of memory, or be "
             "killed by the kernel inside a memory cgroup")


def add_seed_and_timeout_options(group):
    group.add_argument("--seed", type=solver_seed, default=1,
                       help="Random Number Generator seed")
    group.add_argument(
        "--timeout", type=seconds, default=10000,
        help="Timeout after which the MaxSAT solver will be interrupted")


def process_output_or_unknown(sut_model: SystemUnderTest, test_suite,
                              args: argparse.Namespace):
    """Write and check a found suite; an empty one means no answer in time."""
    if test_suite:
        process_output(sut_model, test_suite, args)
    else:
        print("c UNKNOWN", flush=True)
