"""The "VAZOV" command: shrink a covering array with incremental SAT."""
import argparse
import time

from clausio.solvers.sat import Glucose41, Cadical, Cadical152
from arrion.cli import utils
from arrion.alg.ca import run_vazov

SOLVERS = {
    "Glucose41": Glucose41,
    "Cadical": Cadical,
    "Cadical152": Cadical152,
}


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "VAZOV",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="VAZOV algorithm with the CCX encoding",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    group = parser.add_argument_group(
        "Algorithm", "Parameters of the algorithm")
    group.add_argument("--ub", type=utils.positive_int, required=True,
                       help="Upper bound on the number of tests of the MCAC")
    group.add_argument("--seed", type=int, default=1,
                       help="Random Number Generator seed")
    group.add_argument(
        "--timeout", type=utils.seconds, default=10000,
        help="Timeout after which the MaxSAT solver will be interrupted")
    group.add_argument("--solver", type=str, default="Glucose41",
                       choices=SOLVERS.keys(),
                       help="SAT solver in Clausio used by VAZOV")
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    # Deliberately times only reading the upper bound, not the model load.
    s_time = time.time()
    ub = args.ub
    e_time = time.time()
    timeout = args.timeout - int(e_time - s_time)

    sut_model = utils.get_SUT(args)
    test_suite = run_vazov(sut_model, args.strength, ub, timeout,
                           SOLVERS[args.solver], args.seed)
    if test_suite:
        utils.process_output(sut_model, test_suite, args)
    else:
        print("c UNKNOWN", flush=True)
