"""The model of the system under test and its model files.

A model holds the domain size, name and value names of every parameter, the
constraints as a CNF formula over the variables of test 0, and the numbering
of the SAT variables of a test suite: test t owns the block of variables
t*N + 1 .. (t + 1)*N, laid out in every block as in block 0.
"""
import csv
import itertools
import locale
import math
import pathlib
import re
import sys
from typing import Iterable, Iterator, NamedTuple, Tuple, Union

import numpy as np
from clausio.formulas import CNF
from clausio.formulas._textfile import open_text
from clausio.solvers.sat import Glucose41

from arrion.sut.one_value import regular_enc
from arrion.sut.backbone import extract_backbone
from arrion.sut.constraint_check import ConstraintCheck
from arrion.sut.constraint_line import (OPERATORS, ConstraintLineError,
                                        DeclaredNames, read_constraint)
from arrion.sut.declaration_line import (DeclarationLineError,
                                         is_declaration, read_declaration)
from arrion.sut.model_writers import acts_lines, pict_lines
from arrion.sut.section_line import (IGNORED_SECTIONS, ignored_line_fault,
                                     leading_tag, tag_with_text_fault)
from arrion.sut.file_text import (control_character_fault, csv_joiner,
                                  decode_error_line, decoded_file, excerpt,
                                  file_in_encoding, text_lines, trimmed,
                                  without_bom)


class ParamVal(NamedTuple):
    """A Parameter-Value tuple representation."""
    p: int
    v: int


class SystemUnderTest:

    # The encoding of the model file the names were read from, in which
    # its suites and model files are written and its suites read; None
    # (a model not read from a file): the locale's, as open() writes.
    text_encoding = None

    # One text per clause of `constraints`, as the model file wrote the
    # constraint (its label included), or None where no file said.
    constraint_texts = None

    def suite_encoding(self):
        """The codec name in which the suites of this model are written
        and read back: the encoding its model file was read with."""
        return self.text_encoding or locale.getpreferredencoding(False)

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

    def set_constraints(self, cnf, texts=None):
        """Take `cnf` as the constraints; `texts`, when given, holds the
        text the model file gave each clause."""
        if texts is not None and len(texts) != len(cnf.clauses):
            raise ValueError("One text per constraint clause: "
                             + str(len(texts)) + " texts, "
                             + str(len(cnf.clauses)) + " clauses")
        self.constraints = cnf
        self.constraint_texts = texts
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

    def constraint_name(self, index):
        """How messages name constraint clause `index`: the text the model
        file gave it, else its number and literals."""
        if self.constraint_texts is not None:
            return "'" + excerpt(self.constraint_texts[index]) + "'"
        clause = self.constraints.clauses[index]
        return "clause " + str(index + 1) + " '" + excerpt(
            " ".join(str(lit) for lit in clause) + " 0") + "'"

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
        # Names that hold a comma, a quote or a line break are quoted, so
        # that the file reads back as the same cells.
        join = csv_joiner(itertools.chain(
            self.params_names, *self.params_values.values()))
        print(prefix + join(self.params_names), file=fh)
        for test_case in test_suite:
            print(prefix + join(self.convert_test_case(test_case)), file=fh)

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
        reduced.text_encoding = self.text_encoding
        return reduced, constants

    # ------------------------------------------------------------------
    # CSV suite loader

    def load_test_suites(self, fnames):
        """The tests of the CSV suite files `fnames`, each a list of value
        indexes (None where the file has "*").  A test whose values the
        constraints do not allow is refused with its file and line."""
        rows = []
        n_files = 0
        check = ConstraintCheck(self)
        for fname in fnames:
            n_files += 1
            rows.extend(_SuiteFileReader(self, fname, check).rows())
        if not n_files:
            raise ValueError("No test suite file to load")
        return rows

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

    def _text_names(self):
        """Parameter names and their values as the model texts write them."""
        names = [str(name) for name in self.params_names]
        values = [[str(value) for value in self.params_values[name]]
                  for name in self.params_names]
        return names, values

    def acts_lines(self):
        """The model as lines of ACTS text, or `ModelNotWritable` naming
        what that text cannot say."""
        names, values = self._text_names()
        return acts_lines(names, values, self._constraint_triples(),
                          ActsParser())

    def to_acts_file(self, out_file):
        """Write the model as ACTS text to the file `out_file` (a path),
        replacing what it held; a model the text cannot say raises
        `ModelNotWritable` before the file is opened, so it is kept."""
        lines = self.acts_lines()
        with open(out_file, "w", encoding=self.text_encoding) as fh:
            fh.writelines(line + "\n" for line in lines)

    def to_acts_format(self, fh):
        """Write the model as ACTS text to the open text stream `fh`, which
        is left open; nothing is written when the model cannot be said."""
        fh.writelines(line + "\n" for line in self.acts_lines())

    def to_pict_format(self, out_file):
        """Write the model as PICT text to the file `out_file` (a path),
        replacing what it held; a model PICT would read otherwise raises
        `ModelNotWritable` before the file is opened, so it is kept."""
        names, values = self._text_names()
        lines = pict_lines(names, values, self._constraint_triples())
        with open(out_file, "w", encoding=self.text_encoding) as fh:
            fh.writelines(line + "\n" for line in lines)


