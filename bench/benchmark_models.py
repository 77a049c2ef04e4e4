"""Where the benchmark scripts find the benchmark models and their
best-known suite sizes.

The 35 CASA models ship in `bench/models/casa`; `--benchmarks DIR` names
another folder of `.acts` models.  The best-known sizes are the table
`bench/models/best_sizes.csv`.
"""
import argparse
import csv
import sys
from pathlib import Path

MODELS_ROOT = Path(__file__).resolve().parent / "models"
DEFAULT_DIR = MODELS_ROOT / "casa"
BEST_SIZES = MODELS_ROOT / "best_sizes.csv"

OPTION = "--benchmarks"
OPTION_HELP = ("folder that holds the benchmark models (*.acts); default: "
               "the CASA models of bench/models/casa")


def models_folder(value):
    """An argparse type: a folder holding `.acts` models."""
    folder = Path(value)
    if not folder.is_dir() or not any(folder.glob("*.acts")):
        raise argparse.ArgumentTypeError(
            "no benchmark models (*.acts) in '" + value + "'")
    return folder


def add_option(parser):
    """Add `--benchmarks DIR` to an argparse parser (destination
    `benchmarks`, a Path)."""
    parser.add_argument(OPTION, metavar="DIR", type=models_folder,
                        default=DEFAULT_DIR, help=OPTION_HELP)


def parse_benchmarks(argv, description):
    """For the scripts whose other arguments are plain words: take
    `--benchmarks DIR` out of the list `argv` (answering `-h` with a usage
    text) and return the models' folder."""
    parser = argparse.ArgumentParser(description=description)
    add_option(parser)
    parser.add_argument("rest", nargs="*", help=argparse.SUPPRESS)
    args, unknown = parser.parse_known_args(argv)
    argv[:] = unknown + args.rest
    return args.benchmarks


def best_sizes(path=BEST_SIZES):
    """{model name: {strength: best-known size}} from the table."""
    with open(path, newline="") as fh:
        return {row["model"]: {2: int(row["best_t2"]), 3: int(row["best_t3"])}
                for row in csv.DictReader(fh)}


def model_path(folder, name):
    """The model `name` of `folder`; ends the script with a message when
    the folder has no such model."""
    path = Path(folder) / (name + ".acts")
    if not path.is_file():
        sys.exit("no model '" + name + "' in " + str(folder))
    return path
