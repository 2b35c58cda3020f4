"""`new IloOplDataElements()` holding arrays and sets in a `main` block: copied
from a model's data (whole, or a row), written as script arrays, changed entry
by entry and by `add`, and given to a new model by `addDataSource`, whose own
data reader checks them against its declarations. `model.dataElements.S.add()`
grows a set of a model before it is generated again. Optima are checked against
SciPy's linprog on the same data changed the same way in Python."""
import numpy as np
import pytest
from scipy.optimize import linprog

from quillon import _solve
from quillon.quillon_core import OPLSyntaxError

# a transport LP over a set of arcs (tuples), supplies and demands keyed by strings, a scale per period
SUB = """
{string} S = ...; {string} D = ...;
tuple arc { string from; string to; float cost; }
{arc} A = ...;
float supply[S] = ...; float demand[D] = ...;
range T = ...; float scale[T] = ...;
int extra = ...;
dvar float+ f[A];
minimize sum(a in A) a.cost * f[a] * scale[2];
subject to {
  forall(s in S) sum(a in A: a.from == s) f[a] <= supply[s];
  forall(d in D) sum(a in A: a.to == d) f[a] >= demand[d] + extra;
}
"""

MAIN = """
{string} S = {"s1", "s2"}; {string} D = {"d1", "d2", "d3"};
tuple arc { string from; string to; float cost; }
{arc} A = {<"s1", "d1", 4>, <"s1", "d2", 6.5>, <"s2", "d2", 3>, <"s2", "d3", 2.25>};
float supply[S] = [30, 25]; float demand[D] = [10, 12, 9];
range T = 1..3;
main {
  var d = new IloOplDataElements();
  d.S = thisOplModel.S;
  d.D = thisOplModel.D;
  d.A = thisOplModel.A;
  d.supply = thisOplModel.supply;
  d.demand = thisOplModel.demand;
  d.T = thisOplModel.T;
  d.scale = [1, 1.5, 2];
  d.extra = 1;
  CHANGES
  var m = new IloOplModel(new IloOplModelDefinition(new IloOplModelSource("sub.mod")), cplex);
  m.addDataSource(d);
  m.generate();
  cplex.solve();
  writeln(cplex.getObjValue());
  for (var k in d) write(k, " ");
  writeln();
  writeln(d.supply["s2"], " ", d.A.size, " ", d.scale[1]);
}
"""

ARCS = [("s1", "d1", 4.0), ("s1", "d2", 6.5), ("s2", "d2", 3.0), ("s2", "d3", 2.25)]


def transport(arcs, supply, demand, scale, extra):
    """The sub-model's optimum by SciPy."""
    c = [a[2] * scale for a in arcs]
    rows, rhs = [], []
    for s, cap in supply.items():
        rows.append([1.0 if a[0] == s else 0.0 for a in arcs])
        rhs.append(cap)
    for d, need in demand.items():
        rows.append([-1.0 if a[1] == d else 0.0 for a in arcs])
        rhs.append(-(need + extra))
    res = linprog(c, A_ub=rows, b_ub=rhs, method="highs")
    return res.fun if res.status == 0 else None


def run(tmp_path, main, sub=SUB, data=None):
    (tmp_path / "sub.mod").write_text(sub)
    (tmp_path / "m.mod").write_text(main)
    paths = []
    if data is not None:
        (tmp_path / "m.dat").write_text(data)
        paths = [str(tmp_path / "m.dat")]
    printed = []
    res = _solve.run_main(str(tmp_path / "m.mod"), paths, write=printed.append)
    return res, "".join(printed)


