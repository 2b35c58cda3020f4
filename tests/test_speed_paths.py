"""The direct method path, the cache epoch, the in-place chain sums and the
written-out set index lines give what the late-bound, uncached forms give."""
import pytest

from support.running import generate
from support.model_builders import binop, indexed, iterator, name, num, range_index, range_spec, sum_
from quillon.tamsworth import SciPyCSCCodeGenerator


def _model(n=3):
    decls = [{"type": "parameter_external_indexed", "name": "p", "dimensions": [range_index(1, n)]},
             {"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [range_index(1, n)]}]
    body = binop("*", indexed("p", "i"), indexed("x", "i"))
    expr = sum_([iterator("i", range_spec(1, n))], body)
    return {"declarations": decls, "objective": {"type": "minimize", "expression": expr}, "constraints": []}


DATA = {"p": [3.0, -1.0, 2.0]}


def test_replaced_method_is_called_on_instance_and_class_and_own_method_otherwise():
    _, plain = generate(_model(), DATA)
    calls = []
    gen = SciPyCSCCodeGenerator(_model(), DATA)
    own = gen._find_decl
    gen._find_decl = lambda *a, **k: calls.append(a) or own(*a, **k)
    assert gen.generate_code() == plain and calls

    class Sub(SciPyCSCCodeGenerator):
        seen = []

        def _resolve_param_value(self, *a, **k):
            Sub.seen.append(a[0])
            return super()._resolve_param_value(*a, **k)

    assert Sub(_model(), DATA).generate_code() == plain and "p" in Sub.seen
    # a replacement that changes the answer shows in the script
    gen = SciPyCSCCodeGenerator(_model(), DATA)
    own = gen._resolve_param_value
    gen._resolve_param_value = lambda nm, *a, **k: (
        (lambda r: (r[0], 5.0, r[2]) if nm == "p" else r)(own(nm, *a, **k)))
    assert "c = [5.0, 5.0, 5.0]" in gen.generate_code()


def test_declaration_edits_between_calls_show():
    model = _model()
    gen = SciPyCSCCodeGenerator(model, DATA)
    assert gen._find_decl("p")["name"] == "p"
    model["declarations"][0]["name"] = "q"  # edited in place
    assert gen._find_decl("p") is None and gen._find_decl("q") is model["declarations"][0]
    model["declarations"].insert(0, {"type": "parameter_inline", "name": "q", "value": 1})
    assert gen._find_decl("q")["type"] == "parameter_inline"
    model["declarations"][0] = {"type": "parameter_inline", "name": "r", "value": 2}  # same length, replaced
    assert gen._find_decl("r")["value"] == 2 and gen._find_decl("q")["type"] == "parameter_external_indexed"


@pytest.mark.parametrize("terms", [
    [(1, 1), (2, 2), (3, 3)],
    [(1, 1), (2, 1), (-4, 3), (5, 2), (1, 1)],  # repeated columns: sums in place
    [(2, 3)] * 50,
])
def test_left_deep_chain_of_terms(terms):
    decls = [{"type": "dvar_indexed", "name": "x", "var_type": "float+", "dimensions": [range_index(1, 3)]}]
    expr = None
    for k, col in terms:
        term = binop("*", num(k), indexed("x", col))
        expr = term if expr is None else binop("+", expr, term)
    expr = binop("-", expr, num(7))  # the chain sits in the evaluator, under the objective's binop
    model = {"declarations": decls, "objective": {"type": "minimize", "expression": expr}, "constraints": []}
    gen, _ = generate(model, {})
    want = [0.0, 0.0, 0.0]
    for k, col in terms:
        want[col - 1] += k
    assert gen.c == want and gen.obj_const_offset == -7.0


@pytest.mark.parametrize("elements", [["a", "b"], [], ["a", "b", "a"], [1, True, 2, 1], ["1", 1], [10**30, -3]])
def test_set_index_line_binds_what_the_comprehension_binds(elements):
    decls = [{"type": "typed_set_external", "name": "S"}, {"type": "dvar", "name": "y", "var_type": "float+"}]
    model = {"declarations": decls, "objective": {"type": "minimize", "expression": name("y")}, "constraints": []}
    gen, script = generate(model, {"S": elements})
    lines = [l for l in script.split("\n") if l.startswith("S_index = ")]
    assert lines
    for line in lines:
        ns = {"S": list(elements)}
        exec(line, ns)
        want = {v: i for i, v in enumerate(elements)}
        assert [(type(k), k, v) for k, v in ns["S_index"].items()] == [(type(k), k, v) for k, v in want.items()]


def test_dimension_range_and_set_elements_follow_edits_between_calls():
    model = _model()
    gen = SciPyCSCCodeGenerator(model, {"p": [3.0, -1.0, 2.0]})
    two = [2]
    assert gen._resolve_param_value("p", two)[1] == -1.0
    model["declarations"][0]["dimensions"][0]["start"]["value"] = 0  # p is now over 0..3
    assert gen._resolve_param_value("p", two)[1] == 2.0

    decls = [{"type": "typed_set_external", "name": "S"},
             {"type": "parameter_external_indexed", "name": "w",
              "dimensions": [{"type": "named_set_dimension", "name": "S"}]}]
    data = {"S": ["a", "b", "c"], "w": [1.0, 2.0, 3.0]}
    gen = SciPyCSCCodeGenerator({"declarations": decls}, data)
    b = ["b"]
    assert gen._resolve_param_value("w", b)[1] == 2.0
    gen.data_dict["S"] = ["b", "a", "c"]
    assert gen._resolve_param_value("w", b)[1] == 1.0


def test_the_collector_is_paused_only_for_the_generators_own_code_and_always_restored():
    import gc

    seen = []
    gen = SciPyCSCCodeGenerator(_model(), DATA)
    own = gen._find_decl
    gen._find_decl = lambda *a, **k: seen.append(gc.isenabled()) or own(*a, **k)
    gen.generate_code()
    assert seen and all(seen) and gc.isenabled()   # Python code of the caller runs with the collector on

    bad = _model()
    bad["objective"]["expression"]["expression"]["right"] = indexed("nope", "i")
    for ast in (_model(), bad):
        try:
            SciPyCSCCodeGenerator(ast, DATA).generate_code()
        except Exception:
            pass
        assert gc.isenabled()
    gc.disable()
    try:
        SciPyCSCCodeGenerator(_model(), DATA).generate_code()
        assert not gc.isenabled()   # a caller's choice is kept
    finally:
        gc.enable()


def test_the_c_line_follows_coefficients_changed_after_the_objective():
    gen = SciPyCSCCodeGenerator(_model(), DATA)
    own = gen._build_constraints

    def changed_then_built():
        gen.c[1] = 99.0      # a changed coefficient
        return own()

    gen._build_constraints = changed_then_built
    assert "c = [3.0, 99.0, 2.0]" in gen.generate_code()
    _, plain = generate(_model(), DATA)
    assert "c = [3.0, -1.0, 2.0]" in plain
