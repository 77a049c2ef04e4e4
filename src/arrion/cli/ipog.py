"""The "IPOG" command: build a covering array with the IPOG generator."""
import argparse

from arrion.cli import utils
from arrion.alg.ca.ipog import IPOG


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "IPOG",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="In-Parameter Order General algorithm",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    group = parser.add_argument_group(
        "Algorithm", "Parameters of the algorithm")
    group.add_argument("--seed", "-s", dest="seed", type=int, default=1)
    # Off on the command line, unlike the generator's own defaults: ties
    # are broken at random only when asked for.
    group.add_argument("-bpt", "--break-param-ties", dest="break_param_ties",
                       action="store_true")
    group.add_argument("-bvt", "--break-val-ties", dest="break_val_ties",
                       action="store_true")
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    sut_model = utils.get_SUT(args)
    generator = IPOG(sut_model,
                     strength=args.strength,
                     seed=args.seed,
                     break_param_ties=args.break_param_ties,
                     break_val_ties=args.break_val_ties)
    test_suite = generator.run()
    utils.process_output(sut_model, test_suite, args)
