"""Whether a step's memory fits what the process can get, said in one line.

A step that may need more memory than there is checks an estimate of its
need first (`refuse_unless_fits`) and is refused at once with what it would
need, what there is and what to do. A `MemoryError` that still happens is
named after the step that ran out (`out_of_memory_named`). Both are
`MemoryError`s, so the command's entry ends them with their one line.
"""
import contextlib

from clausio.memory import memory_headroom, memory_limits


class MemoryWontFit(MemoryError):
    """A step would need more memory than the process can get."""


class OutOfMemory(MemoryError):
    """A step ran out of memory; the message names it and what to do."""


def memory_available():
    """Bytes this process can still take: the smallest of what the machine
    has available, what its address-space limit leaves and what its memory
    cgroups leave (clausio's one answer, which its solvers use too)."""
    return memory_headroom()


def gib_text(n_bytes, digits=2):
    """Bytes in GiB as a user reads them ("12.3 GiB", "0.05 GiB"), with
    more significant digits where `digits` asks for them."""
    gib = n_bytes / 1024 ** 3
    if gib >= 1:
        text = format(gib, "." + str(max(1, digits - 1)) + "f")
    else:
        text = format(gib, "." + str(digits) + "g")
    return text + " GiB"


def need_and_have_texts(need, have):
    """`need` and `have` in GiB, with as many digits as it takes for the
    larger one to read larger."""
    digits = 2
    while True:
        need_text, have_text = gib_text(need, digits), gib_text(have, digits)
        if need_text != have_text or digits >= 12:
            return need_text, have_text
        digits += 1


# The estimates (arrion.memory.estimates) were measured within about this
# factor of the real growth of the process over a table of shapes (see
# bench/bench_memory_estimates.py). Under an address-space limit a step
# that runs out anyway is caught and named in one line, so there a step is
# refused only when even this share of its estimate is more than there is.
# Past a memory cgroup's limit (or the machine's memory) the kernel kills
# the process without a word: there the estimate itself is compared.
LOWER_SIDE = 0.75

OPTION_PAST = "--no-memory-check"


def lower_side(need):
    """The low end of an estimate of `need` bytes."""
    return int(need * LOWER_SIDE)


_checks = {"on": True}


@contextlib.contextmanager
def checks_off():
    """Within the block no step is refused for memory (the user's
    --no-memory-check)."""
    _checks["on"] = False
    try:
        yield
    finally:
        _checks["on"] = True


class Room:
    """What the process can get now, and how an estimate is compared with
    each limit: in full with the cgroups' and the machine's, by its lower
    side with the address-space limit's."""

    def __init__(self, limits=None):
        if limits is None:
            limits = memory_limits()
        self.limits = limits
        self.silent = min(limits.cgroup, limits.available)
        self.caught = limits.address_space
        self.have = min(self.silent, self.caught)

    def met(self, need):
        """The name of the limit that an estimate of `need` bytes passes,
        or None when it fits."""
        if need > self.limits.cgroup:
            return "its memory cgroup's limit"
        if lower_side(need) > self.caught:
            return "its address-space limit"
        if need > self.limits.available:
            return "the machine's available memory"
        return None

    def fits(self, need):
        return not _checks["on"] or self.met(need) is None

    def most(self):
        """The largest estimate that fits, in bytes."""
        return min(self.silent, int(self.caught / LOWER_SIDE))


_unknown_cgroups_said = []


def _say_unknown_cgroups(room):
    if not room.limits.cgroup_known and not _unknown_cgroups_said:
        _unknown_cgroups_said.append(True)
        print("c Memory cgroup limits could not be read (no /proc): only "
              "the address-space limit and the machine's memory are "
              "counted", flush=True)


def fits(need):
    """Whether `need`, an estimate in bytes, fits what this process can get
    as a refusal compares them."""
    return Room().fits(need)


def refuse_unless_fits(need, step, advice):
    """Raise `MemoryWontFit` when `need`, an estimate in bytes, does not fit
    what this process can get (`Room`); `step` says what would need them,
    `advice` what to do (or a function of the largest estimate that fits
    that says it). The line shows the estimate, the limit it met and the
    way past."""
    if not _checks["on"]:
        return
    room = Room()
    _say_unknown_cgroups(room)
    limit = room.met(need)
    if limit is None:
        return
    if callable(advice):
        advice = advice(room.most())
    need_text, have_text = need_and_have_texts(need, room.have)
    raise MemoryWontFit(step + " would need about " + need_text
                        + " of memory, but this process can get "
                        + have_text + " (" + limit + "): " + advice
                        + "; or give " + OPTION_PAST + " to run it anyway")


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


# What to do about an out-of-memory that no step foresaw.
_GENERAL_ADVICE = ("give the process more memory or a smaller problem (a "
                   "lower strength, a bounded pool, a smaller --ub)")


def memory_error_line(error):
    """The one line that ends a command stopped by `error`."""
    if isinstance(error, (MemoryWontFit, OutOfMemory)):
        return str(error)
    detail = str(error) or "no memory left"
    return ("Out of memory while running the command: " + detail + "; "
            + _GENERAL_ADVICE)


# What the interpreter raises when the C library cannot start a thread:
# the new thread's stack did not fit in what the process can map, or the
# user's limit of processes was reached.
_THREAD_NOT_STARTED = "can't start new thread"


def thread_start_failure_line(error):
    """The one line that ends a command whose timer thread could not be
    started, or None when `error` is another `RuntimeError`."""
    if str(error) != _THREAD_NOT_STARTED:
        return None
    return ("Out of memory while running the command: a timer thread could "
            "not be started (no room for its stack, or the limit of "
            "processes, ulimit -u, reached); " + _GENERAL_ADVICE)
