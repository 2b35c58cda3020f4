"""Random models for the fuzzing driver (scripts/fuzz) and the tests.

`closed_form(seed)` builds an objective-only model whose optimum is known in
closed form: every column is boolean, so the optimum is the constant part
plus, per column, the better of 0 and the column's total coefficient. The
coefficients are tracked while the expression is built (a multiplier is
passed down through +, -, unary minus, parentheses, products and quotients by
constants), so a column may appear in any number of terms and sums.

`mutated(seed)` takes a small fixed model or a closed-form one and damages
it at random (values replaced by odd atoms, keys dropped, self-containing
lists): no optimum is known, but every failure must be a Python exception of
a proper kind and every script returned must run."""
import copy
import random

from support.model_builders import binop, indexed, iterator, name, num, over_range, over_set, paren, range_index, set_dim, sum_

# Set elements, among them texts that look like numbers: each is a text.
TEXTS = ["ab", "cd", "x1", "1", "2", "+2", "02", "1.5", " 3", "1_0", "-1", "a b", "e", "7"]


def better(sense):
    return max if sense == "maximize" else min


def uminus(e):
    return {"type": "uminus", "value": e}


class ClosedForm:
    def __init__(self, rnd):
        self.rnd = rnd
        self.decls = []
        self.data = {}
        self.coef = {}       # (family, element) -> total coefficient
        self.const = 0.0
        self.count = 0
        self.families = []   # reusable (kind, builder) pairs already declared

    def fresh(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def add(self, column, c):
        self.coef[column] = self.coef.get(column, 0.0) + c

    # ---- constants -------------------------------------------------------

    def value(self, nonzero=False):
        """A small number: an int, or a float with an exact binary form."""
        r = self.rnd
        while True:
            v = r.choice([r.randint(-9, 9), r.randint(-9, 9) / 2, r.randint(-20, 20) / 4])
            if v or not nonzero:
                return v

    def const_node(self, depth=0, nonzero=False):
        """(node, value) of a ground expression."""
        r = self.rnd.random()
        if depth < 2 and r < 0.15:
            a, av = self.const_node(depth + 1)
            b, bv = self.const_node(depth + 1)
            op = self.rnd.choice("+-*")
            v = av + bv if op == "+" else av - bv if op == "-" else av * bv
            if v or not nonzero:
                return binop(op, a, b), v
        if depth < 2 and r < 0.25:
            e, v = self.const_node(depth + 1, nonzero)
            return (paren(e), v) if self.rnd.random() < 0.5 else (uminus(e), -v)
        v = self.value(nonzero)
        if r < 0.45:
            n = self.fresh("q")
            self.decls.append({"type": "parameter_external", "name": n})
            self.data[n] = v if self.rnd.random() < 0.8 else float(v)
            return name(n), v
        if r < 0.55:
            n = self.fresh("k")
            self.decls.append({"type": "parameter_inline", "name": n, "value": v})
            return name(n), v
        return num(v), v

    def bound_node(self, v):
        """A node for the integer bound v, in one of the forms ranges accept."""
        r = self.rnd.random()
        if r < 0.3:
            return num(v)
        if r < 0.4:
            return paren(num(v))
        if r < 0.5:
            return uminus(num(-v))
        if r < 0.6:
            return uminus(uminus(num(v)))
        if r < 0.7:
            return {"type": "maxl", "args": [num(v - self.rnd.randint(0, 3)), num(v)]}
        if r < 0.8:
            return {"type": "minl", "args": [num(v), num(v + self.rnd.randint(0, 3))]}
        n = self.fresh("b")
        self.decls.append({"type": "parameter_external", "name": n})
        off = self.rnd.randint(-2, 2)
        self.data[n] = v - off
        return binop("+", name(n), num(off)) if off else name(n)

    # ---- data forms ------------------------------------------------------

    def table(self, keys, values, positional_ok=True):
        """Data for a parameter over `keys`: by position, a dict, key/value
        pairs, a flat key/value list, or sparse (missing keys read 0)."""
        forms = ["dict", "pairs", "sparse"] + (["list"] * 2 if positional_ok else [])
        if all(isinstance(k, (str, tuple)) for k in keys):
            forms.append("flat")
        form = self.rnd.choice(forms)
        if form == "list":
            return list(values), values
        if form == "dict":
            return dict(zip(keys, values)), values
        if form == "pairs":
            pairs = [[list(k) if isinstance(k, tuple) and self.rnd.random() < 0.5 else k, v]
                     for k, v in zip(keys, values)]
            self.rnd.shuffle(pairs)
            return pairs, values
        if form == "flat":
            flat = []
            for k, v in zip(keys, values):
                flat += [k, v]
            return flat, values
        kept = {k: v for k, v in zip(keys, values) if self.rnd.random() < 0.6}
        return kept, [kept.get(k, 0) for k in keys]

    # ---- terms -----------------------------------------------------------

    def set_sum(self, m):
        elems = self.rnd.sample(TEXTS, self.rnd.randint(1, 5))
        s, p, y = self.fresh("S"), self.fresh("p"), self.fresh("y")
        values = [self.rnd.randint(-9, 9) for _ in elems]
        data, values = self.table(elems, values)
        self.decls += [{"type": self.rnd.choice(["typed_set_external", "set_declaration"]), "name": s,
                        **({"value": []} if self.rnd.random() < 0.5 else {})},
                       {"type": "parameter_external_indexed", "name": p, "dimensions": [set_dim(s)]}]
        if self.rnd.random() < 0.7:
            self.decls.append({"type": "dvar_indexed", "name": y, "var_type": "boolean", "dimensions": [set_dim(s)]})
            for e, v in zip(elems, values):
                self.add((y, e), m * v)
            body = binop("*", indexed(p, "e"), indexed(y, "e")) if self.rnd.random() < 0.5 else \
                binop("*", indexed(y, "e"), indexed(p, "e"))
        else:
            self.const += m * sum(values)
            body = indexed(p, "e")
        self.data[s] = list(elems)
        self.data[p] = data
        return sum_([over_set("e", s)], body)

    def range_sum(self, m):
        lo = self.rnd.randint(-3, 3)
        hi = lo + self.rnd.randint(0, 4)
        keys = list(range(lo, hi + 1))
        values = [self.rnd.randint(-9, 9) for _ in keys]
        v, y = self.fresh("v"), self.fresh("y")
        if self.rnd.random() < 0.5:   # a named range
            rg = self.fresh("R")
            self.decls.append({"type": "range_declaration_inline", "name": rg, "start": self.bound_node(lo),
                               "end": self.bound_node(hi)})
            dim, rng = {"type": "named_range_dimension", "name": rg}, {"type": "named_range", "name": rg}
        else:
            dim = range_index(lo, hi)
            rng = {"type": "range_specifier", "start": self.bound_node(lo), "end": self.bound_node(hi)}
        form = self.rnd.choice(["list", "list", "dict", "sparse"])
        if form == "list":
            data = list(values)
        else:
            data = {k: x for k, x in zip(keys, values) if form == "dict" or self.rnd.random() < 0.6}
            values = [data.get(k, 0) for k in keys]
        skip = self.rnd.choice(keys + [None, None])
        self.decls += [{"type": "parameter_external_indexed", "name": v, "dimensions": [dim]},
                       {"type": "dvar_indexed", "name": y, "var_type": "boolean", "dimensions": [dim]}]
        self.data[v] = data
        for k, x in zip(keys, values):
            if k != skip:
                self.add((y, k), m * x)
        body = binop("*", indexed(v, "i"), indexed(y, "i"))
        cond = None if skip is None else binop("!=", name("i"), num(skip), sem_type="boolean")
        return sum_([iterator("i", rng)], body, cond=cond)

    def tuple_sum(self, m):
        n = self.rnd.randint(1, 4)
        elems = []
        while len(elems) < n:
            t = (self.rnd.randint(1, 3), self.rnd.choice(["a", "b", "1", 2]))
            if t not in elems:
                elems.append(t)
        tt, ts, w, z = self.fresh("T"), self.fresh("TS"), self.fresh("w"), self.fresh("z")
        values = [self.rnd.randint(-9, 9) for _ in elems]
        data, values = self.table(elems, values)
        self.decls += [{"type": "tuple_type", "name": tt, "fields": [{"name": "f"}, {"name": "g"}]},
                       {"type": "set_of_tuples_external", "name": ts},
                       {"type": "parameter_external_indexed", "name": w, "dimensions": [set_dim(ts)]},
                       {"type": "dvar_indexed", "name": z, "var_type": "boolean", "dimensions": [set_dim(ts)]}]
        self.data[ts] = [list(t) for t in elems]
        self.data[w] = data
        for e, x in zip(elems, values):
            self.add((z, e), m * x)
        return sum_([over_set("t", ts)], binop("*", indexed(w, "t"), indexed(z, "t")))

    def dependent_sum(self, m):
        k = self.rnd.randint(1, 3)
        u, z, kn = self.fresh("u"), self.fresh("z"), self.fresh("n")
        vals = {(i, j): self.rnd.randint(-9, 9) for i in range(1, k + 1) for j in range(1, k + 1)}
        self.decls += [{"type": "parameter_external", "name": kn},
                       {"type": "parameter_external_indexed", "name": u, "dimensions": [range_index(1, k)] * 2},
                       {"type": "dvar_indexed", "name": z, "var_type": "boolean", "dimensions": [range_index(1, k)] * 2}]
        self.data[kn] = k
        self.data[u] = [[vals[i, j] for j in range(1, k + 1)] for i in range(1, k + 1)]
        for i in range(1, k + 1):
            for j in range(i, k + 1):
                self.add((z, (i, j)), m * vals[i, j])
        its = [over_range("i", 1, name(kn)), iterator("j", {"type": "range_specifier", "start": name("i"), "end": name(kn)})]
        return sum_(its, binop("*", indexed(u, "i", "j"), indexed(z, "i", "j")))

    def scalar_var(self, m):
        if self.families and self.rnd.random() < 0.5:
            x = self.rnd.choice(self.families)
        else:
            x = self.fresh("x")
            self.families.append(x)
            self.decls.append({"type": "dvar", "name": x, "var_type": "boolean"})
        self.add((x, None), m)
        return name(x)

    @staticmethod
    def operand(e):
        """A sum as a factor is written in parentheses (the objective refuses
        a bare sum next to * or /)."""
        return paren(e) if e.get("type") == "sum" else e

    def expr(self, m, depth=0):
        r = self.rnd.random()
        if depth < 4 and r < 0.35:
            op = self.rnd.choice(["+", "-", "+"])
            left = self.expr(m, depth + 1)
            return binop(op, left, self.expr(-m if op == "-" else m, depth + 1))
        if depth < 4 and r < 0.42:
            return uminus(self.expr(-m, depth + 1))
        if depth < 4 and r < 0.47:
            return paren(self.expr(m, depth + 1))
        if depth < 4 and r < 0.57:
            c, v = self.const_node(nonzero=True)
            e = self.operand(self.expr(m * v, depth + 1))
            return binop("*", c, e) if self.rnd.random() < 0.5 else binop("*", e, c)
        if depth < 4 and r < 0.62:
            c, v = self.const_node(nonzero=True)
            return binop("/", self.operand(self.expr(m / v, depth + 1)), c)
        leaf = self.rnd.choice(["const", "var", "set", "set", "range", "range", "tuple", "dependent"])
        if leaf == "const":
            c, v = self.const_node()
            self.const += m * v
            return c
        return {"var": self.scalar_var, "set": self.set_sum, "range": self.range_sum, "tuple": self.tuple_sum,
                "dependent": self.dependent_sum}[leaf](m)


def closed_form(seed):
    """(ast, data, expected optimum) of a random objective-only model."""
    rnd = random.Random(seed)
    cf = ClosedForm(rnd)
    sense = rnd.choice(["maximize", "minimize"])
    expr = cf.expr(1.0)
    rnd.shuffle(cf.decls)   # declarations in any order
    ast = {"declarations": cf.decls, "objective": {"type": sense, "expression": expr}, "constraints": []}
    pick = better(sense)
    expected = cf.const + sum(pick(0.0, c) for c in cf.coef.values())
    return ast, cf.data, expected


# ---------------------------------------------------------------------------
# Mutations

def _base_model():
    N, NM = num, name
    ast = {'declarations': [
        {'type': 'set_declaration', 'name': 'S', 'value': []},
        {'type': 'parameter_external_indexed', 'name': 'w', 'dimensions': [set_dim('S')]},
        {'type': 'tuple_type', 'name': 'T', 'fields': [{'name': 'a'}, {'name': 'b'}]},
        {'type': 'set_of_tuples_external', 'name': 'TS'},
        {'type': 'range_declaration_inline', 'name': 'R', 'start': N(1), 'end': NM('n')},
        {'type': 'parameter_inline', 'name': 'n', 'value': 3},
        {'type': 'dvar_indexed', 'name': 'x', 'var_type': 'boolean', 'dimensions': [set_dim('S')]},
        {'type': 'dvar_indexed', 'name': 'y', 'var_type': 'int+', 'dimensions': [{'type': 'named_range_dimension', 'name': 'R'}]},
        {'type': 'dvar_indexed', 'name': 'z', 'var_type': 'float', 'dimensions': [set_dim('TS')]},
        {'type': 'dvar', 'name': 'u'}],
        'objective': {'type': 'maximize', 'expression': binop(
            '+', sum_([over_set('s', 'S')], binop('*', indexed('w', 's'), indexed('x', 's'))),
            sum_([iterator('i', {'type': 'named_range', 'name': 'R'}),
                  iterator('j', {'type': 'range_specifier', 'start': NM('i'), 'end': NM('n')})],
                 binop('-', N(0), indexed('y', 'j'))))},
        'constraints': []}
    data = {'S': ['a', 'b'], 'w': {'a': 1, 'b': 2.5}, 'TS': [[1, 2], [3, 4]]}
    return ast, data


def _deep(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


ATOMS = [None, 0, 1, -1, 2**70, 1.5, float('inf'), float('nan'), '', "x", "a\nb", "1", "+2", "01", "1.5", [], {}, (),
         [1], [[1, 2]], {1, 2}, {'type': 'name'}, {'type': 'bogus'}, {'type': 'number'}, {'type': 'binop', 'op': '**'},
         {'type': 'uminus'}, {'type': 'maxl', 'args': []}, {'type': 'parenthesized_expression'}, True]


def mutate(o, rnd, depth=0):
    if isinstance(o, dict):
        o = dict(o)
        keys = list(o)
        if keys and rnd.random() < 0.3:
            k = rnd.choice(keys)
            r = rnd.random()
            if r < 0.4:
                o[k] = copy.deepcopy(rnd.choice(ATOMS))
            elif r < 0.6:
                del o[k]
            elif r < 0.8:
                o[k] = mutate(o[k], rnd, depth + 1)
            else:
                o[rnd.choice(['type', 'value', 'name', 'op', 'dimensions', 'iterators', 'start', 'end'])] = \
                    copy.deepcopy(rnd.choice(ATOMS))
        for k in list(o):
            if rnd.random() < 0.3:
                o[k] = mutate(o[k], rnd, depth + 1)
        return o
    if isinstance(o, list):
        o = list(o)
        if o and rnd.random() < 0.2:
            o[rnd.randrange(len(o))] = copy.deepcopy(rnd.choice(ATOMS))
        if rnd.random() < 0.1:
            o.append(copy.deepcopy(rnd.choice(o)) if o else None)
        return [mutate(x, rnd, depth + 1) if rnd.random() < 0.3 else x for x in o]
    return o


def mutated(seed):
    """(ast, data) of a damaged model."""
    rnd = random.Random(seed)
    if rnd.random() < 0.5:
        ast, data = _base_model()
    else:
        ast, data, _ = closed_form(rnd.randrange(10**9))
    ast = mutate(copy.deepcopy(ast), rnd)
    data = mutate(copy.deepcopy(data), rnd)
    r = rnd.random()
    if r < 0.03 and isinstance(ast, dict):
        loop = []
        loop.append(loop)
        ast = dict(ast, objective={'type': 'minimize', 'expression': {'type': 'tuple_literal', 'elements': loop}})
    elif r < 0.06 and isinstance(data, dict):
        data = dict(data, unused=_deep(rnd.choice([50, 99, 100, 101, 250, 3000])))
    return ast, data
