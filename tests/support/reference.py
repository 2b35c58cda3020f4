"""An independent reference for small models: reads the model AST and its data
directly, with its own reading of what an OPL model means, and finds the
optimum by enumerating every assignment of bounded integer and boolean
variables. It shares no code with the generator; a disagreement between the two
is a fault of the generator until shown otherwise.

API
---
    from support.reference import Reference, reference_optimum

    ref = Reference(ast, data, domains=None)
        ast      the model AST (declarations, objective, constraints)
        data     the data dictionary (numbers, lists, dicts, {'elements': [...]},
                 {'type': 'range_data', 'start', 'end'})
        domains  values each decision variable may take, by variable name:
                 an iterable of numbers, or a pair (lo, hi) meaning lo..hi
                 (integers). Boolean variables default to (0, 1); every other
                 variable must be given (continuous variables are enumerated only
                 over the values given, which is exact only when the caller
                 knows the optimum lies among them). The model itself must keep
                 its variables inside these domains (bound constraints), or the
                 enumeration answers a different question than the generator.

    ref.columns             [(name, index tuple)] in declaration order
    ref.solve(limit=2_000_000) -> Result(status, objective, assignment)
        status     "optimal" or "infeasible"
        objective  the optimum (None when infeasible), objective constant included
        assignment {(name, index tuple): value} of one optimal point
        limit      the most search nodes visited before RuntimeError
    ref.feasible_points(limit=2_000_000) -> [(assignment, objective)]
        every feasible assignment of the domains (same search)
    ref.check(assignment) -> (feasible, objective)
        evaluates one full assignment ({(name, index tuple): value})
    ref.column_name((name, index tuple)) -> "x", "x_1", "x_1_2"
    ref.assignment_from_columns(solution)
        a solution keyed by column names (x, x_1, x_1_2, the generator's
        underscore scheme) turned into an assignment, values rounded to the
        nearest integer for integer variables
    reference_optimum(ast, data, domains=None) -> (status, objective)

What it reads
-------------
Declarations: dvar and dvar_indexed (var_type boolean, int, int+, float, float+;
dimensions range_index, named_range_dimension, named_set_dimension);
parameter_inline(_indexed) (value; lists count from the start of their
dimension), parameter_external(_indexed/_explicit...) (from data);
range_declaration_inline (start, end); set_declaration / typed_set(_external)
(value or data).

Expressions: number, name, indexed_name (number_literal_index,
name_reference_index and expression indices), binop (+ - * / and the
comparisons == != < > <= >=), uminus, parenthesized_expression, boolean_literal,
and, or, not, implies, conditional, minl, maxl, sum (iterators over
range_specifier with bounds that may use outer iterators, named_range,
named_set; optional index_constraint), and a constraint node used as an
expression (its truth). A comparison is a truth value (0/1) wherever it is
used, so sums of comparisons count, and a truth value compared with a number
compares 0/1.

Constraints: constraint (op over its two sides), forall_constraint (iterators,
optional index_constraint, constraint or constraints; ranges may depend on
earlier iterators and on enclosing foralls), implication_constraint
(antecedent -> consequent, each a constraint, a comparison or a boolean
expression).

How it works
------------
Every constraint is first grounded: foralls and sums are unrolled under their
environment, parameters read, index filters decided, so that each remaining
constraint is a small closure over the variables it mentions. The search then
assigns variables in declaration order and checks each constraint as soon as
its last variable is assigned (depth-first with pruning), keeping the best
objective. Comparisons of numbers use an absolute tolerance of 1e-9.
"""
import itertools
import math
from collections import namedtuple

TOL = 1e-9

Result = namedtuple("Result", "status objective assignment")


class ModelError(Exception):
    """The reference cannot read the model (it would be an error of the model)."""


class _Expr:
    """A grounded expression: fn(assignment) -> number, and the variables it reads."""

    __slots__ = ("fn", "deps", "const")

    def __init__(self, fn, deps=frozenset(), const=None):
        self.fn, self.deps, self.const = fn, deps, const


def _const(v):
    return _Expr(lambda a, v=v: v, frozenset(), v)


def _cmp(op, x, y):
    if op == "==":
        return abs(x - y) <= TOL
    if op == "!=":
        return abs(x - y) > TOL
    if op == "<=":
        return x <= y + TOL
    if op == ">=":
        return x >= y - TOL
    if op == "<":
        return x < y - TOL
    if op == ">":
        return x > y + TOL
    raise ModelError(f"unknown comparison {op!r}")


