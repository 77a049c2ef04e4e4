"""SAT and MaxSAT modelling and solving.

Formulas, incremental SAT solvers, pseudo-Boolean encoders and a runner for
outside solver programs.
"""
