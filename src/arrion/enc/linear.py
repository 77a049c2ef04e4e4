"""Linear-search MaxSAT solvers: lower the cost bound after every model.

Both solvers give each soft clause a block literal that must be true for the
clause to be violated, keep "the weights of the true block literals sum to
at most k" with the framework's incremental pseudo-Boolean encoder, and
tighten k to one below the cost of every model found until no model is left,
the cost reaches 0 or a time limit interrupts the SAT solver.
"""
import functools
import math
import threading
import time

from clausio.solvers.sat import Cadical
from clausio.encoders.pb import IncrementalEncoder
from clausio.thread_start import Timer
from arrion.memory.estimates import REPEATED_WEIGHT_LIMIT, linear_maxsat_bytes
from arrion.memory import fit as memory_fit


def sink(*args, **kwargs):
    """Accept anything and do nothing (the default progress callback)."""


def _say(line, flush=True):
    print(line, flush=flush)


def _list_text(items):
    return "[" + ", ".join(str(item) for item in items) + "]"


def _cut_model(model, num_vars):
    """The first `num_vars` entries of a SAT model, one per variable.

    A variable that no clause given to the solver mentions may be missing
    from its model; it is unconstrained, so it is filled in as false.
    """
    cut = list(model[:num_vars])
    if len(cut) < num_vars:
        cut.extend(-var for var in range(len(cut) + 1, num_vars + 1))
    return cut


def _add_block_literals(formula, solver):
    """Block literal of every soft clause, in soft-clause order.

    A unit soft clause [l] is violated exactly when -l holds. A longer one
    gets a fresh formula variable b and the hard clause [b] + C, so a false b
    forces the clause to hold.
    """
    block_vars = []
    for _, clause in formula.soft_clauses:
        if len(clause) == 1:
            block_vars.append(-clause[0])
        else:
            block = formula.new_var()
            solver.add_clause([block] + list(clause))
            block_vars.append(block)
    return block_vars


def _counting_tree(block_vars, weights, max_var):
    """The encoder of "cost at most k", refused at once when its counting
    tree cannot fit. Small weights count each literal as often as its
    weight; larger ones get a tree capped by the bound, not estimated."""
    divisor = functools.reduce(math.gcd, weights, 0) or 1
    total = sum(weights) // divisor
    if total <= REPEATED_WEIGHT_LIMIT * len(weights):
        memory_fit.refuse_unless_fits(
            linear_maxsat_bytes(total),
            "The linear MaxSAT solver's counting tree over "
            + format(len(weights), ",") + " soft clauses",
            "give the solver a smaller formula")
    return IncrementalEncoder(block_vars, bound=sum(weights), weights=weights,
                              max_var=max_var)


def _own_solver_unless_given(solver, seed):
    """The caller's solver untouched, or a new Cadical seeded with `seed`."""
    if solver is not None:
        return solver
    solver = Cadical()
    solver.set('seed', seed)
    return solver


def _take_model(maxsat, model):
    """Cost of a model just found; it becomes the best one unless dearer."""
    cost = maxsat.formula.cost(_cut_model(model, maxsat.num_vars))
    if cost <= maxsat.best_cost:
        if maxsat.verbose:
            _say("c Cost: " + str(cost) + "; Best Cost: "
                 + str(maxsat.best_cost))
        maxsat.best_model_ = model
        maxsat.best_cost = cost
    if maxsat.verbose:
        _say("o " + str(cost))
    return cost


