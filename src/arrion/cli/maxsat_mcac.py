"""The "zedado-ruze" command: a covering array as one MaxSAT problem."""
import argparse
import shutil
import sys

from arrion.cli import utils
from arrion.alg.ca import run_maxsat_mcac
from arrion.alg.ca.maxsat_mcac import MaxSatSolverFailed
from arrion.enc.ca.maxsat import UpperBoundBelowLowerBound
from arrion.memory.fit import out_of_memory_named


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "zedado-ruze",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="MCAC generation through MaxSAT",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    group = parser.add_argument_group(
        "Algorithm", "Parameters of the algorithm")
    utils.add_ub_option(group)
    # Kept as typed: a name without "/" is looked up on the PATH, as a
    # shell does, which a path object (that drops "./") cannot tell.
    group.add_argument(
        "--msat-path", type=str, default=None,
        help="Path to the MaxSAT solver that will be used to solve the "
             "encoding. If None use our Python Linear MaxSAT solver")
    utils.add_seed_and_timeout_options(group)
    group.add_argument(
        "--enc", type=str, default="ccx", choices=["ccx", "cx", "ccx-a1"],
        help="Encoding to be used. The three encodings are described in "
             "'README.md, options of zedado-ruze'")
    utils.add_memory_check_option(parser)
    parser.set_defaults(run_command=main,
                        output_and_inputs=output_and_inputs)


def output_and_inputs(args):
    """The suite file and the files the command uses: the model and the
    MaxSAT solver program it runs, found as the run will find it."""
    output, inputs = utils.model_output_and_inputs(args)
    if args.msat_path is not None:
        program = shutil.which(args.msat_path) or args.msat_path
        inputs.append(("the MaxSAT solver program", program))
    return output, inputs


def main(args: argparse.Namespace):
    sut_model = utils.get_SUT(args)
    try:
        with out_of_memory_named("running zedado-ruze",
                                 utils.SMALLER_ENCODING):
            test_suite = run_maxsat_mcac(sut_model, args.strength, args.ub,
                                         args.timeout, args.seed, args.enc,
                                         args.msat_path)
    except UpperBoundBelowLowerBound as failure:
        # Known only once the model is read: one line, not a traceback.
        print(failure, file=sys.stderr, flush=True)
        sys.exit(1)
    except MaxSatSolverFailed as failure:
        # A broken solver is no "c UNKNOWN": that stays for running out of
        # time.
        print(failure, file=sys.stderr, flush=True)
        sys.exit(1)
    utils.process_output_or_unknown(sut_model, test_suite, args)
