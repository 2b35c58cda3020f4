"""The OPL language on the data side: built-in functions, ordered sets, set
types, indexed decision expressions, infinity and maxint, float bounds, keyed
data, include, array comprehensions, 'with' checks and decision variables
indexed by values computed from data. Each model is solved by the emitted
script and compared with an independent PuLP/CBC formulation written here."""
import math
import os

import pytest

from support.front import compile_and_run, optimum_of, parse
from quillon.quillon_core import OPLSyntaxError
from support.oracles import cbc_optimum, lambda_piecewise


def _cbc_bound(value):
    """max x subject to x <= value, 0-free bounds: the reference's optimum."""
    def build(prob, pulp):
        x = prob.add_variable("x", -1e6, 1e6)
        prob += x
        prob += x <= value
    return cbc_optimum(build, "max")


# ---------------------------------------------------------------------------
# built-in functions on data: the model bounds x by the value; the expected
# value is computed here in Python from the function's definition

S = [3, 6, 7, 9]
NAMES = ["ab", "cd", "ef"]
_SETS = '{int} S = {3, 6, 7, 9}; {string} N = {"ab", "cd", "ef"}; {int} A = {1, 2, 5}; {int} B = {2, 3}; '


def _trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


BUILTINS = [
    ("card(S)", len(S)),
    ("ord(S, 7)", S.index(7)),
    ('ord(N, "ef")', NAMES.index("ef")),
    ("first(S) * 100 + last(S)", S[0] * 100 + S[-1]),
    ("next(S, 6) * 10 + prev(S, 6)", S[S.index(6) + 1] * 10 + S[S.index(6) - 1]),
    ("nextc(S, 9) * 10 + prevc(S, 3)", S[0] * 10 + S[-1]),
    ("item(S, 2)", S[2]),
    ("card(A union B) * 10 + sum(e in A union B) e", 4 * 10 + (1 + 2 + 5 + 3)),
    ("sum(e in A inter B) e", 2),
    ("sum(e in A diff B) e", 1 + 5),
    ("sum(e in A symdiff B) e", 1 + 5 + 3),
    ("sum(e in asSet(2..5)) e", 2 + 3 + 4 + 5),
    ("ftoi(7.9) + ftoi(-7.9) * 10", 7 + (-7) * 10),
    # the nearest integer, halves upward
    ("round(2.5) * 100 + round(-2.5) * 10 + round(1.4)", 3 * 100 + (-2) * 10 + 1),
    ("round(-3.5) * 100 + round(-0.49999999999999994) * 10 + round(0.49999999999999994)", -3 * 100 + 0 + 0),
    ("ceil(-3.5) * 100 + floor(-3.5) * 10 + trunc(-3.5)", -3 * 100 + (-4) * 10 + (-3)),
    ("pow(2, 10) + pow(2.0, 0.5)", 2 ** 10 + math.sqrt(2.0)),
    ("sqrt(20.25)", math.sqrt(20.25)),
    ("exp(1.5)", math.exp(1.5)),
    # the reference's logarithms: log base 10, ln natural, lg base 2
    ("log(20) + ln(10) * 10 + lg(128) * 100", math.log10(20) + math.log(10) * 10 + math.log2(128) * 100),
    ("abs(-4) + abs(2.5)", 4 + 2.5),
    ("minl(3, -1, 2) * 10 + maxl(3, 9, 2)", -10 + 9),
    ("(17 div 5) * 100 + (-17 div 5) * 10 + 17 mod 5", 3 * 100 + _trunc_div(-17, 5) * 10 + 17 % 5),
    ("-17 mod 5", -2),
    ("(7 in S) * 10 + (4 in S) * 5 + (4 not in S)", 10 + 0 + 1),
    ('("cd" in N) + ("zz" not in N) * 2', 1 + 2),
]


