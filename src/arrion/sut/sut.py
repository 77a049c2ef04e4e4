"""The model of the system under test and its model files.

A model holds the domain size, name and value names of every parameter, the
constraints as a CNF formula over the variables of test 0, and the numbering
of the SAT variables of a test suite: test t owns the block of variables
t*N + 1 .. (t + 1)*N, laid out in every block as in block 0.
"""
import itertools
import math
import pathlib
import re
import sys
import warnings
from typing import Iterable, Iterator, NamedTuple, Tuple, Union

import numpy as np
import pandas as pd
from clausio.formulas import CNF
from clausio.formulas.loaders import load_cnf
from clausio.solvers.sat import Glucose41

from arrion.enc.utils import regular_enc
from arrion.sut.backbone import extract_backbone


class ParamVal(NamedTuple):
    """A Parameter-Value tuple representation."""
    p: int
    v: int


class SystemUnderTest:

    def __init__(self, params_domains, params_names=None, params_values=None,
                 xvars=[]):
        self.params_domains = params_domains
        self.params_names = params_names
        self.params_values = params_values
        if (params_names is None) != (params_values is None):
            raise ValueError("Both 'params_names' and 'params_values' must be "
                             "specified, not just one of them")

        self._params_map = {}
        if params_names and params_values:
            for name in params_names:
                self._params_map[str(name)] = {
                    str(val): indx
                    for indx, val in enumerate(params_values[name])}

        if params_names is None:
            self.params_names = ["p" + str(i)
                                 for i in range(len(params_domains))]
            self.params_values = {
                name: [str(v) for v in range(dom)]
                for name, dom in zip(self.params_names, params_domains)}

        self.constraints = CNF()

        if xvars:
            self.xvars = xvars
            self._params_offsets = []
            self._n_xvars_in_test = max(abs(lit) for lits in xvars
                                        for lit in lits)
            self.x = self._x_lookup
        else:
            self.xvars = []
            self._params_offsets = []
            n_vars = 0
            for dom in params_domains:
                self._params_offsets.append(n_vars)
                n_vars += dom if dom > 2 else 1
            self._n_xvars_in_test = n_vars
            self.x = self._x_gen

    # ------------------------------------------------------------------
    # Sizes and variable layout

    @property
    def n_params(self):
        return len(self.params_domains)

    @property
    def n_values(self):
        return sum(self.params_domains)

    def n_xvars(self, n_tests=1):
        return self._n_xvars_in_test * n_tests

    def _x_gen(self, t, p, v):
        base = 1 + t * self._n_xvars_in_test + self._params_offsets[p]
        if self.params_domains[p] == 2:
            # One variable: its positive literal is value 0, its negation 1.
            return base if v == 0 else -base
        return base + v

    def _x_lookup(self, t, p, v):
        lit = self.xvars[p][v]
        shift = self._n_xvars_in_test * t
        return shift + lit if lit > 0 else lit - shift

    def set_constraints(self, cnf):
        self.constraints = cnf
        max_var = cnf.max_var()
        if max_var > self._n_xvars_in_test:
            print("c SUT constraints have "
                  + str(max_var - self._n_xvars_in_test) + " aux vars",
                  flush=True)
            self._n_xvars_in_test = max_var

    # ------------------------------------------------------------------
    # Enumeration and counting

    def iter_params(self) -> Iterator[int]:
        yield from range(self.n_params)

    def iter_values(self, param_id) -> Iterator[int]:
        yield from range(self.params_domains[param_id])

    def iter_pvs(self) -> Iterator[Tuple[int, int]]:
        for p in self.iter_params():
            for v in self.iter_values(p):
                yield (p, v)

    def _argsort_params(self):
        """Parameter indexes by ascending domain size, ties by index."""
        return [int(p) for p in np.argsort(np.asarray(self.params_domains,
                                                      dtype=np.int64),
                                           kind="stable")]

    def get_sorted_params(self, ascending=True):
        params = self._argsort_params()
        if not ascending:
            params.reverse()
        return params

    def iter_param_tuples(
            self, strength: int, argsort: bool = False,
            ascending: bool = True, params: list[int] = None,
            use_frozenset: bool = True,
    ) -> Iterator[Union[frozenset[int], tuple[int, ...]]]:
        if params is None:
            params = list(range(self.n_params))
        if argsort:
            params = self.get_sorted_params(ascending)
        constr = frozenset if use_frozenset else tuple
        for comb in itertools.combinations(params, strength):
            yield constr(comb)

    def iter_val_tuples(
            self, param_tupl: Iterable[int]) -> Iterator[frozenset[ParamVal]]:
        pv_lists = [[ParamVal(p, v) for v in range(self.params_domains[p])]
                    for p in param_tupl]
        for comb in itertools.product(*pv_lists):
            yield frozenset(comb)

    def iter_all_val_tuples(
            self, strength: int, argsort: bool = False,
    ) -> Iterator[Tuple[frozenset[int], frozenset[ParamVal]]]:
        for param_tupl in self.iter_param_tuples(strength, argsort=argsort):
            for val_tupl in self.iter_val_tuples(param_tupl):
                yield param_tupl, val_tupl

    def num_tupls(self, param_tupl):
        count = 1
        for p in param_tupl:
            count *= self.params_domains[p]
        return count

    def total_num_tupls(self, strength):
        return sum(self.num_tupls(param_tupl)
                   for param_tupl in self.iter_param_tuples(strength))

    def size_of_param_tupl(self, strength):
        size_of_p = sys.getsizeof(100)
        size_of_set = sys.getsizeof(frozenset(range(100, 100 + strength)))
        return size_of_set + size_of_p * strength

    def size_of_val_tupl(self, strength):
        size_of_pv = sys.getsizeof(ParamVal(100, 100))
        size_of_set = sys.getsizeof(frozenset(
            ParamVal(100 + i, 100 + i) for i in range(strength)))
        return size_of_set + size_of_pv * strength

    # ------------------------------------------------------------------
    # Resumable enumeration: any tuple can start or end a range

    def _param_positions(self, params, param_ids, strength, what):
        """Position mask of the parameter tuple ``param_ids``."""
        n = len(params)
        position = [0] * n
        for k, p in enumerate(params):
            position[p] = k
        mask = np.full(n, False)
        for p in param_ids:
            if not 0 <= p < n:
                raise IndexError("Parameter " + str(p) + " of '" + what
                                 + "' is not a parameter of the model")
            mask[position[p]] = True
        if int(mask.sum()) != strength:
            raise ValueError("'" + what + "' must name " + str(strength)
                             + " distinct parameters: " + str(param_ids))
        return mask

    def iter_param_tuples_lazy(self, strength, argsort=False, start=None,
                               end=None):
        n = self.n_params
        if strength < 0:
            raise ValueError("Strength must be >= 0: " + str(strength))
        if strength > n:
            return
        if argsort:
            params = self._argsort_params()
        else:
            params = list(range(n))

        if start is not None:
            start_mask = self._param_positions(params, start, strength,
                                               "start")
        else:
            start_mask = np.full(n, False)
            start_mask[:strength] = True
        if end is not None:
            end_mask = self._param_positions(params, end, strength, "end")
        else:
            end_mask = np.full(n, False)
            end_mask[n - strength:] = True

        def tupl_of(mask):
            return frozenset(params[k] for k in np.flatnonzero(mask))

        yield tupl_of(start_mask)
        while np.any(start_mask != end_mask):
            # Lowest set position whose upper neighbour is clear; without
            # one the mask is the last of the order and the range is over.
            candidates = np.flatnonzero(start_mask[:-1] & ~start_mask[1:])
            if candidates.size == 0:
                return
            i = int(candidates[0])
            if start_mask[0]:
                start_mask[i] = False
                start_mask[i + 1] = True
            else:
                index = i + 1
                n_ones = int(start_mask[index:].sum())
                start_mask[index] = True
                start_mask[:index] = False
                start_mask[:strength - n_ones - 1] = True
            yield tupl_of(start_mask)

    @staticmethod
    def _bound_digits(bound, n_digits, what):
        """Values of a (parameter, value) bound, ordered by parameter."""
        bound_params, bound_vals = zip(*bound)
        if len(bound_vals) != n_digits:
            raise ValueError("'" + what + "' must hold " + str(n_digits)
                             + " (parameter, value) pairs: " + str(bound))
        order = np.argsort(np.asarray(bound_params), kind="stable")
        return [int(bound_vals[k]) for k in order]

    def iter_val_tuples_lazy(self, param_tupl, start_tupl=None,
                             end_tupl=None):
        param_tupl_list = sorted(param_tupl)
        param_tupl_max_vals = [self.params_domains[p] - 1
                               for p in param_tupl_list]
        n_digits = len(param_tupl_list)
        if start_tupl is None:
            curr_tupl = [0] * n_digits
        else:
            curr_tupl = self._bound_digits(start_tupl, n_digits, "start_tupl")
        return_end_tupl = end_tupl is None
        if end_tupl is None:
            stop_digits = list(param_tupl_max_vals)
        else:
            stop_digits = self._bound_digits(end_tupl, n_digits, "end_tupl")

        def val_tupl_of(digits):
            return frozenset(ParamVal(p, v)
                             for p, v in zip(param_tupl_list, digits))

        while curr_tupl != stop_digits:
            yield val_tupl_of(curr_tupl)
            # Mixed-radix step, lowest parameter index fastest.
            min_indx = next((k for k in range(n_digits)
                             if curr_tupl[k] < param_tupl_max_vals[k]), None)
            if min_indx is None:
                # Past the all-maxima tuple: the end cannot be reached.
                return
            curr_tupl[min_indx] += 1
            for k in range(min_indx):
                curr_tupl[k] = 0
        if return_end_tupl:
            yield val_tupl_of(stop_digits)

    def iter_all_val_tuples_lazy(self, strength, argsort=False,
                                 start_tupl=None, end_tupl=None):
        start_param_tupl = None
        end_param_tupl = None
        if start_tupl is not None:
            start_param_tupl = frozenset(p for p, _ in start_tupl)
        if end_tupl is not None:
            end_param_tupl = frozenset(p for p, _ in end_tupl)
        for param_tupl in self.iter_param_tuples_lazy(
                strength, argsort, start=start_param_tupl,
                end=end_param_tupl):
            val_start = start_tupl if param_tupl == start_param_tupl else None
            val_end = end_tupl if param_tupl == end_param_tupl else None
            for val_tupl in self.iter_val_tuples_lazy(
                    param_tupl, start_tupl=val_start, end_tupl=val_end):
                yield param_tupl, val_tupl

    # ------------------------------------------------------------------
    # Constraints to CNF

    def constr2cnf(self, formula: CNF = None, test: int = 0):
        n_xvars = self.n_xvars(test)

        def translate_clause(clause):
            return [(abs(lit) + n_xvars) * (1 if lit > 0 else -1)
                    for lit in clause]

        if formula is None:
            formula = CNF()
            formula.set_minimum_vars(self.n_xvars(test + 1))

        formula.add_clauses([translate_clause(clause)
                             for clause in self.constraints.clauses])

        x = self.x
        for p in self.iter_params():
            param_lits = [x(test, p, v) for v in self.iter_values(p)]
            if len(param_lits) == 1:
                # The only value must be taken: left free, a test could
                # leave the parameter open where its value is forbidden.
                formula.add_clauses([param_lits])
                continue
            # One variable read both ways already carries the choice.
            if (self.params_domains[p] <= 2
                    and len({abs(lit) for lit in param_lits}) == 1):
                continue
            update_num_vars, new_clauses = regular_enc(
                param_lits, max_var=formula.max_var())
            formula.set_minimum_vars(update_num_vars)
            formula.add_clauses(new_clauses)
        return formula

    # ------------------------------------------------------------------
    # SAT models and test cases

    def sat_model_to_ca(self, model, num_t):
        x = self.x
        test_suite = [[None] * self.n_params for _ in range(num_t)]
        for t in range(num_t):
            row = test_suite[t]
            for p in self.iter_params():
                for v in self.iter_values(p):
                    lit = x(t, p, v)
                    if model[abs(lit) - 1] == lit:
                        row[p] = v
                        break
        return test_suite

    def convert_test_case(self, test_case, translate=True):
        cells = []
        for i, entry in enumerate(test_case):
            if entry is None or entry == -1:
                cells.append("*")
            elif translate:
                cells.append(self.params_values[self.params_names[i]][entry])
            else:
                cells.append(entry)
        return tuple(cells)

    def test_case_to_indxs(self, test_case):
        indxs = []
        for i, cell in enumerate(test_case):
            if cell is None or cell == "*":
                indxs.append(None)
            else:
                indxs.append(
                    self.params_values[self.params_names[i]].index(cell))
        return tuple(indxs)

    # ------------------------------------------------------------------
    # Suite printers

    def print_test_suite(self, test_suite, prefix="c T: ", fh=sys.stdout):
        print(prefix + ",".join(str(name) for name in self.params_names),
              file=fh)
        for test_case in test_suite:
            print(prefix + ",".join(str(cell) for cell in
                                    self.convert_test_case(test_case)),
                  file=fh)

    def print_test_suite_acts(self, test_suite, fh, translate=True):
        def fprint(msg, **kwargs):
            print(msg, flush=True, file=fh, **kwargs)

        fprint("------------Test Cases--------------", end="\n\n")
        for i, test_case in enumerate(test_suite, start=1):
            fprint("Configuration #" + str(i) + ":", end="\n\n")
            k = 1
            cells = self.convert_test_case(test_case, translate)
            for j, cell in enumerate(cells):
                if cell is None:
                    continue
                fprint(str(k) + " = " + str(self.params_names[j]) + "="
                       + str(cell))
                k += 1
            fprint("\n-------------------------------------\n\n", end="")

    # ------------------------------------------------------------------
    # Simplification by the backbone of the constraints

    def simplify(self):
        solver = Glucose41()
        solver.set_incremental()
        solver.add_clauses(self.constr2cnf().clauses)
        backbone = set(extract_backbone(solver, return_vars=False))
        if not backbone:
            return self, {}

        x = self.x
        forbidden = []
        for p in self.iter_params():
            forbidden.append({v for v in self.iter_values(p)
                              if -x(0, p, v) in backbone})

        params_values = dict(self.params_values)
        for p in self.iter_params():
            if forbidden[p]:
                name = self.params_names[p]
                params_values[name] = [
                    val for v, val in enumerate(self.params_values[name])
                    if v not in forbidden[p]]

        constants = {}
        for p in self.iter_params():
            name = self.params_names[p]
            remaining = params_values[name]
            if len(remaining) == 1:
                constants[name] = (
                    p, self.params_values[name].index(remaining[0]))

        names = [name for name in self.params_names
                 if len(params_values[name]) > 1]
        removed = [name for name, vals in params_values.items()
                   if len(vals) <= 1]
        for name in removed:
            del params_values[name]

        constraints = CNF()
        constraints.set_minimum_vars(self.constraints.max_var())
        for clause in self.constraints.clauses:
            new_clause = []
            satisfied = False
            for lit in clause:
                if -lit in backbone:
                    continue
                if lit in backbone:
                    satisfied = True
                    break
                new_clause.append(lit)
            if satisfied:
                continue
            if not new_clause:
                raise AssertionError("Unsatisfied clause: "
                                     + str(list(clause)))
            constraints.add_clause(new_clause)

        xvars = []
        for name in names:
            p = self.params_names.index(name)
            orig_values = self.params_values[name]
            xvars.append([x(0, p, orig_values.index(val))
                          for val in params_values[name]])

        print("c Found " + str(sum(len(f) for f in forbidden))
              + " forbidden values", flush=True)
        for name in removed:
            print("c Parameter '" + str(name) + "' is constant")

        reduced = SystemUnderTest(
            params_domains=[len(params_values[name]) for name in names],
            params_names=names, params_values=params_values, xvars=xvars)
        reduced.set_constraints(constraints)
        return reduced, constants

    # ------------------------------------------------------------------
    # CSV suite loader

    @staticmethod
    def _read_suite_table(fname):
        """One CSV suite file as a table of text cells.

        Cells stay the exact text; only a cell that a short line lacks is
        missing (the python engine reads it as NaN, not as "").  A line with
        more cells than the header is an error: left alone, the reader would
        take its first cell as a row label and shift the others one column
        to the left.
        """
        def too_many_cells(cells):
            raise ValueError("Test suite file '" + str(fname) + "' has a "
                             "line with more cells than its header: "
                             + ",".join(cells))

        with warnings.catch_warnings():
            # Raised instead of the shift when the first test line is long.
            warnings.simplefilter("error", pd.errors.ParserWarning)
            try:
                return pd.read_csv(fname, sep=",", dtype=str,
                                   keep_default_na=False, engine="python",
                                   index_col=False,
                                   on_bad_lines=too_many_cells)
            except pd.errors.ParserWarning:
                raise ValueError("Test suite file '" + str(fname)
                                 + "' has a line with more cells than its "
                                 "header") from None

    def _check_column_order(self, fname, labels):
        """Rows are read by position, so the parameters a file names must
        stand in the model's order; a file written for another parameter
        order would otherwise load as wrong tests without any error.
        Unknown labels are left to the value lookup, which names them."""
        positions = {str(name): p for p, name in enumerate(self.params_names or [])}
        known = [positions[label] for label in labels if label in positions]
        if known != sorted(known):
            raise ValueError("Test suite file '" + str(fname) + "' lists the "
                             "parameters in another order than the model: "
                             + ",".join(labels))

    def load_test_suites(self, fnames):
        tables = []
        for fname in fnames:
            table = self._read_suite_table(fname)
            self._check_column_order(fname, [str(c) for c in table.columns])
            tables.append(table)
        suites = pd.concat(tables)

        def to_indxs(column):
            value_map = self._params_map[column.name]
            # "*" is how the printers write an unassigned value.
            indxs = [None if cell == "*" else value_map[cell]
                     for cell in column]
            return pd.Series(indxs, index=column.index, dtype=object)

        indxs = suites.apply(to_indxs, axis=0)
        return indxs.values.tolist()

    # ------------------------------------------------------------------
    # ACTS and PICT model writers

    def _constraint_triples(self):
        """The constraint clauses as lists of (p, v, b) literal triples.

        A literal that is some value's own literal reads as "p takes v";
        otherwise its negation must be one, and it reads as "p does not
        take v".  A variable that no value owns cannot be written.
        """
        x = self.x
        triple_of = {}
        for p, v in self.iter_pvs():
            triple_of.setdefault(x(0, p, v), (p, v, True))
        for p, v in self.iter_pvs():
            triple_of.setdefault(-x(0, p, v), (p, v, False))

        triples = []
        for clause in self.constraints.clauses:
            constraint = []
            for lit in clause:
                if lit not in triple_of:
                    raise ValueError(
                        "Constraint clause " + str(list(clause))
                        + " uses variable " + str(abs(lit))
                        + ", which belongs to no parameter value")
                constraint.append(triple_of[lit])
            triples.append(constraint)
        return triples

    def _value_name(self, p, v):
        return str(self.params_values[self.params_names[p]][v])

    def to_acts_file(self, out_file):
        # Fail before the file is opened, so an existing file is kept.
        self._constraint_triples()
        with open(out_file, "w") as fh:
            self.to_acts_format(fh)

    def to_acts_format(self, fh):
        def fprint(*args, **kwargs):
            print(*args, file=fh, **kwargs)

        triples = self._constraint_triples()
        fprint("[System]")
        fprint("Name: DefaultName")
        fprint("[Parameter]")
        for p in self.iter_params():
            name = self.params_names[p]
            fprint(str(name) + " (enum) : "
                   + ",".join(str(val) for val in self.params_values[name]))
        fprint("[Relation]")
        fprint("R1 : (" + ", ".join(str(name) for name in self.params_names)
               + ", 2)")
        fprint("[Constraint]")
        for num, constraint in enumerate(triples, start=1):
            lits = [str(self.params_names[p]) + " " + ("==" if b else "!=")
                    + " \"" + self._value_name(p, v) + "\""
                    for p, v, b in constraint]
            fprint("C" + str(num) + ": (" + " || ".join(lits) + ")")

    def to_pict_format(self, out_file):
        # Fail before the file is opened, so an existing file is kept.
        triples = self._constraint_triples()
        with open(out_file, "w") as fh:
            for p in self.iter_params():
                name = self.params_names[p]
                print(str(name) + ": " + ",".join(
                    str(val) for val in self.params_values[name]), file=fh)
            for constraint in triples:
                lits = ["[" + str(self.params_names[p]) + "] "
                        + ("=" if b else "<>") + " " + self._value_name(p, v)
                        for p, v, b in constraint]
                print(" or ".join(lits) + ";", file=fh)


