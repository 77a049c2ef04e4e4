"""DIVEZ-its options that the chosen implementation cannot honour.

They are refused in one line before any work, never taken and then
ignored: the fast pool has no tuple range, refinement or warm start, and
`--impl orig` has no warm start. The same test tells which advice runs.
"""
import sys

from arrion.alg.ca.divez.parallel_divez_its import parse_tuple_text
from arrion.alg.ca.divez.pool_manager import reject_unsupported

ORIG_WARM_START_MSG = "Warm start not implemented yet for --impl orig"


def range_given(args):
    """Whether `--start-tupl` or `--end-tupl` names a combination (the
    text "None" names none)."""
    return any(text is not None and parse_tuple_text(text) is not None
               for text in (args.start_tupl, args.end_tupl))


def reject(args, ranged, warm_start, pool_impl=None):
    """Raise NotImplementedError, in the pools' words, when the run that
    `args` asks for (with `pool_impl` in place of `--pool-impl` when
    given) cannot honour a tuple range (`ranged`), its refinement or a
    warm start (`warm_start`)."""
    if args.impl == "orig":
        # Its only pool takes refinement; the range is left to validation.
        if warm_start:
            raise NotImplementedError(ORIG_WARM_START_MSG)
        return
    if (pool_impl or args.pool_impl) == "fast":
        reject_unsupported(frozenset() if ranged else None, None,
                           args.maxsat_timeout,
                           args.intermediate_maxsat_timeout, warm_start)


def runs_with(args, ranged, warm_start, pool_impl):
    """Whether the run would start with `pool_impl` as its pool: what
    advice may name."""
    try:
        reject(args, ranged, warm_start, pool_impl)
    except NotImplementedError:
        return False
    return True


def refuse(args, ranged, warm_start):
    """End the command with status 1 and the refusal's one line, when
    `reject` refuses."""
    try:
        reject(args, ranged, warm_start)
    except NotImplementedError as err:
        sys.exit(type(err).__name__ + ": " + str(err))
