"""Covering-array encodings: SAT and MaxSAT formulas of whole suites."""
