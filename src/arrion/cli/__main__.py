"""Entry of the `arrion` console command: one parser, one command per run."""
import argparse

from arrion import __version__, version_info
import arrion.cli.ipog

# Commands in the order in which they are registered and listed by --help.
COMMAND_MODULES = (
    arrion.cli.ipog,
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