class _SearchTimers:
    """The overall and the intermediate timer of one search.

    Both interrupt the solver and set the interrupted mark. The mark is set
    before the interrupt is requested, so a solver call that returns because
    of the interrupt always finds it set and the search cannot mistake an
    interrupted call for a proof.
    """

    def __init__(self, solver, timeout, intermediate_timeout):
        self._solver = solver
        self._mark = threading.Event()
        self._interval = intermediate_timeout if intermediate_timeout else None
        self._overall = self._start(timeout) if timeout else None
        try:
            self._intermediate = (self._start(self._interval)
                                  if self._interval else None)
        except BaseException:
            # No overall timer may outlive a search that did not begin.
            if self._overall is not None:
                self._overall.cancel()
            raise

    @property
    def interrupted(self):
        return self._mark.is_set()

    def _start(self, interval):
        # The timer gets the solver and the mark, not this object: a timer
        # that pointed back here would form a cycle that keeps the solver
        # (often gigabytes) alive until the cyclic collector runs, which a
        # run that freezes the collector's generations may never do.
        timer = Timer(
            interval, functools.partial(_interrupt_solver, self._mark,
                                        self._solver))
        timer.daemon = True
        timer.start()
        return timer

    def after_solver_call(self):
        """Re-arm the per-call limit for the next call, unless interrupted."""
        if self._interval is None:
            return
        # A handler that is already under way cannot be cancelled; waiting
        # for it keeps a late interrupt from reaching the solver after the
        # search (and, for a reused solver, from cutting the next one short).
        self._intermediate.cancel()
        self._intermediate.join()
        if not self.interrupted:
            self._intermediate = self._start(self._interval)

    def cancel(self):
        """Stop both timers; wait for a handler that is already running, so
        that no timer of this search touches the solver afterwards."""
        for timer in (self._overall, self._intermediate):
            if timer is not None:
                timer.cancel()
                timer.join()
        # The search is over: hold nothing that keeps its solver alive.
        self._overall = self._intermediate = self._solver = None


def _interrupt_solver(mark, solver):
    """Timer action: set the interrupted mark, then interrupt the solver."""
    mark.set()
    solver.interrupt()


def _timed_search(solver, timeout, intermediate_timeout, verbose, search):
    """Run `search(timers)` under the search's two timers; return its cost.

    A quiet search still reports its last cost; a verbose one has printed
    every cost already.
    """
    timers = _SearchTimers(solver, timeout, intermediate_timeout)
    try:
        cost = search(timers)
    finally:
        timers.cancel()
    if not verbose:
        _say("o " + str(cost))
    return cost


class LinearMaxSat:
    """Linear search from above over one SAT solver; one search per object."""

    def __init__(self, formula, solver=None, opt_callback_func=None, seed=1234,
                 not_decide_vars=[], decide_card_vars=True, verbose=True):
        self.formula = formula
        self.num_vars = formula.max_var()
        self.solver = _own_solver_unless_given(solver, seed)
        self.verbose = verbose
        self.weights = [weight for weight, _ in formula.soft_clauses]
        self.opt_callback_func = (opt_callback_func
                                  if opt_callback_func is not None else sink)
        self.not_decide_vars = not_decide_vars
        self.decide_card_vars = decide_card_vars
        self.block_vars = []
        self.best_model_ = None
        self.best_cost = float('inf')

    def solve(self, timeout=None, intermediate_timeout=None):
        """Search for cheaper and cheaper models; return the last cost or None.

        `timeout` limits the whole search and `intermediate_timeout` each
        solver call, in seconds; None or 0 means no limit.
        """
        start_time = time.time()
        self.solver.add_clauses(self.formula.hard_clauses)
        self.block_vars = _add_block_literals(self.formula, self.solver)
        incr_atmost_k = _counting_tree(self.block_vars, self.weights,
                                       self.formula.max_var())
        encoder_top = None
        try:
            encoder_top, init_clauses = incr_atmost_k.get_init_clauses()
            self.solver.add_clauses(init_clauses)
        except AssertionError:
            pass  # the search then runs without the initial bound clauses
        self._withhold_decisions(encoder_top)

        return _timed_search(
            self.solver, timeout, intermediate_timeout, self.verbose,
            lambda timers: self._search(incr_atmost_k, timers, start_time))

    def _withhold_decisions(self, encoder_top):
        if not self.decide_card_vars:
            formula_vars = self.formula.num_vars
            # Without a known encoder top, no encoder variable is known.
            top = encoder_top if encoder_top is not None else formula_vars
            card_vars = list(range(formula_vars + 1, top + 1))
            for var in card_vars:
                self.solver.set_decision_var(var, False)
            if self.verbose:
                _say("c Not deciding over " + _list_text(card_vars)
                     + " vars (Num vars formula: " + str(formula_vars) + ")")
        if self.verbose:
            _say("c Not deciding over " + _list_text(self.not_decide_vars)
                 + " vars")
        for lit in self.not_decide_vars:
            self.solver.set_decision_var(abs(lit), False)

    def _search(self, incr_atmost_k, timers, start_time):
        self.best_model_ = None
        self.best_cost = float('inf')
        cost = None
        while True:
            found = self.solver.solve()
            timers.after_solver_call()
            if not found:
                _say(_status_line(timers.interrupted, cost))
                return cost
            cost = _take_model(self, self.solver.model())
            self.opt_callback_func(cost, time.time(), start_time)
            if cost == 0:
                _say("s OPTIMUM FOUND", flush=False)
                return cost
            _, clauses = incr_atmost_k.extend(cost - 1)
            self.solver.add_clauses(clauses)

    def get_model(self):
        """The best model cut to the formula's own variables."""
        return _best_model(self.best_model_, self.num_vars)


