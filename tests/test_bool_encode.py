"""The boolean encoder of the constraint build, driven through its C++ entry
points as the constraint handler calls them (tests/cpp/bool_encode_harness.cpp,
the CMake target tamsworth_bool_encode, in a copy of the package; see
support.scope_harness). Every encoding is
checked by the reference checker (encoding_check): for each assignment of the
model's columns over small domains, the result column can take the truth of
the expression and cannot take its negation."""
import pytest
from support.scope_harness import harness_package, run_in_harness


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    # the CMake target tamsworth_bool_encode
    return harness_package(tmp_path_factory.mktemp("bool_harness"), "bool_encode")


PRELUDE = """
import random
import warnings
from quillon.pellbrook import SemanticError
from support.encoding_check import Encoding, check_encoding, truth_of
from support.bool_trees import *

INTS = {"x": ("int", -2, 2), "y": ("int", -2, 2)}
BOOLS = {"p": ("boolean", 0, 1), "q": ("boolean", 0, 1)}
FLOATS = {"w": ("float", 0, 2)}
DOMAIN = {"x": range(-2, 3), "y": range(-2, 3), "p": [0, 1], "q": [0, 1], "w": [0, 0.5, 1, 1.5, 2]}

def bexpr(node, envs=None, fix=None):
    c = {"type": "bexpr", "node": node}
    if envs is not None:
        c["envs"] = envs
    if fix is not None:
        c["fix"] = fix
    return c

def truth(node, envs=None, fix=None):
    c = bexpr(node, envs, fix)
    c["type"] = "truth"
    return c

def build(columns, constraints, indexed=None, gen=None):
    gen = gen or make_model(columns, constraints, indexed)
    gen.ast["constraints"] = list(constraints)
    gen._build_constraints()
    return gen, Encoding.from_generator(gen)

def error_of(columns, constraint):
    try:
        build(columns, [constraint])
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
    raise AssertionError("no error")

def value_of(a):
    return lambda n: a[n]

def check_tree(node, columns, domain=DOMAIN, env=None):
    gen, enc = build(columns, [bexpr(node, [env or {}])])
    flag = gen.ast["constraints"][0]["result"][0]
    names = sorted(columns_of(node) & set(columns))
    doms = {n: domain[n] for n in names}
    return check_encoding(enc, doms, flag, lambda a: truth_of(node, env or {}, value_of(a)))
"""


def check(harness, code):
    return run_in_harness(harness, code, PRELUDE)


@pytest.mark.parametrize("seeds", [range(0, 60), range(60, 120), range(120, 180)])
def test_random_trees_over_mixed_atoms(harness, seeds):
    check(harness, f"""
        cols = {{**INTS, **BOOLS, **FLOATS}}
        for seed in {list(seeds)}:
            rng = random.Random(seed)
            floats = ["w"] if seed % 3 == 0 else []
            depth = 4 if seed % 2 else 1 + seed % 4
            node = random_tree(rng, depth, ["p", "q"], ["x", "y"], floats)
            try:
                check_tree(node, cols)
            except AssertionError as e:
                raise AssertionError(f"seed {{seed}}: {{node}}: {{e}}")
    """)


def test_random_trees_under_forall_bindings(harness):
    # one tree object per model, required true under i = 1 and i = 2
    check(harness, """
        for seed in range(60):
            rng = random.Random(1000 + seed)
            node = random_tree(rng, 1 + seed % 4, ["p"], ["x", "y"], index="i")
            con = bexpr(node, envs=[{"i": 1}, {"i": 2}], fix=1)
            idx = {"p": ("boolean", 2, 0, 1), "x": ("int", 2, -1, 1), "y": ("int", 2, -1, 1)}
            gen, enc = build({}, [con], indexed=idx)
            doms = {f"{n}_{i}": ([0, 1] if n == "p" else [-1, 0, 1]) for n in "pxy" for i in (1, 2)}
            holds = lambda a: all(truth_of(node, {"i": i}, value_of(a)) for i in (1, 2))
            try:
                check_encoding(enc, doms, holds=holds)
            except AssertionError as e:
                raise AssertionError(f"seed {seed}: {node}: {e}")
    """)


