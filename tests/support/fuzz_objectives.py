"""Random OPL models of objectives beyond one linear criterion, each with an
independent reference (scripts/fuzz --family quadratic|lex):

  quadratic  a quadratic objective over bounded decisions under random rows
             that a drawn point satisfies: x'Qx with Q = B'B (+ a diagonal)
             written as data (`sum(i, j) Q[i][j] * x[i] * x[j]`), as squares of
             linear expressions, or as explicit products `x[i] * x[j]`, plus a
             linear part and a constant; minimised, or its negation maximised.
             Over continuous decisions: the reference is SciPy's SLSQP on the
             same QP from several starting points (a convex QP has no other
             local optimum). One case in six makes Q indefinite: the model must
             be refused by name at its place. One case in six has integer
             decisions, bounded: their products have an exact linear form (binary
             digits), so HiGHS answers, checked against enumeration over the
             integer box (and gurobi, when installed, on the same model). One
             in twelve adds an integer column to a continuous quadratic
             objective: under HiGHS it must be refused by name (no MIQP).
  lex        `minimize/maximize staticLex(e1, e2[, e3])` over integer or
             continuous bounded decisions under random feasible rows; the
             reference enumerates the integer points where they are at most
             50,000, else solves the criteria one by one with PuLP/CBC, each
             earlier one held at its optimum; every criterion's value is
             compared (`objective_values`). Over continuous decisions, where
             CBC's tolerances have held a criterion about 1e-6 short of its
             optimum, values that differ from CBC's are asked of SciPy's
             linprog one by one as well, and agreeing with it is counted apart
             (`cbc-off`). Every fourth case also runs the exported script.

`run(family, sub)` gives (outcome, finding or None) as scripts/fuzz counts them.
"""
import contextlib
import io
import itertools
import math
import random

import numpy as np


def _fmt(v):
    return repr(float(v)) if not float(v).is_integer() else str(int(v))


def _lin_text(coefs, names, const=0):
    parts = [f"{_fmt(a)} * {n}" for a, n in zip(coefs, names) if a != 0]
    if const:
        parts.append(_fmt(const))
    return " + ".join(parts) if parts else "0"


def _rows(r, n, lo, hi):
    """Random rows a drawn point x0 of the box satisfies: (a, b) for a @ x <= b."""
    x0 = np.array([r.uniform(lo[i], lo[i] + 5 if hi[i] is None else hi[i]) for i in range(n)])
    rows = []
    for _ in range(r.randint(0, 3)):
        a = np.array([r.randint(-3, 3) for _ in range(n)], dtype=float)
        if not a.any():
            continue
        rows.append((a, float(math.ceil(a @ x0 * 4) / 4)))
    return rows


# ---------------------------------------------------------------------------
# quadratic

