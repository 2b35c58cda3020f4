"""Independent references for the optimum of a model: PuLP formulations solved
by CBC. They share nothing with the generator; a disagreement is a fault of
the generator until shown otherwise.

    cbc_optimum(build, sense)   builds a fresh problem ("min" or "max"), lets
                                build(prob, pulp) add the objective and rows,
                                solves it and returns the optimum (CBC must
                                report Optimal)
    cbc_status(prob, **options) solves a problem already built with CBC (options
                                are PuLP's COIN_CMD's) and returns PuLP's name of
                                the outcome: "Optimal" (proven), "Infeasible",
                                "Unbounded", "Not Solved", "Undefined", or the
                                name of the limit that stopped CBC; an optimum
                                whose point breaks the problem's rows, bounds or
                                integrality is solved again without CBC's
                                preprocessing, and one that still breaks
                                them is not "Optimal"
    solve_cbc(prob)             the optimum of a problem already built
    expected_optimum(ref)       a reference that is a number as it stands, or
                                (build, sense) solved by cbc_optimum
    transport(cost, cap, supply, demand)
                                (build, "min") of the textbook transport model:
                                routes keyed (origin, destination) with a cost
                                and a capacity, supplies not exceeded, demands
                                met
    lambda_piecewise(pulp, prob, expr, lo, hi, points, f, tag="p")
                                f(expr) over [lo, hi] as a convex combination
                                of adjacent breakpoints (the points inside the
                                range and both ends), one binary per segment;
                                adds its rows to prob and returns f's value
    total_tardiness(p, due)     the least total tardiness of jobs with times p
                                and due dates on one machine, by enumerating
                                every order
    enumerated_optimum(assignments, objective, sense, condition)
                                the best objective(v) over the assignments v
                                for which condition(v) holds; sense "min" or
                                "minimize", "max" or "maximize"; None when
                                no assignment holds
"""
import itertools
import warnings

_STATUS = {1: "Optimal", 0: "Not Solved", -1: "Infeasible", -2: "Unbounded", -3: "Undefined"}


def cbc_status(prob, **options):
    status = _cbc_once(prob, **options)
    if status != "Optimal" or point_holds(prob):
        return status
    # CBC's preprocessing of a MIP has called a point optimal that breaks the
    # rows it was given (products written with one 0/1 column per value)
    status = _cbc_once(prob, **{**options, "options": [*options.get("options", ()), "preprocess off", "presolve off"]})
    if status != "Optimal" or point_holds(prob):
        return status
    return "Optimal point breaks the rows"


def point_holds(prob, tol=1e-6):
    """Whether the point a solve left in `prob` keeps every row, bound and
    integrality of it (to `tol`, relative to the size of the row's terms)."""
    for v in prob.variables():
        x = v.varValue
        if x is None:
            continue  # a column of no row (PuLP's stand-in for an empty objective); a row of one fails below
        if v.lowBound is not None and x < v.lowBound - tol * (1 + abs(v.lowBound)):
            return False
        if v.upBound is not None and x > v.upBound + tol * (1 + abs(v.upBound)):
            return False
        if v.cat == "Integer" and abs(x - round(x)) > tol:
            return False
    # a list from the call (PuLP 3.3 on); a mapping before
    rows = prob.constraints() if callable(prob.constraints) else prob.constraints.values()
    for c in rows:
        value = c.value()
        if value is None:
            return False
        scale = tol * (1 + abs(c.constant) + sum(abs(a * v.varValue) for v, a in c.items()))
        if (c.sense <= 0 and value > scale) or (c.sense >= 0 and value < -scale):
            return False
    return True


def _cbc_once(prob, **options):
    import pulp

    if hasattr(pulp, "LpSolveStatus"):
        # PuLP 4: CBC is the binary of the cbcbox wheel (PuLP's `cbc` extra), the
        # answer the solve's statistics; a limit has a status of its own. No gap
        # is allowed: CBC's default absolute gap would be reported as "GapLimit".
        options = {"gapRel": 0, "gapAbs": 0, **options}
        stats = prob.solve(pulp.COIN_CMD(msg=False, **options))
        if (stats.status == pulp.LpSolveStatus.GapLimit and stats.objective is not None
                and stats.best_bound is not None
                and abs(stats.objective - stats.best_bound) <= 1e-9 * max(1.0, abs(stats.objective))):
            return "Optimal"  # CBC's "Optimal (within gap tolerance)" with its bound at the objective: proven
        return _STATUS.get(int(stats.status), stats.status.name)
    # PuLP 3 (the last for Python 3.11): the CBC it bundles (it reads that binary's
    # answers right), the answer a status code; a limit shows in the solution's status
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the bundled binary is gone in PuLP 4
        solver = pulp.PULP_CBC_CMD(msg=False, **options)
    code = prob.solve(solver)
    if code == 1 and prob.sol_status != pulp.LpSolutionOptimal:
        return "Not proven optimal"
    return _STATUS.get(code, f"status {code}")


