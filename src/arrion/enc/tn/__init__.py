"""Tuple-number encodings: MaxSAT formulas over the tuples one test covers."""