@pytest.mark.parametrize("expr, expected", BUILTINS, ids=[e for e, _ in BUILTINS])
def test_builtin_on_data(expr, expected):
    model = _SETS + f"dvar float x in -1000000..1000000; maximize x; subject to {{ x <= {expr}; }}"
    got = optimum_of(model)
    assert got == pytest.approx(expected, rel=1e-9, abs=1e-9)
    assert got == pytest.approx(_cbc_bound(expected), rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("expr, message", [
    ("next(S, 9)", "past the end"),
    ("prev(S, 3)", "past the end"),
    ("ord(S, 4)", "not in the set"),
    ("item(S, 4)", "out of range"),
    ("sqrt(-1)", "negative"),
    ("log(0)", "not positive"),
    ("7 div 0", "division by zero"),
])
def test_builtin_outside_its_domain_is_an_error(expr, message):
    model = _SETS + f"dvar float x in 0..10; maximize x; subject to {{ x <= {expr}; }}"
    with pytest.raises(Exception, match=message):
        parse(model)


# ---------------------------------------------------------------------------
# set order: ordered keeps the written order, sorted ascends, reversed descends;
# the order decides first/last/next and a position-weighted objective

ELEMS = [5, 1, 3]


@pytest.mark.parametrize("qualifier, order", [
    ("", ELEMS),
    ("ordered", ELEMS),
    ("sorted", sorted(ELEMS)),
    ("reversed", sorted(ELEMS, reverse=True)),
])
@pytest.mark.parametrize("source", ["inline", "data"])
def test_set_order_qualifier(qualifier, order, source):
    value = "{5, 1, 3}"
    decl = f"{qualifier} {{int}} S = {value if source == 'inline' else '...'};"
    data = None if source == "inline" else f"S = {value};"
    # x[s] <= ord(S, s) + 1 weighted by s: the optimum depends on the order
    model = decl + """
        dvar float x[S] in 0..100;
        maximize sum(s in S) s * x[s] + 1000 * first(S) + 100 * last(S) + 10 * next(S, first(S));
        subject to { forall(s in S) x[s] <= ord(S, s) + 1; }"""

    def build(prob, pulp):
        x = {s: prob.add_variable(f"x{s}", 0, 100) for s in order}
        prob += pulp.lpSum(s * x[s] for s in order) + 1000 * order[0] + 100 * order[-1] + 10 * order[1]
        for k, s in enumerate(order):
            prob += x[s] <= k + 1
    assert optimum_of(model, data) == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.parametrize("qualifier, order", [
    ("sorted", ["ant", "bee", "cat"]),
    ("reversed", ["cat", "bee", "ant"]),
])
def test_sorted_strings_and_tuples(qualifier, order):
    model = f"""
        {qualifier} {{string}} N = {{"bee", "cat", "ant"}};
        tuple P {{ int a; string b; }}
        {qualifier} {{P}} Ps = {{<2, "x">, <1, "z">, <1, "y">}};
        dvar float x in 0..1000;
        maximize x;
        subject to {{ x <= ord(N, "ant") * 100 + first(Ps).a * 10 + ord(Ps, <1, "z">); }}"""
    tuples = sorted([(2, "x"), (1, "z"), (1, "y")], reverse=qualifier == "reversed")
    expected = order.index("ant") * 100 + tuples[0][0] * 10 + tuples.index((1, "z"))
    assert optimum_of(model) == pytest.approx(_cbc_bound(expected))


def test_sorted_qualifier_outside_a_set_declaration_is_an_error():
    with pytest.raises(OPLSyntaxError, match="qualifies a set declaration"):
        parse("sorted int n = 3; dvar float x; minimize x;")


# ---------------------------------------------------------------------------
# setof(T), indexed dexpr, infinity and maxint, float bounds, keyed data

def test_setof_type_declarations():
    model = """
        tuple P { string a; int b; }
        setof(P) Ps = {<"u", 1>, <"v", 2>, <"u", 3>};
        setof(string) A = {p.a | p in Ps};
        setof(int) Even = {i | i in 1..9: i mod 2 == 0};
        dvar float x[A] in 0..10;
        maximize sum(a in A) x[a];
        subject to { forall(a in A) x[a] <= sum(p in Ps: p.a == a) p.b + sum(e in Even) e; }"""
    ps = [("u", 1), ("v", 2), ("u", 3)]
    even = [2, 4, 6, 8]

    def build(prob, pulp):
        x = {a: prob.add_variable(f"x{a}", 0, 10) for a in ("u", "v")}
        prob += pulp.lpSum(x.values())
        for a in x:
            prob += x[a] <= sum(b for q, b in ps if q == a) + sum(even)
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "max"))


def test_indexed_dexpr():
    c = {1: 4.0, 2: 3.0, 3: 5.0}
    model = """
        range I = 1..3;
        float c[I] = [4, 3, 5];
        dvar float x[I] in 0..2;
        dexpr float cost[i in I] = c[i] * x[i] + 1;
        dexpr float total = sum(i in I) cost[i];
        maximize total - 2 * cost[2];
        subject to { forall(i in I) cost[i] <= 7; sum(i in I) x[i] <= 4; }"""

    def build(prob, pulp):
        x = {i: prob.add_variable(f"x{i}", 0, 2) for i in c}
        cost = {i: c[i] * x[i] + 1 for i in c}
        prob += pulp.lpSum(cost.values()) - 2 * cost[2]
        for i in c:
            prob += cost[i] <= 7
        prob += pulp.lpSum(x.values()) <= 4
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "max"))