def solve_cbc(prob):
    import pulp

    status = cbc_status(prob)
    assert status == "Optimal", status
    return pulp.value(prob.objective)


def cbc_optimum(build, sense):
    import pulp

    assert sense in ("min", "max"), sense
    prob = pulp.LpProblem("ref", pulp.LpMinimize if sense == "min" else pulp.LpMaximize)
    build(prob, pulp)
    return solve_cbc(prob)


def expected_optimum(ref):
    return ref if isinstance(ref, (int, float)) else cbc_optimum(*ref)


def transport(cost, cap, supply, demand):
    def build(prob, pulp):
        x = {r: prob.add_variable("_".join(r), 0, cap[r]) for r in cost}
        prob += pulp.lpSum(cost[r] * x[r] for r in cost)
        for o in supply:
            prob += pulp.lpSum(x[r] for r in cost if r[0] == o) <= supply[o]
        for d in demand:
            prob += pulp.lpSum(x[r] for r in cost if r[1] == d) >= demand[d]
    return build, "min"


def min_cost_flow(arcs, net, cost, cap):
    """Arcs (tail, head, ...) with cost(arc) per unit and capacity cap(arc);
    net[n] is what leaves node n less what enters it."""
    def build(prob, pulp):
        f = {a: prob.add_variable(f"f{k}", 0, cap(a)) for k, a in enumerate(arcs)}
        prob += pulp.lpSum(cost(a) * f[a] for a in arcs)
        for n in net:
            prob += (pulp.lpSum(f[a] for a in arcs if a[0] == n) - pulp.lpSum(f[a] for a in arcs if a[1] == n)
                     == net[n])
    return build, "min"


def total_tardiness(p, due):
    best = None
    for order in itertools.permutations(range(len(p))):
        t, total = 0, 0
        for j in order:
            t += p[j]
            total += max(0, t - due[j])
        best = total if best is None else min(best, total)
    return best


def lambda_piecewise(pulp, prob, expr, lo, hi, points, f, tag="p"):
    xs = [lo] + [b for b in points if lo < b < hi] + [hi]
    lam = [prob.add_variable(f"{tag}l{k}", 0, 1) for k in range(len(xs))]
    seg = [prob.add_variable(f"{tag}s{k}", cat="Binary") for k in range(len(xs) - 1)]
    prob += pulp.lpSum(lam) == 1
    prob += pulp.lpSum(seg) == 1
    for k in range(len(xs)):
        prob += lam[k] <= (seg[k - 1] if k > 0 else 0) + (seg[k] if k < len(seg) else 0)
    prob += expr == pulp.lpSum(l * v for l, v in zip(lam, xs))
    return pulp.lpSum(l * f(v) for l, v in zip(lam, xs))


def equal_to_extremum(pulp, prob, value, terms, kind, tag, big):
    """value == max (kind "max") or min ("min") of terms, exactly: one selector
    binary per term, the chosen one tight, M = big (big enough for the model)."""
    s = [prob.add_variable(f"{tag}{k}", cat="Binary") for k in range(len(terms))]
    for t, b in zip(terms, s):
        if kind == "max":
            prob += value >= t
            prob += value <= t + big * (1 - b)
        else:
            prob += value <= t
            prob += value >= t - big * (1 - b)
    prob += pulp.lpSum(s) == 1


def enumerated_optimum(assignments, objective, sense, condition):
    assert sense in ("min", "minimize", "max", "maximize"), sense
    values = [objective(v) for v in assignments if condition(v)]
    if not values:
        return None
    return max(values) if sense.startswith("max") else min(values)


def check_corpus_model(name, ref):
    """Solves tests/models/opl/<name>.mod (with its .dat when there is one)
    through quillon.solve and checks its optimum against the reference `ref`
    (a (build, sense) pair for CBC)."""
    import os
    import warnings

    import pytest
    import quillon

    from support.running import REPO

    corpus = os.path.join(REPO, "tests", "models", "opl")
    expected = expected_optimum(ref)
    model = os.path.join(corpus, name + ".mod")
    data = os.path.join(corpus, name + ".dat")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = quillon.solve(model, data) if os.path.exists(data) else quillon.solve(model)
    assert res["status"] == "OPTIMAL", res.get("status")
    assert res["objective_value"] == pytest.approx(expected, rel=1e-6, abs=1e-6)
