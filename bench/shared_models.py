"""Where the benchmark scripts find the shared benchmark models.

The models live in `shared/benchmarks` next to the project root (that is
`../shared/benchmarks` seen from the root); `--benchmarks DIR` names another
folder. Without the models a script skips the cases that need them, so that
a fresh clone can run every script.
"""
import sys
from pathlib import Path

OPTION = "--benchmarks"
DEFAULT_DIR = Path(__file__).resolve().parents[1].parent / "shared" / \
    "benchmarks"
OPTION_HELP = ("folder of the shared benchmark models (default: "
               "../shared/benchmarks from the project root)")


def take_benchmarks_dir(argv):
    """The benchmark folder: the value of `--benchmarks DIR` (or
    `--benchmarks=DIR`), which is removed from the list `argv`, or the
    default folder."""
    for i, arg in enumerate(argv):
        if arg == OPTION and i + 1 < len(argv):
            value = argv[i + 1]
            del argv[i:i + 2]
            return Path(value)
        if arg.startswith(OPTION + "="):
            del argv[i]
            return Path(arg[len(OPTION) + 1:])
    return DEFAULT_DIR


def casa_folder(benchmarks_dir):
    """The CASA models' folder, or None (after a notice) when it is absent."""
    folder = Path(benchmarks_dir) / "casa"
    if folder.is_dir():
        return folder
    print("benchmark models not found in " + str(folder) + " (give "
          + OPTION + " DIR): the cases that need them are skipped",
          flush=True)
    return None


def casa_folder_or_exit(argv):
    """The CASA models' folder named by `argv` (see take_benchmarks_dir);
    ends the script with status 0 when it is absent, since every case of
    the script needs it."""
    folder = casa_folder(take_benchmarks_dir(argv))
    if folder is None:
        sys.exit(0)
    return folder
