"""Hostile model ASTs for the generator, drawn from a seed alone.

`hostile(seed)` returns (kind, ast, data): a small valid model (parsed from
OPL text written here) damaged in one hostile way:

  cycle      a dict (or a list) reachable from itself, placed in a
             constraint, the objective, a sum, a forall, a logic node, an
             index list or an iterator's range;
  repeat     an iterator list that names one iterator more than once;
  product    loops whose iterator product is astronomically large (long
             ranges, many iterators, nested foralls and sums, filters that
             would keep little), or a range bound past 64 bits;
  deep       very deep trees: parentheses, unary minus, not, and/or,
             implications, nested foralls and sums, right-deep sums;
  long       very long trees: left-deep +/- chains, and/or chains, foralls
             with many constraints, sums with many iterators;
  odd        odd values in the fields of the model and the data: None, NaN,
             infinities, huge ints, text, containers, bytes, complex numbers,
             subclasses of the built-in types, and wrong node types.

Every case is small in memory as built (long and deep trees share their
leaves); what it would cost to process is the point.
"""
import copy
import math
import random
import warnings

BASES = [
    ("dvar float x[1..3] in 0..10; dvar int y in -5..5; minimize x[1] + 2 * x[2] - y;\n"
     "subject to { c1: x[1] + x[2] >= 2; forall(i in 1..3) x[i] <= 5 + i; sum(i in 1..3) x[i] <= 20;\n"
     "  y >= -3; }", None),
    ("int n = ...; float c[1..n] = ...; {string} S = ...; dvar int+ z[1..n] in 0..9; dvar boolean b[S];\n"
     "maximize sum(i in 1..n) c[i] * z[i] + sum(s in S) b[s];\n"
     "subject to { sum(i in 1..n) z[i] <= 4; forall(i in 1..n, j in i..n: i < j) z[i] + z[j] <= 5;\n"
     "  forall(s in S) b[s] <= z[1]; }", "n = 3; c = [1.5 2 3]; S = {\"a\", \"b\"};"),
    ("dvar boolean b[1..3]; dvar float w in 0..10; minimize w;\n"
     "subject to { forall(k in 1..3) w >= b[k]; b[1] == 1 => w >= 2; b[2] == 1 || b[3] == 1;\n"
     "  !(b[1] == 1 && b[2] == 1); (b[1] + b[2] >= 1) == true; }", None),
    ("range R = 1..4; dvar float x[R] in 0..10; dexpr float t = sum(r in R) x[r];\nminimize t;\n"
     "subject to { t >= 3 && x[1] <= 1; x[2] == 1 || x[3] == 1; forall(r in R: r > 1) x[r] >= x[r - 1] - 1; }", None),
]

_parsed = {}


def base(k):
    """(ast, data) of base model k, parsed once per process; callers copy."""
    if k not in _parsed:
        from quillon.quillon_core import OPLCompiler

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _parsed[k] = OPLCompiler().parse_model(*BASES[k])
    return _parsed[k]


class FloatSub(float):
    pass


class IntSub(int):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


ODD = [None, math.nan, math.inf, -math.inf, 2**64, 2**200, -(10**400), 10**4000, 1e308, -0.0, 5e-324, True, False,
       "", "x", "1e999", "nan", "\ud800", "a\nb", "\x00", b"x", 1j, [], {}, (), set(), frozenset([1]), [None], [[]],
       {"type": None}, {"type": 7}, {"type": "bogus"}, {"type": "number"}, {"type": "number", "value": math.nan},
       {"type": "name", "value": None}, {"type": "binop", "op": None, "left": None, "right": None},
       {"type": "constraint"}, {"type": "forall_constraint"}, {"type": "sum"}, {"type": "and"}, {"type": "not"},
       {"type": "implies", "left": {}, "right": {}}, {"type": "range_specifier"},
       FloatSub(2.5), IntSub(3), StrSub("x"), DictSub(type="number", value=1), ListSub([1])]


def slots(o, out, limit=4000):
    """(container, key) of every slot under `o` (dicts and lists), breadth first."""
    todo, seen = [o], set()
    while todo and len(out) < limit:
        c = todo.pop(0)
        if id(c) in seen:
            continue
        seen.add(id(c))
        items = c.items() if isinstance(c, dict) else enumerate(c) if isinstance(c, list) else ()
        for k, v in items:
            out.append((c, k))
            if isinstance(v, (dict, list)):
                todo.append(v)
    return out


