"""The "vuruzi-rev" command: a covering array one MaxSAT test at a time."""
import argparse

from arrion import memory_estimates
from arrion.cli import utils
from arrion.alg.ca import run_maxsat_its
from arrion.memory_fit import (gib_text, memory_available,
                               out_of_memory_named, refuse_unless_fits)

OTHER_COMMANDS = "use IPOG or DIVEZ-its for this model"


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
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    sut_model = utils.get_SUT(args)
    refuse_set_up_beyond_memory(sut_model, args)
    with out_of_memory_named("running vuruzi-rev", OTHER_COMMANDS):
        test_suite = run_maxsat_its(sut_model, args.strength, args.seed,
                                    args.soft_param_tupls,
                                    args.filter_allowed, args.maxsat_timeout,
                                    args.intermediate_maxsat_timeout)
    utils.process_output(sut_model, test_suite, args)


def refuse_set_up_beyond_memory(sut_model, args):
    """Refuse at once a MaxSAT set-up that cannot fit: it holds every
    combination of the strength, and its solver a counting tree over them."""
    def need(soft_param_tupls):
        return memory_estimates.one_test_maxsat_bytes(
            sut_model, args.strength, soft_param_tupls)

    advice = OTHER_COMMANDS
    if not args.soft_param_tupls and need(True) <= memory_available():
        advice = ("give --soft-param-tupls (about " + gib_text(need(True))
                  + "), or " + advice)
    n_combinations = memory_estimates.combinations_count(
        sut_model.params_domains, args.strength)
    refuse_unless_fits(need(args.soft_param_tupls),
                       "The MaxSAT set-up of vuruzi-rev for "
                       + format(n_combinations, ",") + " combinations",
                       advice)