def test_infinity_and_maxint_bounds():
    model = """
        int big = maxint;
        dvar float x in -infinity..infinity;
        dvar int y in 0..maxint;
        minimize x + y;
        subject to { x >= 2.5; y >= 3; x + y <= big; y >= maxint - 2147483640; }"""

    def build(prob, pulp):
        x = prob.add_variable("x")
        y = prob.add_variable("y", 0, 2147483647, cat="Integer")
        prob += x + y
        prob += x >= 2.5
        prob += y >= 3
        prob += y >= 2147483647 - 2147483640
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "min"))


def test_infinite_bounds_in_constraints():
    model = """
        float cap = infinity;
        float low = -infinity;
        dvar float x[1..2] in -10..10;
        maximize x[1] - x[2];
        subject to { x[1] <= cap; x[1] <= infinity; infinity >= x[2]; low <= x[2] <= 3; -infinity <= x[1] <= 4; }"""

    def build(prob, pulp):
        x = [prob.add_variable(f"x{k}", -10, 10) for k in range(2)]
        prob += x[0] - x[1]
        prob += x[1] <= 3
        prob += x[0] <= 4
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.parametrize("row", ["x >= infinity", "x <= -infinity", "x == infinity", "-infinity >= x"])
def test_a_row_against_infinity_that_cannot_hold_makes_the_model_infeasible(row):
    # no finite value meets it: the row stands as one that never holds
    *_, out = compile_and_run(f"dvar float x in 0..1;\nminimize x;\nsubject to {{ {row}; }}")
    assert out["status"] == "INFEASIBLE", out


@pytest.mark.parametrize("decl, lo, hi", [
    ("dvar float x[I] in 0.25..1.75;", 0.25, 1.75),
    ("dvar float x[I] in -2.5..lim;", -2.5, 3.5),
    ("dvar float x[i in I] in 0.5 * i..lim - 0.5 * i;", None, None),
    # named ranges as domains: a float range and an integer range
    ("range float F = -1.25..lim - 1;\ndvar float x[I] in F;", -1.25, 2.5),
    ("range R = -2..ftoi(lim);\ndvar int x[I] in R;", -2, 3),
])
def test_float_bounds_in_variable_domains(decl, lo, hi):
    model = "range I = 1..3; float lim = 3.5;\n" + decl + "\nmaximize sum(i in I) i * x[i] - x[1];"

    def build(prob, pulp):
        bounds = {i: (lo, hi) if lo is not None else (0.5 * i, 3.5 - 0.5 * i) for i in (1, 2, 3)}
        cat = "Integer" if "dvar int" in decl else "Continuous"
        x = {i: prob.add_variable(f"x{i}", *bounds[i], cat=cat) for i in bounds}
        prob += pulp.lpSum(i * x[i] for i in x) - x[1]
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.parametrize("text, message", [
    ("range float F = 0.5..2.5;\ndvar float x in 0..1; maximize x; subject to { forall(i in F) x >= i; }",
     "can only give the bounds"),
    ("range float F = 0.5..2.5;\nfloat k = F; dvar float x in F; maximize x;", "can only give the bounds"),
    ('range float F = 1.."a";\ndvar float x in F; maximize x;', "must be a number"),
])
def test_a_float_range_only_bounds_variables(text, message):
    with pytest.raises(OPLSyntaxError, match=message):
        parse(text)


def test_string_and_tuple_keys_in_keyed_data():
    model = """
        {string} S = ...;
        tuple P { string a; int b; }
        {P} Ps = ...;
        float c[S] = ...;
        float w[Ps] = ...;
        float m[S][S] = ...;
        dvar float x[S] in 0..1;
        dvar float y[Ps] in 0..1;
        maximize sum(s in S) c[s] * x[s] + sum(p in Ps) w[p] * y[p] + sum(s, t in S) m[s][t] * x[s];"""
    data = """
        S = {"a", "b"};
        Ps = {<"u", 1>, <"v", 2>};
        c = #["b": 2, "a": -3]#;
        w = #[<"v", 2>: 5, <"u", 1>: -1]#;
        m = #["b": #["a": 1, "b": 2]#, "a": #["b": 4, "a": 0.5]#]#;"""
    c = {"a": -3, "b": 2}
    w = {("u", 1): -1, ("v", 2): 5}
    m = {("a", "a"): 0.5, ("a", "b"): 4, ("b", "a"): 1, ("b", "b"): 2}

    def build(prob, pulp):
        x = {s: prob.add_variable(f"x{s}", 0, 1) for s in c}
        y = {p: prob.add_variable(f"y{p[0]}", 0, 1) for p in w}
        prob += (pulp.lpSum(c[s] * x[s] for s in c) + pulp.lpSum(w[p] * y[p] for p in w)
                 + pulp.lpSum(m[(s, t)] * x[s] for s in c for t in c))
    assert optimum_of(model, data) == pytest.approx(cbc_optimum(build, "max"))


