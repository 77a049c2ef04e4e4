"""Progress output of the orig generator, which the time-limit report can
silence for good.

Every progress line goes through `say`, one whole line per write, under the
lock of `OUTPUT`. The time-limit report takes that lock and keeps it until
the process ends, so no line of the generator can run into or follow the
suite that the report prints.
"""
from arrion.alg.ca.divez.time_limit import GuardedOutput

OUTPUT = GuardedOutput()
say = OUTPUT.say
say_mem = OUTPUT.say_mem
