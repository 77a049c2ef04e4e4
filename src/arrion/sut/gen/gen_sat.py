"""SUT models from CNF formulas.

A formula is narrowed by random assumptions until a seeded SAT solver needs
a chosen number of conflicts to solve it; the sub-problem that remains is
simplified, renumbered, and written as an `.arrion` model whose parameters
are two-valued variables of it.

Every expected failure is a `ValueError` with a fixed text; nothing is
printed.
"""
import os
import random
import tempfile

from clausio.formulas import CNF
from clausio.solvers.sat import Glucose41
from clausio.thread_start import Timer
from arrion.cleanup.file_cleanup import (remove_if_present,
                                         signals_deferred,
                                         termination_unwinds)

# Solver seeds are drawn from 0 up to, not including, this number.
SEED_RANGE = 10000000


# --- satisfiable sub-problem search -----------------------------------------

def _num_conflicts_and_model(s, assumps, seed, timeout):
    """One seeded solve under `assumps`: (conflicts of this solve, model)."""
    prev_confl = s.num_conflicts()
    s.set("seed", seed)
    # A timer that fired just after the previous solve returned would leave
    # its interrupt pending and cut this solve short before it starts.
    s.clear_interrupt()
    timer = Timer(timeout, s.interrupt)
    timer.start()
    try:
        is_sat = s.solve(assumps)
    finally:
        timer.cancel()
    if not is_sat:
        if is_sat is False:
            reason = "is UNSAT"
        else:
            reason = "could not be solved within " + str(timeout) + "s"
        raise ValueError("Formula " + reason)
    return s.num_conflicts() - prev_confl, s.model()


def solve_subproblem(sat, assumps, seeds, timeout):
    """One try: a solve per seed; (one of the models, average conflicts)."""
    total_confl = 0
    models = []
    for seed in seeds:
        n_confl, model = _num_conflicts_and_model(sat, assumps, seed, timeout)
        total_confl += n_confl
        models.append(model)
    return random.choice(models), total_confl / len(seeds)


def find_satisfiable_subproblem(instance, n_params, min_confl, max_confl,
                                max_tries, inc_assumps, dec_assumps, seeds,
                                timeout):
    """Search assumptions under which the formula of `instance` stays
    satisfiable, keeps `n_params` variables unfixed and takes between
    `min_confl` and `max_confl` conflicts on average over `seeds`.

    Returns (literals fixed by the accepted assumptions, loaded formula).
    """
    if len(seeds) == 0:
        raise ValueError("At least one seed is needed to measure conflicts")

    sat = Glucose41(propagation=True)
    sat.set_incremental()
    formula = sat.load_cnf(str(instance), return_complete=True)
    sat.set("rnd-freq", 0.5)
    sat.set("rnd-pol-freq", 0.5)
    assumps = set()

    def propagate(assumps):
        units = sat.get_trail(0)
        _, implied = sat.propagate(units + list(assumps))
        return set(implied).union(units)

    def has_alive_vars():
        return sat.max_var() - len(propagate(assumps)) >= n_params

    model, confl = solve_subproblem(sat, assumps, seeds, timeout)
    if confl < min_confl or not has_alive_vars() or model is None:
        raise ValueError("Formula not suitable for creating a SUT")

    tries = 1
    while tries < max_tries:
        if confl < min_confl or not has_alive_vars():
            # Too easy, or too few variables left: drop assumptions.
            if not assumps:
                raise ValueError("Could not simplify the subproblem further")
            kept = max(0, len(assumps) - dec_assumps)
            shrunk = len(assumps) > kept
            assumps = set(random.sample(list(assumps), kept))
            if not shrunk and not has_alive_vars():
                # Nothing was removed and no try can run: the next pass
                # would find the same state again, for ever.
                raise ValueError("Could not simplify the subproblem further")
        elif confl > max_confl:
            # Too hard: fix more variables as the latest model has them.
            free_lits = [lit for lit in set(model) if lit not in assumps]
            assumps.update(random.sample(free_lits, inc_assumps))
        else:
            return propagate(assumps), formula
        if has_alive_vars():
            model, confl = solve_subproblem(sat, assumps, seeds, timeout)
            tries += 1
    raise ValueError("Could not find a suitable subproblem within 'max_tries'")


# --- simplification and renumbering ------------------------------------------

class VarMngr:
    """Dense renumbering of variables from 1, in order of first translation."""

    def __init__(self):
        self.var_mngr = {}
        self.counter = 1

    def translate_lit(self, lit):
        sign = 1 if lit > 0 else -1
        var = abs(lit)
        new_var = self.var_mngr.get(var)
        if new_var is None:
            new_var = self.counter
            self.var_mngr[var] = new_var
            self.counter += 1
        return new_var * sign


def simplify(formula, assumps):
    """The clauses of `formula` under the fixed literals `assumps`:
    satisfied clauses dropped, false literals removed, variables renumbered.

    `assumps` must be closed under unit propagation, so that every clause
    left keeps at least two literals.
    """
    new_formula = CNF()
    assumps = set(assumps)
    opposite = {-lit for lit in assumps}
    var_mngr = VarMngr()
    for clause in formula.clauses:
        new_clause = []
        for lit in clause:
            if lit in assumps:
                break
            if lit in opposite:
                continue
            new_clause.append(var_mngr.translate_lit(lit))
        else:
            if len(new_clause) < 2:
                raise AssertionError((new_clause, assumps))
            new_formula.add_clause(new_clause)
    return new_formula


# --- model generation --------------------------------------------------------

def param_declaration(var):
    """Comment text declaring variable `var` as a two-valued parameter."""
    return "p" + str(var) + ": " + str(var) + "," + str(-var)


def gen_sut(instance, timeout, n_params, out_file, n_seeds=5, max_confl=10000,
            min_confl=5000, inc_assumps=10, dec_assumps=5, max_tries=100,
            seed=1):
    """Write an `.arrion` model of `n_params` two-valued parameters whose
    constraints are a satisfiable sub-problem of the CNF `instance`."""
    if n_params < 1:
        # A model without parameters cannot be read back.
        raise ValueError("Number of parameters must be at least 1: "
                         + str(n_params))
    random.seed(seed)
    seeds = random.sample(range(SEED_RANGE), n_seeds)
    assumps, formula = find_satisfiable_subproblem(
        instance, n_params, min_confl, max_confl, max_tries, inc_assumps,
        dec_assumps, seeds, timeout)
    new_formula = simplify(formula, assumps)
    params = sorted(random.sample(range(1, new_formula.max_var() + 1),
                                  n_params))
    for var in params:
        new_formula.add_comment(param_declaration(var))
    write_atomically(new_formula, out_file)


def write_atomically(formula, out_file):
    """Write `formula` as DIMACS at `out_file` through a temporary file in
    the same folder, so that a failed write leaves no partial model and two
    writers of one name never mix their contents."""
    out_file = os.fspath(out_file)
    folder, name = os.path.split(out_file)
    with termination_unwinds():
        # Until its name is known the file could not be cleaned up.
        with signals_deferred():
            fd, tmp_path = tempfile.mkstemp(dir=folder or ".",
                                            prefix="." + name + ".",
                                            suffix=".tmp")
        try:
            os.close(fd)
            formula.write_dimacs_file(tmp_path)
            # mkstemp makes the file private; give it the usual permissions.
            os.chmod(tmp_path, 0o666 & ~_current_umask())
            with signals_deferred():
                os.replace(tmp_path, out_file)
        except BaseException:
            with signals_deferred():
                remove_if_present(tmp_path)
            raise


def _current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
