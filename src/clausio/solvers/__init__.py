"""Incremental SAT solvers (module ``clausio.solvers.sat``)."""
