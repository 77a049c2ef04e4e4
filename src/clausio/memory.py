"""How much more memory this process can still get.

One answer for every check before a large step, clausio's own refusal of a
solver's variable reservation among them: the smallest of the machine's
available memory, what the address-space limit (`ulimit -v`) leaves above
the current mapping, and what each memory cgroup of the process (v2
`memory.max`, v1 `memory.limit_in_bytes`, at every level up to the root of
its hierarchy) leaves above its usage, the inactive file cache not counted.
Slurm's `--mem`, containers and systemd slices limit memory with a cgroup.
"""
from clausio.solvers._cadical import memory_headroom as _memory_headroom


def memory_headroom():
    """Bytes this process can still get (an int)."""
    return int(_memory_headroom())
