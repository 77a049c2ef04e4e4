"""Standalone generator of `.arrion` models from weighted MaxSAT instances.

The instance is solved, by the built-in linear MaxSAT solver or by an
outside solver program, and its hard clauses, together with a condition on
its soft clauses that the solution found meets, become the constraints of a
model whose parameters are a random choice of the instance's variables.

Run it as a script: `python3 gen_maxsat.py <instance.wcnf> --out-file <f>`.
"""
import argparse
import random

from clausio.solvers.sat import Glucose41
from clausio.formulas.loaders import load_wcnf
from clausio.formulas import CNF
from clausio.encoders.pb import Encoder
from arrion.enc.linear import LinearMaxSat

try:
    # Run as a script, this file's folder is on the module search path.
    from maxsat_blackbox import MaxSATBlackBox
except ModuleNotFoundError as error:
    if error.name != "maxsat_blackbox":
        raise
    from arrion.sut.gen.maxsat_blackbox import MaxSATBlackBox


def _say(text):
    print(text, flush=True)


def _solve(msat_binary, wcnf, instance, msat_timeout, seed):
    """A SAT model of the instance, one entry per instance variable."""
    if msat_binary is not None:
        _say("c Solving with " + str(msat_binary) + " during "
             + str(msat_timeout) + "s")
        black_box = MaxSATBlackBox(msat_binary, max_clock_time=msat_timeout)
        black_box.run(instance)
        model = black_box.model
    else:
        _say("c Solving with Linear during " + str(msat_timeout) + "s")
        sat = Glucose41(seed=seed)
        sat.set_incremental()
        linear = LinearMaxSat(wcnf, solver=sat, seed=seed)
        found = linear.solve(msat_timeout) is not None
        model = linear.get_model() if found else None
    if model is None:
        raise ValueError("No model found for '" + str(instance) + "'")
    return model


def _prepare(msat_binary, instance, msat_timeout, seed):
    """Steps shared by both generators: the instance, its own highest
    variable, a SAT model, the output formula with the hard clauses, and
    the costs."""
    random.seed(seed)
    wcnf = load_wcnf(instance)
    # Read before solving: the built-in solver adds block variables to it.
    instance_vars = wcnf.max_var()
    model = _solve(msat_binary, wcnf, instance, msat_timeout, seed)
    formula = CNF()
    formula.add_clauses(wcnf.hard_clauses)
    cost = wcnf.cost(model)
    max_cost = wcnf.top_weight() - 1
    return wcnf, instance_vars, model, formula, cost, max_cost


def _declare_params_and_write(formula, instance_vars, model, n_params,
                              out_file):
    # The instance's own variables decide whether to draw: block variables
    # that a solver added to the instance are no parameters.
    if instance_vars > n_params:
        params = sorted(random.sample(range(1, len(model) + 1), n_params))
    else:
        params = range(1, instance_vars + 1)
    for var in params:
        formula.add_comment("p" + str(var) + ": " + str(var) + ","
                            + str(-var))
    formula.write_dimacs_file(out_file)


def gen_sut(msat_binary, instance, msat_timeout, n_params, out_file, seed):
    """Model whose soft clauses may cost at most halfway between the cost
    of the solution found and the highest possible cost."""
    wcnf, instance_vars, model, formula, cost, max_cost = _prepare(
        msat_binary, instance, msat_timeout, seed)
    bound = int((max_cost + cost) / 2)
    _say("c Found model with cost " + str(cost) + " (max cost: "
         + str(max_cost) + "). Bound: " + str(bound))

    # Indicators and encoder variables must occur nowhere else, also not
    # among instance variables that only soft clauses use.
    formula.var_manager.set_minimum_vars(instance_vars)
    b_vars = []
    weights = []
    for weight, clause in wcnf.soft_clauses:
        if len(clause) == 1:
            b_vars.append(-clause[0])
        else:
            # b is true exactly when the clause is falsified (an empty
            # clause always is).
            b = formula.var_manager.new_var()
            formula.add_clause(list(clause) + [b])
            b_vars.append(b)
            formula.add_clauses([[-lit, -b] for lit in clause])
        weights.append(weight)
    top_var, clauses = Encoder.at_most_k(
        b_vars, bound, weights, max_var=formula.var_manager.max_var(),
        encoding="mtotalizer")
    formula.var_manager.set_minimum_vars(top_var)
    formula.add_clauses(clauses)
    _say("c Finished building formula")

    _declare_params_and_write(formula, instance_vars, model, n_params,
                              out_file)


def gen_sut_simple(msat_binary, instance, msat_timeout, n_params, out_file,
                   seed):
    """Model that keeps, as hard clauses, the soft clauses that the solution
    found satisfies."""
    wcnf, instance_vars, model, formula, cost, max_cost = _prepare(
        msat_binary, instance, msat_timeout, seed)
    _say("c Found model with cost " + str(cost) + " (max cost: "
         + str(max_cost) + ")")
    for _, clause in wcnf.soft_clauses:
        if any(_is_true(lit, model) for lit in clause):
            formula.add_clause(clause)
    _declare_params_and_write(formula, instance_vars, model, n_params,
                              out_file)


def _is_true(lit, model):
    index = abs(lit) - 1
    return index < len(model) and model[index] == lit


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("instance", help="Path to the input wcnf instance")
    parser.add_argument("--msat", help="Path to MaxSAT solver")
    parser.add_argument("--msat-timeout", type=int, default=30,
                        help="Timeout for the MaxSAT solver (default: 30s)")
    parser.add_argument("--n-params", type=int, default=30)
    parser.add_argument("--out-file", required=True)
    parser.add_argument("--seed", type=int, default=1,
                        help="Random seed (default: 1)")
    return parser.parse_args()


def main(args):
    gen_sut(args.msat, args.instance, args.msat_timeout, args.n_params,
            args.out_file, args.seed)


if __name__ == "__main__":
    main(parse_args())
