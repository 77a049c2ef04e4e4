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
    it would take the suite (no `--out-file`), or when `--out-file` opens a
    standard descriptor that was closed at the start (by its name, a link
    to it or /dev/fd/N): the null device there would take the suite."""
    if not _closed_at_start:
        return
    if not hasattr(args, "out_file"):
        return  # a command that writes its own files (ZOR-E)
    if getattr(args, "parallel_num_pools", None) is not None:
        return  # the parallel master: the suites are its jobs' files
    if args.out_file is None:
        if stdout_closed_at_start():
            sys.exit(CLOSED_STDOUT_LINE)
        return
    fd = opened_descriptor(args.out_file)
    if fd not in _closed_at_start:
        return
    if fd == STDOUT:
        sys.exit(CLOSED_STDOUT_LINE)
    sys.exit("Cannot write the output file '" + str(args.out_file)
             + "': it is " + DESCRIPTOR_NAMES[fd] + ", closed at the start")


DESCRIPTOR_NAMES = {0: "standard input", 1: "standard output",
                    2: "standard error"}
# Links followed before a path counts as a loop, as the kernel's limit.
_MAX_LINKS = 40


def opened_descriptor(path):
    """The descriptor of this process that `path` opens through its
    /proc/<pid>/fd folder (/dev/stdout, /dev/fd/N, a link to either), or
    None.  The links are followed one by one: the last one, the
    descriptor's own, names what the descriptor holds now, not its
    number."""
    own = (os.sep + "proc", str(os.getpid()))
    parts = os.path.abspath(path).split(os.sep)[1:]
    done = []
    links = 0
    while parts:
        part = parts.pop(0)
        if part in ("", "."):
            continue
        if part == "..":
            if done:
                done.pop()
            continue
        done.append(part)
        fd = _descriptor_entry(done, own)
        if fd is not None:
            return fd if not parts else None
        current = os.sep + os.path.join(*done)
        try:
            target = os.readlink(current)
        except OSError:
            continue  # no link, or no such file: taken as it is
        links += 1
        if links > _MAX_LINKS:
            return None
        done.pop()
        if target.startswith(os.sep):
            done = []
        parts = target.split(os.sep) + parts
    return None


def _descriptor_entry(parts, own):
    """The number of the descriptor that the path `parts` names as an entry
    of this process's fd folder (/proc/<pid>/fd/N, or the same below
    task/<tid>), or by the names /dev gives them, or None."""
    if parts[:1] == ["dev"]:
        if parts[1:] in (["stdin"], ["stdout"], ["stderr"]):
            return ["stdin", "stdout", "stderr"].index(parts[1])
        if len(parts) == 3 and parts[1] == "fd" and parts[2].isdigit():
            return int(parts[2])
        return None
    if len(parts) < 4 or (os.sep + parts[0], parts[1]) != own:
        return None
    middle = parts[2:-2]
    if middle and not (len(middle) == 2 and middle[0] == "task"
                       and middle[1].isdigit()):
        return None
    if parts[-2] != "fd" or not parts[-1].isdigit():
        return None
    return int(parts[-1])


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
