"""SAT and MaxSAT modelling and solving: formulas, solvers, encoders and a runner for outside solver programs."""