@pytest.mark.conformance("script-main-data-elements-arrays")
@pytest.mark.parametrize("changes, arcs, supply, demand, scale", [
    ("", ARCS, {"s1": 30, "s2": 25}, {"d1": 10, "d2": 12, "d3": 9}, 1.5),
    # entries changed, an arc added to the set of tuples, the scale's entry at index 1 (from 0) changed
    ('d.demand["d2"] = 20; d.supply["s2"] = 40; d.A.add("s1", "d3", 1); d.scale[1] = 0.5;',
     ARCS + [("s1", "d3", 1.0)], {"s1": 30, "s2": 40}, {"d1": 10, "d2": 20, "d3": 9}, 0.5),
    # a set copied then grown: a new destination with its demand given by a script array
    ('d.D.add("d4"); d.demand = [10, 12, 9, 4]; d.A.add("s2", "d4", 5);',
     ARCS + [("s2", "d4", 5.0)], {"s1": 30, "s2": 25}, {"d1": 10, "d2": 12, "d3": 9, "d4": 4}, 1.5),
])
def test_arrays_and_sets_of_data_elements_feed_a_new_model(tmp_path, changes, arcs, supply, demand, scale):
    res, printed = run(tmp_path, MAIN.replace("CHANGES", changes))
    lines = printed.splitlines()
    want = transport(arcs, supply, demand, scale, 1)
    assert float(lines[0]) == pytest.approx(want, rel=1e-9)
    assert res["objective_value"] == pytest.approx(want, rel=1e-9)
    assert lines[1].split() == ["S", "D", "A", "supply", "demand", "T", "scale", "extra"]
    assert lines[2].split() == [str(supply["s2"]), str(len(arcs)), f"{scale:g}"]


@pytest.mark.conformance("script-main-data-elements-arrays")
def test_a_row_of_a_model_and_another_elements_array_are_copied(tmp_path):
    # d.cap = m.cap2[2] takes a row of a two-dimensional array; e.cap = d.cap copies another data elements' array
    sub = """
range I = 1..3; float cap[I] = ...; float w[I] = ...;
dvar float+ x[I];
maximize sum(i in I) w[i] * x[i];
subject to { forall(i in I) x[i] <= cap[i]; sum(i in I) x[i] <= 10; }
"""
    main = """
range I = 1..3; range K = 1..2;
float cap2[K][I] = [[1, 2, 3], [4, 5.5, 6]];
float w[I] = [3, 2, 1];
main {
  var d = new IloOplDataElements();
  d.cap = thisOplModel.cap2[2];
  d.w = thisOplModel.w;
  var e = new IloOplDataElements();
  e.cap = d.cap;
  e.w = d.w;
  e.cap[3] = 0.5;
  writeln(d.cap[3], " ", e.cap[3], " ", e.cap);
  var m = new IloOplModel(new IloOplModelDefinition(new IloOplModelSource("sub.mod")), cplex);
  m.addDataSource(e);
  m.generate();
  cplex.solve();
  writeln(cplex.getObjValue());
}
"""
    _, printed = run(tmp_path, main, sub)
    first, second = printed.splitlines()
    assert first == "6 0.5 [4 5.5 0.5]"
    want = linprog([-3, -2, -1], A_ub=[[1, 1, 1]], b_ub=[10], bounds=[(0, 4), (0, 5.5), (0, 0.5)], method="highs")
    assert float(second) == pytest.approx(-want.fun)


@pytest.mark.conformance("script-main-data-elements-refused")
@pytest.mark.parametrize("given, error, words", [
    # a script array where the model declares a set: the data reader's own message, in the elements' text
    ('d.S = ["s1", "s2"];', OPLSyntaxError, "<IloOplDataElements>:1:5: expected a set ('{')"),
    # keys the model does not declare: the array is given by its keys
    ('d.D.add("d9");', OPLSyntaxError, "no value for key 'd9'"),
    ('d.supply["s1"] = "x";', OPLSyntaxError, "'supply' holds numbers; string (x) is not one"),
    ('d.extra = 1.5;', OPLSyntaxError, "'extra' given by an IloOplDataElements is 1.5, not a value of its type"),
    ('d.A.add("s1", "d1");', OPLSyntaxError, "'A.add()' takes the 3 fields of a tuple of 'A'"),
    ('d.demand["d7"] = 1;', OPLSyntaxError, "the index 'd7' is not in the indexing of 'demand'"),
    ('d.scale[3] = 1;', OPLSyntaxError, "the index 3 is not in 'scale' (given by position: 0 to 2)"),
    ('d.scale = [1, 2, 3, 4];', OPLSyntaxError, "too many values: the dimension has 3 elements"),
    ('d.S[0] = "s9";', OPLSyntaxError, "'S' is a set: its elements are added with add()"),
    ('d.T.add(4);', OPLSyntaxError, "'T' is a range: it is given whole, not added to"),
    ('d.extra = new Object();', OPLSyntaxError, "is not data (numbers, strings, script arrays of them"),
    ('d.scale = [1, NaN, 2];', OPLSyntaxError, "NaN is not data"),
    # a part read before the name was given anew reads nothing of the new value
    ('var row = d.demand; d.demand = 4; row["d1"] = 2;', OPLSyntaxError,
     "'demand' of the IloOplDataElements was given anew since this part of it was read"),
    ('var all = d.scale; d.scale = [1, 2, 3]; writeln(all[0]);', OPLSyntaxError, "was given anew"),
    ('for (var t in d.A) t.cost = 1;', OPLSyntaxError, "the field 'cost' of a tuple is not assigned: tuples are values"),
])
def test_what_a_model_cannot_take_from_data_elements_is_refused_by_name(tmp_path, given, error, words):
    with pytest.raises(error) as info:
        run(tmp_path, MAIN.replace("CHANGES", given))
    assert words in str(info.value)


