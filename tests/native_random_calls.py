"""Seeded random calls into one native module, for a child process.

    python3 native_random_calls.py <module> <seed> <calls> [--trace]
        [--address-space MB] [--no-self-changing]

Every procedure of the module is called with arguments that are either
plausible (small ints, short lists of small ints, live handles) or junk
(wrong types, None, negative and huge ints, empty and ragged lists, handles
of another module, objects whose owner was dropped; callbacks that raise,
return the wrong type, mangle their list argument or call the module
again). Any Python exception is
fine, but a SystemError (a native call that returned a result with an
error set, or failed without one) ends the run with status 1; the process
must never die. With --trace each call is printed to standard error before
it runs, to find the one that ended a run. At the end one JSON line on
standard output gives the calls made and the exceptions they raised, by
kind.

--address-space MB limits the process's address space and makes memory
really run out for clausio: solvers get variables by the million, and the
address space is filled up to a few megabytes now and then, so that
reservations, searches, models and the interpreter itself fail for want of
memory. --no-self-changing leaves out the literals that change the list
holding them.

The module "clausio" stands for clausio's solver binding and its formulas
(ClausioCaller below).
"""
import _thread
import collections
import json
import mmap
import random
import resource
import sys
import threading

from clausio.formulas import CNF, WCNF
from clausio.solvers.sat import Cadical, Glucose41

from arrion.alg.ca.divez import fast_pool_mngr as fm
from arrion.alg.ca.divez import fast_pool_mngr_naive as fn
from arrion.alg.ca.ipog import fast_pool as fp
from arrion.sut import fast_ts as ts
from arrion.sut import fast_tupls as ft

MODULES = {"fast_tupls": ft, "fast_ts": ts, "fast_pool": fp,
           "fast_pool_mngr": fm, "fast_pool_mngr_naive": fn}

HUGE = [2**31, 2**32 + 1, 2**62, 2**63 - 1, -2**63, 2**63, 2**64, -2**64, 10**12, -10**12]

# Argument kinds of every procedure; "h" is the module's own handle (the
# receiver for the naive object's methods), "H" an object it works on.
PROCEDURES = {
    "fast_tupls": {
        "iterParamTuples": ["doms", "int", "flag", "ints", "ints"],
        "iterValTuples": ["ints", "doms", "ints", "ints"],
        "iterChunkTuples": ["doms", "int", "int"],
    },
    "fast_ts": {
        "newTestSuite": ["doms", "flag"],
        "addTestCase": ["h", "test"],
        "fixParam": ["h", "int", "int", "int"],
        "replaceTests": ["h", "tests", "int"],
        "isCovered": ["h", "pairs"],
        "iterUncovTuples": ["h", "ints", "int"],
        "iterUncovTuplesLazy": ["h", "int", "flag", "bound", "bound"],
        "shrinkWindow": ["h"],
        "setWindowStart": ["h", "int"],
        "deactivateWindow": ["h"],
        "getTestSuite": ["h", "int"],
        "getNumCovered": ["h"],
        "testSuiteSize": ["h"],
        "showTestSuite": ["h"],
        "get": ["h", "int"],
        "iterCandidateTests": ["h", "pairs"],
    },
    "fast_pool": {
        "newTuplesPool": ["doms", "int", "ints", "int"],
        "selectBestValue": ["h", "test", "ints"],
        "numCovered": ["h"],
        "numTuples": ["h"],
        "isEmpty": ["h"],
        "removeTuples": ["h", "test", "int"],
        "checkCoverage": ["h", "test", "int"],
        "iterTuples": ["h"],
        "printCovMap": ["h"],
        "horizontalExtension": ["h", "rows", "vals", "hookOrNone", "hookOrNone"],
        "verticalGrowth": ["h", "rows", "status", "hook", "hook", "hook"],
    },
    "fast_pool_mngr": {
        "newFastPoolManager": ["doms", "int", "int"],
        "more_tuples_to_cover": ["h"],
        "fill_pool": ["h"],
        "add_test_case": ["h", "test"],
        "fix_tupl": ["h", "pairs", "int"],
        "get_best_pv": ["h", "test", "ints", "intss"],
        "greatest_domain_param_tupl": ["h"],
        "next_param_tupl": ["h"],
        "first_valid_tuple": ["h", "ints"],
        "pict_heuristic": ["h"],
        "add_forbidden_tuples_from_core": ["h", "ints", "ints"],
        "testSuite": ["h"],
        "testSuiteSize": ["h"],
        "numForbidden": ["h"],
        "iter_candidate_tests": ["h", "pairs"],
    },
    "fast_pool_mngr_naive": {
        "newFastPoolManagerNaive": ["doms", "int", "int"],
        "more_tuples_to_cover": ["h"],
        "fill_pool": ["h"],
        "add_test_case": ["h", "test"],
        "get_best_pv": ["h", "pairs", "pairs"],
        "greatest_domain_param_tupl": ["h", "ints"],
        "first_valid_tuple": ["h", "ints", "pairs"],
        "add_forbidden_tuples_from_core": ["h", "ints", "ints"],
        "testSuite": ["h"],
        "testSuiteSize": ["h"],
        "numForbidden": ["h"],
    },
}

