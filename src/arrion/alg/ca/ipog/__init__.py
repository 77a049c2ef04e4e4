"""IPOG covering-array generator."""
from arrion.alg.ca.ipog.ipog import IPOG