def test_the_checker_catches_one_way_and_loose_encodings(harness):
    # the reference must not pass what it is meant to reject
    check(harness, """
        names, bounds, integ = ["x", "f"], [[0, 4], [0, 1]], [1, 1]
        # f == (x == 3) with only "f = 1 forces x = 3": f = 0 is still allowed at x = 3
        one_way = Encoding(names, bounds, integ, A_ub=[[1, 5], [-1, 5]], b_ub=[8, 2])
        try:
            check_encoding(one_way, {"x": range(5)}, "f", lambda a: a["x"] == 3)
        except AssertionError as e:
            assert "not the truth" in str(e), e
        else:
            raise AssertionError("one-way == passed")
        # x <= 3 with a big-M that is too small cuts off x = 4 when f = 0... wrongly
        tight = Encoding(names, bounds, integ, A_ub=[[1, 1], [-1, -1]], b_ub=[4, -4])
        try:
            check_encoding(tight, {"x": range(5)}, "f", lambda a: a["x"] <= 3)
        except AssertionError as e:
            assert "infeasible" in str(e) or "not the truth" in str(e), e
        else:
            raise AssertionError("a loose encoding passed")
        # the exact encoding passes: x + 2f <= 5, -x - 4f <= -4
        exact = Encoding(names, bounds, integ, A_ub=[[1, 2], [-1, -4]], b_ub=[5, -4])
        assert check_encoding(exact, {"x": range(5)}, "f", lambda a: a["x"] <= 3) == 5
        # constraint form: x != 2 through a direction binary d
        ne = Encoding(["x", "d"], [[0, 4], [0, 1]], [1, 1], A_ub=[[1, 5], [-1, -5]], b_ub=[6, -3])
        check_encoding(ne, {"x": range(5)}, holds=lambda a: a["x"] != 2)
    """)


def test_forall_instances_get_columns_of_their_own(harness):
    check(harness, """
        # forall(i in 1..3) (x[i] <= 3 or y[i] >= 5) == true: one node, three bindings
        node = paren(or_(cmp("<=", ivar("x", "i"), num(3)), cmp(">=", ivar("y", "i"), num(5))))
        con = bexpr(node, envs=[{"i": 1}, {"i": 2}, {"i": 3}], fix=1)
        gen, enc = build({}, [con], indexed={"x": ("int", 3, 0, 5), "y": ("int", 3, 0, 6)})
        assert len(set(con["result"])) == 3, con["result"]
        doms = {**{f"x_{i}": [3, 4] for i in (1, 2, 3)}, **{f"y_{i}": [4, 5] for i in (1, 2, 3)}}
        check_encoding(enc, doms, holds=lambda a: all(a[f"x_{i}"] <= 3 or a[f"y_{i}"] >= 5 for i in (1, 2, 3)))
        # the script's own lines say the same
        from_script = Encoding.from_script(chr(10).join(gen.scipy_code_lines))
        check_encoding(from_script, doms, holds=lambda a: all(a[f"x_{i}"] <= 3 or a[f"y_{i}"] >= 5 for i in (1, 2, 3)))

        # truth flags are keyed by the evaluated form, not by the text of the sides
        x, y = var("x"), var("y")
        forms = [cmp("<=", arith("+", x, y), num(1)), cmp("<=", arith("+", y, x), num(1)),    # one meaning
                 cmp("==", x, y), cmp("==", y, x), cmp("==", arith("-", x, y), num(0)),     # one meaning
                 cmp(">=", y, x), cmp("<=", x, y)]                                         # two more
        cons = [truth(f) for f in forms]
        gen, enc = build(INTS, cons)
        flags = [c["result"][0] for c in cons]
        assert flags[0] == flags[1] and flags[2] == flags[3] == flags[4], flags
        assert len(set(flags)) == 4, flags
        assert len(gen._comparison_truth_cache) == 4
        assert sum(l.startswith("# comparison truth var for") for l in gen.scipy_code_lines) == 4
        for f, flag in zip(forms, flags):
            check_encoding(enc, {"x": DOMAIN["x"], "y": DOMAIN["y"]}, flag, lambda a: truth_of(f, {}, value_of(a)))
    """)