POOL_DOMAINS = [[2, 3, 2], [3, 2, 2, 2]]

CONSTRUCTORS = {"fast_ts": "newTestSuite", "fast_pool": "newTuplesPool",
                "fast_pool_mngr": "newFastPoolManager",
                "fast_pool_mngr_naive": "newFastPoolManagerNaive"}


class Caller:
    def __init__(self, name, seed):
        self.name = name
        self.module = MODULES[name]
        self.rng = random.Random(seed)
        self.handles = []    # live handles of this module
        self.iterators = []  # live iterators, stepped as calls of their own
        self.foreign = self.make_foreign()
        self.reentered = False  # a callback is making a call of its own

    # -- values ----------------------------------------------------------
    def small(self):
        if self.rng.random() < 0.03:
            return self.rng.choice(HUGE[:6])  # those that still convert
        return self.rng.randint(-2, 5)

    def junk(self):
        r = self.rng
        return r.choice([
            None, "x", 1.5, b"1", object(), {}, {1, 2}, range(3), True,
            r.choice(HUGE), [], [[]], [None], [1, [2]], [(1, 2), 3], [[0, 1], [2]],
            [r.choice(HUGE)], [(r.choice(HUGE), 0)], [(0, r.choice(HUGE))],
            [[r.choice(HUGE)]], r.choice(self.foreign) if self.foreign else None,
        ])

    def ints(self, n=None):
        n = self.rng.randint(0, 6) if n is None else n
        return [self.small() for _ in range(n)]

    def plausible(self, kind):
        r = self.rng
        if kind == "int":
            return r.choice([self.small(), self.small(), r.randint(-1, 30)])
        if kind == "flag":
            return r.random() < 0.5
        if kind == "doms":
            return [r.randint(0, 4) for _ in range(r.randint(0, 6))]
        if kind == "ints":
            return self.ints()
        if kind == "intss":
            return [self.ints() for _ in range(r.randint(0, 4))]
        if kind == "test":
            return [r.randint(-1, 4) for _ in range(r.choice([0, 2, 3, 4, 5, 6]))]
        if kind == "tests":
            return [self.plausible("test") for _ in range(r.randint(0, 3))]
        if kind == "pairs":
            return [(r.randint(-1, 6), r.randint(-1, 4)) for _ in range(r.randint(0, 4))]
        if kind == "bound":
            n = r.randint(0, 4)
            return (self.ints(n), self.ints(n if r.random() < 0.8 else None))
        if kind == "vals":
            return [r.randint(0, 2) for _ in range(r.randint(0, 3))]
        if kind in ("rows", "status"):
            # Mostly shaped for one of the seeded pools' domains, so the
            # calls get past the shape checks to the callbacks.
            doms = (r.choice(POOL_DOMAINS) if r.random() < 0.7
                    else [r.randint(0, 4) for _ in range(r.randint(0, 5))])
            if kind == "status":
                return [[r.randint(-1, 1) for _ in range(d)] for d in doms]
            return [[r.randint(-1, d - 1) for d in doms] for _ in range(r.randint(0, 4))]
        if kind in ("hook", "hookOrNone"):
            if kind == "hookOrNone" and r.random() < 0.3:
                return None
            return self.hook()
        if kind in "hH":
            return r.choice(self.handles) if self.handles else None
        raise AssertionError(kind)

    def argument(self, kind):
        return self.plausible(kind) if self.rng.random() < 0.8 else self.junk()

    def hook(self):
        """A callback: an answer of a fitting or a wrong type, an error, an
        edit of its list argument, or a call back into the module."""
        r = self.rng
        answer = r.choice([True, False, 0, 1, [], [0, 1], [1, 0, 2], self.ints(),
                           None, "x", {0, 1}, [None], [2**64], object()])
        action = r.choice(["answer", "answer", "answer", "raise", "edit", "reenter"])

        def hook(*args):
            if action == "raise":
                raise ZeroDivisionError("from a callback")
            if action == "edit" and args and isinstance(args[-1], list):
                r.choice([args[-1].reverse, args[-1].clear, lambda: args[-1].append(9),
                          lambda: args[-1].__setitem__(slice(None), ["x"])])()
            elif action == "reenter" and not self.reentered:
                self.reentered = True
                try:
                    self.step(False)
                finally:
                    self.reentered = False
            return answer

        return hook

    def make_foreign(self):
        """Handles and objects of the other modules, some of them already
        dropped by everything else."""
        out = [ts.newTestSuite([2, 2]), fp.newTuplesPool([2, 2], 2, [0], 1),
               fm.newFastPoolManager([2, 2], 2), fn.newFastPoolManagerNaive([2, 2], 2),
               ft.iterParamTuples([2, 2], 1), fn.newFastPoolManagerNaive([2, 2], 2).fill_pool]
        return out

    # -- calls -----------------------------------------------------------
    def step(self, trace):
        r = self.rng
        if self.iterators and r.random() < 0.2:
            it = r.choice(self.iterators)
            if trace:
                print("next(%r)" % (it,), file=sys.stderr, flush=True)
            next(it)
            return
        if self.handles and r.random() < 0.05:
            # Drop a handle: iterators and bound methods may still hold it.
            self.handles.pop(r.randrange(len(self.handles)))
            return
        if not self.handles:
            self.seed_handles()  # so that the calls keep reaching native work
        name, kinds = r.choice(list(PROCEDURES[self.name].items()))
        args = []
        for kind in kinds:
            args.append(self.argument(kind))
            if kind == "intss" and r.random() < 0.7 and isinstance(args[-2], list):
                # One candidate list per parameter, as the callers pass them.
                args[-1] = [self.ints() for _ in args[-2]]
        if r.random() < 0.05:
            args = args[:r.randint(0, len(args))] + [self.junk()] * r.randint(0, 2)
        target = self.module
        if self.name == "fast_pool_mngr_naive" and name != CONSTRUCTORS[self.name]:
            target = args.pop(0) if args else None
        if trace:
            print("%s(%r)" % (name, args), file=sys.stderr, flush=True)
        result = getattr(target, name)(*args)
        if name == CONSTRUCTORS.get(self.name):
            self.handles.append(result)
            del self.handles[:-6]
        elif name.startswith("iter"):
            self.iterators.append(result)
            del self.iterators[:-6]

    def seed_handles(self):
        new = CONSTRUCTORS.get(self.name)
        if new is None:
            return
        make = getattr(self.module, new)
        if self.name == "fast_pool":
            self.handles = [make(POOL_DOMAINS[0], 2, [0, 1], 2),
                            make(POOL_DOMAINS[1], 3, [0, 1, 2], 3)]
        else:
            self.handles = [make([2, 3, 2], 2), make([3, 2, 2, 2], 3)]