def quadratic(sub):
    """(model text, facts) of one quadratic case; facts: n, lo, hi, Q (so that
    the model's objective is x'Qx + c'x + k), c, k, sense, rows, kind
    ('convex', 'nonconvex', 'integer')."""
    r = random.Random(sub)
    n = r.randint(1, 4)
    kind = r.choices(["convex", "nonconvex", "integer", "mixed"], weights=[8, 2, 2, 1])[0]
    lo = [r.randint(-3, 0) for _ in range(n)]
    hi = [lo[i] + r.randint(1, 5) for i in range(n)]
    # one continuous case in four leaves some upper sides open (the model may be unbounded)
    if kind == "convex" and r.random() < 0.25:
        hi = [None if r.random() < 0.5 else h for h in hi]
    k_rows = r.randint(1, n)
    B = np.array([[r.randint(-2, 2) for _ in range(n)] for _ in range(k_rows)], dtype=float)
    Q = B.T @ B + np.diag([r.choice([0, 0, 0.5, 1, 2]) for _ in range(n)])
    if kind == "nonconvex":
        j = r.randrange(n)
        Q[j, j] -= (Q[j, j] + r.choice([1, 2, 3]))  # a negative diagonal entry: an eigenvalue below zero
    c = np.array([r.randint(-4, 4) for _ in range(n)], dtype=float)
    k = r.randint(-3, 3)
    sense = r.choice(["minimize", "maximize"])
    names = [f"x[{i + 1}]" for i in range(n)]
    style = r.randrange(3) if kind != "nonconvex" else r.choice([0, 2])
    if style == 0:  # Q as data
        q_text = "sum(i in 1..n, j in 1..n) Q[i][j] * x[i] * x[j]"
    elif style == 1:  # squares of B's rows and of the diagonal
        parts = [f"({_lin_text(b, names)}) * ({_lin_text(b, names)})" for b in B if b.any()]
        diag = np.diag(Q - B.T @ B)
        parts += [f"{_fmt(d)} * {names[i]} * {names[i]}" for i, d in enumerate(diag) if d]
        q_text = " + ".join(parts) if parts else "0"
    else:  # explicit products, the upper triangle
        parts = []
        for i in range(n):
            for j in range(i, n):
                v = Q[i, j] if i == j else 2 * Q[i, j]
                if v:
                    parts.append(f"{_fmt(v)} * {names[i]} * {names[j]}")
        q_text = " + ".join(parts) if parts else "0"
    obj = f"{q_text} + {_lin_text(c, names, k)}"
    if sense == "maximize":
        obj = f"-({obj})"
    rows = _rows(r, n, lo, hi)
    ty = "int" if kind == "integer" else "float"
    text = [f"int n = {n};",
            "float Q[1..n][1..n] = [" + ", ".join("[" + ", ".join(_fmt(v) for v in row) + "]" for row in Q) + "];",
            f"int lo[1..n] = [{', '.join(map(str, lo))}];",
            f"float hi[1..n] = [{', '.join('infinity' if h is None else str(h) for h in hi)}];",
            f"dvar {ty} x[i in 1..n] in lo[i]..hi[i];"]
    if kind == "mixed":  # an integer column beside a continuous quadratic objective
        text.append("dvar int z in 0..3;")
        obj = f"{obj} + z"
    text += [f"{sense} {obj};",
            "subject to {"]
    text += [f"  {_lin_text(a, names)} <= {_fmt(b)};" for a, b in rows]
    text.append("}")
    facts = dict(n=n, lo=lo, hi=hi, Q=Q, c=c, k=k, sense=sense, rows=rows, kind=kind, line=7 if kind == "mixed" else 6)
    return "\n".join(text) + "\n", facts


def _qp_value(f, x):
    x = np.asarray(x, dtype=float)
    return float(x @ f["Q"] @ x + f["c"] @ x + f["k"])


def qp_unbounded(f):
    """Whether x'Qx + c'x falls without end over the rows and bounds: a
    direction d of their recession cone with (Q + Q')d = 0 and c @ d < 0,
    found by SciPy's linprog over d in [-1, 1]."""
    from scipy.optimize import linprog

    n = f["n"]
    bounds = [(0.0, 0.0 if f["hi"][i] is not None else 1.0) for i in range(n)]
    if all(b == (0.0, 0.0) for b in bounds):
        return False
    A_ub = np.array([a for a, _ in f["rows"]]) if f["rows"] else None
    b_ub = np.zeros(len(f["rows"])) if f["rows"] else None
    res = linprog(f["c"], A_ub=A_ub, b_ub=b_ub, A_eq=f["Q"] + f["Q"].T, b_eq=np.zeros(n), bounds=bounds, method="highs")
    return res.status == 0 and res.fun < -1e-6


def qp_reference(f):
    """The least of x'Qx + c'x + k over the box and rows (the model's
    objective is its negation when maximised): SLSQP from several starts."""
    from scipy.optimize import minimize

    rng = np.random.default_rng(7)
    n = f["n"]
    cons = [{"type": "ineq", "fun": (lambda x, a=a, b=b: b - a @ x), "jac": (lambda x, a=a: -a)} for a, b in f["rows"]]
    best = None
    for _ in range(4):
        x0 = np.array([rng.uniform(f["lo"][i], f["lo"][i] + 5 if f["hi"][i] is None else f["hi"][i]) for i in range(n)])
        res = minimize(lambda x: _qp_value(f, x), x0, jac=lambda x: (f["Q"] + f["Q"].T) @ x + f["c"],
                       bounds=list(zip(f["lo"], f["hi"])), constraints=cons, method="SLSQP",
                       options={"ftol": 1e-13, "maxiter": 1000})
        feasible = all(a @ res.x <= b + 1e-7 for a, b in f["rows"])
        if res.success and feasible and (best is None or res.fun < best):
            best = float(res.fun)
    return best


