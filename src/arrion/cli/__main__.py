"""Entry of the `arrion` console command: one parser, one command per run."""
# First: closed standard descriptors hold the null device before any module
# opens a file, and standard output's failures are noted, not raised.
from arrion.cli import standard_streams
standard_streams.hold_closed_descriptors()
standard_streams.guard_stdout()
# Then: Ctrl-C while the modules below load ends the run in one line.
from arrion.cli import ctrl_c_at_start
ctrl_c_at_start.end_at_ctrl_c()
import argparse
import contextlib
import sys

# Then: one numeric-library thread, and one line when memory is too short
# even to start (see the module).
import arrion.cli.start_up  # noqa: F401
from arrion import __version__, version_info
import arrion.cli.ipog
import arrion.cli.divez_its
import arrion.cli.vazov
import arrion.cli.maxsat_mcac
import arrion.cli.maxsat_its
import arrion.cli.gen
from arrion.cli.output_location import (refuse_output_over_input,
                                        refuse_unwritable_out_file)
from arrion.cli import job_record
from arrion.memory.fit import (checks_off, memory_error_line,
                               thread_start_failure_line)
from arrion.sut.sut import (SuiteFileError, SuiteFileUnreadable,
                            SuiteTestForbidden)

# The native modules are loaded, with their Ctrl-C handler.
ctrl_c_at_start.native_handler_to_the_end()

# Commands in the order in which they are registered and listed by --help.
COMMAND_MODULES = (
    arrion.cli.ipog,
    arrion.cli.divez_its,
    arrion.cli.maxsat_its,
    arrion.cli.vazov,
    arrion.cli.maxsat_mcac,
    arrion.cli.gen,
)


def get_parser():
    parser = argparse.ArgumentParser(
        prog="arrion",
        description="SAT-based Combinatorial Testing tools and algorithms in "
                    "Python",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument(
        "--version", action="version",
        version="%(prog)s " + str(__version__)
                + " (" + str(version_info.release_level) + ")")
    sub_parsers = parser.add_subparsers(dest="command")
    sub_parsers.required = True
    for module in COMMAND_MODULES:
        module.setup_parser(sub_parsers)
    return parser


def main():
    try:
        args = get_parser().parse_args()
    except SystemExit as stop:
        if stop.code in (None, 0):
            # --help or --version printed its text.
            standard_streams.end_text_only_status()
        raise
    # A job of a parallel master records how it failed, its output check
    # included; any other run records nothing.
    record = job_record.worker_record(args)
    try:
        with job_record.failure_recorded(record):
            standard_streams.refuse_closed_stdout(args)
            refuse_unwritable_out_file(args)
            refuse_output_over_input(args)
            _run(args)
            # A failed write to standard output ends a finished run with
            # status 1.
            standard_streams.end_status()
    except BrokenPipeError as error:
        # The reader went away (`| head`) where no guard saw it: end
        # quietly, as command-line tools do.
        standard_streams.stdout_failed(error)
        sys.exit(1)
    except (SuiteFileError, SuiteFileUnreadable, SuiteTestForbidden) as error:
        # A suite file that does not fit its model: its file and line.
        print(error, file=sys.stderr, flush=True)
        sys.exit(1)
    except MemoryError as error:
        # Foreseen or not, running out of memory is said in one line.
        print(memory_error_line(error), file=sys.stderr, flush=True)
        sys.exit(1)
    except RuntimeError as error:
        line = thread_start_failure_line(error)
        if line is None:
            raise
        print(line, file=sys.stderr, flush=True)
        sys.exit(1)


def _run(args):
    try:
        with _memory_checks(args):
            args.run_command(args)
    except SystemExit as stop:
        if stop.code not in (None, 0):
            raise


def _memory_checks(args):
    """No refusal for memory in the run when the user said so."""
    if getattr(args, "no_memory_check", False):
        return checks_off()
    return contextlib.nullcontext()


if __name__ == "__main__":
    main()
