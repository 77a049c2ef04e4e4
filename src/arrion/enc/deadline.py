"""The time given to build an encoding."""
import time


class EncodingTimeout(Exception):
    """The time given to build an encoding ran out before it was built."""


def check_deadline(deadline):
    """Stop an encoding whose time (a `time.time()` instant) is up."""
    if deadline is not None and time.time() > deadline:
        raise EncodingTimeout("The time ran out while encoding")