# ---------------------------------------------------------------------------
# include: a model file next to the including one

def _solve_files(tmp_path, files, main="main.mod", data=None):
    import quillon

    for name, text in files.items():
        (tmp_path / name).write_text(text)
    dat = None
    if data is not None:
        dat = tmp_path / "main.dat"
        dat.write_text(data)
    return quillon.solve(str(tmp_path / main), str(dat) if dat else None)


def test_include_reads_the_file_next_to_the_model(tmp_path):
    (tmp_path / "sub").mkdir()
    files = {
        "sub/decls.mod": 'include "more.mod";\nrange I = 1..n;\nfloat c[I] = ...;\ndvar float x[I] in 0..cap;\n',
        "sub/more.mod": "int n = ...;\nfloat cap = 2;\n",
        "main.mod": 'include "sub/decls.mod";\nmaximize sum(i in I) c[i] * x[i];\n'
                    "subject to { sum(i in I) x[i] <= 3; }\n",
    }
    c = [1.0, 4.0, 2.5]
    res = _solve_files(tmp_path, files, data="n = 3; c = [1, 4, 2.5];")

    def build(prob, pulp):
        x = [prob.add_variable(f"x{i}", 0, 2) for i in range(3)]
        prob += pulp.lpSum(c[i] * x[i] for i in range(3))
        prob += pulp.lpSum(x) <= 3
    assert res["status"] == "OPTIMAL"
    assert res["objective_value"] == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.parametrize("files, message, where", [
    ({"main.mod": 'include "absent.mod";\ndvar float x; minimize x;'}, "cannot read the included file", "main.mod:1:9"),
    ({"main.mod": 'include "main.mod";\ndvar float x; minimize x;'}, "includes itself", "main.mod:1:9"),
    ({"main.mod": 'include "a.mod";\ndvar float x; minimize x;', "a.mod": 'int k = 1;\ninclude "main.mod";'},
     "includes itself", "a.mod:2:9"),
    ({"main.mod": 'include "a.mod";\ndvar float x; minimize x;', "a.mod": "int k = 1;\nint k = 2;\n"},
     "k", "a.mod:2:"),
])
def test_include_errors_name_the_file(tmp_path, files, message, where):
    with pytest.raises(OPLSyntaxError) as err:
        _solve_files(tmp_path, files)
    assert message in str(err.value)
    assert where in str(err.value)


def test_include_without_a_model_file_is_an_error():
    with pytest.raises(OPLSyntaxError, match="needs the model's file name"):
        parse('include "x.mod";\ndvar float x; minimize x;')


# ---------------------------------------------------------------------------
# arrays initialised by comprehension

LANE_ROWS = [("n", "a", "b", 3.0), ("s", "a", "c", 5.0), ("n", "b", "c", 2.0)]


def test_keyed_comprehension_over_tuple_keys():
    model = """
        tuple Row { string g; string a; string b; float v; }
        {Row} LaneRows = ...;
        tuple Pair { string a; string b; }
        tuple Lane { string g; Pair p; }
        {Lane} Lanes = { <r.g, <r.a, r.b>> | r in LaneRows };
        float price[Lanes] = [ <r.g, <r.a, r.b>> : r.v | r in LaneRows ];
        dvar float x[Lanes] in 0..4;
        maximize sum(l in Lanes) price[l] * x[l];
        subject to { sum(l in Lanes) x[l] <= 6; }"""
    data = "LaneRows = {" + " ".join(f'<"{g}" "{a}" "{b}" {v}>' for g, a, b, v in LANE_ROWS) + "};"

    def build(prob, pulp):
        x = [prob.add_variable(f"x{k}", 0, 4) for k in range(3)]
        prob += pulp.lpSum(r[3] * x[k] for k, r in enumerate(LANE_ROWS))
        prob += pulp.lpSum(x) <= 6
    assert optimum_of(model, data) == pytest.approx(cbc_optimum(build, "max"))


