"""The command's start-up: a small one, and one line when even it cannot fit.

Imported first by the command's entry, before any module that loads the
numeric library (numpy and its BLAS):

- The numeric library starts with one thread unless the user chose a number
  (arrion's own loops are native, none needs its thread pools). Each of its
  threads maps some 40 MiB of address space, so that with one a thread per
  core start-up took 390 MiB on 8 cores. The variables are set only while
  numpy loads (it reads them then), so that the programs that arrion starts
  see the environment as the user left it.
- Start-up needs about `START_UP_BYTES` of address space above what the bare
  interpreter maps. Under an address-space limit (`ulimit -v`) that leaves
  less, the numeric library would end the process with a message of its own
  or fail half-way; the command instead ends at once with one line and
  status 1. A `MemoryError` while the modules load ends it the same way.
"""
import os
import resource
import sys

# The variables by which the numeric libraries take their number of
# threads, OpenBLAS's own first.
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                    "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                    "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")
# Address space that start-up maps above the bare interpreter, measured
# with one numeric thread (95 MiB: numpy and its BLAS 81, the rest of the
# modules 14), taken on its lower side: between this and the measure, a
# module fails to load with a MemoryError, reported in the same one line.
# And what each further numeric thread adds.
START_UP_BYTES = 90 * 1024 ** 2
BYTES_PER_NUMERIC_THREAD = 40 * 1024 ** 2

ADVICE = "give the process more memory (a higher ulimit -v)"


def _mib_text(n_bytes, decimals=0):
    return format(n_bytes / 1024 ** 2, "." + str(decimals) + "f") + " MiB"


def _mib_texts(need, have):
    """Both in MiB, with the decimals it takes for them to differ."""
    decimals = 0
    while (_mib_text(need, decimals) == _mib_text(have, decimals)
           and decimals < 6):
        decimals += 1
    return _mib_text(need, decimals), _mib_text(have, decimals)


def _say_and_exit(line):
    print(line, file=sys.stderr, flush=True)
    # Nothing to clean up yet: end without unwinding the half-loaded modules.
    sys.stderr.flush()
    os._exit(1)


def _address_space_left():
    """Bytes the address-space limit leaves above the current mapping,
    None without a limit."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    try:
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
    except (OSError, ValueError, IndexError):
        return None
    return max(0, limit - mapped)


def _numeric_threads():
    """The number of threads the numeric library will start (at least 1)."""
    for name in THREAD_VARIABLES[:2]:
        try:
            return max(1, int(os.environ[name]))
        except (KeyError, ValueError):
            continue
    return 1


def memory_error_at_start_up(error):
    """True for an error that says memory ran out while modules loaded: a
    `MemoryError`, or a shared library that could not be mapped."""
    if isinstance(error, MemoryError):
        return True
    text = str(error)
    return isinstance(error, ImportError) and (
        "failed to map segment" in text or "Cannot allocate memory" in text)


def out_of_memory_line(error):
    detail = str(error).splitlines()[0] if str(error) else "no memory left"
    if isinstance(error, ImportError):
        detail = "a library could not be loaded"
    return ("Out of memory while starting arrion: " + detail + "; it needs "
            "about " + _mib_text(START_UP_BYTES) + " to start; " + ADVICE)


def _report_memory_errors(previous_hook):
    def hook(kind, error, traceback):
        if memory_error_at_start_up(error):
            # Uncaught: the command's own handler was not reached yet.
            print(out_of_memory_line(error), file=sys.stderr, flush=True)
            return
        previous_hook(kind, error, traceback)
    return hook


def start_up():
    extra_threads = _numeric_threads() - 1
    need = START_UP_BYTES + BYTES_PER_NUMERIC_THREAD * extra_threads
    have = _address_space_left()
    if have is not None and have < need:
        need_text, have_text = _mib_texts(need, have)
        _say_and_exit("Out of memory while starting arrion: it needs about "
                      + need_text + " of address space, but this process "
                      "can get " + have_text + "; " + ADVICE)
    set_here = [name for name in THREAD_VARIABLES if name not in os.environ]
    for name in set_here:
        os.environ[name] = "1"
    try:
        import numpy  # noqa: F401  (loads the numeric library now)
    except (MemoryError, ImportError) as error:
        if not memory_error_at_start_up(error):
            raise
        _say_and_exit(out_of_memory_line(error))
    finally:
        for name in set_here:
            os.environ.pop(name, None)
    # The rest of the modules load in the entry itself.
    sys.excepthook = _report_memory_errors(sys.excepthook)


start_up()
