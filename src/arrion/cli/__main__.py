"""Entry of the `arrion` console command: one parser, one command per run."""
import argparse

from arrion import __version__, version_info
import arrion.cli.ipog
import arrion.cli.divez_its
import arrion.cli.vazov
import arrion.cli.maxsat_mcac
import arrion.cli.maxsat_its
import arrion.cli.gen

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
    args = get_parser().parse_args()
    args.run_command(args)


if __name__ == "__main__":
    main()
