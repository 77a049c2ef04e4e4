"""Covering-array generators driven by SAT, MaxSAT or outside tools."""
from .acts import ACTSWrapper
from .vazov import run_vazov
from .maxsat_its import run_maxsat_its
from .maxsat_mcac import run_maxsat_mcac