def test_nested_keyed_comprehension_with_a_filter():
    rows = [("d1", "c1", 3.0), ("d1", "c2", -1.0), ("d2", "c1", 4.0), ("d2", "c2", 2.0)]
    model = """
        {string} D = {"d1", "d2"};
        {string} C = {"c1", "c2"};
        tuple T { string d; string c; float v; }
        {T} Rows = ...;
        float w[D][C] = [ t.d : [ t.c : t.v ] | t in Rows ];
        int pos[D][C] = [ t.d : [ t.c : t.v > 0 ] | t in Rows ];
        float half[1..2] = [ i : i / 2 | i in 1..4 : i <= 2 ];
        float sq[1..3] = [ i * i | i in 1..3 ];
        dvar float x[D][C] in 0..1;
        maximize sum(d in D, c in C) (w[d][c] + pos[d][c] + half[2] + sq[3]) * x[d][c];"""
    data = "Rows = {" + " ".join(f'<"{d}" "{c}" {v}>' for d, c, v in rows) + "};"

    def build(prob, pulp):
        x = {(d, c): prob.add_variable(f"x{d}{c}", 0, 1) for d, c, _ in rows}
        prob += pulp.lpSum((v + (1 if v > 0 else 0) + 1.0 + 9) * x[(d, c)] for d, c, v in rows)
    assert optimum_of(model, data) == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.parametrize("decl, message, col", [
    ("float a[1..3] = [ i : i | i in 1..2 ];", "no value for a[3]", 17),
    ("float a[1..3] = [ 1 : i | i in 1..3 ];", "gives the entry 1 of 'a' twice", 19),
    ("float a[1..3] = [ i + 1 : i | i in 1..3 ];", "index 4 of 'a' is not in its dimension", 19),
    ("float a[1..3] = [ i | i in 1..4 ];", "more values than 'a' has entries", 17),
    ("float a[1..3][1..2] = [ i : i | i in 1..3 ];", "gives 1 index for 'a', which has 2 dimensions", 25),
    ('{string} S = {"p"}; float a[S] = [ s + "q" : 1 | s in S ];', "index 'pq' of 'a' is not in its dimension 'S'", 36),
])
def test_comprehension_errors_name_the_entry(decl, message, col):
    with pytest.raises(OPLSyntaxError) as err:
        parse(decl + "\ndvar float x; minimize x;")
    assert message in str(err.value)
    assert err.value.lineno == 1 and err.value.offset == col


# ---------------------------------------------------------------------------
# 'with' on tuple sets

WITH_MODEL = """
{string} Nodes = ...;
tuple Link { string src; string dst; float cap; }
{Link} links with src, dst in Nodes = ...;
{Link} heavy with src in Nodes, dst in {"a", "b"} = {l | l in links: l.cap > 2};
dvar float f[links] in 0..10;
maximize sum(l in links) f[l] + sum(l in heavy) f[l];
subject to { forall(n in Nodes) sum(l in links: l.src == n) f[l] <= 3; }
"""


def test_with_accepts_members():
    links = [("a", "b", 1.0), ("b", "a", 5.0), ("a", "c", 4.0)]
    data = 'Nodes = {"a", "b", "c"}; links = {' + " ".join(f'<"{s}" "{d}" {c}>' for s, d, c in links) + "};"
    heavy = [l for l in links if l[2] > 2]
    assert heavy == [("b", "a", 5.0), ("a", "c", 4.0)]
    # ("a", "c") has dst "c" outside {"a", "b"}
    with pytest.raises(OPLSyntaxError) as err:
        parse(WITH_MODEL, data)
    assert "('a', 'c', 4.0) of 'heavy' has dst = 'c'" in str(err.value)
    assert (err.value.lineno, err.value.offset) == (5, 33)
    links = links[:2]
    data = 'Nodes = {"a", "b", "c"}; links = {' + " ".join(f'<"{s}" "{d}" {c}>' for s, d, c in links) + "};"

    def build(prob, pulp):
        f = [prob.add_variable(f"f{k}", 0, 10) for k in range(2)]
        prob += f[0] + f[1] + f[1]
        prob += f[0] <= 3
        prob += f[1] <= 3
    assert optimum_of(WITH_MODEL, data) == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.parametrize("links, message", [
    ('<"a" "z" 1>', "has dst = 'z', which is not in 'Nodes'"),
    ('<"q" "a" 1>', "has src = 'q', which is not in 'Nodes'"),
])
def test_with_refuses_an_element_outside_the_set(links, message):
    data = 'Nodes = {"a", "b"}; links = {<"a" "b" 2> ' + links + "};"
    with pytest.raises(OPLSyntaxError) as err:
        parse(WITH_MODEL, data)
    assert message in str(err.value)
    assert err.value.lineno == 4


# ---------------------------------------------------------------------------
# decision variables indexed by values computed from data

