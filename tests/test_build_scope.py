"""The build scope of the constraint phase as the handler's forms will use it:
the row rule, the auxiliary "_baux" columns, the dense rebuild and the sparse
section, and re-entry through the handler's function object.

Until the handler encodes constraint forms, nothing in the shipped module
appends a row. These tests import a second copy of the tamsworth module, the
CMake target tamsworth_build_scope: the same objects linked with
tests/cpp/build_scope_harness.cpp (a handler body driven by scripted nodes) in
place of the handler's entry. Each check runs in a separate interpreter that
imports that copy from a package in a temporary directory. The shipped module
is never touched."""
import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from support.running import BUILD, PKG_ROOT

HARNESS_DIR = os.path.join(BUILD, "build_scope", "quillon")


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    built = glob.glob(os.path.join(HARNESS_DIR, "tamsworth*.so"))
    shipped = glob.glob(os.path.join(PKG_ROOT, "quillon", "tamsworth*.so"))
    assert built, "the build-scope test module is missing: build the CMake target tamsworth_build_scope"
    assert shipped, "quillon.tamsworth is missing: build it"
    # linked from the same objects as the shipped module: it must be newer than each of them
    # (the two links finish in either order, seconds apart under the sanitizers)
    objects = glob.glob(os.path.join(BUILD, "CMakeFiles", "tamsworth_objects.dir", "**", "*.o"), recursive=True)
    newest = max(os.path.getmtime(o) for o in objects) if objects else os.path.getmtime(shipped[0]) - 1
    assert os.path.getmtime(built[0]) >= newest, \
        "the build-scope test module is older than the objects of quillon.tamsworth: rebuild"
    tmp = tmp_path_factory.mktemp("harness")
    pkg = tmp / "quillon"
    pkg.mkdir()
    for f in glob.glob(os.path.join(PKG_ROOT, "quillon", "*")):
        if os.path.isfile(f) and "tamsworth" not in os.path.basename(f):
            shutil.copy(f, pkg)
        elif os.path.isdir(f) and os.path.basename(f) != "__pycache__":
            shutil.copytree(f, pkg / os.path.basename(f), ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(built[0], pkg)
    return str(tmp)


PRELUDE = """
import json
from quillon.tamsworth import SciPyCSCCodeGenerator
from quillon.pellbrook import SemanticError

def gen_with(columns, constraints, lines=(), c=None):
    gen = SciPyCSCCodeGenerator({"declarations": [], "constraints": constraints,
                                 "objective": {"type": "minimize", "expression": {"type": "number", "value": 0}}}, {})
    gen.var_names = list(columns)
    gen.var_indices.update({n: i for i, n in enumerate(columns)})
    gen.bounds = [[0, None] for _ in columns]
    gen.integrality = [0 for _ in columns]
    gen.c = [0.0] * len(columns) if c is None else c
    gen.scipy_code_lines = list(lines)
    return gen

def row(kind, rhs, **kw):
    return {"type": "row", "kind": kind, "rhs": rhs, **kw}

def section(gen):
    return {l.split(" = ")[0]: l.split(" = ", 1)[1] for l in gen.scipy_code_lines if l.startswith(("A_", "b_"))}
"""


def check(harness, code):
    env = dict(os.environ)
    env["PYTHONPATH"] = harness
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=harness, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_harness_copy_is_the_one_imported(harness):
    check(harness, """
        import quillon.tamsworth as t
        assert t.__file__.startswith(%r), t.__file__
        gen = gen_with(["a"], [{"type": "constraint", "op": "<=", "left": None, "right": None}])
        try:
            gen._build_constraints()
        except SemanticError as e:
            assert "Cannot encode constraint of type 'constraint'" in str(e)
        else:
            raise AssertionError("the harness refuses what it does not script")
    """ % harness)


def test_row_rule_triplets_tolerance_and_right_hand_sides(harness):
    check(harness, """
        gen = gen_with(["a", "b", "c"], [
            # filled out of column order: triplets come in increasing column order
            row("ub", 3, fill=[["acc", "c", 2.0], ["acc", "a", 1.0], ["acc", "c", 0.5]]),
            # assigning fill replaces; accumulating fill adds
            row("ub", 1.5, fill=[["acc", "b", 4.0], ["set", "b", -1.0], ["acc", "a", 1]]),
            # entries at or below 1e-12 in absolute value are dropped; the row still counts
            row("ub", 0, fill=[["acc", "a", 1e-12], ["acc", "b", -1e-12], ["acc", "c", 1.1e-12]]),
            row("ub", -2.5, fill=[["acc", "a", 1.0], ["acc", "a", -1.0]]),
            row("eq", 7, map={"c": 1.0, "a": -2.0, "b": 0.0}),
            row("eq", 0.0),
        ])
        gen._build_constraints()
        s = section(gen)
        assert s["A_ub_rows"] == "[0, 0, 1, 1, 2]", s
        assert s["A_ub_cols"] == "[0, 2, 0, 1, 2]", s
        assert s["A_ub_data"] == "[1.0, 2.5, 1.0, -1.0, 1.1e-12]", s
        assert s["b_ub"] == "[3, 1.5, 0, -2.5]", s  # ints stay ints
        assert s["A_eq_rows"] == "[0, 0]" and s["A_eq_cols"] == "[0, 2]" and s["A_eq_data"] == "[-2.0, 1.0]", s
        assert s["b_eq"] == "[7, 0.0]", s
        assert "shape=(4, 3)) if len(b_ub) > 0 else None" in s["A_ub"]
        assert "shape=(2, 3)) if len(b_eq) > 0 else None" in s["A_eq"]
        assert gen.A_ub == [[1.0, 0.0, 2.5], [1.0, -1.0, 0.0], [0.0, 0.0, 1.1e-12], [0.0, 0.0, 0.0]]
        assert gen.A_eq == [[-2.0, 0.0, 1.0], [0.0, 0.0, 0.0]]
        assert gen.b_ub == [3, 1.5, 0, -2.5] and gen.b_eq == [7, 0.0]
        assert type(gen.A_ub[0][0]) is float and type(gen.b_ub[0]) is int
    """)


def test_fill_errors_name_the_column(harness):
    check(harness, """
        gen = gen_with(["a", "x[(1, 2)]"], [row("ub", 1, map={"x[(1,2)]": 2.0, "a": 1.0})])
        gen._build_constraints()
        assert section(gen)["A_ub_cols"] == "[0, 1]" and section(gen)["A_ub_data"] == "[1.0, 2.0]"
        for node, err, text in [(row("ub", 1, map={"a": 1.0, "ghost": 1.0}), SemanticError, "'ghost'"),
                                (row("eq", 1, fill=[["acc", "ghost", 1.0]]), KeyError, "ghost")]:
            gen = gen_with(["a"], [row("ub", 2, fill=[["acc", "a", 1.0]]), node])
            gen._allow_symbolic_bool = "before"
            try:
                gen._build_constraints()
            except err as e:
                assert text in str(e), e
            else:
                raise AssertionError(node)
            # the build ends: no section, the flag restored, the dense attributes untouched
            assert gen.scipy_code_lines == ["# Constraints (sparse)"] and gen._allow_symbolic_bool == "before"
            assert gen.A_ub == [] and gen.b_ub == []
    """)


def test_a_non_finite_coefficient_or_bound_is_refused_not_dropped(harness):
    check(harness, """
        inf, nan = float("inf"), float("nan")
        nan_sum = [["acc", "a", 1.0], ["acc", "b", inf], ["acc", "b", -inf]]
        for node, text in [(row("ub", 1, fill=[["acc", "b", nan]]), "(nan) on column 'b'"),
                           (row("ub", 1, fill=nan_sum), "(nan) on column 'b'"),
                           (row("ub", 1, map={"b": inf}), "(inf) on column 'b'"),
                           (row("eq", 1, map={"a": 1.0, "b": -inf}), "(-inf) on column 'b'"),
                           (row("ub", inf, map={"a": 1.0}), "right-hand side that is not a finite number (inf)"),
                           (row("eq", nan, map={"a": 1.0}), "right-hand side that is not a finite number (nan)")]:
            gen = gen_with(["a", "b"], [node])
            try:
                gen._build_constraints()
            except SemanticError as e:
                assert "not a finite number" in str(e) and text in str(e), e
            else:
                raise AssertionError(node)
    """)


def test_new_aux_columns(harness):
    check(harness, """
        # a model column already named "_baux0" keeps its name and position
        gen = gen_with(["_baux0", "y"], [{"type": "aux", "count": 2}], c=[5.0, 0.0],
                       lines=["var_names = []", "bounds = []", "integrality = []", "c = []"])
        gen._build_constraints()
        assert gen.var_names == ["_baux0", "y", "_baux1", "_baux2"], gen.var_names
        assert gen.var_indices == {"_baux0": 0, "y": 1, "_baux1": 2, "_baux2": 3}
        assert gen.bounds[2:] == [[0, 1], [0, 1]] and gen.integrality == [0, 0, 1, 1]
        assert gen.c == [5.0, 0.0, 0.0, 0.0] and gen.aux_created == ["_baux1", "_baux2"]
        assert gen.scipy_code_lines[:4] == ["var_names = ['_baux0', 'y', '_baux1', '_baux2']",
                                            "bounds = [[0, None], [0, None], [0, 1], [0, 1]]",
                                            "integrality = [0, 0, 1, 1]", "c = [5.0, 0.0, 0.0, 0.0]"]

        # aux_created is a new list per build, so the counter restarts
        gen = gen_with(["x"], [{"type": "aux"}])
        gen.aux_created = ["stale"]
        gen._build_constraints()
        assert gen.aux_created == ["_baux0"]  # a new list per build
        gen.ast["constraints"] = [{"type": "aux"}]
        gen._build_constraints()
        assert gen.var_names == ["x", "_baux0", "_baux1"], gen.var_names  # counter restarts, names skipped

        # c grows only while it is shorter than var_names; integrality is created when missing
        gen = gen_with(["x"], [{"type": "aux"}], c=[1.0, 2.0, 3.0])
        del gen.integrality
        gen._build_constraints()
        assert gen.integrality == [1] and gen.c == [1.0, 2.0, 3.0]
    """)


def test_new_aux_after_ensure_aux_binary_and_width_of_rows(harness):
    check(harness, """
        # the counter is the length of aux_created, which _ensure_aux_binary extends too;
        # a row started before new columns only spans the columns it started with
        gen = gen_with(["x"], [
            {"type": "ensure", "base": "cmp_aux"},
            {"type": "ensure", "base": "cmp_aux"},
            {"type": "aux"},
            row("ub", 1, fill=[["acc", "x", 1.0]], aux_before_fill=1),
            row("ub", 2, fill=[["acc", "_baux3", 1.0]]),
            {"type": "aux"},
        ])
        gen._build_constraints()
        assert gen.var_names == ["x", "cmp_aux", "cmp_aux_1", "_baux2", "_baux3", "_baux4"], gen.var_names
        assert gen.aux_created == gen.var_names[1:]
        s = section(gen)
        assert s["A_ub_cols"] == "[0, 4]" and "shape=(2, 6))" in s["A_ub"], s
        assert [len(r) for r in gen.A_ub] == [6, 6]  # dense rows cover the columns added after them

        gen = gen_with(["x"], [row("ub", 1, fill=[["acc", "_baux0", 1.0]], aux_before_fill=1)])
        try:
            gen._build_constraints()
        except IndexError:
            pass
        else:
            raise AssertionError("a column added after the row started is outside it")
    """)


def test_scripted_rows_solve_end_to_end(harness):
    check(harness, """
        from quillon.dunmarsh import SciPyCodeGenerator
        x, y = {"type": "name", "value": "x"}, {"type": "name", "value": "y"}
        ast = {"declarations": [{"type": "dvar", "name": "x", "var_type": "float+"},
                                {"type": "dvar", "name": "y", "var_type": "float+"}],
               "objective": {"type": "maximize", "expression": {"type": "binop", "op": "+", "left": x,
                             "right": {"type": "binop", "op": "*", "left": {"type": "number", "value": 2},
                                       "right": y}}},
               "constraints": [row("ub", 4, map={"x": 1.0, "y": 1.0}),           # x + y <= 4
                               row("eq", 1, fill=[["acc", "y", 1.0], ["acc", "x", -1.0]]),  # y - x == 1
                               {"type": "aux", "count": 1},
                               row("ub", 0, map={"x": 1.0, "_baux0": -10.0})]}  # x <= 10 b
        script = SciPyCodeGenerator(ast, {}).generate_code()
        ns = {}
        exec(script, ns)
        res = ns["results_container"]["scipy_output"]
        assert res["status"] == "OPTIMAL", res
        assert abs(res["objective_value"] - 6.5) < 1e-9, res
        assert abs(res["solution"]["x"] - 1.5) < 1e-9 and res["solution"]["_baux0"] == 1.0, res
    """)


def test_reentry_through_the_function_object(harness):
    check(harness, """
        inner = row("eq", 1, fill=[["acc", "a", 1.0]])
        gen = gen_with(["a"], [{"type": "reenter", "nodes": [inner, {"type": "reenter", "nodes": [inner]}]}, inner])
        gen._build_constraints()
        assert gen.b_eq == [1, 1, 1] and section(gen)["A_eq_rows"] == "[0, 1, 2]"
    """)


@pytest.mark.parametrize("call, error", [
    ("fn(node, env={})", None),
    ("fn(node, {})", None),
    ("fn(constr=node, env={})", None),
    ("fn(env={}, constr=node)", None),
    ("fn(node, {}, 'prefix')", None),
    ("fn(node, env={}, constr_name_prefix=object())", None),
    ("fn(node, None)", None),  # the entry tests neither argument
    ("fn(node)", "missing 1 required positional argument: 'env'"),
    ("fn(env={})", "missing 1 required positional argument: 'constr'"),
    ("fn(node, {}, None, None)", "takes from 2 to 3 positional arguments but 4 were given"),
    ("fn(node, env={}, prefix=1)", "got an unexpected keyword argument 'prefix'"),
    ("fn(node, {}, env={})", "got multiple values for argument 'env'"),
    ("fn(node, **{'constr': node}, env={})", "got multiple values for argument 'constr'"),
])
def test_handle_constraint_binding(harness, call, error):
    check(harness, """
        import inspect
        grab = {"type": "grab"}
        gen = gen_with(["a"], [grab])
        gen._build_constraints()
        fn = grab["fn"]
        assert fn.__name__ == "handle_constraint"
        assert fn.__qualname__ == "SciPyCSCCodeGenerator._build_constraints.<locals>.handle_constraint"
        assert str(inspect.signature(fn)) == "(constr, env, constr_name_prefix=None)"
        node = {"type": "aux"}
        before = list(gen.var_names)
        try:
            result = %s
        except TypeError as e:
            assert %r is not None and %r in str(e), e
            assert gen.var_names == before  # the body did not run
        else:
            assert %r is None and result is None
            assert gen.var_names == before + ["_baux0"]  # the body ran once
    """ % (call, error, error, error))


def test_handle_constraint_passes_the_very_objects_and_errors(harness):
    check(harness, """
        grab = {"type": "grab"}
        gen = gen_with(["a"], [grab])
        gen._build_constraints()
        fn = grab["fn"]
        env = {}
        node = {"type": "aux"}
        fn(node, env=env)
        assert env["aux"] == ["_baux0"]  # the caller's own dict reached the body
        for bad in ({"type": "mystery"}, "not a node"):
            try:
                fn(bad, env={})
            except SemanticError as e:
                err = e
            else:
                raise AssertionError(bad)
            assert "Cannot encode constraint of type" in str(err)
    """)


def test_handler_context_inline_binary_and_row_helpers(harness):
    check(harness, """
        gen = gen_with(["x", "y"], [{"type": "inline", "name": "implication_flag_c0"},
                                    {"type": "ctx_row", "kind": "ge", "map": {"x": 2.0, 1: -1.0}, "rhs": 3.0},
                                    {"type": "ctx_row", "kind": "le", "map": {"x": 1.0, "implication_flag_c0": 5.0},
                                     "mult": -2.0, "rhs": 0.0},
                                    {"type": "ctx_row", "kind": "eq", "map": {"y": 1e-13}, "rhs": 1}],
                       c=[1.0, 2.0], lines=["var_names = []", "bounds = []", "integrality = []", "c = []"])
        gen._build_constraints()
        # the inline column: [0, 1], integral, objective 0.0, not one of the builder's auxiliary columns
        assert gen.var_names == ["x", "y", "implication_flag_c0"] and gen.var_indices["implication_flag_c0"] == 2
        assert gen.bounds[2] == [0, 1] and gen.integrality == [0, 0, 1] and gen.c == [1.0, 2.0, 0.0]
        assert gen.aux_created == []
        assert gen.A_ub == [[-2.0, 1.0, 0.0], [-2.0, 0.0, -10.0]] and gen.b_ub == [-3.0, 0.0]
        assert gen.A_eq == [[0.0, 0.0, 0.0]] and gen.b_eq == [1]
        # a name that is taken, or a key that is no column, is refused
        for node, text in (({"type": "inline", "name": "x"}, "would replace an existing column"),
                           ({"type": "ctx_row", "kind": "le", "map": {5: 1.0}, "rhs": 0}, "'5'"),
                           ({"type": "ctx_row", "kind": "le", "map": {"w": 1.0}, "rhs": 0}, "'w'")):
            gen = gen_with(["x"], [node])
            try:
                gen._build_constraints()
            except SemanticError as e:
                assert text in str(e), str(e)
            else:
                raise AssertionError("accepted " + repr(node))
    """)
