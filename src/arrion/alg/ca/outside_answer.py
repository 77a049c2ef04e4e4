"""Checking an outside MaxSAT program's answer before it becomes a suite.

The program is the user's and may be wrong: a model that breaks a hard
clause decodes into tests that break constraints or miss tuples, and a
cost that disagrees with the model decodes rows that the model never
filled. The built-in solver's answers need no such check.
"""

__all__ = ["WrongAnswer", "checked_cost"]


class WrongAnswer(ValueError):
    """The answer does not fit the formula; the message says where."""


def checked_cost(formula, model, reported_cost, lb, ub):
    """The cost of ``model``, after checking it against ``formula``.

    ``model`` must assign every variable and satisfy every hard clause,
    and its cost must give between ``lb`` and ``ub`` tests;
    ``reported_cost`` (the program's "o" line, None when the program wrote
    none before its model) must equal the weight of the soft clauses that
    the model falsifies. Raises ``WrongAnswer`` otherwise.
    """
    if len(model) < formula.nv:
        raise WrongAnswer("its model line holds " + str(len(model))
                          + " values for the formula's " + str(formula.nv)
                          + " variables")
    true_literals = set(model)
    for number, clause in enumerate(formula.hard_clauses, 1):
        if true_literals.isdisjoint(clause):
            raise WrongAnswer(
                "its model falsifies hard clause " + str(number)
                + " of the formula (h " + " ".join(map(str, clause)) + " 0)")
    cost = formula.cost(model)
    if reported_cost is None:
        reported_cost = cost
    tests = lb + reported_cost
    if tests < lb:
        raise WrongAnswer("its cost " + str(reported_cost) + " gives "
                          + str(tests) + " tests, fewer than the lower bound "
                          + str(lb))
    if tests > ub:
        raise WrongAnswer("its cost " + str(reported_cost) + " gives "
                          + str(tests) + " tests, more than the upper bound "
                          + str(ub))
    if cost != reported_cost:
        raise WrongAnswer("its \"o\" line gives cost " + str(reported_cost)
                          + " but its model has cost " + str(cost))
    return cost
