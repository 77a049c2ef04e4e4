from arrion.alg.ca.divez.divez_its import RAZOVude
from arrion.alg.ca.divez.parallel_divez_its import submit_divez_workers
from arrion.alg.ca.divez.utils import nCr
