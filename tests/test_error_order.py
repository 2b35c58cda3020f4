"""Which error the command reports when both the model and the data are wrong.

The front end reads the model before it reads the data against it: a syntax
error of the model is reported before an error of the data read against an
earlier declaration. An error of meaning after the data's error (one that may
come from the missing value) leaves the data's error first, and the data's
error is never lost: a model that parses completely still reports it.
"""
import pytest

from support.cli import run_quillon

HEAD = "float c[1..3] = ...;\nint n = ...;\n{string} S = ...;\ndvar float+ x[1..3];\n"
LONG = "c = [5, 4, 3, 2];\nn = 2;\nS = {\"a\"};\n"  # c has too many values
BAD_SET = "c = [5, 4, 3];\nn = 2;\nS = [1, 2];\n"   # S is no set of strings
GOOD = "c = [5, 4, 3];\nn = 2;\nS = {\"a\"};\n"

CASES = [
    # (what, model after HEAD, data, the first line's place and message)
    ("missing ';' after the objective", "maximize sum(i in 1..3) x[i]\nsubject to { forall(i in 1..3) x[i] <= c[i]; }\n",
     LONG, "m.mod:6:1: expected ';', found 'subject'"),
    ("an expression cut short where the bad value is read",
     "maximize sum(i in 1..3) x[i];\nsubject to { x[1] <= c[1] +; }\n",
     LONG, "m.mod:6:28: unexpected ';' in an expression"),
    ("a token where a statement starts", "maximize x[1];\n) subject to { x[1] <= c[1]; }\n",
     LONG, "m.mod:6:1: expected a declaration or statement, found ')'"),
    ("a bad set in the data, a syntax error after it", "maximize x[1]\nsubject to { x[1] <= c[1]; }\n",
     BAD_SET, "m.mod:6:1: expected ';', found 'subject'"),
    ("the model parses: the data's error", "maximize sum(i in 1..3) x[i];\nsubject to { x[1] <= c[1]; }\n",
     LONG, "m.dat:1:15: too many values: the dimension has 3 elements"),
    ("an error of meaning after the data's error: the data's error",
     "maximize x[1];\nsubject to { x[1] * x[2] <= c[1]; x[1] <= 1; }\n",
     LONG, "m.dat:1:15: too many values: the dimension has 3 elements"),
    ("the data right: the syntax error alone", "maximize x[1]\nsubject to { x[1] <= c[1]; }\n",
     GOOD, "m.mod:6:1: expected ';', found 'subject'"),
]


@pytest.mark.parametrize("what, model, data, first", CASES, ids=[c[0] for c in CASES])
def test_the_models_syntax_error_comes_before_the_datas(what, model, data, first, tmp_path):
    (tmp_path / "m.mod").write_text(HEAD + model)
    (tmp_path / "m.dat").write_text(data)
    r = run_quillon("solve", "m.mod", "m.dat", cwd=str(tmp_path))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.splitlines()[0] == "Error during solve/export: " + first