def test_big_m_covers_the_columns_own_bounds(harness):
    check(harness, """
        # dvar int x in 0..5000: x <= 3 reified must not cut off x = 5000
        node = cmp("<=", var("x"), num(3))
        gen, enc = build({"x": ("int", 0, 5000)}, [truth(node)])
        flag = gen.ast["constraints"][0]["result"][0]
        check_encoding(enc, {"x": [0, 1, 3, 4, 5, 4999, 5000]}, flag, lambda a: a["x"] <= 3)
        # f = x - 3 over [-3, 4997]: the row f <= M (1 - flag) needs M = 4997, the largest f
        assert gen.A_ub[0][gen.var_indices[flag]] == 4997.0

        # a bound collected for the family does not stand in for the member; one for the column does
        cols = {"z": ("int", 0, 100)}
        gen = make_model(cols, indexed={"u": ("int", 2, 0, 100)})
        gen._collected_lbs, gen._collected_ubs = {"u": 0}, {"u": 1, "z": 10}
        gen, enc = build(None, [truth(cmp(">=", ivar("u", 1), num(1))), truth(cmp(">=", var("z"), num(1)))], gen=gen)
        fu, fz = (c["result"][0] for c in gen.ast["constraints"])
        check_encoding(enc, {"u_1": [0, 1, 2, 50, 100]}, fu, lambda a: a["u_1"] >= 1)
        # the rows "flag 0: f <= -1" take the largest f plus the margin 1: u_1 - 1 up to 99
        # (its own bound, not the family's 1), z - 1 up to 9 (the bound collected for z)
        assert gen.A_ub[1][gen.var_indices[fu]] == -100.0 and gen.A_ub[3][gen.var_indices[fz]] == -10.0

        # an open side: BIG_M_DEFAULT for it, with a warning naming the variable
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            gen, enc = build({"t": ("float", None, 10)}, [truth(cmp("<=", var("t"), num(3)))])
        texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
        assert any("'t'" in t and "lower bound" in t and "1000000.0" in t for t in texts), texts
        flag = gen.ast["constraints"][0]["result"][0]
        check_encoding(enc, {"t": [-999999.0, -5, 0, 3, 3.5, 10]}, flag, lambda a: a["t"] <= 3)

        # sides 1e8 or more from 0 across as wide a range size no big-M (M x the
        # integrality tolerance would pass a unit): open sides, named with their declared bound
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            gen, enc = build({"t": ("float", -6e19, 6e19), "u": ("float", -7e19, 7e19)},
                             [truth(cmp("<=", arith("+", var("t"), var("u")), num(3)))])
        texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
        assert any("'u'" in t and "declared -7e+19, too far out for a big-M" in t for t in texts), texts
        flag = gen.ast["constraints"][0]["result"][0]
        check_encoding(enc, {"t": [-1000, 0, 3], "u": [-2, 0, 1]}, flag, lambda a: a["t"] + a["u"] <= 3)
        # a narrower range whose M stays 1e8 or more (through a coefficient): refused,
        # never written, naming the bound that makes it
        msg = error_of({"t": ("float", 0, 9e7), "u": ("float", 0, 9.5e7)},
                       truth(cmp("<=", arith("+", var("t"), var("u")), num(3))))
        assert "SemanticError" in msg and "needs a big-M of 184999997.0" in msg and "bound 95000000.0 of variable 'u'" in msg, msg
        assert "integrality tolerance" in msg, msg
        # sides of 1e20 or more are no bounds to the solver: open sides, at BIG_M_DEFAULT
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            gen, enc = build({"t": ("float", -1e308, 1e308)}, [truth(cmp("<=", arith("*", num(1e10), var("t")), num(3)))])
        texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
        assert any("'t'" in t and "upper bound" in t and "1000000.0" in t for t in texts), texts
        assert any("'t'" in t and "lower bound" in t and "1000000.0" in t for t in texts), texts
    """)


@pytest.mark.parametrize("op, domain, fn", [
    ("!=", "range(-2, 3)", "lambda a: a['x'] != 1"),
    ("==", "range(-2, 3)", "lambda a: a['x'] == 1"),
    ("<=", "range(-2, 3)", "lambda a: a['x'] <= 1"),
    (">=", "range(-2, 3)", "lambda a: a['x'] >= 1"),
])
def test_flags_are_two_way_on_integer_and_continuous_sides(harness, op, domain, fn):
    check(harness, f"""
        truth_fn = {fn}
        for left, name, dom in [(var("x"), "x", {domain}),
                                (var("w"), "w", [0, 0.5, 1, 1.5, 2]),
                                (arith("+", var("x"), arith("*", num(0.5), var("w"))), None, None)]:
            node = cmp("{op}", left, num(1))
            gen, enc = build({{**INTS, **FLOATS}}, [truth(node)])
            flag = gen.ast["constraints"][0]["result"][0]
            doms = {{"x": DOMAIN["x"], "w": DOMAIN["w"]}} if name is None else {{name: dom}}
            check_encoding(enc, doms, flag, lambda a: truth_of(node, {{}}, value_of(a)))
        # fixing the flag to 1 states the comparison, to 0 its negation
        for v in (0, 1):
            node = cmp("{op}", var("x"), num(1))
            gen, enc = build(INTS, [truth(node, fix=v)])
            check_encoding(enc, {{"x": range(-2, 3)}}, holds=lambda a: bool(truth_fn(a)) == bool(v))
    """)


