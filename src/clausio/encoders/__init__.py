"""Clause encodings of constraints (module ``clausio.encoders.pb``)."""