# Literals: small ones, 0, and ones past what the solver accepts (more than
# 2**24 above any variable these calls make).
LITERAL_EDGES = [0, 2**25 + 1, -(2**25 + 1), 2**31 - 1, -2**31, 2**31, 2**63, -2**64, 10**30]

# Variables the solver accepts but that take from 100 MB to 4 GB of
# address space: used only under an address-space limit.
BIG_VARIABLES = [2**19, 2**20, 2**21, 3 * 2**20, 2**22, 2**23, 2**24]


class SelfChanging:
    """An int-like literal whose __index__ changes the list holding it."""

    def __init__(self, rng, value):
        self.rng = rng
        self.value = value
        self.owner = None

    def __index__(self):
        if self.owner is not None:
            self.rng.choice([self.owner.clear, self.owner.reverse,
                             lambda: self.owner.extend(range(1, 40)),
                             lambda: self.owner.__setitem__(slice(None), ["x"])])()
        return self.value


class Disturber:
    """The second thread, started before the address space is ever filled:
    a thread started while it is full may fail before it says that it runs,
    and its start would wait for ever. It runs the calls it is handed while
    the main thread solves. Handing over and reporting back take two locks
    and bound methods made in advance, which need no memory."""

    def __init__(self):
        go, done = _thread.allocate_lock(), _thread.allocate_lock()
        go.acquire()
        done.acquire()
        self.handed = [()]
        self.release_go, self.acquire_go = go.release, go.acquire
        self.release_done, self.wait_done = done.release, done.acquire
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        handed, acquire_go, release_done = self.handed, self.acquire_go, self.release_done
        while True:
            acquire_go()
            try:
                for call in handed[0]:
                    try:
                        call()
                    except Exception:
                        pass
            except Exception:
                pass  # even the loop may find no memory
            # Nothing of the calls stays alive here: a solver kept to the
            # end would be reported as leaked.
            handed[0] = call = ()
            release_done()

    def hand(self, calls):
        """Start `calls` on the second thread; `wait_done` must follow."""
        self.handed[0] = calls
        self.release_go()