# column generation that grows the master's sets of patterns through its dataElements and generates it again;
# the knapsack sub-model takes its prices as a script array in a new IloOplDataElements
MASTER = """
int W = ...; int nI = ...; range I = 1..nI; int w[I] = ...; int d[I] = ...;
{int} P = ...;
tuple entry { int p; int i; int k; }
{entry} E = ...;
dvar float+ use[P];
minimize sum(p in P) use[p];
subject to {
  forall(i in I) fill[i]: sum(e in E: e.i == i) e.k * use[e.p] >= d[i];
}
main {
  var master = thisOplModel;
  master.generate();
  var subDef = new IloOplModelDefinition(new IloOplModelSource("sub.mod"));
  var rounds = 0;
  var id = master.nI;
  while (rounds < 50) {
    cplex.solve();
    var prices = new IloOplDataElements();
    prices.W = master.W;
    prices.nI = master.nI;
    prices.w = master.w;
    var pr = new Array();
    for (var i in master.I) pr.push(master.fill[i].dual);
    prices.price = pr;
    var subCplex = new IloCplex();
    var sub = new IloOplModel(subDef, subCplex);
    sub.addDataSource(prices);
    sub.generate();
    subCplex.solve();
    if (subCplex.getObjValue() <= 1 + 1e-9) break;
    id++;
    rounds++;
    var data = master.dataElements;
    data.P.add(id);
    for (var i in master.I)
      if (sub.k[i].solutionValue > 0.5) data.E.add(id, i, Math.round(sub.k[i].solutionValue));
    var next = new IloOplModel(master.modelDefinition, cplex);
    next.addDataSource(data);
    next.generate();
    master = next;
  }
  writeln(cplex.getObjValue(), " ", rounds, " ", master.P.size);
}
"""
SUB_KNAPSACK = """
int W = ...; int nI = ...; range I = 1..nI; int w[I] = ...; float price[I] = ...;
dvar int+ k[I];
maximize sum(i in I) price[i] * k[i];
subject to { sum(i in I) w[i] * k[i] <= W; }
"""