# Whole models whose statements use the bad value before the syntax error: each
# use fails for want of the value, and is passed over, so the syntax error
# further on is told; with no syntax error the data's error is told, never an
# error of meaning that the missing value caused.
NOT_AN_INT = 'n = "a";\n'
NOT_A_SET = 'S = {"a"};\n'
OBJ_AND_BLOCK = "dvar float x;\nmaximize x;\nsubject to { x <= d; }\n"
USES = [
    # (what, model, data, the first line's place and message)
    ("a range over the bad value, then a missing ';'",
     "int n = ...;\nrange R = 1..n;\nfloat w[R] = [i * 2 | i in R];\ndvar float x[R];\n"
     "maximize sum(i in R) w[i] * x[i]\nsubject to { forall(i in R) x[i] <= 1; }\n",
     NOT_AN_INT, "t.mod:6:1: expected ';', found 'subject'"),
    ("a division by the bad value, then a missing ';'",
     "int n = ...;\nfloat d = 1 / n;\ndvar float x;\nmaximize x\nsubject to { x <= d; }\n",
     NOT_AN_INT, "t.mod:5:1: expected ';', found 'subject'"),
    ("a division by the bad value and nothing else wrong",
     "int n = ...;\nfloat d = 1 / n;\n" + OBJ_AND_BLOCK, NOT_AN_INT, "t.dat:1:5: expected an integer, found string 'a'"),
    ("names declared from the bad value, a constraint without its ';'",
     "{int} S = ...;\nint m = max(i in S) i;\nfloat d = 1 / m;\ndvar float x;\nmaximize x;\nsubject to { x <= d }\n",
     NOT_A_SET, "t.mod:6:21: expected ';' after the constraint, found '}'"),
    ("names declared from the bad value and nothing else wrong",
     "{int} S = ...;\nint m = max(i in S) i;\nfloat d = 1 / m;\n" + OBJ_AND_BLOCK,
     NOT_A_SET, "t.dat:1:6: expected an integer, found string 'a'"),
    ("a value the data lacks, a constraint without its ';'",
     "int n = ...;\nint m = ...;\ndvar float x;\nmaximize x;\nsubject to { x <= n + m }\n",
     "n = 3;\n", "t.mod:5:25: expected ';' after the constraint, found '}'"),
    ("a value the data lacks and nothing else wrong",
     "int n = ...;\nint m = ...;\ndvar float x;\nmaximize x;\nsubject to { x <= n + m; }\n",
     "n = 3;\n", "t.mod:2:5: 'm' (line 2) is declared with '= ...' but the data does not give it"),
    ("a bad float range, a constraint without its ';'",
     "range float F = ...;\ndvar float x in F;\nmaximize x;\nsubject to { x <= 1 }\n",
     "F = 1..a;\n", "t.mod:4:21: expected ';' after the constraint, found '}'"),
    ("a script over the bad value, a stray name after the constraints",
     "{int} S = ...;\nint m = max(i in S) i;\nexecute { writeln(m); }\n" + OBJ_AND_BLOCK.replace("d;", "m;") + "x\n",
     NOT_A_SET, "t.mod:7:1: unexpected 'x': expected a declaration, an objective or 'subject to'"),
    ("a failing constraint in a forall body, the next one without its ';'",
     "int n = ...;\ndvar float x[1..2];\nmaximize x[1];\nsubject to {\n  forall(i in 1..2) {\n"
     "    x[i] <= 1 / n;\n    x[i] >= 0\n  }\n}\n",
     NOT_AN_INT, "t.mod:8:3: expected ';' after the constraint, found '}'"),
]


@pytest.mark.parametrize("what, model, data, first", USES, ids=[c[0] for c in USES])
def test_a_syntax_error_after_uses_of_a_bad_value_comes_first(what, model, data, first, tmp_path):
    (tmp_path / "t.mod").write_text(model)
    (tmp_path / "t.dat").write_text(data)
    r = run_quillon("solve", "t.mod", "t.dat", cwd=str(tmp_path))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.splitlines()[0] == "Error during solve/export: " + first


