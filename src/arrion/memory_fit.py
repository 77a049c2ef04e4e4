"""Whether a step's memory fits what the process can get, said in one line.

A step that may need more memory than there is checks an estimate of its
need first (`refuse_unless_fits`) and is refused at once with what it would
need, what there is and what to do. A `MemoryError` that still happens is
named after the step that ran out (`out_of_memory_named`). Both are
`MemoryError`s, so the command's entry ends them with their one line.
"""
import contextlib
import resource

import psutil


class MemoryWontFit(MemoryError):
    """A step would need more memory than the process can get."""


class OutOfMemory(MemoryError):
    """A step ran out of memory; the message names it and what to do."""


def memory_available():
    """Bytes this process can still take: what the machine has available,
    and no more than what its address-space limit leaves."""
    can_get = psutil.virtual_memory().available
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit != resource.RLIM_INFINITY:
        used = psutil.Process().memory_info().vms
        can_get = min(can_get, limit - used)
    return max(0, can_get)


def gib_text(n_bytes):
    """Bytes in GiB as a user reads them ("12.3 GiB", "0.05 GiB")."""
    gib = n_bytes / 1024 ** 3
    return (format(gib, ".1f") if gib >= 1 else format(gib, ".2g")) + " GiB"


def refuse_unless_fits(need, step, advice):
    """Raise `MemoryWontFit` when `need` bytes are more than this process
    can get; `step` says what would need them, `advice` what to do."""
    have = memory_available()
    if need > have:
        raise MemoryWontFit(step + " would need about " + gib_text(need)
                            + " of memory, but this process can get "
                            + gib_text(have) + ": " + advice)


@contextlib.contextmanager
def out_of_memory_named(step, advice):
    """Turn a `MemoryError` within the block into `OutOfMemory`, whose
    message says that `step` ran out and gives `advice`."""
    try:
        yield
    except (MemoryWontFit, OutOfMemory):
        raise
    except MemoryError as error:
        # Dropped from the exception: the failed step's objects, whose
        # memory the report needs.
        detail = str(error) or "no memory left"
        raise OutOfMemory("Out of memory while " + step + ": " + detail
                          + "; " + advice) from None


def memory_error_line(error):
    """The one line that ends a command stopped by `error`."""
    if isinstance(error, (MemoryWontFit, OutOfMemory)):
        return str(error)
    detail = str(error) or "no memory left"
    return ("Out of memory while running the command: " + detail
            + "; give the process more memory or a smaller problem (a "
            "lower strength, a bounded pool, a smaller --ub)")
