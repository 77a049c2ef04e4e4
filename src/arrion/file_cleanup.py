"""Clean-up shared by the writers that go through a temporary file."""
import os


def remove_if_present(path):
    """Delete `path`; one already gone (moved into place, or removed by
    someone else) is no error."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