class ActsParser:
    """Reader of ACTS model text."""

    TAG_RE = re.compile(r"^\[(.+)\]$")
    PARAM_RE = re.compile(r"^(.+)\s*\(.+\)\s*:\s*(.+)$")
    LIT_RE = re.compile(r"(\S+)\s*([!=]=)\s*(.+)")

    def __init__(self):
        self.params_names = []
        self.params_domains = []
        self.params_values = {}
        self.constraints = []
        self._source = None
        self._line_no = 0

    def _where(self):
        return "in " + str(self._source) + ", line " + str(self._line_no)

    def parse_file(self, fname):
        opened = isinstance(fname, (str, pathlib.Path))
        fh = open(fname) if opened else fname
        self._source = fname
        try:
            self._read_sections(fh)
            if not self.params_domains:
                raise ActsParseError("No parameters found in " + str(fname))
        except BaseException:
            if opened:
                fh.close()
            raise
        fh.close()

        model = SystemUnderTest(params_domains=self.params_domains,
                                params_names=self.params_names,
                                params_values=self.params_values)
        model.set_constraints(
            ActsParser.sut_constraints2cnf(model, self.constraints))
        return model

    def _read_sections(self, fh):
        sections = {
            "System": self._sink,
            "Parameter": self._parse_param,
            "Relation": self._sink,
            "Constraint": self._parse_constr,
        }
        handler = None
        for self._line_no, line in enumerate(fh, start=1):
            tag = self.TAG_RE.search(line)
            if tag:
                handler = sections[tag.group(1)]
                continue
            line = line.strip()
            if not line:
                continue
            if handler is None:
                raise ActsParseError("Text before the first section tag "
                                     + self._where() + ": '" + line + "'")
            handler(line)

    @staticmethod
    def sut_constraints2cnf(sut_model, constraints):
        cnf = CNF()
        for constraint in constraints:
            clause = []
            for p, v, b in constraint:
                lit = sut_model.x(0, p, v)
                clause.append(lit if b else -lit)
            cnf.add_clause(clause)
        return cnf

    def _sink(self, *args, **kwargs):
        pass

    def _parse_param(self, line):
        match = self.PARAM_RE.search(line)
        if not match:
            raise ActsParseError("Wrong parameter format: " + line)
        name = match.group(1).strip()
        values = [val.strip() for val in match.group(2).split(",")]
        # A second declaration would leave the name's domain and values
        # disagreeing, and a repeated value name could not be looked up.
        if name in self.params_values:
            raise ActsParseError("Parameter '" + name + "' declared twice "
                                 + self._where())
        if len(set(values)) != len(values):
            raise ActsParseError("Repeated value of parameter '" + name + "' "
                                 + self._where() + ": '" + line + "'")
        self.params_names.append(name)
        self.params_domains.append(len(values))
        self.params_values[name] = values

    def _parse_constr(self, line):
        if "&&" in line or "=>" in line:
            raise ActsParseError(
                "'&&' or '=>' found. Only '||' is supported: '" + line + "'")
        text = line.rsplit(":", 1)[-1].strip()
        text = text.replace("(", "").replace(")", "")
        constraint = []
        for piece in text.split("||"):
            literal = piece.strip().replace('"', "")
            match = self.LIT_RE.search(literal)
            if not match:
                raise ActsParseError("Wrong literal '" + literal
                                     + "' in constraint '" + text + "'")
            name, operator, value = match.groups()
            if name not in self.params_names:
                raise ActsParseError("Parameter '" + name
                                     + "' not declared: '" + text + "'")
            p = self.params_names.index(name)
            values = self.params_values[name]
            if value not in values:
                raise ActsParseError("Value '" + value + "'"
                                     + " of parameter '" + name
                                     + "' not declared: '" + text + "'")
            constraint.append((p, values.index(value), operator == "=="))
        self.constraints.append(constraint)