def nodes(o, pred=lambda d: True):
    """Every dict under `o` for which pred holds."""
    return [c[k] for c, k in slots(o, []) if isinstance(c[k], dict) and pred(c[k])]


def model_parts(ast):
    parts = []
    if isinstance(ast.get("objective"), dict):
        parts.append(ast["objective"])
    parts.extend(ast.get("constraints") or [])
    return parts


def num(v):
    return {"type": "number", "value": v}


def name(v):
    return {"type": "name", "value": v}


def var(n, *idx):
    return {"type": "indexed_name", "name": n,
            "dimensions": [{"type": "name_reference_index", "name": i} if isinstance(i, str)
                           else {"type": "number_literal_index", "value": i} for i in idx]}


def rng(lo, hi):
    return {"type": "range_specifier", "start": lo if isinstance(lo, dict) else num(lo),
            "end": hi if isinstance(hi, dict) else num(hi)}


def it(n, lo, hi):
    return {"iterator": n, "range": rng(lo, hi)}


def cmp(op, left, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def binop(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}


def test(op, left, right):
    """A comparison inside a logic tree, as the front end writes it."""
    return {"type": "binop", "op": op, "left": left, "right": right, "sem_type": "boolean"}


def holds(tree):
    """A logic tree required true: tree == true."""
    return cmp("==", tree, {"type": "boolean_literal", "value": True, "sem_type": "boolean"})


def implies(antecedent, consequent):
    return {"type": "implication_constraint", "antecedent": antecedent, "consequent": consequent}


def logic(kind, left, right=None):
    if kind == "not":
        return {"type": "not", "value": left, "sem_type": "boolean"}
    return {"type": kind, "left": left, "right": right, "sem_type": "boolean"}


# the column every base model declares, indexed by 1
LEAF = {0: "x", 1: "z", 2: "b", 3: "x"}


def forall(iterators, body, cond=None):
    n = {"type": "forall_constraint", "iterators": iterators, "constraint": body}
    if cond is not None:
        n["index_constraint"] = cond
    return n


def sum_(iterators, body, cond=None):
    n = {"type": "sum", "iterators": iterators, "expression": body}
    if cond is not None:
        n["index_constraint"] = cond
    return n


# ---------------------------------------------------------------------------
# the kinds

def cycle(r, ast, data, leaf):
    parts = model_parts(ast)
    where = r.randrange(4)
    if where == 0 and parts:
        # a node of the model made to contain itself, somewhere below it
        top = r.choice(parts)
        inner = nodes(top)
        d = r.choice(inner)
        below = nodes(d) or [d]
        e = r.choice(below)
        keys = [k for k in e if k != "type"] or ["left"]
        e[r.choice(keys)] = d if r.random() < 0.7 else [d]
        return
    x = var(leaf, 1)
    loop = {"type": r.choice(["binop", "and", "or", "implies", "not", "parenthesized_expression", "uminus",
                              "constraint", "sum", "forall_constraint", "implication_constraint"])}
    loop.update({"op": r.choice(["+", "-", "*", "<=", ">=", "==", "!=", "&&"]), "left": loop, "right": x,
                 "value": loop, "expression": loop, "constraint": loop, "constraints": [loop, x],
                 "antecedent": loop, "consequent": loop, "iterators": [it("i", 1, 2)], "sem_type": "boolean"})
    if r.random() < 0.5:
        for k in r.sample(sorted(loop), r.randint(1, 4)):
            if k != "type":
                del loop[k]
    holder = r.choice([
        lambda: cmp(r.choice(["<=", ">=", "=="]), loop, num(1)),
        lambda: holds(loop),
        lambda: holds(logic("and", loop, test("<=", x, num(1)))),
        lambda: holds(logic("or", test("<=", x, num(1)), loop)),
        lambda: holds(logic("not", loop)),
        lambda: holds(logic("implies", loop, test("<=", x, num(1)))),
        lambda: implies(loop, test("<=", x, num(1))),
        lambda: implies(test(">=", x, num(1)), loop),
        lambda: implies(logic("and", test(">=", x, num(1)), loop), test("<=", x, num(1))),
        lambda: forall([it("i", 1, 2)], loop),
        lambda: forall([it("i", 1, 2)], cmp("<=", sum_([it("j", 1, 2)], loop), num(3))),
        lambda: forall([{"iterator": "i", "range": loop}], cmp("<=", x, num(3))),
        lambda: forall([it("i", 1, 2)], cmp("<=", x, num(3)), cond=loop),
        lambda: cmp("<=", sum_([it("j", 1, 2)], x, cond=loop), num(3)),
        lambda: cmp(">=", sum_([it("j", 1, 2)], test("<=", x, loop)), num(1)),
        lambda: cmp("<=", {"type": "indexed_name", "name": leaf, "dimensions": [loop, x]}, num(1)),
    ])()
    if where == 1 or not isinstance(ast.get("objective"), dict):
        ast.setdefault("constraints", []).append(holder)
    elif where == 2:
        ast["objective"]["expression"] = binop("+", ast["objective"]["expression"], loop)
    else:
        lst = []
        lst.append(lst)
        ast["constraints"].append(cmp("<=", {"type": "indexed_name", "name": leaf, "dimensions": lst}, num(1)))


def repeat(r, ast, data, leaf):
    loops = nodes(ast, lambda d: isinstance(d.get("iterators"), list) and d["iterators"])
    if loops and r.random() < 0.6:
        d = r.choice(loops)
        first = d["iterators"][0]
        d["iterators"] = d["iterators"] + [copy.deepcopy(first) for _ in range(r.choice([1, 2, 19, 60]))]
        r.shuffle(d["iterators"])
        return
    n = r.choice([2, 3, 20, 64])
    body = cmp("<=", var(leaf, 1) if r.random() < 0.5 else num(0), num(5))
    its = [it("k", 1, 2) for _ in range(n)]
    if r.random() < 0.5:
        ast.setdefault("constraints", []).append(forall(its, body))
    else:
        ast.setdefault("constraints", []).append(cmp("<=", sum_(its, num(1)), num(10**6)))


def product(r, ast, data, leaf):
    big = r.choice([10**9 + 1, 32147483648, 2**63, 2**64 + 7, 10**30, 10**400])
    x = var(leaf, 1)
    k = r.randrange(9)
    if k == 0:
        c = forall([it("i", 1, big)], cmp("<=", x, num(5)))
    elif k == 1:
        c = forall([it("i", 1, 10**5), it("j", 1, 10**5)], cmp("<=", x, num(5)),
                   cond=binop("==", name("i"), name("j")))
    elif k == 2:
        depth = r.choice([5, 8, 12])
        c = cmp("<=", x, num(5))
        for d in range(depth):
            c = forall([it("i%d" % d, 1, 100)], c)
    elif k == 3:
        c = cmp("<=", sum_([it("i", 1, big)], x), num(5))
    elif k == 4:
        c = forall([it("i", 1, 10**5)], cmp("<=", sum_([it("j", 1, 10**5)], x), num(5)))
    elif k == 5:
        # dynamic ranges: each domain depends on the iterator before it
        c = forall([it("i", 1, 10**5), it("j", name("i"), 10**5)], cmp("<=", x, num(5)))
    elif k == 6:
        c = forall([it("i%d" % d, 1, 10) for d in range(r.choice([10, 20, 40]))], cmp("<=", x, num(5)))
    elif k == 7:
        c = forall([it("i", -big, big)], cmp("<=", x, num(5)))
    else:
        # a sum inside a sum inside a forall
        c = forall([it("i", 1, 1000)], cmp("<=", sum_([it("j", 1, 1000)], sum_([it("k", 1, 2000)], x)), num(5)))
    if r.random() < 0.3 and isinstance(ast.get("objective"), dict) and k in (3, 8):
        ast["objective"]["expression"] = c["left"] if c["type"] == "constraint" else ast["objective"]["expression"]
    ast.setdefault("constraints", []).append(c)


def deep(r, ast, data, leaf):
    n = r.choice([100, 199, 1000, 5000, 20000, 100000])
    x = var(leaf, 1)
    k = r.randrange(10)
    e = x
    if k == 0:
        for _ in range(n):
            e = {"type": "parenthesized_expression", "expression": e}
        c = cmp("<=", e, num(3))
    elif k == 1:
        for _ in range(n):
            e = {"type": "uminus", "value": e}
        c = cmp("<=", e, num(3))
    elif k == 2:
        e = test("<=", x, num(3))
        for _ in range(n):
            e = logic("not", e)
        c = holds(e)
    elif k == 3:
        e = test("<=", x, num(3))
        for _ in range(min(n, 20000)):  # a column per node: kept below what outgrows the memory cap
            e = logic(r.choice(["and", "or"]), test(">=", x, num(0)), e)
        c = holds(e)
    elif k == 4:
        e = test("<=", x, num(3))
        for _ in range(min(n, 20000)):  # a column per node
            e = logic("implies", test(">=", x, num(0)), e)
        c = holds(e) if r.random() < 0.5 else implies(test(">=", x, num(1)), e)
    elif k == 5:
        c = cmp("<=", x, num(3))
        for d in range(n):
            c = forall([it("i%d" % d, 1, 1)], c)
    elif k == 6:
        for d in range(n):
            e = sum_([it("j%d" % d, 1, 1)], e)
        c = cmp("<=", e, num(3))
    elif k == 7:
        for _ in range(n):
            e = binop("+", x, e)  # right-deep
        c = cmp("<=", e, num(10**9))
    elif k == 8:
        for _ in range(n):
            e = binop(r.choice("*/"), e, num(1))
        c = cmp("<=", e, num(3))
    else:
        # an implication whose antecedent is a deep conjunction
        # (one flag column per conjunct: at 10^5 of them the script outgrows the
        # fuzzer's memory cap when Python compiles it, so this one stays smaller)
        e = test(">=", x, num(0))
        for _ in range(min(n, 20000)):
            e = logic("and", e, test(">=", x, num(0)))
        c = implies(e, test("<=", x, num(5)))
    if r.random() < 0.25 and isinstance(ast.get("objective"), dict) and k in (0, 1, 6, 7, 8):
        ast["objective"]["expression"] = c["left"]
    else:
        ast.setdefault("constraints", []).append(c)


def long(r, ast, data, leaf):
    n = r.choice([1000, 10000, 100000, 300000])
    x = var(leaf, 1)
    k = r.randrange(6)
    if k == 0:
        e = x
        for j in range(n):
            e = binop(r.choice("+-"), e, x if j % 2 else num(1))
        c = cmp("<=", e, num(10**9))
    elif k == 1:
        e = test("<=", x, num(3))
        kind = r.choice(["and", "or", "mixed"])
        as_antecedent = r.random() < 0.3
        for _ in range(min(n, 20000) if as_antecedent else n):  # an antecedent: a column per conjunct
            e = logic(r.choice(["and", "or"]) if kind == "mixed" else kind, e, test(">=", x, num(0)))
        c = implies(e, test("<=", x, num(5))) if as_antecedent else holds(e)
    elif k == 2:
        c = forall([it("i", 1, 2)], None)
        del c["constraint"]
        c["constraints"] = [cmp("<=", x, num(5))] * min(n, 20000)
    elif k == 3:
        c = cmp("<=", sum_([it("i%d" % d, 1, 1) for d in range(min(n, 5000))], x), num(5))
    elif k == 4:
        # a count of comparisons: sum over many comparison terms
        e = test(">=", x, num(1))
        for _ in range(min(n, 20000)):
            e = binop("+", e, test(">=", x, num(1)))
        c = cmp(">=", e, num(1))
    else:
        ast["constraints"] = (ast.get("constraints") or []) + [cmp("<=", x, num(5 + j % 3)) for j in range(min(n, 30000))]
        return
    if r.random() < 0.25 and isinstance(ast.get("objective"), dict) and k == 0:
        ast["objective"]["expression"] = c["left"]
    else:
        ast.setdefault("constraints", []).append(c)


def odd(r, ast, data, leaf):
    targets = slots({"c": model_parts(ast)}, [])
    if r.random() < 0.3:
        targets += slots(ast.get("declarations") or [], [])
    if data and r.random() < 0.3:
        targets += slots(data, [])
    for _ in range(r.randint(1, 3)):
        if not targets:
            break
        c, key = r.choice(targets)
        c[key] = copy.copy(r.choice(ODD))


KINDS = [("cycle", cycle), ("repeat", repeat), ("product", product), ("deep", deep), ("long", long), ("odd", odd)]
WEIGHTS = [3, 1, 3, 3, 2, 5]


def hostile(seed):
    """(kind, ast, data) of one hostile case."""
    r = random.Random(seed)
    kind, make = r.choices(KINDS, WEIGHTS)[0]
    k = r.randrange(len(BASES))
    ast, data = copy.deepcopy(base(k))
    make(r, ast, data, LEAF[k])
    return kind, ast, data
