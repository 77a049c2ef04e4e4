"""The orig DIVEZ-its generator: driver, pool manager and test case."""
from .test_case import TestCase
from .pool_manager import PoolManager
from .driver import RAZOVudeOrig

__all__ = ["RAZOVudeOrig", "PoolManager", "TestCase"]
