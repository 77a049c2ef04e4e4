"""Ctrl-C while the command starts.

The command's modules take a noticeable time to load (numpy, pandas, the
native modules), and the native modules' Ctrl-C handler only comes with
them.  Until then Python's own handler would raise KeyboardInterrupt in
whatever import runs, and the run would end in a long traceback.  The
entry installs this handler first, so that Ctrl-C ends the run as it does
later on: with the package's one line on standard error and the signal's
own status (130 in a shell).  The native handler replaces it once loaded.
"""
import os
import signal
import threading

# The line of the native handler (native/core/python/src/signals.cpp).
INTERRUPTED_LINE = b"SIGINT: Interrupted by Ctrl-C.\n"


def _interrupted(signum, frame):
    try:
        os.write(2, INTERRUPTED_LINE)
    except OSError:
        pass  # no standard error to say it on: the status still says it
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)


def end_at_ctrl_c():
    """From now on Ctrl-C ends the process with the one line.  As the
    native handler does, this also replaces an inherited "ignore"."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, _interrupted)


def native_handler_to_the_end():
    """Once the modules are loaded: the native handler stays in place
    until the process ends.  Python would otherwise put back the default
    action as it shuts down, since this module's handler is on its record,
    and Ctrl-C in the last moments would end the run without the line."""
    if threading.current_thread() is threading.main_thread():
        from arrion.cleanup.signal_dispositions import native_handler_kept
        native_handler_kept(signal.SIGINT, _interrupted)
