"""The refusal of a whole-suite encoding that cannot fit, above the model
and the encoders that it serves."""
from arrion.memory import estimates as memory_estimates
from arrion.memory import fit as memory_fit
from arrion.sut.checkers import SatForbiddenTuplChecker


def refuse_encoding_beyond_memory(sut_model, strength, ub, lb, enc, what,
                                  with_file=False):
    """Refuse at once an encoding of `ub` tests that cannot fit, saying how
    many tests would (`enc` and `what` name the encoding; `with_file`: it
    is written to a file for an outside solver too).

    An encoding that does not fit by the count of all combinations is
    counted again over the combinations that allowed tests hold.
    """
    need = memory_estimates.suite_encoding_bytes(sut_model, strength, ub, lb,
                                                 enc, with_file=with_file)
    n_combinations = None
    if not memory_fit.fits(need) and sut_model.constraints.clauses:
        # A checker of its own: the encoder's answers stay untouched.
        n_combinations = memory_estimates.encoded_combinations(
            sut_model, strength, SatForbiddenTuplChecker(sut_model))
        need = memory_estimates.suite_encoding_bytes(
            sut_model, strength, ub, lb, enc, n_combinations, with_file)

    def advice(most):
        fitting_ub = memory_estimates.largest_fitting_ub(
            sut_model, strength, lb, enc, most, n_combinations, with_file)
        return ("give a smaller --ub (at most " + str(fitting_ub)
                + " tests fit)" if fitting_ub is not None
                else "use IPOG or DIVEZ-its for this model")
    memory_fit.refuse_unless_fits(need, what + " of " + str(ub) + " tests",
                                  advice)
