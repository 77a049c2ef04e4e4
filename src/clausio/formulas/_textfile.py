"""Opening formula files that may be compressed, chosen by the file name's suffix."""

import bz2
import gzip
import lzma
from contextlib import contextmanager

# lzma.open reads both the .xz container and the older .lzma one.
_OPENERS = {".xz": lzma.open, ".lzma": lzma.open, ".gz": gzip.open, ".bz2": bz2.open}

# What the decompressors raise while reading damaged or cut-off data (bz2
# raises a plain OSError, gzip a subclass of it).
_DAMAGE = (lzma.LZMAError, EOFError, OSError)


# "utf-8-sig" skips the byte-order mark that some editors write first.
_ENCODING = "utf-8-sig"


@contextmanager
def open_text(path, errors="replace"):
    """Yield a text stream over `path`, decompressing .xz, .lzma, .gz and .bz2 files.

    The text is UTF-8; bytes that are not are read as `errors` says (a
    codec error handler: by default U+FFFD stands for them, "strict" makes
    them raise ``UnicodeDecodeError`` while the stream is read).  A missing
    or unreadable file raises ``OSError`` as open() does; damaged
    compressed data raises ``ValueError`` naming the file, so that it is
    reported like any other malformed input.
    """
    opener = next((op for suffix, op in _OPENERS.items() if path.endswith(suffix)), None)
    if opener is None:
        with open(path, "r", encoding=_ENCODING, errors=errors) as stream:
            yield stream
        return
    with open(path, "rb") as raw:
        with opener(raw, "rt", encoding=_ENCODING, errors=errors) as stream:
            # The parsers reading the stream raise only ValueError, so an
            # error of these kinds comes from decompression.
            try:
                yield stream
            except _DAMAGE as error:
                raise ValueError("%s: damaged compressed data: %s" % (path, error)) from error