class SuiteFileError(KeyError):
    """A test suite file that does not fit the model: a label, a value or
    a cell that cannot be looked up.  Its text names the file and line."""

    def __str__(self):
        return str(self.args[0])


class SuiteFileUnreadable(ValueError):
    """A test suite file that is no CSV text in its model's encoding: a
    byte that does not decode, faulty quoting, a header that does not fit.
    Its text names the file and line."""


class SuiteTestForbidden(ValueError):
    """A test of a suite file that breaks the constraints of the model.
    Its text names the file, the line, the values and the constraint."""


class _SuiteFileReader:
    """One CSV suite file as rows of value indexes ("*" reads as None).

    Rows are read by position, so the header must name every parameter of
    the model once, in the model's order: a file written for another
    model or parameter order would otherwise load as wrong tests.  Each
    test is checked against the constraints as it is read.
    """

    def __init__(self, model, fname, check=None):
        self.model = model
        self.fname = fname
        self.line_no = 0
        self.check = check if check is not None else ConstraintCheck(model)

    def where(self):
        return "test suite file '" + str(self.fname) + "', line " \
            + str(self.line_no)

    def where_first(self):
        # str.capitalize() would lower-case the path too.
        where = self.where()
        return where[:1].upper() + where[1:]

    def rows(self):
        value_maps = None
        rows = []
        fh = self._decoded()
        # A field as long as any value name the model files hold: the
        # reader's default limit (128 KiB) is below what they accept.
        csv.field_size_limit(sys.maxsize)
        with fh:
            # Standard CSV, as the printers write it: quoted fields may hold
            # commas, quotes and line breaks; faulty quoting is an error.
            lines = csv.reader(without_bom(fh), strict=True)
            try:
                for cells in lines:
                    self.line_no = lines.line_num
                    if not cells:
                        continue
                    if value_maps is None:
                        value_maps = self._header(cells)
                        continue
                    rows.append(self._row(cells, value_maps))
            except csv.Error as err:
                self.line_no = lines.line_num
                raise SuiteFileUnreadable(self.where_first() + ": "
                                          + str(err)) from None
        return rows

    def _decoded(self):
        """The file as text, in the encoding in which the suites of its
        model are written (`suite_encoding`), whatever built the model."""
        encoding = self.model.suite_encoding()
        try:
            return file_in_encoding(self.fname, encoding, newline="")
        except UnicodeDecodeError as err:
            self.line_no = decode_error_line(err)
            raise SuiteFileUnreadable(
                self.where_first() + " is not " + err.encoding + " text, "
                "the encoding of its model: byte 0x%02x cannot be read"
                % err.object[err.start]) from None

    def _header(self, labels):
        if len(set(labels)) != len(labels):
            repeated = next(label for label in labels
                            if labels.count(label) > 1)
            raise SuiteFileUnreadable("Column '" + excerpt(repeated)
                                      + "' repeated in " + self.where())
        params_map = self.model._params_map
        for label in labels:
            if label not in params_map:
                raise SuiteFileError("Column '" + excerpt(label)
                                     + "' is no parameter of the model, in "
                                     + self.where())
        names = [str(name) for name in self.model.params_names]
        given = set(labels)
        missing = [name for name in names if name not in given]
        if missing:
            raise SuiteFileError("Parameter '" + missing[0] + "' has no "
                                 "column in " + self.where())
        if labels != names:
            raise SuiteFileUnreadable(
                self.where_first() + " lists the parameters in another "
                "order than the model: " + excerpt(",".join(labels)))
        return [params_map[label] for label in labels]

    def _row(self, cells, value_maps):
        if len(cells) > len(value_maps):
            raise SuiteFileUnreadable(
                self.where_first() + " has more cells than its header: "
                + excerpt(",".join(cells)))
        if len(cells) < len(value_maps):
            raise SuiteFileError(self.where_first() + " has "
                                 + str(len(cells)) + " cells, its header "
                                 + str(len(value_maps)))
        row = []
        for p, (cell, value_map) in enumerate(zip(cells, value_maps)):
            # One lookup per cell: a value named "*" is taken as itself.
            index = value_map.get(cell)
            if index is None and cell != "*":
                raise SuiteFileError(
                    "Value '" + excerpt(cell) + "' is no value of parameter '"
                    + str(self.model.params_names[p]) + "', in "
                    + self.where())
            # Otherwise None is how the printers write an unassigned value.
            row.append(index)
        broken = self.check.broken(row)
        if broken is not None:
            raise SuiteTestForbidden(
                self.where_first() + ": the test "
                + excerpt(self.check.cells(row)) + " " + broken)
        return row


