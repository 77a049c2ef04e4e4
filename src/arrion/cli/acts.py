"""The "ACTS" command module: a suite built by the outside ACTS tool.

The console command does not register it; programs may add it to a parser
of their own.
"""
import argparse

from arrion.cli import utils
from arrion.alg.ca import ACTSWrapper


def setup_parser(sub_parsers):
    parser = sub_parsers.add_parser(
        "ACTS",
        parents=[utils.get_input_parser(), utils.get_output_parser()],
        help="Wrapper over the ACTS tool",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    group = parser.add_argument_group(
        "Algorithm", "Parameters of the algorithm")
    group.add_argument("--acts-path", type=str, required=True,
                       help="Path to ACTS .jar")
    group.add_argument("--java-cmd", type=str, default="java")
    group.add_argument(
        "--algo", type=str, choices=["ipog", "ipof"], default="ipog",
        help="Algorithm to be executed (Note: Only 'ipog' and 'ipof' "
             "support constraints)")
    group.add_argument("--chandler", type=str,
                       choices=["solver", "forbiddentuples"],
                       default="forbiddentuples")
    parser.set_defaults(run_command=main)


def main(args: argparse.Namespace):
    # ACTS reads the model file itself, so only its own format will do.
    if args.in_format != "acts":
        raise AssertionError("Only ACTS format is supported")
    acts = ACTSWrapper(args.acts_path, java_cmd=args.java_cmd,
                       algo=args.algo, chandler=args.chandler)
    sut_model = utils.get_SUT(args)
    # ACTS reads the model and writes its listing in the model's encoding.
    rows = acts.run(args.in_file, args.strength,
                    encoding=sut_model.suite_encoding())
    test_suite = [sut_model.test_case_to_indxs(row) for row in rows]
    utils.process_output(sut_model, test_suite, args)