@pytest.mark.conformance("dvar-index-from-data")
def test_variables_indexed_by_data_values():
    model = """
        {int} S = {1, 2, 4, 7};
        range I = 1..4;
        int d[I] = [1, 2, 0, 0];
        tuple It { string site; int w; }
        {string} Sites = {"p", "q", "r"};
        It Item[I] = [<"p", 1>, <"q", 2>, <"p", 3>, <"r", 1>];
        dvar float x[S] in 0..9;
        dvar float y[I] in 0..9;
        dvar float open[Sites] in 0..9;
        dvar float z[I][S] in 0..9;
        maximize sum(s in S) x[s] + sum(i in I) y[i] + sum(s in Sites) open[s] + sum(i in I, s in S) z[i][s];
        subject to {
          forall(s in S: s < 7) x[next(S, s)] <= s;
          forall(i in 1..2) y[i + d[i]] <= i;
          forall(i in I) open[Item[i].site] <= Item[i].w;
          forall(i in I, s in S: s > 1) z[i][prev(S, s)] + 2 * z[i][s] <= i;
        }"""
    S_ = [1, 2, 4, 7]
    d = {1: 1, 2: 2, 3: 0, 4: 0}
    items = {1: ("p", 1), 2: ("q", 2), 3: ("p", 3), 4: ("r", 1)}

    def build(prob, pulp):
        x = {s: prob.add_variable(f"x{s}", 0, 9) for s in S_}
        y = {i: prob.add_variable(f"y{i}", 0, 9) for i in d}
        op = {s: prob.add_variable(f"o{s}", 0, 9) for s in "pqr"}
        z = {(i, s): prob.add_variable(f"z{i}_{s}", 0, 9) for i in d for s in S_}
        prob += pulp.lpSum(x.values()) + pulp.lpSum(y.values()) + pulp.lpSum(op.values()) + pulp.lpSum(z.values())
        for k, s in enumerate(S_[:-1]):
            prob += x[S_[k + 1]] <= s
        for i in (1, 2):
            prob += y[i + d[i]] <= i
        for i, (site, w) in items.items():
            prob += op[site] <= w
        for i in d:
            for k, s in enumerate(S_[1:], 1):
                prob += z[(i, S_[k - 1])] + 2 * z[(i, s)] <= i
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "max"))


@pytest.mark.conformance("dvar-index-from-data")
def test_a_variable_indexed_by_data_over_a_large_range_is_read_once_per_binding():
    # x[parent[i]] over 12000 bindings of a dimension of 12001: a pick over the whole dimension would weigh
    # 1.44e8 bindings, past the limit; every x is held below x[0] <= 5 through the chain of parents
    n = 12000
    model = f"""
        int n = {n};
        range R = 0..n;
        int parent[i in 1..n] = (i - 1) div 2;
        dvar float x[R] in 0..10;
        maximize sum(i in R) x[i];
        subject to {{ x[0] <= 5; forall(i in 1..n) x[i] <= x[parent[i]]; }}"""
    assert optimum_of(model) == pytest.approx(5 * (n + 1))


@pytest.mark.parametrize("constraint, message", [
    ("forall(i in I) y[i + d[i]] <= 1;", "index 5 of decision variable 'y' is outside its dimension 'I' (at i = 3)"),
    ("forall(i in I) open[Item[i].site] <= 1;", "index 'z' of decision variable 'open' is outside its dimension 'Sites'"),
])
def test_data_index_outside_the_domain_is_an_error(constraint, message):
    model = f"""
        range I = 1..3;
        int d[I] = [1, 0, 2];
        tuple It {{ string site; int w; }}
        {{string}} Sites = {{"p", "q"}};
        It Item[I] = [<"p", 1>, <"z", 2>, <"q", 3>];
        dvar float y[I] in 0..9;
        dvar float open[Sites] in 0..9;
        maximize sum(i in I) y[i];
        subject to {{ {constraint} }}"""
    with pytest.raises(OPLSyntaxError) as err:
        parse(model)
    assert message in str(err.value)
    assert err.value.lineno == 10


D_ = {1: 1, 2: 0, 3: 2}
E_ = {1: 4, 2: 7, 3: 5}


def _caps(rows):
    """max sum(i) y[i], y in 0..9, under rows y[k] <= c given as (k, c): each y at its lowest cap."""
    return sum(min([9] + [c for k, c in rows if k == i]) for i in (1, 2, 3))