class ActsParseError(Exception):
    pass


class ArrionParser:
    """Reader of ``.arrion`` models: DIMACS CNF whose comment lines before
    the problem line declare the parameters by their value literals."""

    def __init__(self):
        self.params_names = []
        self.params_domains = []
        self.params_values = {}
        self.xvars = []
        self._source = None
        self._line_no = 0

    def parse_file(self, fname):
        if isinstance(fname, pathlib.Path):
            fname = str(fname.absolute().resolve())
        self._source = fname
        cnf = load_cnf(fname)

        declarations = []
        with open(fname) as fh:
            for line_no, line in enumerate(fh, start=1):
                if line.startswith("c"):
                    declarations.append((line_no, line))
                elif line.startswith("p"):
                    break
        for self._line_no, line in declarations:
            self._parse_params(line[1:].strip())

        model = SystemUnderTest(params_domains=self.params_domains,
                                params_names=self.params_names,
                                params_values=self.params_values,
                                xvars=self.xvars)
        model.set_constraints(cnf)
        return model

    def _where(self):
        return "in " + str(self._source) + ", line " + str(self._line_no)

    def _parse_params(self, line):
        pieces = [piece.strip() for piece in line.split(":")]
        if len(pieces) > 2:
            raise ValueError("Too many pieces (more than one ':') in "
                             "parameter declaration "
                             + self._where() + ": '" + line + "'")
        if len(pieces) < 2:
            raise ValueError("Too few pieces (no ':') in parameter "
                             "declaration " + self._where() + ": '" + line
                             + "'")
        name, lits_text = pieces
        lits = [int(lit.strip()) for lit in lits_text.split(",")]
        if len(set(lits)) != len(lits):
            raise AssertionError("Repeated values in " + line)
        if name in self.params_values:
            raise AssertionError("Parameter " + name + " is repeated")
        if 0 in lits:
            # 0 ends a DIMACS clause: it is no variable's literal.
            raise ValueError("Literal 0 in parameter declaration "
                             + self._where() + ": '" + line + "'")
        self.params_names.append(name)
        self.params_domains.append(len(lits))
        self.params_values[name] = lits
        self.xvars.append(lits)


def nCr(n, r):
    n_fact = math.factorial(n)
    r_fact = math.factorial(r)
    n_r_fact = math.factorial(n - r)
    return int(n_fact / (r_fact * n_r_fact))