def test_not_equal_flag_fixed_to_one_keeps_both_sides(harness):
    check(harness, """
        gen, enc = build({"x": ("int", 0, 4)}, [truth(cmp("!=", var("x"), num(2)), fix=1)])
        assert enc.feasible({"x": 1}) and enc.feasible({"x": 3}) and not enc.feasible({"x": 2})
        gen, enc = build({"x": ("int", 0, 4)}, [truth(cmp("!=", var("x"), num(2)), fix=0)])
        assert enc.feasible({"x": 2}) and not enc.feasible({"x": 1})
    """)


def test_boolean_equalities_and_negated_equalities_are_two_way(harness):
    check(harness, """
        cols = {"b": ("boolean", 0, 1), "x": ("int", 0, 4)}
        doms = {"x": range(5), "b": [0, 1]}
        # b == (x == 3) is a truth value of its own, never b itself
        link = cmp("==", var("b", True), cmp("==", var("x"), num(3)))
        gen, enc = build(cols, [bexpr(link)])
        assert gen.ast["constraints"][0]["result"] != ["b"]
        check_encoding(enc, doms, gen.ast["constraints"][0]["result"][0], lambda a: a["b"] == (a["x"] == 3))
        # required true it ties b to x == 3; required false, b differs from it
        gen, enc = build(cols, [bexpr(link, fix=1)])
        check_encoding(enc, doms, holds=lambda a: a["b"] == (a["x"] == 3))
        gen, enc = build(cols, [bexpr(link, fix=0)])
        check_encoding(enc, doms, holds=lambda a: a["b"] != (a["x"] == 3))
        # not (x == 3) required true
        gen, enc = build(cols, [bexpr(not_(cmp("==", var("x"), num(3))), fix=1)])
        check_encoding(enc, {"x": range(5)}, holds=lambda a: a["x"] != 3)
    """)


def test_a_column_with_itself(harness):
    check(harness, """
        cols = {"b": ("boolean", 0, 1), "x": ("int", 0, 4)}
        # (b == 1) != (b == 1) is false; (x <= 1) != (1 >= x) too (one flag)
        for node in [xor(lit("b", 1), lit("b", 1, flip=True)),
                     xor(cmp("<=", var("x"), num(1)), cmp(">=", num(1), var("x")), as_constraint=True)]:
            check_tree(node, cols, {"b": [0, 1], "x": range(5)})
        # b == ((b == 1) and (b == 1)) holds whatever b is
        node = cmp("==", var("b", True), and_(lit("b", 1), lit("b", 1)))
        gen, enc = build(cols, [bexpr(node)])
        check_encoding(enc, {"b": [0, 1]}, gen.ast["constraints"][0]["result"][0], lambda a: True)
    """)


def test_a_nested_boolean_equality_is_its_own_operand_after_a_cache_hit(harness):
    check(harness, """
        cols = {"v": ("boolean", 0, 1), "p": ("boolean", 0, 1), "q": ("boolean", 0, 1), "x": ("int", -2, 2)}
        E = lambda: or_(lit("p", 1), lit("q", 1))
        R = lambda: cmp("<=", var("x"), num(0))
        # (v == E) and R after E and R: the cached E is reused, the conjunction is not
        first, second = bexpr(and_(E(), R())), bexpr(and_(cmp("==", var("v", True), E()), R()))
        gen, enc = build(cols, [first, second])
        assert first["result"] != second["result"]
        doms = {"v": [0, 1], "p": [0, 1], "q": [0, 1], "x": range(-2, 3)}
        e = lambda a: a["p"] == 1 or a["q"] == 1
        check_encoding(enc, doms, first["result"][0], lambda a: e(a) and a["x"] <= 0)
        check_encoding(enc, doms, second["result"][0], lambda a: (a["v"] == e(a)) and a["x"] <= 0)
        # the same with a disjunction met again under parentheses
        third = bexpr(paren(or_(R(), cmp("==", E(), var("v", True)))))
        gen, enc = build(cols, [bexpr(or_(R(), E())), third])
        check_encoding(enc, doms, third["result"][0], lambda a: a["x"] <= 0 or a["v"] == e(a))
    """)