def all_patterns(W, w):
    out = [[]]
    for width in w:
        out = [p + [k] for p in out for k in range(W // width + 1)]
    return [p for p in out if sum(k * width for k, width in zip(p, w)) <= W and any(p)]


@pytest.mark.conformance("script-main-data-elements-set-add")
def test_column_generation_grows_the_sets_of_the_master_through_its_data_elements(tmp_path):
    W, w, d = 20, [3, 5, 7, 9], [25, 20, 18, 9]
    n = len(w)
    entries = ", ".join(f"<{i}, {i}, {W // width}>" for i, width in enumerate(w, 1))
    data = (f"W = {W}; nI = {n}; w = {w}; d = {d};\nP = {{{', '.join(str(i) for i in range(1, n + 1))}}};\n"
            f"E = {{{entries}}};\n")
    _, printed = run(tmp_path, MASTER, SUB_KNAPSACK, data)
    value, rounds, size = printed.split()
    pats = np.array(all_patterns(W, w)).T
    ref = linprog(np.ones(pats.shape[1]), A_ub=-pats, b_ub=-np.array(d), method="highs")
    assert float(value) == pytest.approx(ref.fun, abs=1e-7)
    assert 0 < int(rounds) < 50 and int(size) == n + int(rounds)


# a solved model's values (`x.solutionValue` of an array) given to a second model as its data
PLAN = """
{string} P = {"a", "b", "c"};
float w[P] = [2, 3, 4];
dvar int+ x[P] in 0..5;
maximize sum(p in P) (5 - w[p]) * x[p];
subject to { sum(p in P) w[p] * x[p] <= 17; }
main {
  thisOplModel.generate();
  cplex.solve();
  for (var p in thisOplModel.x.solutionValue) write(p, "=", thisOplModel.x.solutionValue[p], " ");
  writeln();
  var d = new IloOplDataElements();
  d.P = thisOplModel.P;
  d.made = thisOplModel.x.solutionValue;
  d.price = thisOplModel.w;
  var m = new IloOplModel(new IloOplModelDefinition(new IloOplModelSource("sub.mod")), cplex);
  m.addDataSource(d);
  m.generate();
  cplex.solve();
  writeln(cplex.getObjValue());
}
"""
SELL = """
{string} P = ...; int made[P] = ...; float price[P] = ...;
dvar float+ sell[P];
maximize sum(p in P) price[p] * sell[p];
subject to { forall(p in P) sell[p] <= made[p]; }
"""


@pytest.mark.conformance("script-main-data-elements-arrays")
def test_the_solution_values_of_an_array_are_data_of_another_model(tmp_path):
    from itertools import product

    w = [2, 3, 4]
    points = [p for p in product(range(6), repeat=3) if sum(a * b for a, b in zip(w, p)) <= 17]
    best = max(sum((5 - a) * b for a, b in zip(w, p)) for p in points)
    optima = [p for p in points if sum((5 - a) * b for a, b in zip(w, p)) == best]
    assert len(optima) == 1  # the reference's point is the model's only optimum
    x = optima[0]
    _, printed = run(tmp_path, PLAN, SELL)
    values, sold = printed.splitlines()
    assert values.split() == [f"{p}={v}" for p, v in zip("abc", x)]
    # the integer values reach an int array (read as integers) and price the second model
    assert float(sold) == pytest.approx(sum(a * b for a, b in zip(w, x)))


# tuples of a model's sets in a main block: fields by name, indices of arrays and decision variables, a whole
# tuple added to another data elements' set; a sub-model over the arcs the first model used
ROUTES = """
tuple arc { string from; string to; float cost; }
{arc} A = ...;
float cap[A] = ...;
dvar float+ f[A];
minimize sum(t in A) t.cost * f[t];
subject to { sum(t in A: t.to == "c") f[t] >= 6; forall(t in A) f[t] <= cap[t]; }
main {
  thisOplModel.generate();
  cplex.solve();
  var used = new IloOplDataElements();
  used.A = thisOplModel.A;
  used.cap = thisOplModel.cap;
  for (var t in thisOplModel.A)
    writeln(t, " ", t.from, t.to, " ", t.cost, " ", thisOplModel.cap[t], " ", thisOplModel.f[t].solutionValue);
  for (var t in used.A) if (t.cost < 3) used.cap[t] = 1;
  var more = new IloOplDataElements();
  more.A = used.A;
  more.cap = used.cap;
  writeln(more.cap);
  var m = new IloOplModel(thisOplModel.modelDefinition, cplex);
  m.addDataSource(more);
  m.generate();
  cplex.solve();
  writeln(cplex.getObjValue());
}
"""


@pytest.mark.conformance("script-main-data-elements-arrays")
def test_tuples_of_a_set_are_read_by_field_and_index_what_their_set_indexes(tmp_path):
    res, printed = run(tmp_path, ROUTES, data='A = {<"a", "b", 1.5>, <"b", "c", 2>, <"a", "c", 4>};\ncap = [3, 4, 5];\n')
    lines = printed.splitlines()
    first = linprog([1.5, 2, 4], A_ub=[[0, -1, -1]], b_ub=[-6], bounds=[(0, 3), (0, 4), (0, 5)], method="highs")
    got = [line.split() for line in lines[:3]]
    assert [g[:5] for g in got] == [['<"a"', '"b"', "1.5>", "ab", "1.5"], ['<"b"', '"c"', "2>", "bc", "2"],
                                   ['<"a"', '"c"', "4>", "ac", "4"]]
    assert [float(g[5]) for g in got] == [3, 4, 5]
    assert [float(g[6]) for g in got] == pytest.approx(first.x)
    assert lines[3] == "[1 1 5]"
    second = linprog([1.5, 2, 4], A_ub=[[0, -1, -1]], b_ub=[-6], bounds=[(0, 1), (0, 1), (0, 5)], method="highs")
    assert float(lines[4]) == pytest.approx(second.fun) and res["objective_value"] == pytest.approx(second.fun)