# Under a condition of data, an index is computed only where some binding passes the condition: the
# condition may read more indices than the index does (j here), and a point it excludes for every j is
# never read, in OPL and here.
@pytest.mark.conformance("ct-if-excludes-indices")
@pytest.mark.parametrize("constraint, rows", [
    ("forall(i in I, j in I) if (i + d[i] <= 3 && j >= 2) y[i + d[i]] <= j;",
     [(i + D_[i], j) for i in (1, 2, 3) for j in (1, 2, 3) if i + D_[i] <= 3 and j >= 2]),
    ("forall(i in I, j in I) if (i + d[i] > 3 || j < 2) y[1] <= 9; else y[i + d[i]] <= j;",
     [(i + D_[i], j) for i in (1, 2, 3) for j in (1, 2, 3) if not (i + D_[i] > 3 or j < 2)]),
    ("forall(i in I, j in I) if (i + d[i] <= 3 && j >= 2) y[i] <= j + e[i + d[i]] % 3;",
     [(i, j + E_[i + D_[i]] % 3) for i in (1, 2, 3) for j in (1, 2, 3) if i + D_[i] <= 3 and j >= 2]),
], ids=["then", "else", "data-read-under-the-condition"])
def test_an_index_outside_its_dimension_under_a_condition_that_excludes_it(constraint, rows):
    model = f"""
        range I = 1..3;
        int d[I] = [1, 0, 2];
        int e[I] = [4, 7, 5];
        dvar float y[I] in 0..9;
        maximize sum(i in I) y[i];
        subject to {{ {constraint} }}"""
    assert optimum_of(model) == pytest.approx(_caps(rows))


@pytest.mark.conformance("ct-if-excludes-indices")
def test_an_index_outside_its_dimension_at_a_binding_the_condition_passes_is_an_error():
    model = """
        range I = 1..3;
        int d[I] = [1, 0, 2];
        dvar float y[I] in 0..9;
        maximize sum(i in I) y[i];
        subject to { forall(i in I, j in I) if (i + d[i] <= 5 && j >= 2) y[i + d[i]] <= j; }"""
    with pytest.raises(OPLSyntaxError) as err:
        parse(model)
    assert "index 5 of decision variable 'y' is outside its dimension 'I' (at i = 3)" in str(err.value)
    assert err.value.lineno == 6


# ---------------------------------------------------------------------------
# piecewise-linear functions of one decision variable

def _pwl_lambda(pulp, prob, x, lo, hi, slopes, points, anchor=(0.0, 0.0), tag="p"):
    """f(x) by the convex-combination (lambda) formulation with one binary per
    segment: an encoding independent of the one under test."""
    def rise(start, z):
        # the integral of the slopes from start up to z (nothing below start)
        acc, cur = 0.0, start
        for k, b in enumerate(points + [math.inf]):
            top = min(z, b)
            if top > cur:
                acc += slopes[k] * (top - cur)
                cur = top
        return acc

    def primitive(z):
        # f up to a constant: integrate the slopes from lo
        return slopes[0] * (z - lo) if z < lo else rise(lo, z)
    ax, ay = anchor
    if ax >= lo:
        f = lambda z: ay + primitive(z) - primitive(ax)  # noqa: E731
    else:
        # the anchor lies left of the range: integrate from it with the slopes
        # of the segments it lies in
        f = lambda z: ay + rise(ax, z)  # noqa: E731
    return lambda_piecewise(pulp, prob, x, lo, hi, points, f, tag)


PIECEWISE = [
    # (function text, slopes, breakpoints, anchor, bounds, sense, extra constraint on x)
    ("piecewise{1 -> 4; 3}(4, 0) x", [1, 3], [4], (4, 0), (0, 10), "min", ">=", 6),
    ("piecewise{2 -> 3; -1 -> 5; 0.5} x", [2, -1, 0.5], [3, 5], (0, 0), (0, 10), "max", "<=", 10),
    ("piecewise{2 -> 3; -1 -> 5; 0.5} x", [2, -1, 0.5], [3, 5], (0, 0), (0, 10), "max", "<=", 4.5),
    ("piecewise{-1 -> 0; 2} x", [-1, 2], [0], (0, 0), (-5, 10), "min", ">=", -3),
    ("piecewise{5 -> -2; 1 -> 20; 4}(1, 7) x", [5, 1, 4], [-2, 20], (1, 7), (-1, 15), "max", "<=", 12),
    ("piecewise{3}(2, 1) x", [3], [], (2, 1), (1, 4), "min", ">=", 2.5),
]


@pytest.mark.parametrize("fn, slopes, points, anchor, bounds, sense, op, rhs", PIECEWISE)
def test_piecewise_of_a_variable(fn, slopes, points, anchor, bounds, sense, op, rhs):
    lo, hi = bounds
    model = (f"dvar float x in {lo}..{hi};\n{'minimize' if sense == 'min' else 'maximize'} {fn} - 0.25 * x;\n"
             f"subject to {{ x {op} {rhs}; }}")

    def build(prob, pulp):
        x = prob.add_variable("x", lo, hi)
        prob += _pwl_lambda(pulp, prob, x, lo, hi, slopes, points, anchor) - 0.25 * x
        prob += (x >= rhs) if op == ">=" else (x <= rhs)
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, sense), abs=1e-6)