def test_generated_names_never_take_a_column(harness):
    check(harness, """
        taken = {n: ("boolean", 0, 1) for n in ["_baux0", "cmp_flag_0", "cmp_dir_0", "cmp_flag_2"]}
        cols = {**taken, **INTS}
        node = or_(cmp("==", var("x"), num(1)), not_(cmp("!=", var("y"), num(0))))
        gen, enc = build(cols, [bexpr(node)])
        assert len(set(gen.var_names)) == len(gen.var_names), gen.var_names
        assert all(gen.var_names[i] == n for n, i in gen.var_indices.items())
        assert gen.var_names[:4] == list(taken) and "cmp_flag_1" in gen.var_names and "cmp_dir_1" in gen.var_names
        assert "cmp_flag_3" in gen.var_names and "_baux1" in gen.var_names, gen.var_names
        check_tree(node, cols)
    """)


def test_evaluator_xor_flags_are_linked_to_their_operands(harness):
    check(harness, """
        inner = xor(cmp("<=", var("x"), num(0)), cmp(">=", var("y"), num(1)))
        truth_x = lambda a: (a["x"] <= 0) != (a["y"] >= 1)
        doms = {"x": range(-2, 3), "y": range(-2, 3)}
        # an aux_var node reaching the encoder
        gen = make_model(INTS)
        gen._allow_symbolic_bool = True
        node, _ = gen._eval_expr(inner, {})
        gen._allow_symbolic_bool = False
        assert node["type"] == "aux_var" and node["name"] in gen._xor_links
        gen, enc = build(None, [bexpr(node), bexpr(node)], gen=gen)
        check_encoding(enc, doms, node["name"], truth_x)
        # linked once per build: one row of rhs 2 on the xor flag
        xcol = gen.var_indices[node["name"]]
        assert sum(1 for r, b in zip(gen.A_ub, gen.b_ub) if b == 2.0 and r[xcol] != 0) == 1
        # a flag that only a row refers to is linked when the build ends
        gen = make_model(INTS)
        gen._allow_symbolic_bool = True
        node, _ = gen._eval_expr(inner, {})
        gen._allow_symbolic_bool = False
        gen, enc = build(None, [{"type": "fixcol", "name": node["name"], "value": 1}], gen=gen)
        check_encoding(enc, doms, holds=truth_x)
        # and a flag nothing refers to gets no rows
        gen = make_model(INTS)
        gen._allow_symbolic_bool = True
        gen._eval_expr(inner, {})
        gen._allow_symbolic_bool = False
        gen, enc = build(None, [], gen=gen)
        assert gen.b_ub == [] and gen.b_eq == []
    """)


def test_literals_of_columns_that_are_not_0_1(harness):
    check(harness, """
        cols = {"x": ("int", 0, 10), "p": ("boolean", 0, 1), "w": ("float", 0, 1), "k": ("int", 0, 1)}
        node = or_(lit("x", 0), lit("p", 1))
        check_tree(node, cols, {"x": [0, 1, 2, 3, 10], "p": [0, 1]})
        check_tree(and_(lit("w", 1, flip=True), not_(lit("x", 1))), cols, {"x": [0, 1, 2, 10], "w": [0, 0.5, 1]})
        gen, _ = build(cols, [{"type": "binary", "name": n} for n in ["x", "p", "w", "k", "ghost"]])
        assert [c["result"][0] for c in gen.ast["constraints"]] == [False, True, False, True, False]
        # a 0/1 literal is its own column; the negative one a shared negation column
        cons = [bexpr(lit("p", 1)), bexpr(lit("p", 1, flip=True)), bexpr(lit("p", 0)), bexpr(not_(lit("p", 1)))]
        gen, enc = build(cols, cons)
        r = [c["result"][0] for c in cons]
        assert r[0] == r[1] == "p" and r[2] == r[3] == "_baux0" and len(gen.b_eq) == 1
    """)


def test_a_second_build_makes_its_own_rows(harness):
    check(harness, """
        cols = {**INTS, **BOOLS}
        node = or_(and_(cmp("<=", var("x"), num(0)), lit("p", 1)), cmp("==", var("x"), var("y")))
        gen = make_model(cols)
        for round in range(2):
            gen, enc = build(None, [bexpr(node, fix=1), truth(cmp("!=", var("y"), num(1)), fix=1)], gen=gen)
            check_encoding(enc, {"x": DOMAIN["x"], "y": DOMAIN["y"], "p": [0, 1]},
                           holds=lambda a: truth_of(node, {}, value_of(a)) and a["y"] != 1)
        assert len(gen._comparison_truth_cache) == 3 and "cmp_flag_3" in gen.var_names, gen.var_names
    """)


