"""The files of the jobs of a parallel run."""
