"""How much more memory this process can still get.

One answer for every check before a large step, clausio's own refusal of a
solver's variable reservation among them: the smallest of the machine's
available memory, what the address-space limit (`ulimit -v`) leaves above
the current mapping, and what each memory cgroup of the process (v2
`memory.max`, v1 `memory.limit_in_bytes`, at every level up to the root of
its hierarchy) leaves above what it holds: its usage less the file cache,
active and inactive, that the kernel reclaims before it kills (tmpfs and
shared memory stay held).
Slurm's `--mem`, containers and systemd slices limit memory with a cgroup.
Without /proc, the machine's physical memory stands for its available
memory and the cgroups' limits are unknown.
"""
from collections import namedtuple

from clausio.solvers._cadical import memory_headroom as _memory_headroom
from clausio.solvers._cadical import memory_limits as _memory_limits

# What never limits reads as this.
NO_LIMIT = 2 ** 64 - 1

MemoryLimits = namedtuple("MemoryLimits", [
    "available", "address_space", "cgroup", "cgroup_known"])
MemoryLimits.__doc__ = """Bytes each limit leaves (`NO_LIMIT` for none):
the machine's available memory, the address-space limit, the memory
cgroups; `cgroup_known` is false when /proc did not let the cgroups' limits
be read."""


def memory_headroom():
    """Bytes this process can still get (an int)."""
    return int(_memory_headroom())


def memory_limits():
    """The parts of `memory_headroom`, each apart (`MemoryLimits`)."""
    available, address_space, cgroup, known = _memory_limits()
    return MemoryLimits(int(available), int(address_space), int(cgroup),
                        bool(known))
