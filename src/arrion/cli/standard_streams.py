"""Standard output and error that are closed, full or gone.

Set up first by the command's entry, before any other module loads:

- A standard descriptor (0, 1, 2) that is not open gets the null device, so
  that no file the run opens later takes its number: a message meant for a
  closed standard error would otherwise land in that file, or in standard
  output. Messages to a closed standard error are dropped.
- Standard output that is closed at the start takes no suite: without
  `--out-file` the run is refused in one line before any work; with it the
  run goes on, its progress lines going nowhere.
- A write to standard output that fails later (the reader went away, no
  space, an I/O error) drops what follows for standard output only: the
  run goes on and writes its `--out-file`, and ends with status 1, silently
  for a reader that went away (`| head`), else with one line naming the
  cause.
"""
import errno
import os
import sys

STANDARD_DESCRIPTORS = (0, 1, 2)
STDOUT = 1
STDERR = 2

CLOSED_STDOUT_LINE = "standard output is closed; give --out-file"

_closed_at_start = frozenset()


def _is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def _null_on(fd):
    """Put the null device on descriptor `fd`, inherited by children."""
    null = os.open(os.devnull, os.O_RDWR)
    if null != fd:
        os.dup2(null, fd)
        os.close(null)
    else:
        os.set_inheritable(fd, True)


def hold_closed_descriptors():
    """Put the null device on each standard descriptor that is not open,
    and give Python streams to those it left without; returns the set of
    descriptors that were closed."""
    global _closed_at_start
    closed = frozenset(fd for fd in STANDARD_DESCRIPTORS if not _is_open(fd))
    # In ascending order each open takes the lowest free number, its own.
    for fd in sorted(closed):
        _null_on(fd)
    if STDOUT in closed or sys.stdout is None:
        sys.stdout = open(STDOUT, "w", closefd=False)
    if STDERR in closed or sys.stderr is None:
        sys.stderr = open(STDERR, "w", closefd=False,
                          errors="backslashreplace")
    _closed_at_start = closed
    return closed


def stdout_closed_at_start():
    return STDOUT in _closed_at_start


class StdoutGuard:
    """Standard output whose first failing write or flush is noted, after
    which all that is written to it goes nowhere."""

    def __init__(self, stream):
        self._stream = stream
        self.failure = None

    def write(self, text):
        if self.failure is None:
            try:
                return self._stream.write(text)
            except OSError as err:
                self.failed(err)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if self.failure is None:
            try:
                self._stream.flush()
            except OSError as err:
                self.failed(err)

    def failed(self, err):
        """Note `err`, and point the descriptor at the null device, so that
        what is still buffered, and the flush at exit, go nowhere too."""
        if self.failure is None:
            self.failure = err
        try:
            _null_on(self._stream.fileno())
            self._stream.flush()
        except (OSError, ValueError):
            pass

    def __getattr__(self, name):
        return getattr(self._stream, name)


def guard_stdout():
    """Make sys.stdout a StdoutGuard (once)."""
    if not isinstance(sys.stdout, StdoutGuard):
        sys.stdout = StdoutGuard(sys.stdout)
    return sys.stdout


def stdout_failed(err):
    """Note a failed write to standard output made outside sys.stdout (a
    view over its descriptor in another encoding)."""
    stream = sys.stdout
    if isinstance(stream, StdoutGuard):
        stream.failed(err)
    else:
        raise err


def refuse_closed_stdout(args):
    """End the run at once when standard output was closed at the start and
    it would take the suite (no `--out-file`)."""
    if not stdout_closed_at_start():
        return
    if not hasattr(args, "out_file"):
        return  # a command that writes its own files (ZOR-E)
    if getattr(args, "parallel_num_pools", None) is not None:
        return  # the parallel master: the suites are its jobs' files
    if args.out_file is None or _names_stdout(args.out_file):
        sys.exit(CLOSED_STDOUT_LINE)


def _names_stdout(path):
    path = os.path.abspath(path)
    return path in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1",
                    "/proc/" + str(os.getpid()) + "/fd/1")


def end_text_only_status():
    """End --help or --version, whose text is all they give: with standard
    output closed at the start or failing, that text is lost."""
    if stdout_closed_at_start():
        sys.exit("Cannot write to standard output: it is closed")
    end_status()


def end_status():
    """End the run with status 1 when a write to standard output failed:
    silently when its reader went away, else with one line."""
    stream = sys.stdout
    if not isinstance(stream, StdoutGuard):
        return
    stream.flush()
    err = stream.failure
    if err is None:
        return
    if err.errno == errno.EPIPE:
        sys.exit(1)
    sys.exit("Cannot write to standard output: "
             + (err.strerror or os.strerror(err.errno or 0) or str(err)))
