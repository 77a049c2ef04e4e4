"""Backbone extraction and model simplification."""
import pytest
from clausio.formulas import CNF
from clausio.solvers.sat import Glucose41

from arrion.sut import SystemUnderTest
from arrion.sut.backbone import extract_backbone


def solver_with(clauses):
    solver = Glucose41()
    solver.set_incremental()
    solver.add_clauses(clauses)
    return solver


class CountingSolver:
    """Records the solves made on a real solver."""

    def __init__(self, clauses, interrupt_all=False):
        self._solver = solver_with(clauses)
        self.solves = []
        self.interrupt_all = interrupt_all

    def __getattr__(self, name):
        return getattr(self._solver, name)

    def solve(self, assumptions=()):
        self.solves.append(list(assumptions))
        if self.interrupt_all and assumptions:
            return None
        return self._solver.solve(list(assumptions))


def test_backbone_of_small_formula():
    solver = CountingSolver([[1], [-1, 2], [2, 3]])
    assert sorted(extract_backbone(solver)) == [1, 2]
    assert len(solver.solves) == 1 + 3
    assert sorted(extract_backbone(solver_with([[1], [-1, 2], [2, 3]]),
                                   return_vars=False)) == [1, 2]


def test_backbone_restricted_and_negative():
    clauses = [[1], [-2], [3, 4]]
    vars_arg = [2, 3, 2]
    assert extract_backbone(solver_with(clauses), vars=vars_arg) == [2]
    assert vars_arg == [2, 3, 2]
    assert extract_backbone(solver_with(clauses), vars=[2, 3],
                            return_vars=False) == [-2]


def test_backbone_edge_formulas():
    assert extract_backbone(solver_with([])) == []
    with pytest.raises(ValueError, match="^Formula in the solver is UNSAT, "
                                         "cannot compute backbone$"):
        extract_backbone(solver_with([[1], [-1]]))


def test_interrupted_candidates_are_undecided():
    solver = CountingSolver([[1, 2], [3]], interrupt_all=True)
    assert sorted(extract_backbone(solver, timeout=0.001)) == [1, 2, 3]


def test_time_limit_leaves_answer_unchanged_when_ample():
    assert sorted(extract_backbone(solver_with([[1], [-1, 2], [2, 3]]),
                                   timeout=30)) == [1, 2]


# ---------------------------------------------------------------------------
# simplify

def abc_model(clauses):
    model = SystemUnderTest(
        [3, 2, 3], ["A", "B", "C"],
        {"A": ["a0", "a1", "a2"], "B": ["b0", "b1"], "C": ["c0", "c1", "c2"]})
    constraints = CNF()
    constraints.add_clauses(clauses)
    model.set_constraints(constraints)
    return model


def test_simplify_worked_example(capsys):
    model = abc_model([[-3], [4]])
    capsys.readouterr()
    reduced, constants = model.simplify()
    assert capsys.readouterr().out == ("c Found 2 forbidden values\n"
                                       "c Parameter 'B' is constant\n")
    assert constants == {"B": (1, 0)}
    assert reduced.params_names == ["A", "C"]
    assert reduced.params_values == {"A": ["a0", "a1"],
                                     "C": ["c0", "c1", "c2"]}
    assert reduced.params_values["C"] is model.params_values["C"]
    assert reduced.params_domains == [2, 3]
    assert reduced.xvars == [[1, 2], [5, 6, 7]]
    assert reduced.n_xvars() == 7
    assert reduced.constraints.clauses == []
    assert reduced.constraints.max_var() == 4
    # The input model is left as it was.
    assert model.params_values["A"] == ["a0", "a1", "a2"]
    assert model.constraints.clauses == [[-3], [4]]


def test_simplify_without_backbone_returns_same_model(capsys):
    model = SystemUnderTest([2, 3])
    assert model.simplify() == (model, {})
    assert capsys.readouterr().out == ""


def test_simplify_rewrites_clauses_and_single_valued_params(capsys):
    # Parameter D has one value from the start; -3 forbids a2.
    model = SystemUnderTest(
        [3, 2, 3, 1], ["A", "B", "C", "D"],
        {"A": ["a0", "a1", "a2"], "B": ["b0", "b1"], "C": ["c0", "c1", "c2"],
         "D": ["d0"]})
    constraints = CNF()
    constraints.add_clauses([[-3], [3, 5, 4], [8, 1, 2]])
    model.set_constraints(constraints)
    capsys.readouterr()
    reduced, constants = model.simplify()
    out = capsys.readouterr().out
    assert out.startswith("c Found 1 forbidden values\n")
    assert "c Parameter 'D' is constant\n" in out
    assert constants == {"D": (3, 0)}
    assert reduced.params_names == ["A", "B", "C"]
    # D's only value is always taken, which satisfies the last clause.
    assert reduced.constraints.clauses == [[5, 4]]
    for name in reduced.params_names:
        p_in, p_out = model.params_names.index(name), \
            reduced.params_names.index(name)
        for v_out, value in enumerate(reduced.params_values[name]):
            v_in = model.params_values[name].index(value)
            assert reduced.x(0, p_out, v_out) == model.x(0, p_in, v_in)


def test_simplify_two_valued_shared_variable_and_aux_backbone(capsys):
    # Given layout: B is one variable read both ways; 9 is an auxiliary
    # variable forced true by the constraints.
    model = SystemUnderTest(
        [2, 2], ["A", "B"], {"A": [1, 2], "B": [3, -3]},
        xvars=[[1, 2], [3, -3]])
    constraints = CNF()
    constraints.add_clauses([[9], [-9, -3]])
    model.set_constraints(constraints)
    capsys.readouterr()
    reduced, constants = model.simplify()
    out = capsys.readouterr().out
    assert out.startswith("c Found 1 forbidden values\n")
    assert constants == {"B": (1, 1)}
    assert reduced.params_names == ["A"] and reduced.xvars == [[1, 2]]
    assert reduced.constraints.clauses == []


def test_simplify_removing_every_parameter(capsys):
    model = abc_model([[1], [4], [5]])
    reduced, constants = model.simplify()
    assert constants == {"A": (0, 0), "B": (1, 0), "C": (2, 0)}
    assert reduced.n_params == 0 and reduced.params_names == []


def test_simplify_unsat_model():
    with pytest.raises(ValueError, match="UNSAT"):
        abc_model([[4], [-4]]).simplify()
