"""The "ZOR-E" command: `.arrion` models from CNF formulas, one file or a
folder of instances at a time."""
import argparse
import fnmatch
import os
import pathlib
import sys
from concurrent.futures import ProcessPoolExecutor, wait

from arrion.cli.utils import (int_between, non_negative_int, positive_int,
                              seconds, usage_error)
from arrion.sut.gen.gen_sat import SEED_RANGE, gen_sut

# Keyword options handed unchanged to the generator.
_GEN_KEYWORDS = ("n_seeds", "max_confl", "min_confl", "inc_assumps",
                 "dec_assumps", "max_tries", "seed")

# (flag, type, default, help) of the numeric options, in the order of -h.
_NUMBER_OPTIONS = (
    ("--timeout", seconds, 30, "Timeout for the SAT solver in seconds"),
    ("--max-confl", non_negative_int, 10000,
     "Maximum number of conflicts for the final instance"),
    ("--min-confl", non_negative_int, 5000,
     "Minimum number of conflicts for the final instance"),
    ("--n-params", positive_int, 30,
     "Number of parameters of the generated SUT"),
    ("--n-seeds", int_between(1, SEED_RANGE), 5,
     "Number of seeds to compute an average on the number of conflicts"),
    ("--inc-assumps", positive_int, 10,
     "Number of variables to increse the assumptions"),
    ("--dec-assumps", positive_int, 5,
     "Number of variables to decrease the assumptions"),
    ("--max-tries", positive_int, 100,
     "Maximum number of tries to reach the desired conflicts' range"),
    ("--n-jobs", positive_int, 1,
     "Number of parallel jobs (only valid when processing a folder)"),
)


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "ZOR-E",
        help="Implementation of the ZOR-E Combinatorial Testing Generator",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument(
        "input", type=pathlib.Path,
        help="Path to the input cnf instance. If a folder is given, all the "
             "instances with 'ext' are considered.")
    parser.add_argument(
        "--ext-glob", dest="ext_glob",
        help="Extension glob for the instances if 'input' is a folder.")
    for flag, kind, default, text in _NUMBER_OPTIONS:
        parser.add_argument(flag, type=kind, default=default, help=text)
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--seed", type=int, default=1, help="Random seed")
    parser.set_defaults(run_command=main,
                        output_and_inputs=output_and_inputs)


def output_and_inputs(args):
    """The model file of a single instance and the formula it reads. A
    folder's models go to a new folder, so they replace no formula."""
    if os.path.isdir(args.input):
        return None, []
    return args.out, [("the CNF formula", args.input)]


def _run_gen_sut(instance, out_file, args):
    gen_sut(instance, args.timeout, args.n_params, out_file,
            **{name: getattr(args, name) for name in _GEN_KEYWORDS})


def _usage_exit(message):
    print(message, file=sys.stderr)
    sys.exit(2)


def main(args):
    if args.min_confl > args.max_confl:
        usage_error(args, "--min-confl " + str(args.min_confl)
                    + " is above --max-confl " + str(args.max_confl))
    if not os.path.isdir(args.input):
        _run_gen_sut(args.input, args.out, args)
        return
    if args.ext_glob is None:
        _usage_exit("Extension must be given when 'input' is a folder")
    if os.path.lexists(args.out):
        _usage_exit("Output is not a directory or already exists")
    os.makedirs(args.out)
    # Unlike a plain process pool, this one notices a worker that dies
    # abruptly (killed for lack of memory, say) and fails the instances it
    # still owed instead of waiting for them for ever.
    pool = ProcessPoolExecutor(args.n_jobs)
    try:
        instances = list_instances(args.input, args.ext_glob)
        steps = [pool.submit(_gen, inst, args) for inst in instances]
        # Every instance is handled before a failure is raised again.
        wait(steps)
        for step in steps:
            step.result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def list_instances(folder, pattern):
    """Every path below `folder` whose final name matches `pattern`, in the
    order of the folder walk; links to folders are not descended into."""
    def fail(error):
        # An unreadable folder would otherwise drop its instances silently.
        raise error

    instances = []
    for dirpath, dirnames, filenames in os.walk(folder, onerror=fail):
        for name in dirnames + filenames:
            if fnmatch.fnmatchcase(name, pattern):
                instances.append(os.path.join(dirpath, name))
    return instances


def output_name(rel_path, args):
    """File name of the model of the instance at `rel_path` (relative to
    the input folder)."""
    folder, file_name = os.path.split(rel_path)
    stem = file_name.split(".", 1)[0]
    folder_part = (folder or ".").replace("/", "-")
    return (stem + "-" + folder_part + "-" + str(args.n_params) + "p-"
            + str(args.max_confl) + "c-seed_" + str(args.seed) + ".arrion")


def _gen(inst, args):
    rel_path = os.path.relpath(inst, args.input)
    name = output_name(rel_path, args)
    out_file = os.path.join(args.out, name)
    if os.path.isdir(inst):
        # Listed because its name matches: no instance to read, and no
        # reason to end the others.
        _report("- " + rel_path + ": is a folder, not an instance")
        return
    try:
        _run_gen_sut(inst, out_file, args)
        _report("+ " + rel_path + ": Stored in " + name)
    except ValueError as error:
        _report("- " + rel_path + ": " + str(error))


def _report(line):
    """Print one result line with a single write, so that the lines of
    workers sharing standard output never interleave (`print` writes the
    text and its line break separately)."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