COMPARISONS = {"==", "!=", "<=", ">=", "<", ">"}


class Reference:
    def __init__(self, ast, data, domains=None):
        self.ast = ast
        self.data = dict(data or {})
        self.decls = {}
        for d in ast.get("declarations", []):
            self.decls.setdefault(d["name"], d)
        self.domains = dict(domains or {})
        self.columns = []        # (name, idx)
        self.column_domain = {}  # (name, idx) -> list of values
        self.integer = {}        # (name, idx) -> bool
        self._read_variables()
        self._ground()

    # ------------------------------------------------------------------ data
    def _range_of_dim(self, dim):
        t = dim["type"]
        if t == "range_index":
            return list(range(int(self._bound(dim["start"], {})), int(self._bound(dim["end"], {})) + 1))
        if t == "named_range_dimension":
            return self._named_values(dim["name"])
        if t == "named_set_dimension":
            return self._named_values(dim["name"])
        raise ModelError(f"dimension kind {t}")

    def _named_values(self, nm):
        d = self.decls.get(nm)
        if d is not None and d["type"] == "range_declaration_inline":
            return list(range(int(self._bound(d["start"], {})), int(self._bound(d["end"], {})) + 1))
        if nm in self.data:
            v = self.data[nm]
            if isinstance(v, dict) and v.get("type") == "range_data":
                return list(range(int(v["start"]), int(v["end"]) + 1))
            if isinstance(v, dict) and "elements" in v:
                v = v["elements"]
            return [tuple(e) if isinstance(e, list) else e for e in v]
        if d is not None and d.get("value") is not None:
            return list(d["value"])
        raise ModelError(f"no values for range or set {nm!r}")

    def _bound(self, e, env):
        return self._value(self._expr(e, env))

    def _param(self, nm, idx):
        d = self.decls.get(nm)
        if nm in self.data and self.data[nm] is not None:
            v = self.data[nm]
        elif d is not None and d["type"].startswith("parameter_inline") and d.get("value") is not None:
            v = d["value"]
        elif d is not None and d["type"].startswith("parameter"):
            raise ModelError(f"parameter {nm!r} has no data")
        else:
            raise ModelError(f"unknown name {nm!r}")
        if not idx:
            return v
        dims = (d or {}).get("dimensions") or []
        for k, i in enumerate(idx):
            if isinstance(v, dict):
                if i in v:
                    v = v[i]
                elif k == 0 and tuple(idx) in v:
                    return v[tuple(idx)]
                else:
                    raise ModelError(f"{nm}{list(idx)} has no value")
            elif isinstance(v, (list, tuple)):
                if k < len(dims):
                    values = self._range_of_dim(dims[k])
                    if i not in values:
                        raise ModelError(f"{nm}{list(idx)} outside its dimension")
                    pos = values.index(i)
                else:
                    pos = i - 1
                if not 0 <= pos < len(v):
                    raise ModelError(f"{nm}{list(idx)} outside its data")
                v = v[pos]
            else:
                raise ModelError(f"{nm} has fewer dimensions than indices")
        return v

    # ------------------------------------------------------------- variables
    def _read_variables(self):
        for d in self.ast.get("declarations", []):
            if d["type"] not in ("dvar", "dvar_indexed"):
                continue
            nm, vt = d["name"], d.get("var_type")
            if d["type"] == "dvar":
                keys = [(nm, ())]
            else:
                keys = [(nm, tuple(c)) for c in itertools.product(*[self._range_of_dim(x) for x in d["dimensions"]])]
            if nm in self.domains:
                dom = self.domains[nm]
                if isinstance(dom, tuple) and len(dom) == 2:
                    dom = range(dom[0], dom[1] + 1)
                dom = list(dom)
            elif vt == "boolean":
                dom = [0, 1]
            else:
                raise ModelError(f"variable {nm!r} needs a domain")
            if vt == "boolean":
                dom = [v for v in dom if v in (0, 1)]
            elif vt in ("int+", "float+"):
                dom = [v for v in dom if v >= 0]
            for k in keys:
                self.columns.append(k)
                self.column_domain[k] = dom
                self.integer[k] = vt in ("boolean", "int", "int+")

    def _var_key(self, nm, idx):
        key = (nm, tuple(idx))
        if key not in self.column_domain:
            raise ModelError(f"{nm}{list(idx)} is not a variable")
        return key

    def _is_var(self, nm):
        d = self.decls.get(nm)
        return d is not None and d["type"] in ("dvar", "dvar_indexed")

    # ----------------------------------------------------------- expressions
    @staticmethod
    def _value(x):
        if x.deps:
            raise ModelError("a value that must be constant depends on variables")
        return x.fn({})

    def _index(self, dim, env):
        t = dim.get("type")
        if t == "number_literal_index":
            v = dim["value"]
        elif t == "name_reference_index":
            n = dim["name"]
            v = env[n] if n in env else self.data.get(n, n)
        else:
            v = self._value(self._expr(dim, env))
        if isinstance(v, float) and v.is_integer():
            v = int(v)
        return v

    def _iterate(self, iterators, env):
        """Every environment of the iterators (first slowest), ranges evaluated
        with the iterators before them bound."""
        if not iterators:
            yield dict(env)
            return
        first, rest = iterators[0], iterators[1:]
        rng = first["range"]
        t = rng["type"]
        if t == "range_specifier":
            values = range(int(self._bound(rng["start"], env)), int(self._bound(rng["end"], env)) + 1)
        elif t in ("named_range", "named_set", "named_set_dimension"):
            values = self._named_values(rng["name"])
        else:
            raise ModelError(f"range kind {t}")
        for v in values:
            env2 = dict(env)
            env2[first["iterator"]] = v
            yield from self._iterate(rest, env2)

    def _combine(self, parts, f):
        deps = frozenset().union(*(p.deps for p in parts))
        fns = [p.fn for p in parts]
        if not deps:
            v = f(*[fn({}) for fn in fns])
            return _const(v)
        return _Expr(lambda a: f(*[fn(a) for fn in fns]), deps)

    def _truth(self, x):
        return self._combine([x], lambda v: 1 if abs(v) > TOL else 0)

    def _expr(self, e, env):
        t = e.get("type")
        if t == "number":
            return _const(e.get("value", 0))
        if t == "boolean_literal":
            return _const(1 if e.get("value") else 0)
        if t == "parenthesized_expression":
            return self._expr(e["expression"], env)
        if t == "name":
            n = e["value"]
            if n in env:
                return _const(env[n])
            if self._is_var(n):
                key = self._var_key(n, ())
                return _Expr(lambda a: a[key], frozenset([key]))
            return _const(self._param(n, ()))
        if t == "indexed_name":
            n = e["name"]
            idx = [self._index(d, env) for d in e["dimensions"]]
            if self._is_var(n):
                key = self._var_key(n, idx)
                return _Expr(lambda a: a[key], frozenset([key]))
            return _const(self._param(n, idx))
        if t == "uminus":
            return self._combine([self._expr(e["value"], env)], lambda v: -v)
        if t == "binop":
            op = e["op"]
            l, r = self._expr(e["left"], env), self._expr(e["right"], env)
            if op in COMPARISONS:
                return self._combine([l, r], lambda x, y: 1 if _cmp(op, x, y) else 0)
            f = {"+": lambda x, y: x + y, "-": lambda x, y: x - y, "*": lambda x, y: x * y,
                 "/": lambda x, y: x / y}.get(op)
            if f is None:
                raise ModelError(f"operator {op!r}")
            return self._combine([l, r], f)
        if t == "constraint":
            return self._expr({"type": "binop", "op": e["op"], "left": e["left"], "right": e["right"]}, env)
        if t == "and":
            return self._combine([self._truth(self._expr(e["left"], env)), self._truth(self._expr(e["right"], env))],
                                 lambda x, y: x & y)
        if t == "or":
            return self._combine([self._truth(self._expr(e["left"], env)), self._truth(self._expr(e["right"], env))],
                                 lambda x, y: x | y)
        if t == "implies":
            return self._combine([self._truth(self._expr(e["left"], env)), self._truth(self._expr(e["right"], env))],
                                 lambda x, y: (1 - x) | y)
        if t == "not":
            return self._combine([self._truth(self._expr(e["value"], env))], lambda x: 1 - x)
        if t == "conditional":
            c = self._value(self._expr(e["condition"], env))
            return self._expr(e["then"] if abs(c) > TOL else e["else"], env)
        if t in ("minl", "maxl"):
            vals = [self._value(self._expr(x, env)) for x in e["args"]]
            return _const(min(vals) if t == "minl" else max(vals))
        if t == "sum":
            terms = []
            for env2 in self._iterate(e["iterators"], env):
                cond = e.get("index_constraint")
                if cond is not None and abs(self._value(self._expr(cond, env2))) <= TOL:
                    continue
                terms.append(self._expr(e["expression"], env2))
            if not terms:
                return _const(0)
            return self._combine(terms, lambda *xs: sum(xs))
        raise ModelError(f"expression kind {t!r}")

    # ----------------------------------------------------------- constraints
    def _ground(self):
        self.checks = []   # _Expr whose value must be truthy
        for c in self.ast.get("constraints", []):
            self._ground_constraint(c, {})
        obj = self.ast.get("objective") or {}
        self.sense = obj.get("type", "minimize")
        self.objective = self._expr(obj["expression"], {}) if obj.get("expression") is not None else _const(0)

    def _ground_constraint(self, c, env):
        t = c.get("type")
        if t == "constraint":
            self.checks.append(self._expr(c, env))
        elif t == "implication_constraint":
            self.checks.append(self._expr({"type": "implies", "left": c["antecedent"], "right": c["consequent"]}, env))
        elif t == "forall_constraint":
            inner = [c["constraint"]] if "constraint" in c else list(c["constraints"])
            for env2 in self._iterate(c["iterators"], env):
                cond = c.get("index_constraint")
                if cond is not None and abs(self._value(self._expr(cond, env2))) <= TOL:
                    continue
                for ic in inner:
                    self._ground_constraint(ic, env2)
        else:
            raise ModelError(f"constraint kind {t!r}")

    # ---------------------------------------------------------------- search
    def check(self, assignment):
        """(feasible, objective) of one full assignment."""
        ok = all(abs(x.fn(assignment)) > TOL for x in self.checks)
        return ok, self.objective.fn(assignment)

    def solve(self, limit=2_000_000):
        best = [None, None]
        sign = -1 if self.sense == "maximize" else 1

        def leaf(a, v):
            if best[0] is None or sign * v < sign * best[0] - 1e-12:
                best[0], best[1] = v, dict(a)

        if not self._search(leaf, limit) or best[0] is None:
            return Result("infeasible", None, None)
        return Result("optimal", best[0], best[1])

    def feasible_points(self, limit=2_000_000):
        out = []
        self._search(lambda a, v: out.append((dict(a), v)), limit)
        return out

    def _search(self, leaf, limit):
        """Depth-first over the domains; leaf(assignment, objective) at every
        feasible point. False when a constant constraint already fails."""
        order = list(self.columns)
        pos = {k: i for i, k in enumerate(order)}
        at_level = [[] for _ in range(len(order) + 1)]
        for x in self.checks:
            level = max((pos[k] + 1 for k in x.deps), default=0)
            at_level[level].append(x.fn)
        for fn in at_level[0]:
            if abs(fn({})) <= TOL:
                return False
        visited = [0]
        a = {}

        def rec(i):
            if i == len(order):
                leaf(a, self.objective.fn(a))
                return
            key = order[i]
            for val in self.column_domain[key]:
                visited[0] += 1
                if visited[0] > limit:
                    raise RuntimeError("the reference search is too large for enumeration")
                a[key] = val
                if all(abs(fn(a)) > TOL for fn in at_level[i + 1]):
                    rec(i + 1)
            a.pop(key, None)

        rec(0)
        return True

    @staticmethod
    def column_name(key):
        """The column name of (name, index tuple) in the underscore scheme."""
        nm, idx = key
        return nm if not idx else nm + "_" + "_".join(str(i) for i in idx)

    def assignment_from_columns(self, solution):
        out = {}
        for nm, idx in self.columns:
            v = solution[self.column_name((nm, idx))]
            out[(nm, idx)] = round(v) if self.integer[(nm, idx)] else v
        return out


def reference_optimum(ast, data, domains=None):
    r = Reference(ast, data, domains).solve()
    return r.status, r.objective


_SOLVED = {}


def solved_reference(ast, data, domains=None):
    """(Reference, its solve() result) of a model, memoised on the model's
    text: the random-model tests solve each model once for the agreement
    check, and the coverage checks that follow ask for the same models
    again. The key is taken before anything else reads the model, so a
    generator that rewrites the AST in place afterwards does not change it."""
    key = repr((ast, data, domains))
    hit = _SOLVED.get(key)
    if hit is None:
        ref = Reference(ast, data, domains)
        hit = _SOLVED[key] = (ref, ref.solve())
    return hit