class ClausioCaller:
    """Random calls into clausio's solvers and formulas: wrong types, huge
    and negative literals, sequences that change themselves while read,
    methods of solvers dropped by everything else, interrupts, and calls
    from a second thread while a solve runs."""

    SOLVER_CALLS = {
        "set_incremental": [], "set": ["option", "value"], "get": ["option"],
        "new_var": [], "max_var": [], "_reserve_vars": ["var"],
        "add_clause": ["clause"], "add_clauses": ["clauses"], "solve": ["clause"],
        "set_conf_budget": ["value"], "solve_hard_limited": ["clause"],
        "model": [], "core": [], "interrupt": [], "clear_interrupt": [],
        "num_conflicts": [], "set_decision_var": ["var", "flag"],
        "is_decision_var": ["var"], "get_trail": ["value"], "propagate": ["clause"],
    }
    FORMULA_CALLS = {
        "new_var": [], "max_var": [], "set_minimum_vars": ["var"], "extend_vars": ["var"],
        "add_clause": ["clause"], "add_clauses": ["clauses"], "append": ["clause"],
        "extend": ["clauses"], "cost": ["clause"], "num_vars": [],
    }

    def __init__(self, seed, memory_pressure=False, self_changing=True):
        self.rng = random.Random(seed)
        self.solvers = []
        self.formulas = []
        self.orphans = []  # bound methods of solvers nothing else holds
        self.memory_pressure = memory_pressure
        self.self_changing = self_changing
        self.ballast = []  # untouched mappings that use up the address space
        self.disturber = Disturber()

    def literal(self):
        r = self.rng.random()
        if self.memory_pressure and r < 0.01:
            return self.rng.choice([-1, 1]) * self.rng.choice(BIG_VARIABLES)
        if r < 0.85:
            return self.rng.choice([-1, 1]) * self.rng.randint(1, 12)
        if r < 0.95:
            return self.rng.choice(LITERAL_EDGES)
        return self.rng.choice([None, 1.5, "3", True, b"1", [1], object()])

    def clause(self):
        r = self.rng
        lits = [self.literal() for _ in range(r.randint(0, 5))]
        pick = r.random()
        if pick < 0.1 and lits and self.self_changing:
            item = SelfChanging(r, r.randint(1, 12))
            item.owner = lits
            lits.insert(r.randrange(len(lits) + 1), item)
            lits.extend(r.randint(1, 12) for _ in range(r.randint(0, 300)))
        elif pick < 0.15:
            return r.choice([tuple(lits), set(lits) - {0}, iter(lits), (x for x in lits)])
        elif pick < 0.2:
            return r.choice([None, 5, "12", {1: 2}, [[1]]])
        return lits

    def value(self, kind):
        r = self.rng
        if kind == "clause":
            return self.clause()
        if kind == "clauses":
            if r.random() < 0.1:
                return r.choice([None, 3, [None], [[1], 2], "x"])
            return [self.clause() for _ in range(r.randint(0, 4))]
        if kind == "var":
            if self.memory_pressure and r.random() < 0.05:
                return r.choice(BIG_VARIABLES)
            return r.choice([r.randint(-2, 15), r.randint(-2, 15), r.choice(LITERAL_EDGES),
                             None, "1", 2.0])
        if kind == "flag":
            return r.random() < 0.5
        if kind == "option":
            return r.choice(["seed", "rnd-freq", "rnd-pol-freq", "verbose", "phase",
                             "no-such-option", "", None, 7])
        if kind == "value":
            return r.choice([r.randint(-3, 50), r.random(), 2.0, 2**31, -2**63, 2**64,
                             None, "1", 0])
        raise AssertionError(kind)

    def new_solver(self):
        cls = self.rng.choice([Cadical, Glucose41])
        seed = self.rng.choice([None, 3, -1, 2**40, "x"])
        return cls(seed=seed, propagation=self.rng.random() < 0.5)

    def step(self, trace):
        r = self.rng
        if not self.solvers or r.random() < 0.02:
            self.solvers.append(self.new_solver())
            del self.solvers[:-4]
        if not self.formulas or r.random() < 0.02:
            self.formulas.append(r.choice([CNF, WCNF])())
            del self.formulas[:-3]
        if self.memory_pressure and r.random() < 0.03:
            self.press_memory(trace)
            return
        roll = r.random()
        if roll < 0.03:
            # Drop a solver; some of its bound methods live on.
            gone = self.solvers.pop(r.randrange(len(self.solvers)))
            self.orphans.extend(getattr(gone, n) for n in r.sample(list(self.SOLVER_CALLS), 3))
            del self.orphans[:-12]
            return
        if roll < 0.08 and self.orphans:
            call = r.choice(self.orphans)
            args = [self.value(k) for k in self.SOLVER_CALLS[call.__name__]]
            self.invoke(trace, call, args)
            return
        if roll < 0.1:
            self.solve_while_disturbed(trace)
            return
        if roll < 0.25:
            target, table = r.choice(self.formulas), self.FORMULA_CALLS
        elif roll < 0.3 and self.formulas:
            # A formula's clauses into a solver.
            s, f = r.choice(self.solvers), r.choice(self.formulas)
            clauses = getattr(f, "clauses", None) or getattr(f, "hard_clauses", [])
            self.invoke(trace, s.add_clauses, [clauses])
            return
        else:
            target, table = r.choice(self.solvers), self.SOLVER_CALLS
        name = r.choice(list(table))
        args = [self.value(k) for k in table[name]]
        if r.random() < 0.05:
            args = args[:r.randint(0, len(args))] + [self.value("value")] * r.randint(0, 2)
        self.invoke(trace, getattr(target, name), args)

    def press_memory(self, trace):
        """Fill the address space, leaving from nothing to 64 MB free, or
        give it all back."""
        r = self.rng
        if self.ballast and r.random() < 0.5:
            if trace:
                print("release the address space", file=sys.stderr, flush=True)
            del self.ballast[:]
            return
        leave = r.choice([0, 1, 2, 4, 8, 16, 32, 64])
        if trace:
            print("fill the address space, leave %d MB" % leave, file=sys.stderr, flush=True)
        for step in (2**26, 2**20):
            try:
                while True:
                    self.ballast.append(mmap.mmap(-1, step))
            except (OSError, MemoryError):
                pass
        freed = 0
        while self.ballast and freed < leave * 2**20:
            freed += len(self.ballast.pop())

    def invoke(self, trace, fn, args):
        if trace:
            print("%s(%r)" % (getattr(fn, "__qualname__", fn), args), file=sys.stderr, flush=True)
        fn(*args)

    def solve_while_disturbed(self, trace):
        """A harder formula solved while a second thread interrupts the
        solver or calls it; every call must end, by a result or an error."""
        r = self.rng
        s = self.new_solver()
        n = r.randint(12, 24)
        for _ in range(n * 5):
            s.add_clause([r.choice([-1, 1]) * r.randint(1, n) for _ in range(3)])
        calls = [s.interrupt, s.clear_interrupt, s.model, s.core, s.max_var,
                 lambda: s.add_clause([1, 2]), lambda: s.solve([1]), s.num_conflicts]
        picked = [r.choice(calls) for _ in range(r.randint(1, 6))]

        if trace:
            print("solve while disturbed (%d vars)" % n, file=sys.stderr, flush=True)
        assumption = [r.choice([-1, 1]) * r.randint(1, n)]
        disturber = self.disturber
        disturber.hand(picked)
        try:
            s.solve_hard_limited(assumption)
            s.solve()
        except Exception:
            pass
        finally:
            disturber.wait_done()
        self.solvers.append(s)
        del self.solvers[:-4]