class IncrementalLinearMaxSat:
    """Linear search over one reused solver, under changing assumptions.

    Hard clauses, block literals and the encoder's initial clauses go into
    the solver once. Each search binds its cost bounds only through its own
    assumptions (a unit bound through its literal, any other bound through an
    activation variable kept in `_cache`), so the next search starts without
    a bound.
    """

    def __init__(self, formula, solver=None, seed=1234, verbose=True):
        self.formula = formula
        self.num_vars = formula.max_var()
        self.solver = _own_solver_unless_given(solver, seed)
        self.verbose = verbose
        self.weights = [weight for weight, _ in formula.soft_clauses]
        self.solver.add_clauses(formula.hard_clauses)
        self.block_vars = _add_block_literals(formula, self.solver)
        self.incr_atmost_k = _counting_tree(self.block_vars, self.weights,
                                            formula.max_var())
        # Highest variable that the formula or the encoder may use: activation
        # variables must lie above it.
        self._top_var = formula.max_var()
        try:
            encoder_top, init_clauses = self.incr_atmost_k.get_init_clauses()
            self._raise_top_var(encoder_top)
            self.solver.add_clauses(init_clauses)
        except AssertionError:
            pass  # go on without the initial bound clauses
        self._cache = {}
        self.assumptions = []
        self.best_model_ = None
        self.best_cost = float('inf')

    def _raise_top_var(self, var):
        if var is not None and var > self._top_var:
            self._top_var = var

    def _new_activation_var(self):
        var = self.solver.new_var()
        while var <= self._top_var:
            var = self.solver.new_var()
        return var

    def solve(self, assumptions=[], timeout=None, intermediate_timeout=None):
        """One complete search under `assumptions`; return its last cost."""
        self.assumptions = list(assumptions)
        self.solver.clear_interrupt()
        return _timed_search(self.solver, timeout, intermediate_timeout,
                             self.verbose, self._search)

    def _search(self, timers):
        self.best_model_ = None
        self.best_cost = float('inf')
        cost = None
        while True:
            found = self.solver.solve(self.assumptions)
            timers.after_solver_call()
            if not found:
                _say(_status_line(timers.interrupted, cost))
                return cost
            cost = _take_model(self, self.solver.model())
            if cost == 0:
                _say("s OPTIMUM FOUND", flush=False)
                return cost
            self.assumptions.append(self._bound_literal(cost - 1))

    def _bound_literal(self, bound):
        """Literal that, assumed, enforces "cost at most `bound`"."""
        encoder_top, clauses = self.incr_atmost_k.extend(bound)
        self._raise_top_var(encoder_top)
        if len(clauses) == 1 and len(clauses[0]) == 1:
            return clauses[0][0]
        if bound in self._cache:
            return self._cache[bound]
        act = self._new_activation_var()
        for clause in clauses:
            self.solver.add_clause([-act] + list(clause))
        self._cache[bound] = act
        return act

    def get_model(self):
        """The best model of the last search, cut to the formula's vars."""
        return _best_model(self.best_model_, self.num_vars)


def _status_line(interrupted, cost):
    if interrupted:
        return "s UNKNOWN"
    return "s OPTIMUM FOUND" if cost is not None else "s UNSATISFIABLE"


def _best_model(best_model, num_vars):
    if best_model is None:
        raise RuntimeError("No model: the last search found none")
    return _cut_model(best_model, num_vars)