def enumerated_reference(f):
    """The least of x'Qx + c'x + k over the integer points of the box and rows."""
    best = None
    for x in itertools.product(*(range(f["lo"][i], f["hi"][i] + 1) for i in range(f["n"]))):
        x = np.array(x, dtype=float)
        if all(a @ x <= b + 1e-9 for a, b in f["rows"]):
            v = _qp_value(f, x)
            best = v if best is None or v < best else best
    return best


def _close(got, want, tol):
    return isinstance(got, (int, float)) and math.isclose(got, want, rel_tol=tol, abs_tol=tol)


def _solve(model, solver="scipy"):
    """(results, error) of the model solved as the command solves a text."""
    from quillon._solve import SolveError, solve_texts
    from quillon.pellbrook import SemanticError
    from quillon.quillon_core import OPLSyntaxError

    try:
        return solve_texts(model, None, solver=solver, model_name="m.mod"), None
    except SolveError as e:
        return {"status": "ERROR", "message": str(e)}, None
    except (SemanticError, OPLSyntaxError) as e:
        return None, e


def _placed(e):
    return all((getattr(e, "filename", None), getattr(e, "lineno", None), getattr(e, "offset", None)))


def run_quadratic(sub):
    model, f = quadratic(sub)
    res, err = _solve(model)
    sign = -1.0 if f["sense"] == "maximize" else 1.0
    if f["kind"] == "nonconvex":
        if err is None:
            return "quadratic:wrong", f"an indefinite objective was accepted: {res.get('status')} {res.get('objective_value')!r}"
        if "is not conve" not in str(err) and "is not conca" not in str(err) or not _placed(err) or err.lineno != f["line"]:
            return "quadratic:wrong", f"refused without its name or place: {str(err)[:300]}"
        return "quadratic:ok:refused-nonconvex", None
    if err is not None:
        return "quadratic:wrong", f"a convex objective refused: {str(err)[:300]}"
    if f["kind"] == "mixed":
        if f["Q"].any():
            if res.get("status") != "ERROR" or "mixed-integer quadratic" not in str(res.get("message")):
                return "quadratic:wrong", f"HiGHS answered a mixed-integer QP: {res.get('status')} {str(res.get('message'))[:200]}"
            return "quadratic:ok:refused-miqp", None
        return "quadratic:ok:mixed-linear", None  # no product left: checked by the other kinds
    if f["kind"] == "integer":
        want = enumerated_reference(f)
        outcome = "quadratic:ok:miqp-linearised" if f["Q"].any() else "quadratic:ok:mip"
        if want is None:
            if res.get("status") != "INFEASIBLE":
                return "quadratic:wrong", f"enumeration: infeasible, quillon: {res.get('status')}"
        elif res.get("status") != "OPTIMAL" or not _close(res.get("objective_value"), sign * want, 1e-6):
            return "quadratic:wrong", f"enumeration {sign * want!r}, quillon: {res.get('status')} {res.get('objective_value')!r}"
        try:
            import gurobipy  # noqa: F401
        except ImportError:
            return outcome, None
        res, err = _solve(model, "gurobi")
        if err is not None:
            return "quadratic:wrong", f"gurobi: refused {str(err)[:300]}"
        if "size-limited licence" in str(res.get("message", "")):
            return "quadratic:gurobi-licence", None
        if want is None:
            return (outcome, None) if res.get("status") == "INFEASIBLE" else \
                ("quadratic:wrong", f"enumeration: infeasible, gurobi: {res.get('status')}")
        if res.get("status") != "OPTIMAL" or not _close(res.get("objective_value"), sign * want, 1e-6):
            return "quadratic:wrong", f"enumeration {sign * want!r}, gurobi: {res.get('status')} {res.get('objective_value')!r}"
        return outcome, None
    if None in f["hi"] and qp_unbounded(f):
        if res.get("status") != "UNBOUNDED":
            return "quadratic:wrong", f"unbounded by a recession direction, quillon: {res.get('status')} {res.get('objective_value')!r}"
        return "quadratic:ok:unbounded", None
    if res.get("status") == "ERROR" and "the model has an optimum HiGHS did not find" in str(res.get("message")):
        # HiGHS's false "unbounded", told as an error (no answer, never a wrong one)
        return "quadratic:error-highs-unbounded", None
    want = qp_reference(f)
    if want is None:
        return "quadratic:reference-unsolved", None
    got = res.get("objective_value")
    # HiGHS's QP solver and SLSQP each stop within about 1e-7 of the optimum
    if res.get("status") != "OPTIMAL" or not _close(got, sign * want, 1e-5):
        return "quadratic:wrong", f"SLSQP {sign * want!r}, quillon: {res.get('status')} {got!r} {str(res.get('message'))[:200]}"
    x = np.array([res["solution"][f"x_{i + 1}"] for i in range(f["n"])])
    if not _close(sign * _qp_value(f, x), got, 1e-9):
        return "quadratic:wrong", f"the value reported {got!r} is not the objective at the point reported {sign * _qp_value(f, x)!r}"
    return "quadratic:ok:qp", None


