"""Test support for the iteration, variable and bound tests.

`make_gen(ast, data)` builds a generator and, for the neighbouring methods the
generator class does not have yet, sets small stand-ins as instance
attributes that behave as those methods are meant to. Once the real
methods exist on the class they are used instead."""
from quillon.pellbrook import SemanticError
from quillon.tamsworth import SciPyCSCCodeGenerator


def N(v):
    return {"type": "number", "value": v}


def NAME(v):
    return {"type": "name", "value": v}


def BIN(op, left, right):
    return {"type": "binop", "op": op, "left": left, "right": right}


def RNG(start, end):
    return {"type": "range_specifier", "start": start, "end": end}


def IT(name, rng):
    return {"iterator": name, "range": rng}


def IDX(name, *dims):
    """x[i][2]: dims are iterator names (str) or literal ints."""
    out = []
    for d in dims:
        if isinstance(d, str):
            out.append({"type": "name_reference_index", "name": d})
        else:
            out.append({"type": "number_literal_index", "value": d})
    return {"type": "indexed_name", "name": name, "dimensions": out}


def CON(left, op, right):
    return {"type": "constraint", "op": op, "left": left, "right": right}


def FORALL(iterators, *constraints, index_constraint=None):
    node = {"type": "forall_constraint", "iterators": list(iterators), "constraints": list(constraints)}
    if index_constraint is not None:
        node["index_constraint"] = index_constraint
    return node


def _missing(name):
    return not hasattr(SciPyCSCCodeGenerator, name)


def _install_stubs(g):
    def set_if_missing(name, fn):
        if _missing(name):
            setattr(g, name, fn)

    set_if_missing("_add_code_line", lambda line: g.scipy_code_lines.append("    " * g.indent_level + line))
    set_if_missing("_not_found_error", lambda what, name: SemanticError(f"Not found: {what} '{name}'"))
    set_if_missing(
        "_unsupported_type_error",
        lambda context, typ: SemanticError(f"Semantic Error: Unsupported {context} type: {typ}"),
    )
    set_if_missing(
        "_unsupported_operator_error",
        lambda context, op: SemanticError(f"Semantic Error: Unsupported operator in {context}: {op}"),
    )

    def find_decl(name, decl_type=None):
        for d in g.ast["declarations"]:
            if d.get("name") == name and (decl_type is None or d.get("type") == decl_type):
                return d
        return None

    set_if_missing("_find_decl", find_decl)

    def emit_symbolic(expr):
        t = expr.get("type")
        if t == "number":
            return str(expr["value"])
        if t == "name":
            return expr["value"]
        if t == "binop":
            return f"({emit_symbolic(expr['left'])} {expr['op']} {emit_symbolic(expr['right'])})"
        if t == "uminus":
            return f"-({emit_symbolic(expr['value'])})"
        if t == "parenthesized_expression":
            return f"({emit_symbolic(expr['expression'])})"
        return ""

    set_if_missing("_emit_symbolic_expr", emit_symbolic)

    def index_value(dim, env):
        t = dim.get("type")
        if t == "number_literal_index":
            v = dim["value"]
        elif t == "name_reference_index":
            n = dim["name"]
            v = env[n] if n in env else g.data_dict.get(n, n)
        else:
            v = evaluate(dim, env)[1]
        if isinstance(v, float) and v.is_integer():
            v = int(v)
        return ({}, v)

    set_if_missing("_eval_index_expr", index_value)

    def multi_indexed_var_name(expr, env, eval_index_expr=None):
        if expr.get("type") != "indexed_name":
            return expr.get("name")
        vals = []
        for d in expr["dimensions"]:
            if d.get("type") == "number_literal_index":
                vals.append(d["value"])
            elif eval_index_expr is not None:
                vals.append(eval_index_expr(d, env)[1])
            else:
                vals.append(env.get(d.get("name")))
        cand = expr["name"] + "_" + "_".join(str(v) for v in vals)
        if cand in g.var_indices or cand in g.data_dict:
            return cand
        return expr["name"]

    set_if_missing("_multi_indexed_var_name", multi_indexed_var_name)

    def evaluate(expr, env=None):
        env = env or {}
        t = expr.get("type")
        if t == "number":
            return ({}, float(expr["value"]))
        if t == "name":
            n = expr["value"]
            if n in env:
                v = env[n]
                return ({}, float(v) if isinstance(v, (int, float)) else v)
            if n in g.var_indices:
                return ({n: 1.0}, 0.0)
            if n in g.data_dict:
                return ({}, float(g.data_dict[n]))
            raise SemanticError(f"Parameter or variable '{n}' with indices None not found in environment.")
        if t == "indexed_name":
            vname = multi_indexed_var_name(expr, env, index_value)
            if vname in g.var_indices:
                return ({vname: 1.0}, 0.0)
            vals = [index_value(d, env)[1] for d in expr["dimensions"]]
            v = g.data_dict.get(expr["name"])
            for i in vals:
                v = v[i - 1] if isinstance(v, list) else v[i]
            return ({}, float(v))
        if t == "parenthesized_expression":
            return evaluate(expr["expression"], env)
        if t == "binop":
            lc, lv = evaluate(expr["left"], env)
            rc, rv = evaluate(expr["right"], env)
            op = expr["op"]
            if op in ("==", "!=", "<", "<=", ">", ">="):
                if lc or rc:
                    raise SemanticError("Non-ground boolean comparison outside constraint build context")
                return ({}, float({"==": lv == rv, "!=": lv != rv, "<": lv < rv, "<=": lv <= rv,
                                   ">": lv > rv, ">=": lv >= rv}[op]))
            if op == "+":
                coef = dict(lc)
                for k, c in rc.items():
                    coef[k] = coef.get(k, 0.0) + c
                return (coef, lv + rv)
            if op == "-":
                coef = dict(lc)
                for k, c in rc.items():
                    coef[k] = coef.get(k, 0.0) - c
                return (coef, lv - rv)
            if op == "*" and not (lc and rc):
                if lc:
                    return ({k: c * rv for k, c in lc.items()}, lv * rv)
                return ({k: c * lv for k, c in rc.items()}, lv * rv)
            raise SemanticError(f"unsupported {op}")
        raise NotImplementedError(t)

    set_if_missing("_eval_expr", evaluate)


def make_gen(ast, data=None, **attrs):
    if "declarations" not in ast:
        ast = dict(ast, declarations=[])
    g = SciPyCSCCodeGenerator(ast, dict(data or {}))
    _install_stubs(g)
    for k, v in attrs.items():
        setattr(g, k, v)
    return g


def handler_ready():
    """True when the constraint phase encodes plain and forall constraints."""
    from conftest import handler_encodes_constraints

    return handler_encodes_constraints()
