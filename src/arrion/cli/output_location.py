"""Refusing an output file that cannot be written, before any work.

A suite can take long to build; finding out only then that it cannot be
written loses it.
"""
import os
import stat
import sys


def output_file_problem(path):
    """Why the suite could not be written to `path`, or None if it can.

    Mirrors how the suite is written: a regular file is replaced through a
    new file in its folder (or, in a folder closed to new files, written in
    place); anything else, such as a device or a pipe, is written directly.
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
        if not stat.S_ISREG(status.st_mode):
            return None if os.access(path, os.W_OK) else "it is not writable"

    # Through a symbolic link the file it points to is written.
    folder = os.path.dirname(os.path.realpath(path))
    shown = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        if os.path.isdir(shown):
            shown = folder  # a link into a folder that is gone
        return "the folder '" + shown + "' does not exist"
    if os.access(folder, os.W_OK | os.X_OK):
        return None
    if status is not None and os.access(path, os.W_OK):
        return None
    return "the folder '" + shown + "' is not writable"


def refuse_unwritable_out_file(args):
    """End the run with status 1 when `--out-file` cannot be written."""
    path = getattr(args, "out_file", None)
    if path is None:
        return
    problem = output_file_problem(path)
    if problem is not None:
        # Printed on standard error by the interpreter, with status 1.
        sys.exit("Cannot write the output file '" + path + "': " + problem)
