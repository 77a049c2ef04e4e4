"""Where the benchmark scripts find the benchmark models and their
best-known suite sizes.

The 35 CASA models ship in `bench/models/casa`; `--benchmarks DIR` names
another folder of `.acts` models.  The best-known sizes are the table
`bench/models/best_sizes.csv`.
"""
import argparse
import csv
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


def best_sizes(path=BEST_SIZES):
    """{model name: {strength: best-known size}} from the table."""
    with open(path, newline="") as fh:
        return {row["model"]: {2: int(row["best_t2"]), 3: int(row["best_t3"])}
                for row in csv.DictReader(fh)}