def test_refusals_and_their_messages(harness):
    check(harness, """
        cols = {**INTS, **BOOLS}
        loop = and_(lit("p", 1), None)
        loop["right"] = loop
        assert "Boolean expression contains itself" in error_of(cols, bexpr(loop))
        cases = [
            (None, "Invalid boolean expr node (not a dict): None"),
            (3, "Invalid boolean expr node (not a dict): 3"),
            ("b", "Invalid boolean expr node (not a dict): 'b'"),
            ({"type": "parenthesized_expression"}, "Invalid boolean expr node (not a dict): None"),
            ({"type": "boolean_literal", "value": True},
             "Unsupported or non-resolvable boolean expression node type: boolean_literal ({'type': 'boolean_literal', 'value': True})"),
            ({"value": 1}, "Unsupported or non-resolvable boolean expression node type: None ({'value': 1})"),
            ({"type": "aux_var", "name": "p"}, "node type: aux_var ("),
            ({"type": "constraint", "op": "!=", "left": var("x"), "right": num(1)}, "node type: constraint ("),
            (lit("x", 2), "Unsupported atomic boolean literal"),
            (and_(lit("p", 1), {"type": "boolean_literal", "value": False}), "node type: boolean_literal"),
            (cmp("<=", var("ghost"), num(1)), "'ghost'"),
        ]
        for node, text in cases:
            msg = error_of(cols, bexpr(node))
            assert msg.startswith("SemanticError") and text in msg, (node, msg)
        # a strict comparison is encoded as the negation of the other one
        check_tree({"type": "binop", "op": "<", "left": var("x"), "right": num(1), "sem_type": "boolean"}, cols)
        # a boolean variable standing as a truth is its literal
        for node in [var("p", True), xor(var("p", True), var("q", True)),
                     and_(var("p", True), xor(var("q", True), cmp("<=", var("x"), num(0))))]:
            check_tree(node, cols)
        # a truth compared with a number is that number against the truth's 0 or 1
        for node in [cmp("<=", cmp("<=", var("x"), num(1)), num(1)), cmp(">=", cmp("<=", var("x"), num(1)), num(1)),
                     cmp("==", var("y"), cmp(">=", var("x"), num(2))), cmp("!=", num(1), cmp("<=", var("x"), var("y")))]:
            check_tree(node, cols)
        for node in [{"type": "binop", "op": "<", "left": var("x"), "right": num(3), "sem_type": "boolean"},
                     {"type": "binop", "op": "<=", "left": var("x"), "right": num(3)}, lit("p", 1), None]:
            assert "Not a supported comparison binop for truth var" in error_of(cols, truth(node)), node
        # a refused comparison leaves no trace
        gen = make_model(cols)
        try:
            build(None, [truth(cmp("<=", cmp("<=", var("x"), num(1)), num(1)))], gen=gen)
        except SemanticError:
            pass
        assert gen.var_names == list(cols) and gen._comparison_truth_cache == {}
    """)