class _ModelFileParser:
    """What the model readers collect, and where they are in the file."""

    def __init__(self):
        self.params_names = []
        self.params_domains = []
        self.params_values = {}
        self._source = None
        self._line_no = 0

    def _where(self):
        return "in " + str(self._source) + ", line " + str(self._line_no)


class ActsParser(_ModelFileParser):
    """Reader of ACTS model text.

    A file named by its path is read as UTF-8, or, when it is not UTF-8,
    with the locale's encoding (`decoded_file`); a stream is read as it
    decodes.  The model notes the encoding as its `text_encoding`, so that
    its suites are written in the encoding its names were read from.
    """

    TAG_RE = re.compile(r"^\[(.+)\]$")

    def __init__(self):
        super().__init__()
        self.constraints = []
        # Each constraint line as written, label included.
        self.constraint_texts = []
        self._encoding = None
        # Names and values by their text, for the constraint lines.
        self._declared = DeclaredNames()

    def parse_file(self, fname):
        opened = isinstance(fname, (str, pathlib.Path))
        self._source = fname
        if opened:
            fh, self._encoding = decoded_file(fname)
        else:
            fh = fname
            encoding = getattr(fh, "encoding", None)
            self._encoding = encoding if isinstance(encoding, str) else None
        try:
            try:
                self._read_sections(fh)
            except UnicodeDecodeError as err:
                # A stream handed over decodes as it is read: its lines are
                # counted in text already decoded, not where the byte is.
                raise _located_decode_error(err, "in " + str(fname)) \
                    from None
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
            ActsParser.sut_constraints2cnf(model, self.constraints),
            texts=list(self.constraint_texts))
        model.text_encoding = self._encoding
        return model

    @property
    def declared(self):
        """The parameters and values declared so far, by their text."""
        return self._declared

    def refusal_of(self, text, source):
        """Why the model lines `text`, named `source` in messages and read
        on top of those read before, do not read; None when they do."""
        self._source = source
        try:
            self._read_sections(text_lines(text))
        except (ActsParseError, UnknownSectionError) as err:
            return str(err)
        return None

    def _read_sections(self, fh):
        sections = {
            "System": self._sink,
            "Parameter": self._parse_param,
            "Relation": self._sink,
            "Constraint": self._parse_constr,
        }
        section = handler = None
        for self._line_no, line in enumerate(without_bom(fh), start=1):
            fault = control_character_fault(line, self._where())
            if fault is not None:
                raise ActsParseError(fault)
            # Editors leave blanks after a tag, and a tag taken for a line
            # of the section before it would drop a whole section.
            line = trimmed(line)
            if not line:
                continue
            tag = self.TAG_RE.search(line)
            if tag and (tag.group(1) in sections
                        or not self._reads_as_content(handler, line)):
                section = tag.group(1)
                if section not in sections:
                    raise UnknownSectionError(
                        section, "Unknown section tag '[" + excerpt(section)
                        + "]' " + self._where())
                handler = sections[section]
                continue
            if handler is None:
                raise ActsParseError("Text before the first section tag "
                                     + self._where() + ": '" + excerpt(line)
                                     + "'")
            if line[0] == "[" or section in IGNORED_SECTIONS:
                self._refuse_passed_over(section, handler, line)
            try:
                handler(line)
            except ActsParseError as err:
                _add_location(err, self._where())
                raise

    def _refuse_passed_over(self, section, handler, line):
        """Refuse a line that its section would ignore or misread although
        it holds a tag, a declaration or a constraint."""
        tag = leading_tag(line)
        if tag is not None and not self._reads_as_content(handler, line):
            raise ActsParseError(tag_with_text_fault(line, tag,
                                                     self._where()))
        if section in IGNORED_SECTIONS:
            fault = ignored_line_fault(section, line, self._where())
            if fault is not None:
                raise ActsParseError(fault)

    def _reads_as_content(self, handler, line):
        """Whether a line that starts with a bracket is a line of the
        section it stands in: a declaration of a name starting with '['
        (and a value ending with ']'), or a constraint on such names."""
        if handler == self._parse_param:
            return is_declaration(line)
        if handler == self._parse_constr:
            return any(op in line for op in OPERATORS)
        return False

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
        try:
            declaration = read_declaration(line)
        except DeclarationLineError as err:
            raise ActsParseError(err.head + " " + self._where() + err.hint) \
                from None
        if declaration is None:
            raise ActsParseError("Wrong parameter format: " + excerpt(line))
        name, _, values = declaration
        # A second declaration would leave the name's domain and values
        # disagreeing, and a repeated value name could not be looked up.
        if name in self.params_values:
            raise ActsParseError("Parameter '" + excerpt(name)
                                 + "' declared twice " + self._where())
        # A stray comma (a trailing or a doubled one) is a typo, not a value.
        if "" in values:
            raise ActsParseError("Empty value name of parameter '"
                                 + excerpt(name) + "' " + self._where()
                                 + ": '" + excerpt(line) + "'")
        if len(set(values)) != len(values):
            raise ActsParseError("Repeated value of parameter '"
                                 + excerpt(name) + "' " + self._where()
                                 + ": '" + excerpt(line) + "'")
        self.params_names.append(name)
        self.params_domains.append(len(values))
        self.params_values[name] = values
        self._declared.add(name, values)

    def _parse_constr(self, line):
        if "&&" in line or "=>" in line:
            raise ActsParseError(
                "'&&' or '=>' found. Only '||' is supported: '"
                + excerpt(line) + "'")
        try:
            constraint = read_constraint(line, self._declared)
        except ConstraintLineError as err:
            raise ActsParseError(err.head + " " + self._where() + err.hint) \
                from None
        self.constraints.append(constraint)
        self.constraint_texts.append(line)


