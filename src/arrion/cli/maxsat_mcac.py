"""The "zedado-ruze" command: a covering array as one MaxSAT problem."""
import argparse
import pathlib
import sys
import time

from arrion.cli import utils
from arrion.alg.ca import run_maxsat_mcac
from arrion.alg.ca.maxsat_mcac import MaxSatSolverFailed


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "zedado-ruze",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="MCAC generation through MaxSAT",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    group = parser.add_argument_group(
        "Algorithm", "Parameters of the algorithm")
    group.add_argument("--ub", type=utils.positive_int, required=True,
                       help="Upper bound on the number of tests of the MCAC")
    group.add_argument(
        "--msat-path", type=pathlib.Path, default=None,
        help="Path to the MaxSAT solver that will be used to solve the "
             "encoding. If None use our Python Linear MaxSAT solver")
    group.add_argument("--seed", type=int, default=1,
                       help="Random Number Generator seed")
    group.add_argument(
        "--timeout", type=utils.seconds, default=10000,
        help="Timeout after which the MaxSAT solver will be interrupted")
    group.add_argument(
        "--enc", type=str, default="ccx", choices=["ccx", "cx", "ccx-a1"],
        help="Encoding to be used. The three encodings are described in "
             "'README.md, options of zedado-ruze'")
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    # Deliberately times only reading the upper bound, not the model load.
    s_time = time.time()
    ub = args.ub
    e_time = time.time()
    timeout = args.timeout - int(e_time - s_time)

    sut_model = utils.get_SUT(args)
    try:
        test_suite = run_maxsat_mcac(sut_model, args.strength, ub, timeout,
                                     args.seed, args.enc, args.msat_path)
    except MaxSatSolverFailed as failure:
        # A broken solver is no "c UNKNOWN": that stays for running out of
        # time.
        print(failure, file=sys.stderr, flush=True)
        sys.exit(1)
    if test_suite:
        utils.process_output(sut_model, test_suite, args)
    else:
        print("c UNKNOWN", flush=True)