# A syntax error inside the statement that is passed over because the data's
# error is pending: after the failing sub-expression, in a forall body whose
# head fails for want of the value, in a nested block, in the objective. The
# syntax error is told, at its place; without it, the data's error.
INNER_HEAD = "int n = ...;\n{string} S = ...;\ndvar float+ x[1..3];\n"
NOT_AN_INT_N = 'n = "a";\nS = {"a"};\n'
NOT_A_SET_S = "n = 2;\nS = [1, 2];\n"
INNER = [
    # (what, model after INNER_HEAD, data, the first line's place and message)
    ("after a failing card() in the same constraint",
     "maximize sum(i in 1..3) x[i];\nsubject to { x[1] <= n + card(S) + (2 * ); }\n",
     NOT_A_SET_S, "m.mod:5:41: unexpected ')' in an expression"),
    ("after a failing name in the same constraint",
     "maximize sum(i in 1..3) x[i];\nsubject to { x[1] <= n + card(S) + (2 * ); }\n",
     NOT_AN_INT_N, "m.mod:5:41: unexpected ')' in an expression"),
    ("inside a forall body whose range fails",
     "maximize sum(i in 1..3) x[i];\nsubject to { forall(i in 1..n) { x[1] <= 2 x[2]; } }\n",
     NOT_AN_INT_N, "m.mod:5:44: expected ';' after the constraint, found 'x'"),
    ("inside a forall body over a bad set",
     "maximize sum(i in 1..3) x[i];\nsubject to { forall(s in S) { x[1] <= 2 x[2]; } }\n",
     NOT_A_SET_S, "m.mod:5:41: expected ';' after the constraint, found 'x'"),
    ("in a nested block under a bad set",
     "maximize sum(i in 1..3) x[i];\nsubject to { forall(i in 1..3) { forall(s in S) { x[i] <= * 2; } } }\n",
     NOT_A_SET_S, "m.mod:5:59: unexpected '*' in an expression"),
    ("in the objective after a sum over the bad value",
     "maximize sum(i in 1..n) x[i] + (x[1] x[2]);\nsubject to { x[1] <= 1; }\n",
     NOT_AN_INT_N, "m.mod:4:38: expected ')' to close '(', found 'x'"),
    ("after a failing first() in a declaration",
     "float q = first(S) + (1 * );\nmaximize x[1];\nsubject to { x[1] <= 1; }\n",
     NOT_A_SET_S, "m.mod:4:27: unexpected ')' in an expression"),
    ("after a failing card() in the objective",
     "maximize x[1] + card(S) * (x[2] x[3]);\nsubject to { x[1] <= 1; }\n",
     NOT_A_SET_S, "m.mod:4:33: expected ')' to close '(', found 'x'"),
    ("after a failing card() in an if's condition",
     "maximize x[1];\nsubject to { if (card(S) > 0) { x[1] <= * 2; } }\n",
     NOT_A_SET_S, "m.mod:5:41: unexpected '*' in an expression"),
    ("no syntax error after a failing card(): the data's error",
     "maximize x[1];\nsubject to { x[1] <= n + card(S) + 2; x[2] <= first(S) * 3; }\n",
     NOT_A_SET_S, "m.dat:2:5: expected a set ('{'), found '['"),
    ("no syntax error, a piecewise breakpoint from the bad set: the data's error",
     "maximize x[1];\nsubject to { x[1] <= piecewise{1 -> first(S); 2}(0, 0) x[2]; x[2] <= 1; }\n",
     NOT_A_SET_S, "m.dat:2:5: expected a set ('{'), found '['"),
    ("after a piecewise whose breakpoint fails, a constraint without its ';'",
     "maximize x[1];\nsubject to { x[1] <= piecewise{1 -> card(S) + 1; 2}(0, 0) x[2]; x[2] <= 1 }\n",
     NOT_A_SET_S, "m.mod:5:75: expected ';' after the constraint, found '}'"),
    ("no syntax error: the data's error",
     "maximize sum(i in 1..3) x[i];\nsubject to { x[1] <= n + card(S); forall(i in 1..n) { x[1] <= 2; } }\n",
     NOT_AN_INT_N, "m.dat:1:5: expected an integer, found string 'a'"),
    ("no syntax error, a bad set: the data's error",
     "maximize sum(s in S) x[1];\nsubject to { forall(s in S) { x[1] <= 2; } }\n",
     NOT_A_SET_S, "m.dat:2:5: expected a set ('{'), found '['"),
]
@pytest.mark.parametrize("what, model, data, first", INNER, ids=[c[0] for c in INNER])
def test_a_syntax_error_inside_the_statement_passed_over_comes_first(what, model, data, first, tmp_path):
    (tmp_path / "m.mod").write_text(INNER_HEAD + model)
    (tmp_path / "m.dat").write_text(data)
    r = run_quillon("solve", "m.mod", "m.dat", cwd=str(tmp_path))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.splitlines()[0] == "Error during solve/export: " + first