class ActsParseError(Exception):
    pass


class UnknownSectionError(KeyError):
    """A section tag that no section handler reads.  Its key is the tag
    name; its text also says where the tag stands."""

    def __init__(self, tag, message):
        super().__init__(tag)
        self.message = message

    def __str__(self):
        return self.message


def _add_location(err, where):
    """Note where a reader error happened, unless its message says so."""
    if where not in str(err):
        err.add_note(where)


def _located_decode_error(err, where):
    """The decoding error again, its reason saying where it happened."""
    return UnicodeDecodeError(err.encoding, err.object, err.start, err.end,
                              err.reason + " (" + where + ")")


class ArrionParser(_ModelFileParser):
    """Reader of ``.arrion`` models: DIMACS CNF whose comment lines before
    the problem line declare the parameters by their value literals."""

    def __init__(self):
        super().__init__()
        self.xvars = []
        self._var_owner = {}

    def parse_file(self, fname):
        if isinstance(fname, pathlib.Path):
            fname = str(fname.absolute().resolve())
        self._source = fname
        declarations, cnf, n_vars = _DimacsModelReader(fname).read()

        for self._line_no, line in declarations:
            try:
                self._parse_params(line)
                self._check_declared_vars(n_vars)
                self._check_own_vars()
            except (ValueError, AssertionError) as err:
                _add_location(err, self._where())
                raise
        if not self.params_names:
            raise ValueError("No parameter declared in " + str(fname))

        model = SystemUnderTest(params_domains=self.params_domains,
                                params_names=self.params_names,
                                params_values=self.params_values,
                                xvars=self.xvars)
        model.set_constraints(cnf)
        # The file is UTF-8, and so are the suites written for it.
        model.text_encoding = "utf-8"
        return model

    def _check_declared_vars(self, n_vars):
        top = max(abs(lit) for lit in self.xvars[-1])
        if top > n_vars:
            raise ValueError("Variable " + str(top) + " of parameter '"
                             + excerpt(self.params_names[-1])
                             + "' is above the "
                             + str(n_vars) + " variables of the problem "
                             "line " + self._where())

    def _check_own_vars(self):
        # The generators take each (parameter, value) literal for a variable
        # of its own: two parameters over one variable, or one parameter
        # reading a variable twice beyond the two-valued v,-v pair, make
        # them loop, fail or write incomplete suites.
        name = self.params_names[-1]
        lits = self.xvars[-1]
        variables = [abs(lit) for lit in lits]
        if len(lits) != 2 and len(set(variables)) != len(variables):
            twice = next(var for var in variables if variables.count(var) > 1)
            raise ValueError("Variable " + str(twice) + " is used twice by "
                             "parameter '" + excerpt(name) + "' "
                             + self._where())
        owners = self._var_owner
        for var in variables:
            if var in owners:
                raise ValueError("Variable " + str(var) + " of parameter '"
                                 + excerpt(name) + "' is already used by "
                                 "parameter '" + excerpt(owners[var]) + "' "
                                 + self._where())
        for var in variables:
            owners[var] = name

    def _parse_params(self, line):
        pieces = [trimmed(piece) for piece in line.split(":")]
        if len(pieces) > 2:
            raise ValueError("Too many pieces (more than one ':') in "
                             "parameter declaration "
                             + self._where() + ": '" + excerpt(line) + "'")
        if len(pieces) < 2:
            raise ValueError("Too few pieces (no ':') in parameter "
                             "declaration " + self._where() + ": '"
                             + excerpt(line) + "'")
        name, lits_text = pieces
        lit_texts = [trimmed(lit) for lit in lits_text.split(",")]
        # A stray comma (a trailing or a doubled one) is a typo, not a value.
        if "" in lit_texts:
            raise ValueError("Empty value of parameter '" + excerpt(name)
                             + "' " + self._where() + ": '" + excerpt(line)
                             + "'")
        lits = [int(lit) for lit in lit_texts]
        if len(set(lits)) != len(lits):
            raise AssertionError("Repeated values in " + excerpt(line))
        if name in self.params_values:
            raise AssertionError("Parameter " + excerpt(name)
                                 + " is repeated")
        if 0 in lits:
            # 0 ends a DIMACS clause: it is no variable's literal.
            raise ValueError("Literal 0 in parameter declaration "
                             + self._where() + ": '" + excerpt(line) + "'")
        self.params_names.append(name)
        self.params_domains.append(len(lits))
        self.params_values[name] = lits
        self.xvars.append(lits)