def exception_kind(error):
    """The exception's type name; a solver's refusal after its engine
    failed, and where memory ran out, are told apart."""
    name = type(error).__name__
    message = str(error.args[0]) if error.args else ""
    if isinstance(error, RuntimeError) and message.startswith("solver unusable"):
        return name + " (solver unusable)"
    if isinstance(error, MemoryError):
        if message.startswith("reserving"):
            return name + " (refused up front)"
        if message == "std::bad_alloc":
            return name + " (native allocation)"
    return name


def run(name, seed, calls, trace=False, memory_pressure=False, self_changing=True):
    """Makes the calls; returns how many raised, by exception kind. A
    SystemError is not caught."""
    if name == "clausio":
        caller = ClausioCaller(seed, memory_pressure, self_changing)
    else:
        caller = Caller(name, seed)
        caller.seed_handles()
    raised = collections.Counter()
    for _ in range(calls):
        try:
            caller.step(trace)
        except SystemError:
            raise
        except Exception as e:
            try:
                raised[exception_kind(e)] += 1
            except MemoryError:
                pass  # counting needs memory too
    if name == "clausio":
        del caller.ballast[:]
    return raised


def main(argv):
    options = argv[4:]
    address_space = None
    if "--address-space" in options:
        address_space = int(options[options.index("--address-space") + 1]) * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    calls = int(argv[3])
    raised = run(argv[1], int(argv[2]), calls, "--trace" in options,
                 memory_pressure=address_space is not None,
                 self_changing="--no-self-changing" not in options)
    print(json.dumps({"calls": calls, "raised": dict(raised)}))


if __name__ == "__main__":
    main(sys.argv)
