"""Signals and the removal of files that a run leaves when it ends."""