def test_atomic_literals(harness):
    check(harness, """
        cols = {"x": ("boolean", 0, 1), "y": ("boolean", 0, 1)}
        ok = [(lit("x", 1), ("x", 1)), (lit("x", 0), ("x", -1)), (lit("x", 1, flip=True), ("x", 1)),
              (lit("x", 0, flip=True), ("x", -1)), (lit("x", 1.0), ("x", 1)), (lit("x", 0.0), ("x", -1)),
              ({"type": "constraint", "op": "==", "left": ivar("z", "i"), "right": num(1)}, ("z_3", 1))]
        cons = [{"type": "atomic", "node": n} for n, _ in ok]
        gen = make_model(cols, indexed={"z": ("boolean", 3, 0, 1)})
        gen.ast["constraints"] = [{"type": "atomic", "node": n} for n, _ in ok[:-1]]
        gen._build_constraints()
        got = [c["result"][0] for c in gen.ast["constraints"]]
        assert got == [e for _, e in ok[:-1]], got
        idx = {"type": "atomic", "node": ok[-1][0]}
        gen.ast["constraints"] = [{"type": "bexpr", "node": {"type": "boolean_literal"}, "envs": []}]
        from quillon.tamsworth import SciPyCSCCodeGenerator
        # the indexed literal under env {i: 3}
        g2 = make_model(cols, indexed={"z": ("boolean", 3, 0, 1)})
        g2.ast["constraints"] = [{"type": "bexpr", "node": ok[-1][0], "envs": [{"i": 3}]}, ]
        g2._build_constraints()
        assert g2.ast["constraints"][0]["result"] == ["z_3"]
        bad = [(None, "Non-dict atomic boolean node"),
               ({"type": "constraint", "op": "==", "left": var("x"), "right": {"type": "boolean_literal", "value": True}},
                "Unsupported atomic boolean literal"),
               (lit("x", 2), "Unsupported atomic boolean literal"),
               ({"type": "constraint", "op": "==", "left": var("x"), "right": var("y")}, "Unsupported atomic boolean literal"),
               ({"type": "constraint", "op": "==", "left": num(1), "right": num(0)}, "Unsupported atomic boolean literal"),
               ({"type": "constraint", "op": "!=", "left": var("x"), "right": num(1)}, "Unsupported atomic boolean literal"),
               ({"type": "constraint", "op": "<=", "left": var("x"), "right": num(1)}, "Unsupported atomic boolean literal"),
               ({"type": "binop", "op": "==", "left": var("x"), "right": num(1)}, "Unsupported atomic boolean literal")]
        for node, text in bad:
            msg = error_of(cols, {"type": "atomic", "node": node})
            assert msg == "SemanticError: Semantic Error: " + text, (node, msg)
        assert error_of(cols, {"type": "atomic", "node": {"type": "constraint", "op": "==", "left": var("x")}}).startswith("KeyError")
    """)


def test_rows_of_the_encodings(harness):
    check(harness, """
        cols = {"b": ("boolean", 0, 1), "c": ("boolean", 0, 1), "x": ("int", 0, 10), "w": ("float", 0, 10)}
        # conjunction and disjunction of two literals
        for make, rows, rhs in [(and_, [[-1, 0, 1], [0, -1, 1], [1, 1, -1]], [0.0, 0.0, 1.0]),
                                (or_, [[1, 0, -1], [0, 1, -1], [-1, -1, 1]], [0.0, 0.0, 0.0])]:
            gen, _ = build(cols, [bexpr(make(lit("b", 1), lit("c", 1)))])
            assert gen.var_names[4:] == ["_baux0"] and gen.b_ub == rhs and gen.b_eq == []
            assert [[r[0], r[1], r[4]] for r in gen.A_ub] == rows, gen.A_ub
        # exclusive or of b and not c
        gen, _ = build(cols, [bexpr(xor(lit("b", 1), lit("c", 0), as_constraint=True))])
        assert gen.var_names[4:] == ["_baux0", "_baux1"] and gen.b_eq == [1.0] and gen.A_eq == [[0, 1, 0, 0, 1, 0]]
        assert [[r[0], r[4], r[5]] for r in gen.A_ub] == [[1, -1, -1], [-1, 1, -1], [-1, -1, 1], [1, 1, 1]]
        assert gen.b_ub == [0.0, 0.0, 0.0, 2.0]
        # x <= 3 over an integer column: margin 1; over a continuous one: LOGIC_MARGIN, with a warning
        with warnings.catch_warnings(record=True) as rec:
            warnings.simplefilter("always")
            gen, _ = build(cols, [truth(cmp("<=", var("x"), num(3))), truth(cmp("<=", var("w"), num(3)))])
        assert [str(r.message) for r in rec] == ["Strict comparison of w - 3.0 with 0 over values that are not "
                                                 "integral: a margin of 0.0001 is used, so the open gap of that "
                                                 "width between the two sides is left out"]
        assert gen.var_names[4:] == ["cmp_flag_0", "cmp_flag_1"]
        # each row's big-M is its side's largest value over 0..10: x - 3 up to 7 (flag 1: f <= 0),
        # 3 - x up to 3 plus the margin (flag 0: f >= margin)
        assert [r[2:] for r in gen.A_ub] == [[1, 0, 7, 0], [-1, 0, -4, 0], [0, 1, 0, 7], [0, -1, 0, -3.0001]]
        assert gen.b_ub == [10.0, -4.0, 10.0, -3.0001], gen.b_ub
        assert gen.scipy_code_lines.count("# comparison truth var for <=") == 2
        # comparisons without columns
        for node, value in [(cmp("<=", num(3), num(5)), 1), (cmp("<=", num(5), num(3)), 0), (cmp("<=", num(3), num(3)), 1),
                            (cmp("==", num(3), num(3)), 1), (cmp("!=", num(3), num(3)), 0), (cmp(">=", num(2), num(3)), 0)]:
            gen, enc = build(cols, [truth(node)])
            flag = gen.ast["constraints"][0]["result"][0]
            assert enc.feasible({flag: value}) and not enc.feasible({flag: 1 - value}), node
    """)


