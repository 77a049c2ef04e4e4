"""Progress lines ("c ...") of the generators that encode a whole suite."""
import time


def say(*items):
    print(*items, flush=True)


def elapsed_seconds(s_time):
    """Whole seconds since `s_time`, rounded up."""
    return int(time.time() - s_time) + 1


def report_encoding_done(lb, ub, s_time):
    """Print the bounds and the seconds spent since `s_time`; return them.

    Whole seconds, rounded up: a budget reduced by them never overestimates
    what is left.
    """
    say("c LB", lb)
    say("c UB", ub)
    elapsed_time = elapsed_seconds(s_time)
    say("c Elapsed time: " + str(elapsed_time) + "s")
    return elapsed_time


def report_start(what, timeout):
    say("c Executing " + what + " with " + str(timeout) + "s out of "
        + str(timeout) + "s")
