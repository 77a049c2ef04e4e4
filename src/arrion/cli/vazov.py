"""The "VAZOV" command: shrink a covering array with incremental SAT."""
import argparse

from clausio.solvers.sat import Glucose41, Cadical, Cadical152
from arrion.cli import utils
from arrion.alg.ca import run_vazov
from arrion.memory.fit import out_of_memory_named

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
    utils.add_ub_option(group)
    utils.add_seed_and_timeout_options(group)
    group.add_argument("--solver", type=str, default="Glucose41",
                       choices=SOLVERS.keys(),
                       help="SAT solver in Clausio used by VAZOV")
    utils.add_memory_check_option(parser)
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    sut_model = utils.get_SUT(args)
    with out_of_memory_named("running VAZOV", utils.SMALLER_ENCODING):
        test_suite = run_vazov(sut_model, args.strength, args.ub,
                               args.timeout, SOLVERS[args.solver], args.seed)
    utils.process_output_or_unknown(sut_model, test_suite, args)