def test_memo_tables(harness):
    check(harness, """
        cols = {**BOOLS, **INTS}
        A, B = lambda: lit("p", 1), lambda: cmp(">=", var("x"), num(1))
        same = [[A(), lit("p", 1, flip=True), lit("p", 1.0)],
                [and_(lit("p", 1), lit("q", 0)), and_(lit("q", 0), lit("p", 1)), paren(and_(lit("p", 1), paren(lit("q", 0))))],
                [implies(A(), B()), or_(not_(A()), B()), or_(B(), lit("p", 0))],
                [not_(not_(A())), not_(not_(lit("p", 1, flip=True)))]]
        for group in same:
            cons = [bexpr(n) for n in group]
            gen, enc = build(cols, cons)
            res = [c["result"][0] for c in cons]
            assert len(set(res)) == 1, (group, res)
            check_tree(group[0], cols)
        # one node object encoded twice adds nothing the second time
        node = or_(and_(A(), B()), xor(lit("q", 1), B()))
        gen, _ = build(cols, [bexpr(node)])
        before = (list(gen.var_names), list(gen.b_ub), list(gen.b_eq))
        gen, _ = build(cols, [bexpr(node), bexpr(node)])
        assert (gen.var_names, gen.b_ub, gen.b_eq) == before
        # the caches of the generator hold the build's entries
        assert len(gen._bool_subtree_cache) >= 5 and len(gen._comparison_truth_cache) == 1
    """)


def test_registered_aux_var_nodes(harness):
    check(harness, """
        import logging
        seen = []
        class H(logging.Handler):
            def emit(self, r):
                seen.append(r.getMessage())
        log = logging.getLogger("quillon.tamsworth")
        log.addHandler(H()); log.setLevel(logging.DEBUG)
        gen = make_model(BOOLS)
        gen.c = [0.0, 0.0]
        node = {"type": "aux_var", "name": "flagged", "sem_type": "boolean"}
        gen, _ = build(None, [bexpr(node), bexpr(dict(node))], gen=gen)
        assert gen.var_names == ["p", "q", "flagged"] and gen.bounds[2] == [0, 1] and gen.integrality[2] == 1
        assert gen.c == [0.0, 0.0, 0.0] and gen.aux_created == [] and gen.b_ub == [] and gen.b_eq == []
        assert "[DEBUG] Registered aux_var node: flagged (idx=2)" in seen, seen
        gen, _ = build(None, [bexpr(dict(node))], gen=gen)
        assert "[DEBUG] aux_var node already registered: flagged (idx=2)" in seen, seen
    """)


def test_mutated_trees_fail_only_with_python_errors(harness):
    # broken keys, odd values, shared and self-containing nodes: a Python exception or an answer, never a crash
    check(harness, """
        import copy
        ODD = [None, [], {}, 3, 2**80, float("nan"), float("inf"), "x", True, (1, 2), {"type": "name"},
               {"type": "number", "value": "2.5"}, {"type": "binop"}, {"type": "and"}, {"type": "not"},
               {"type": "aux_var", "name": [1], "sem_type": "boolean"}]
        cols = {**INTS, **BOOLS, **FLOATS}
        seen_errors = set()
        for seed in range(400):
            rng = random.Random(seed)
            node = random_tree(rng, 4, ["p", "q"], ["x", "y"], ["w"])
            for _ in range(1 + seed % 3):
                stack, dicts, ids = [node], [], set()
                while stack:
                    n = stack.pop()
                    if isinstance(n, dict) and id(n) not in ids:
                        ids.add(id(n)); dicts.append(n); stack.extend(n.values())
                d = rng.choice(dicts)
                d[rng.choice(list(d) + ["left", "value"])] = rng.choice(ODD + [rng.choice(dicts)])
            gen = make_model(cols)
            gen.ast["constraints"] = [{"type": rng.choice(["bexpr", "truth", "atomic", "bigm"]), "node": node}]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    gen._build_constraints()
                except Exception as e:
                    seen_errors.add(type(e).__name__)
        assert "SemanticError" in seen_errors, seen_errors
    """)
