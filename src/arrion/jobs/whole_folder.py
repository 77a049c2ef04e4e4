"""Making a folder that no other process ever sees without its first files.

The folder is made under a hidden temporary name beside its place, filled,
then renamed into place only where nothing has that name yet. A process
that finds the folder finds it whole; of two that make it at once, one
gets it and the other a FileExistsError.
"""
import contextlib
import ctypes
import errno
import os
import pathlib
import secrets
import shutil

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
# Room for the hidden name's dot, hex digits and suffix within a file
# name's 255 bytes, whatever the folder's name.
_NAME_KEPT = 200


def make_whole(path, fill):
    """Make the folder `path` with what `fill(made)` puts in the folder
    `made`, the folder under its temporary name. Raises FileExistsError
    when `path` exists, FileNotFoundError when its parent does not; the
    temporary folder is gone after any failure."""
    path = pathlib.Path(path)
    kept = os.fsdecode(os.fsencode(path.name)[:_NAME_KEPT])
    made = path.with_name("." + kept + "." + secrets.token_hex(6) + ".tmp")
    made.mkdir()
    try:
        fill(made)
        rename_no_replace(made, path)
    except BaseException:
        shutil.rmtree(made, ignore_errors=True)
        raise


def rename_no_replace(source, target):
    """Rename `source` to `target`, which must not exist: FileExistsError
    when it does, even when it is made meanwhile."""
    renameat2 = _renameat2()
    if renameat2 is not None:
        if renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD,
                     os.fsencode(target), _RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno()
        # Other codes are the rename's own answer; these say that the file
        # system or the kernel has no such flag.
        if code not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
            raise OSError(code, os.strerror(code), str(source), None,
                          str(target))
    # Without the flag an empty folder at `target` would be replaced: one
    # that is there already is refused here, one made in the moment
    # between the two calls is not seen.
    if os.path.lexists(target):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST),
                              str(target))
    try:
        os.rename(source, target)
    except OSError as err:
        if err.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST),
                                  str(target)) from None
        raise


def _renameat2():
    """libc's renameat2, or None where it has none."""
    with contextlib.suppress(OSError, AttributeError):
        function = ctypes.CDLL(None, use_errno=True).renameat2
        function.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                             ctypes.c_char_p, ctypes.c_uint)
        function.restype = ctypes.c_int
        return function
    return None