# ---------------------------------------------------------------------------
# lex

def lex(sub):
    """(model text, facts) of one staticLex case."""
    r = random.Random(sub)
    n = r.randint(2, 4)
    integer = r.random() < 0.5
    lo = [r.randint(-2, 0) for _ in range(n)]
    hi = [lo[i] + r.randint(1, 4) for i in range(n)]
    crits = []
    for _ in range(r.randint(2, 3)):
        a = [r.randint(-3, 3) for _ in range(n)]
        if not any(a):
            a[r.randrange(n)] = 1
        crits.append((a, r.randint(-2, 2)))
    rows = _rows(r, n, lo, hi)
    sense = r.choice(["minimize", "maximize"])
    names = [f"x[{i + 1}]" for i in range(n)]
    ty = "int" if integer else "float"
    text = [f"int lo[1..{n}] = [{', '.join(map(str, lo))}];",
            f"int hi[1..{n}] = [{', '.join(map(str, hi))}];",
            f"dvar {ty} x[i in 1..{n}] in lo[i]..hi[i];",
            f"{sense} staticLex(" + ", ".join(_lin_text(a, names, k) for a, k in crits) + ");",
            "subject to {"]
    text += [f"  {_lin_text(a, names)} <= {_fmt(b)};" for a, b in rows]
    text.append("}")
    return "\n".join(text) + "\n", dict(n=n, lo=lo, hi=hi, crits=crits, rows=rows, sense=sense, integer=integer)


def lex_reference(f):
    """Every criterion's value, the criteria solved one by one with PuLP/CBC,
    each earlier one held at its optimum; None when the rows admit no point,
    "unsolved" when CBC finds no point once an earlier criterion is held (it
    has, at a slack of 1e-9, on models whose first solve's point holds it):
    asked again with a slack of 1e-6 first."""
    if f["integer"] and math.prod(f["hi"][i] - f["lo"][i] + 1 for i in range(f["n"])) <= 50_000:
        # integer points few enough to enumerate: the lexicographic optimum
        # exactly (CBC has answered a criterion above its optimum on such cases)
        lex_reference.tolerance = 1e-6
        return _lex_enumerated(f)
    for slack in (1e-9, 1e-6):
        values = _lex_reference(f, slack)
        if values != "unsolved":
            break
    # a criterion held at the looser slack may move the later ones by about as much (CBC's own tolerances too)
    lex_reference.tolerance = 1e-6 if slack == 1e-9 else 1e-4
    return values


def _lex_enumerated(f):
    """Every criterion's value at the lexicographic optimum over the integer
    points of the box and rows; None where there is none."""
    best = None
    for x in itertools.product(*(range(f["lo"][i], f["hi"][i] + 1) for i in range(f["n"]))):
        x = np.array(x, dtype=float)
        if all(a @ x <= b + 1e-9 for a, b in f["rows"]):
            values = [float(np.dot(a, x) + k) for a, k in f["crits"]]
            key = values if f["sense"] == "minimize" else [-v for v in values]
            if best is None or key < best[0]:
                best = (key, values)
    return None if best is None else best[1]


