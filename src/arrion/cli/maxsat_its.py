"""The "vuruzi-rev" command: a covering array one MaxSAT test at a time."""
import argparse

from arrion.cli import utils
from arrion.alg.ca import run_maxsat_its
from arrion.alg.ca.maxsat_its import OTHER_COMMANDS
from arrion.memory.fit import out_of_memory_named


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "vuruzi-rev",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="VurUZI-rev algorithm",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    group = parser.add_argument_group(
        "Algorithm", "Parameters of the algorithm")
    group.add_argument(
        "--soft-param-tupls", action="store_true",
        help="Use a variable for each parameter tuple for soft clauses "
             "(i.e. less soft constraints)")
    # Off unless given, so the command encodes forbidden tuples by default.
    group.add_argument("--filter-allowed", action="store_true",
                       help="Filter forbidden tuples in the encoding")
    group.add_argument(
        "--maxsat-timeout", type=utils.seconds,
        help="Overall timeout in seconds for each call to MaxSAT in refine")
    group.add_argument(
        "--intermediate-maxsat-timeout", type=utils.seconds, default=10,
        help="Timeout for MaxSAT between solutions in seconds")
    group.add_argument("--seed", "-s", type=utils.solver_seed, default=1)
    utils.add_memory_check_option(parser)
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    sut_model = utils.get_SUT(args)
    with out_of_memory_named("running vuruzi-rev", OTHER_COMMANDS):
        test_suite = run_maxsat_its(sut_model, args.strength, args.seed,
                                    args.soft_param_tupls,
                                    args.filter_allowed, args.maxsat_timeout,
                                    args.intermediate_maxsat_timeout)
    utils.process_output(sut_model, test_suite, args)
