"""Refusing an output file that cannot be written, before any work.

A suite can take long to build; finding out only then that it cannot be
written loses it.
"""
import os
import stat
import sys

# File systems through which the kernel shows and takes its own state
# (/proc, /sys and the like): their files hold no suite, a write to them
# fails or changes a setting, and their folders take no new file.
PSEUDO_FILE_SYSTEMS = frozenset((
    "proc", "sysfs", "cgroup", "cgroup2", "debugfs", "tracefs",
    "securityfs", "configfs", "pstore", "bpf", "efivarfs", "fusectl",
    "binfmt_misc", "selinuxfs", "mqueue", "hugetlbfs", "nsfs"))

MOUNT_TABLE = "/proc/self/mountinfo"

# Character devices that take a suite: the null device, a terminal (told by
# isatty on the open device), and what standard output or error already
# are.  Another one (/dev/full, /dev/zero, /dev/kmsg, a watchdog) fails the
# write, swallows or misplaces the suite, or acts when it is opened, so
# only devices of the terminal majors (virtual consoles and serial lines,
# /dev/tty and the console, the pseudo-terminals) are opened to ask.
_TERMINAL_MAJORS = frozenset([4, 5] + list(range(136, 144)))
# The pseudo-terminal multiplexer: opening it makes a new terminal pair
# whose other end nobody reads; the suite would vanish or the run block.
_PTY_MULTIPLEXER = (5, 2)


def file_system_type(device):
    """The type of the mounted file system whose device number is
    `device` (a `st_dev`), or None when the mount table does not say."""
    wanted = "%d:%d" % (os.major(device), os.minor(device))
    try:
        with open(MOUNT_TABLE, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                fields = line.split()
                # ID, parent ID, major:minor, root, mount point, options,
                # optional fields up to "-", then the type.
                if len(fields) > 2 and fields[2] == wanted \
                        and "-" in fields[6:]:
                    rest = fields[fields.index("-", 6) + 1:]
                    if rest:
                        return rest[0]
    except OSError:
        pass
    return None


def _pseudo_file_system(device):
    kind = file_system_type(device)
    return kind if kind in PSEUDO_FILE_SYSTEMS else None


def _takes_a_suite(path, status):
    """Whether the character device `path` (of `status`) takes a suite."""
    rdev = status.st_rdev
    try:
        if rdev == os.stat(os.devnull).st_rdev:
            return True
    except OSError:
        pass
    # The device standard output or error goes to, as the user chose it.
    for fd in (1, 2):
        try:
            own = os.fstat(fd)
        except OSError:
            continue
        if (own.st_dev, own.st_ino) == (status.st_dev, status.st_ino):
            return True
    device = (os.major(rdev), os.minor(rdev))
    if device[0] not in _TERMINAL_MAJORS or device == _PTY_MULTIPLEXER:
        return False
    return _is_a_terminal(path)


def _is_a_terminal(path):
    """Whether `path` opens as a terminal: /dev/tty without a controlling
    terminal, or a serial line without its hardware, does not open."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        return os.isatty(fd)
    finally:
        os.close(fd)


def output_file_problem(path):
    """Why the suite could not be written to `path`, or None if it can.

    Mirrors how the suite is written: a regular file is replaced through a
    new file in its folder (or, in a folder closed to new files, written in
    place); anything else, such as a device or a pipe, is written directly.
    A place on a pseudo file system (/proc, /sys) and a character device
    other than the null device and a terminal take no suite.
    """
    if not path:
        return "the path is empty"
    if path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)):
        return "the path names a folder"
    try:
        status = os.stat(path)
    except FileNotFoundError:
        status = None
    except OSError as err:
        # A file where a folder should be, a loop of links, no access.
        return err.strerror
    if status is not None:
        if stat.S_ISDIR(status.st_mode):
            return "it is a folder"
        kind = _pseudo_file_system(status.st_dev)
        if kind is not None:
            return "it is on the pseudo file system " + kind
        if stat.S_ISCHR(status.st_mode) \
                and not _takes_a_suite(path, status):
            return "it is a character device, neither a terminal nor " \
                + os.devnull
        if not stat.S_ISREG(status.st_mode):
            return None if os.access(path, os.W_OK) else "it is not writable"

    # Through a symbolic link the file it points to is written.
    folder = os.path.dirname(os.path.realpath(path))
    shown = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        if os.path.isdir(shown):
            shown = folder  # a link into a folder that is gone
        return "the folder '" + shown + "' does not exist"
    kind = _pseudo_file_system(os.stat(folder).st_dev)
    if kind is not None:
        return "the folder '" + shown + "' is on the pseudo file system " \
            + kind
    if os.access(folder, os.W_OK | os.X_OK):
        return None
    if status is not None and os.access(path, os.W_OK):
        return None
    return "the folder '" + shown + "' is not writable"


def same_file_problem(output, inputs, reader="the command",
                      action="reads"):
    """Why `output` may not be written because it is one of the files that
    are read (or, by `action`, written): `inputs` holds (what, path) pairs
    such as ("the model file", path), compared by device and inode, so that
    any path, symbolic link or hard link to an input counts. None when it
    is none of them.

    Only a regular file is compared: it is replaced by the output, whereas
    a device or a pipe (the terminal a model is typed on and a suite shown
    on) is written to and loses nothing.
    """
    try:
        written = os.stat(output)
    except (OSError, ValueError):
        return None  # nothing there yet, or refused for its own reason
    if not stat.S_ISREG(written.st_mode):
        return None
    for what, path in inputs:
        try:
            read = os.stat(path)
        except (OSError, ValueError):
            continue
        if (read.st_dev, read.st_ino) == (written.st_dev, written.st_ino):
            return ("it is the same file as " + what + " '" + str(path)
                    + "', which " + reader + " " + action)
    return None


def refuse_output_over_input(args):
    """End the run with status 1 when its output file is one of the files
    it reads: writing it would destroy the input, and with it the result.

    A command tells its output and inputs through its `output_and_inputs`
    default, a function of the arguments."""
    output_and_inputs = getattr(args, "output_and_inputs", None)
    if output_and_inputs is None:
        return
    output, inputs = output_and_inputs(args)
    if output is None:
        return
    problem = same_file_problem(output, inputs)
    if problem is not None:
        sys.exit("Cannot write the output file '" + str(output) + "': "
                 + problem)


def refuse_unwritable_out_file(args):
    """End the run with status 1 when `--out-file` cannot be written."""
    path = getattr(args, "out_file", None)
    if path is None:
        return
    problem = output_file_problem(path)
    if problem is not None:
        # Printed on standard error by the interpreter, with status 1.
        sys.exit("Cannot write the output file '" + path + "': " + problem)