def _lex_reference(f, slack_rel):
    import pulp

    maximize = f["sense"] == "maximize"
    prob = pulp.LpProblem("lex", pulp.LpMaximize if maximize else pulp.LpMinimize)
    cat = "Integer" if f["integer"] else "Continuous"
    x = [pulp.LpVariable(f"x{i}", f["lo"][i], f["hi"][i], cat=cat) for i in range(f["n"])]
    for a, b in f["rows"]:
        prob += pulp.lpSum(float(a[i]) * x[i] for i in range(f["n"])) <= b
    exprs = [pulp.lpSum(a[i] * x[i] for i in range(f["n"])) + k for a, k in f["crits"]]
    for k, e in enumerate(exprs):
        prob.setObjective(e)
        prob.solve(pulp.PULP_CBC_CMD(msg=False))
        if pulp.LpStatus[prob.status] != "Optimal":
            return None if k == 0 else "unsolved"
        v = pulp.value(e)
        slack = slack_rel * (1 + abs(v))
        prob += (e >= v - slack) if maximize else (e <= v + slack)
    return [pulp.value(e) for e in exprs]


def _lex_second_reference(f):
    """Every criterion's value with the criteria solved one by one by SciPy's
    linprog, each earlier one held at its optimum plus a slack of 1e-9 (for a
    model of continuous columns, where CBC's own tolerances have held a
    criterion 1e-6 short of its optimum); None where linprog finds no point."""
    from scipy.optimize import linprog

    sign = -1.0 if f["sense"] == "maximize" else 1.0
    a_ub = [np.asarray(a, dtype=float) for a, _ in f["rows"]]
    b_ub = [float(b) for _, b in f["rows"]]
    bounds = list(zip(f["lo"], f["hi"]))
    values = []
    for a, k in f["crits"]:
        c = sign * np.asarray(a, dtype=float)
        r = linprog(c, A_ub=np.array(a_ub), b_ub=np.array(b_ub), bounds=bounds, method="highs")
        if r.status != 0:
            return None
        a_ub.append(c)
        b_ub.append(r.fun + 1e-9 * (1 + abs(r.fun)))
        values.append(sign * r.fun + k)
    return values


def run_lex(sub):
    model, f = lex(sub)
    want = lex_reference(f)
    if want == "unsolved":
        return "lex:reference-unsolved", None
    res, err = _solve(model)
    if err is not None:
        return "lex:wrong", f"refused: {str(err)[:300]}"
    results = [("", res)]
    cbc_off = False  # CBC's values off, and linprog's (one by one) those of quillon
    if sub % 4 == 0:
        from quillon._frontend import compile_model
        try:
            _, code, _ = compile_model(model, None, model_name="m.mod")
            ns = {}
            with contextlib.redirect_stdout(io.StringIO()):
                exec(compile(code, "<emitted script>", "exec"), ns)  # noqa: S102 - the script under test
            results.append(("emitted script: ", ns["results_container"]["scipy_output"]))
        except BaseException as e:  # noqa: BLE001
            return "lex:wrong", f"the emitted script failed: {type(e).__name__}: {str(e)[:300]}"
    for where, got in results:
        if want is None:
            if got.get("status") != "INFEASIBLE":
                return "lex:wrong", f"{where}CBC infeasible, quillon: {got.get('status')}"
            continue
        values = got.get("objective_values")
        if got.get("status") != "OPTIMAL" or not isinstance(values, list) or len(values) != len(want) or \
                values[0] != got.get("objective_value"):
            return "lex:wrong", f"{where}CBC one by one {want!r}, quillon: {got.get('status')} {values!r} {str(got.get('message'))[:200]}"
        if not all(_close(g, w, lex_reference.tolerance) for g, w in zip(values, want)):
            second = None if f["integer"] else _lex_second_reference(f)
            if second is None or not all(_close(g, w, 1e-6) for g, w in zip(values, second)):
                return "lex:wrong", (f"{where}CBC one by one {want!r}, linprog one by one {second!r}, quillon: "
                                     f"{got.get('status')} {values!r} {str(got.get('message'))[:200]}")
            cbc_off = True
    return f"lex:ok:{'infeasible' if want is None else 'optimal'}{':cbc-off' if cbc_off else ''}", None


FAMILIES = {"quadratic": run_quadratic, "lex": run_lex}


def run(family, sub):
    return FAMILIES[family](sub)
