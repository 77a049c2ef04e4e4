"""Signal handlers replaced for a block and put back exactly.

Python's signal module only knows the handlers set through it.  The
package's native modules install their own handlers (Ctrl-C prints
"SIGINT: Interrupted by Ctrl-C." and ends the process by the signal), and
Python still reports the handler it had set before them; putting that one
back would silently drop the native handler.  So the disposition the C
library holds is saved too, and both views are restored on the way out.
"""
import contextlib
import ctypes
import signal

# Room for the C library's struct sigaction (152 bytes on x86-64 glibc),
# kept as opaque bytes: only its first field, the handler, is read.
_SIGACTION_SIZE = 512
_SIG_IGN_ADDRESS = 1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.sigaction.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_libc.sigaction.restype = ctypes.c_int


def _read_action(signum):
    action = ctypes.create_string_buffer(_SIGACTION_SIZE)
    if _libc.sigaction(signum, None, action) != 0:
        raise OSError(ctypes.get_errno(), "sigaction failed")
    return action


def _write_action(signum, action):
    if _libc.sigaction(signum, action, None) != 0:
        raise OSError(ctypes.get_errno(), "sigaction failed")


def is_ignored(signum):
    """Whether the process ignores `signum`, whoever set that."""
    return _handler_address(_read_action(signum)) == _SIG_IGN_ADDRESS


def _handler_address(action):
    return ctypes.c_void_p.from_buffer(action).value


def native_handler_kept(signum, python_handler):
    """Leave `signum` to the handler the C library holds, when that is not
    Python's own, and make Python's record of it the default action.

    At its finalization Python puts back the default action of every
    signal for which it records a handler of its own, a native handler
    included; with the default action on record it leaves the signal
    alone.  `python_handler` is the Python handler in place before the
    native one came: when no native handler replaced it, it stays.
    Returns whether the native handler was found and kept.
    """
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signum})
    try:
        held = _read_action(signum)
        signal.signal(signum, python_handler)
        if _handler_address(_read_action(signum)) == _handler_address(held):
            return False  # Python's own handler: nothing native to keep
        signal.signal(signum, signal.SIG_DFL)
        _write_action(signum, held)
        return True
    finally:
        # A signal that came meanwhile now meets the handler kept.
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


@contextlib.contextmanager
def handlers_replaced(handlers):
    """Within the block, `handlers` (signal number to Python handler) are
    in place; afterwards exactly the dispositions found before are back,
    a native handler included.  Signals of the set that arrive while the
    old ones are put back wait and then meet the old handler."""
    saved = {}
    try:
        # A signal may meet a new handler before the others are in place:
        # whatever was replaced by then is put back all the same.
        for signum, handler in handlers.items():
            saved[signum] = (_read_action(signum), signal.getsignal(signum))
            signal.signal(signum, handler)
        yield
    finally:
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, saved)
        try:
            for signum, (action, python_handler) in saved.items():
                # Python's own record first (a handler set outside Python
                # has none: Python records the default), then the real one.
                signal.signal(signum, signal.SIG_DFL
                              if python_handler is None else python_handler)
                _write_action(signum, action)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
