import bz2
import gzip
import io
import lzma

import numpy as np
import pytest

from clausio.formulas import CNF, WCNF
from clausio.formulas.loaders import load_cnf, load_wcnf
from clausio.solvers.sat import Glucose41


@pytest.mark.parametrize("make", [CNF, WCNF])
def test_variable_counter(make):
    f = make()
    assert f.max_var() == 0
    f.set_minimum_vars(5)
    f.set_minimum_vars(3)  # never goes down
    assert f.max_var() == 5
    assert f.new_var() == 6
    f.add_clauses([[-9, 2]])
    assert f.max_var() == 9 == f.num_vars == f.var_manager.max_var()
    f.var_manager.set_minimum_vars(12)
    assert f.max_var() == 12
    f.extend_vars(3)
    assert f.new_var() == 16


def test_cnf_keeps_clause_and_literal_order():
    f = CNF()
    f.add_clause([3, -1, 2])
    f.add_clauses([[5], [-4, 4]])
    f.add_clause(np.array([7, -6]))  # numpy integers become plain ints
    assert f.clauses == [[3, -1, 2], [5], [-4, 4], [7, -6]]
    assert all(type(lit) is int for lit in f.clauses[-1])
    assert f.max_var() == 7


@pytest.mark.parametrize("clauses, error", [
    ([[1, 0, 2]], ValueError),
    ([[1], [2.5]], TypeError),
    ([[1], ["3"]], TypeError),
    ([[True]], TypeError),
])
@pytest.mark.parametrize("make", [CNF, WCNF])
def test_bad_clause_leaves_formula_unchanged(make, clauses, error):
    f = make()
    f.add_clauses([[1, 2]])
    with pytest.raises(error):
        f.add_clauses(clauses)
    with pytest.raises(error):
        f.add_clause(clauses[-1])
    stored = f.clauses if make is CNF else f.hard_clauses
    assert stored == [[1, 2]] and f.max_var() == 2


def test_wcnf_hard_and_soft_clauses_and_cost():
    f = WCNF()
    f.add_clause([1, 2])
    f.add_clause([-1], weight=3)
    f.add_clause([3, -2], 2)
    f.add_clause([4], weight=WCNF.INF_WEIGHT)
    assert f.hard_clauses == [[1, 2], [4]]
    assert f.soft_clauses == [(3, [-1]), (2, [3, -2])]
    assert f.top_weight() == 6
    assert f.cost([1, 2, -3, 4]) == 5
    assert f.cost([-1, 2, 3, 4]) == 0
    assert f.cost([1]) == 5  # unmentioned variables satisfy nothing
    for weight in (0, -1):
        with pytest.raises(ValueError):
            f.add_clause([1], weight)


def test_wcnf_bulk_add_does_not_go_through_add_clause():
    class Routing(WCNF):
        def __init__(self):
            self.routed = []
            super().__init__()

        def add_clause(self, literals, weight=WCNF.INF_WEIGHT):
            self.routed.append(literals)

    f = Routing()
    f.add_clauses([[1, 2], [-3]])
    assert f.routed == [] and f.hard_clauses == [[1, 2], [-3]]
    assert f.max_var() == 3


def test_cnf_dimacs_text_with_comments_before_problem_line(tmp_path):
    f = CNF()
    f.add_clauses([[1, -2, 3], [-3, 4], [5, -6, 2]])
    f.add_comment("p2: 2,-2")
    f.add_comment("p5: 5,-5")
    path = tmp_path / "m.arrion"
    f.write_dimacs_file(str(path))
    assert path.read_text() == ("c p2: 2,-2\nc p5: 5,-5\np cnf 6 3\n"
                                "1 -2 3 0\n-3 4 0\n5 -6 2 0\n")
    with pytest.raises(ValueError):
        f.add_comment("two\nlines")


def test_cnf_round_trip_keeps_reserved_variables(tmp_path):
    f = CNF()
    f.set_minimum_vars(10)
    f.add_clauses([[1, -2], [], [7]])
    path = tmp_path / "f.cnf"
    f.write_dimacs_file(path)
    back = load_cnf(str(path))
    assert back.clauses == f.clauses and back.max_var() == 10


def test_wcnf_round_trip(tmp_path):
    f = WCNF()
    f.add_clauses([[1, -2]])
    f.add_clause([3], weight=7)
    f.add_clause([-1, 2], weight=10**12)
    stream = io.StringIO()
    f.write_dimacs(stream=stream)
    path = tmp_path / "f.wcnf"
    path.write_text(stream.getvalue())
    back = load_wcnf(path)
    assert back.hard_clauses == f.hard_clauses
    assert back.soft_clauses == f.soft_clauses
    assert back.max_var() == 3