class _DimacsModelReader:
    """One pass over an ``.arrion`` file: the declaration lines before the
    problem line, and the clauses after it, every literal checked against
    the problem line's variable count.

    The model's test block holds the variables the file uses, not the
    count the problem line declares, so a mistyped count cannot make
    every test block (and every solver over them) huge.
    """

    def __init__(self, fname):
        self.fname = fname
        self.line_no = 0

    def fail(self, message, line_no=None):
        raise ValueError(message + " in " + str(self.fname) + ", line "
                         + str(line_no or self.line_no))

    def read(self):
        declarations = []
        n_vars = None
        clauses = []
        pending = []
        pending_line = 0
        top = 0
        with open_text(str(self.fname), errors="strict") as fh:
            for self.line_no, line in enumerate(self._utf8_lines(fh),
                                                start=1):
                fault = control_character_fault(
                    line, "in " + str(self.fname) + ", line "
                    + str(self.line_no))
                if fault is not None:
                    raise ValueError(fault)
                tokens = line.split()
                if n_vars is None:
                    if line.startswith("c"):
                        declarations.append((self.line_no, trimmed(line[1:])))
                    elif line.startswith("p"):
                        n_vars = self._problem_line(tokens)
                    elif tokens and not tokens[0].startswith("c"):
                        self.fail("Clause before the problem line")
                    continue
                if not tokens:
                    continue
                if tokens[0].startswith("c"):
                    if line.startswith("c") and _is_declaration(line[1:]):
                        self.fail("Parameter declaration after the problem "
                                  "line")
                    continue
                if tokens[0].startswith("%"):
                    break
                if tokens[0].startswith("p"):
                    self.fail("Second problem line")
                for lit in self._literals(tokens, n_vars):
                    if lit == 0:
                        clauses.append(pending)
                        pending = []
                        continue
                    if not pending:
                        pending_line = self.line_no
                    pending.append(lit)
                    top = max(top, abs(lit))
        if n_vars is None:
            self.fail("No problem line 'p cnf'", max(self.line_no, 1))
        if pending:
            self.fail("Clause without its closing 0", pending_line)
        cnf = CNF()
        cnf.clauses.extend(clauses)
        cnf.set_minimum_vars(top)
        return declarations, cnf, n_vars

    def _utf8_lines(self, fh):
        """The lines of the stream; bytes that are not UTF-8 (they would
        read as U+FFFD, names then differing from the file's) are refused
        with the file and line."""
        try:
            yield from fh
        except UnicodeDecodeError as err:
            raise _located_decode_error(
                err, "in " + str(self.fname) + ", line "
                + str(_undecodable_line(str(self.fname)))) from None

    def _problem_line(self, tokens):
        if len(tokens) != 4 or tokens[:2] != ["p", "cnf"]:
            self.fail("Bad problem line, expected 'p cnf <variables> "
                      "<clauses>'")
        try:
            sizes = [int(token) for token in tokens[2:]]
        except ValueError:
            self.fail("Bad problem line, expected 'p cnf <variables> "
                      "<clauses>'")
        if min(sizes) < 0:
            self.fail("Negative number in the problem line")
        return sizes[0]

    def _literals(self, tokens, n_vars):
        try:
            lits = [int(token) for token in tokens]
        except ValueError:
            self.fail("Expected integers, got '" + excerpt(" ".join(tokens))
                      + "'")
        for lit in lits:
            if abs(lit) > n_vars:
                self.fail("Literal " + str(lit) + " is above the "
                          + str(n_vars) + " variables of the problem line")
        return lits


def _undecodable_line(fname):
    """The number of the first line of an ``.arrion`` file that is not
    UTF-8, counted as its reader counts lines."""
    with open_text(fname, errors="surrogateescape") as fh:
        for line_no, line in enumerate(fh, start=1):
            if any("\udc80" <= char <= "\udcff" for char in line):
                return line_no
    return None


def _is_declaration(text):
    """Whether comment text reads as a parameter declaration."""
    pieces = text.split(":")
    if len(pieces) != 2:
        return False
    try:
        for lit in pieces[1].split(","):
            int(lit)
    except ValueError:
        return False
    return True


def nCr(n, r):
    n_fact = math.factorial(n)
    r_fact = math.factorial(r)
    n_r_fact = math.factorial(n - r)
    return int(n_fact / (r_fact * n_r_fact))
