import os
import sys


def child_env():
    """Environment for a child interpreter that imports exactly what this
    process imports (the installed package, or the development tree)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return env