def test_load_classic_wcnf_uses_top_for_hard_clauses(tmp_path):
    path = tmp_path / "old.wcnf"
    path.write_text("c classic\np wcnf 4 3 100\n100 1 2 0\n5 -1 0\n3 4 -2 0\n")
    f = load_wcnf(str(path))
    assert f.hard_clauses == [[1, 2]]
    assert f.soft_clauses == [(5, [-1]), (3, [4, -2])]
    assert f.max_var() == 4 and f.top_weight() == 9


def test_load_cnf_clauses_across_lines(tmp_path):
    path = tmp_path / "f.cnf"
    path.write_text("c x\np cnf 4 3\n1 -2\n 3 0 -4 0\n\n2 0\n%\n0\n")
    f = load_cnf(path)
    assert f.clauses == [[1, -2, 3], [-4], [2]] and f.max_var() == 4


@pytest.mark.parametrize("loader, text, line", [
    (load_cnf, "p cnf 3 1\n1 x 0\n", 2),
    (load_cnf, "1 2 0\np cnf 2 1\n", 1),
    (load_cnf, "p cnf 3\n1 0\n", 1),
    (load_cnf, "p wcnf 3 1\n", 1),
    (load_cnf, "c only\n", 1),
    (load_cnf, "p cnf 2 1\np cnf 2 1\n", 2),
    (load_wcnf, "h 1 2 0\n3 1 x 0\n", 2),
    (load_wcnf, "h 1 2\n", 1),
    (load_wcnf, "0 1 0\n", 1),
    (load_wcnf, "p wcnf 2 1 9\n4 1 0 2 0\n", 2),
    (load_wcnf, "1 1 0\np wcnf 2 1 9\n", 2),
])
def test_loaders_reject_malformed_files_naming_file_and_line(tmp_path, loader, text, line):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match="bad.txt:%d:" % line):
        loader(str(path))


def test_loader_missing_file_raises(tmp_path):
    with pytest.raises(OSError):
        load_cnf(str(tmp_path / "none.cnf"))


COMPRESSIONS = [
    (".xz", lzma.compress),
    (".lzma", lambda data: lzma.compress(data, format=lzma.FORMAT_ALONE)),
    (".gz", gzip.compress),
    (".bz2", bz2.compress),
]


def write_compressed(tmp_path, name, text, compress):
    path = tmp_path / name
    path.write_bytes(compress(text.encode()))
    return str(path)


@pytest.mark.parametrize("suffix, compress", COMPRESSIONS)
def test_compressed_files_are_read_by_suffix(tmp_path, suffix, compress):
    text = "c x\np cnf 5 2\n1 -2\n3 0 -4 0\n"
    cnf = write_compressed(tmp_path, "f.cnf" + suffix, text, compress)
    assert load_cnf(cnf).clauses == [[1, -2, 3], [-4]] and load_cnf(cnf).max_var() == 5
    s = Glucose41()
    assert s.load_cnf(cnf, return_complete=True).clauses == [[1, -2, 3], [-4]]
    assert s.max_var() == 5 and s.solve() is True
    wcnf = write_compressed(tmp_path, "f.wcnf" + suffix, "h 1 2 0\n3 -1 0\n", compress)
    f = load_wcnf(wcnf)
    assert f.hard_clauses == [[1, 2]] and f.soft_clauses == [(3, [-1])]


@pytest.mark.parametrize("suffix, compress", COMPRESSIONS)
@pytest.mark.parametrize("loader, text, line", [
    (load_cnf, "p cnf 3 1\n1 x 0\n", 2),
    (load_wcnf, "h 1 2 0\nh 1 2\n", 2),
])
def test_compressed_malformed_content_names_file_and_line(tmp_path, suffix, compress,
                                                          loader, text, line):
    path = write_compressed(tmp_path, "bad.cnf" + suffix, text, compress)
    with pytest.raises(ValueError, match="bad.cnf%s:%d:" % (suffix, line)):
        loader(path)


@pytest.mark.parametrize("suffix, compress", COMPRESSIONS)
@pytest.mark.parametrize("damage", [
    lambda data: data[: len(data) // 2],  # cut off
    lambda data: b"not compressed at all\n",
])
@pytest.mark.parametrize("loader, text", [
    (load_cnf, "p cnf 2 200\n" + "1 2 0\n" * 200),
    (load_wcnf, "h 1 2 0\n" * 200),
])
def test_damaged_compressed_file_raises_value_error_naming_it(tmp_path, suffix, compress,
                                                              damage, loader, text):
    path = tmp_path / ("f" + suffix)
    path.write_bytes(damage(compress(text.encode())))
    with pytest.raises(ValueError, match="f%s: damaged compressed data" % suffix):
        loader(str(path))


def test_missing_compressed_file_raises_os_error(tmp_path):
    with pytest.raises(OSError):
        load_cnf(str(tmp_path / "none.cnf.xz"))