def test_piecewise_costs_inside_a_sum_and_a_constraint():
    # a nonconvex cost per arc (economies of scale), each arc's own columns
    model = """
        range A = 1..3;
        float need = 9;
        dvar float x[A] in 0..5;
        dvar float y in 0..4;
        minimize sum(a in A) (piecewise{4 -> 2; 1 -> 4; 6} x[a] + 0.5 * a * x[a]);
        subject to {
          sum(a in A) x[a] + y >= need;
          piecewise{1 -> 1; 3} y <= 5;
        }"""

    def build(prob, pulp):
        x = {a: prob.add_variable(f"x{a}", 0, 5) for a in (1, 2, 3)}
        y = prob.add_variable("y", 0, 4)
        prob += pulp.lpSum(_pwl_lambda(pulp, prob, x[a], 0, 5, [4, 1, 6], [2, 4], tag=f"a{a}") + 0.5 * a * x[a]
                           for a in x)
        prob += pulp.lpSum(x.values()) + y >= 9
        prob += _pwl_lambda(pulp, prob, y, 0, 4, [1, 3], [1], tag="y") <= 5
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "min"), abs=1e-6)


@pytest.mark.parametrize("model, message", [
    ("dvar float x in 0..9;\nminimize piecewise{1 -> 2; 4 -> 2; 1 -> 2; 3} x;", "repeated twice"),
    ("dvar float x in 0..9;\nminimize piecewise{1 -> 3; 0 -> 2; 3} x;", "must not decrease"),
    ("dvar float x in 0..9;\nminimize piecewise(i in 1..2){i -> 3 - i; 3} x;", "must not decrease"),
])
def test_piecewise_refusals_name_the_reason(model, message):
    with pytest.raises(Exception, match=message) as err:
        parse(model)
    last = model.count("\n") + 1
    assert getattr(err.value, "lineno", None) == last or f"line {last}" in str(err.value)


# the same built-ins read per index: each coefficient is tabulated over the
# index and the objective picks the positive ones
S_INNER = [3, 6, 7, 9]
PER_INDEX = [
    ("ord(S, s) - 1.5", lambda s: S_INNER.index(s) - 1.5),
    ("(s == last(S) ? 0 : next(S, s)) - 7", lambda s: (0 if s == S_INNER[-1] else S_INNER[S_INNER.index(s) + 1]) - 7),
    ("prevc(S, s) - nextc(S, s)", lambda s: S_INNER[S_INNER.index(s) - 1] - S_INNER[(S_INNER.index(s) + 1) % 4]),
    ("(s mod 4) - (s div 4)", lambda s: s % 4 - s // 4),
    ("abs(s - 7) - 1.5", lambda s: abs(s - 7) - 1.5),
    ("round(s / 2) + floor(-s / 4) + ceil(s / 5) + trunc(-s / 3) - 1.5",
     lambda s: math.floor(s / 2 + 0.5) + math.floor(-s / 4) + math.ceil(s / 5) + math.trunc(-s / 3) - 1.5),
    ("pow(s, 2) - 40 + sqrt(s) - log(s) + exp(-s)", lambda s: s ** 2 - 40 + math.sqrt(s) - math.log10(s) + math.exp(-s)),
    ("minl(s, 6) - maxl(s - 2, 5)", lambda s: min(s, 6) - max(s - 2, 5)),
    ("(s in A) - (s not in B) + ftoi(s / 2.0) - 3", lambda s: (s in (1, 2, 6)) - (s not in (6, 9)) + int(s / 2) - 3),
    ("card(A union {s}) - card(B inter {s}) * 4 - 3", lambda s: len({1, 2, 6} | {s}) - len({6, 9} & {s}) * 4 - 3),
    ("item(S, ord(S, s)) - first(S) * 2", lambda s: s - 6),
]


@pytest.mark.parametrize("expr, fn", PER_INDEX, ids=[e for e, _ in PER_INDEX])
def test_builtin_read_per_index(expr, fn):
    model = ("{int} S = {3, 6, 7, 9}; {int} A = {1, 2, 6}; {int} B = {6, 9}; dvar float x[S] in 0..1;\n"
             f"maximize sum(s in S) ({expr}) * x[s];")
    coef = {s: fn(s) for s in S_INNER}

    def build(prob, pulp):
        x = {s: prob.add_variable(f"x{s}", 0, 1) for s in S_INNER}
        prob += pulp.lpSum(coef[s] * x[s] for s in S_INNER)
    assert optimum_of(model) == pytest.approx(cbc_optimum(build, "max"), rel=1e-9, abs=1e-9)
    assert any(c > 0 for c in coef.values()) and any(c < 0 for c in coef.values()), "a case that picks nothing"
