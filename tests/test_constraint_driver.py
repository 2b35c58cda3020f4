"""The constraint build driver: build scope, the sparse section, the rewritten
column lines, the handler entry and the auxiliary binary columns."""
import pytest

from support.fake_phases import make_generator
from support.model_builders import name, num
from quillon.pellbrook import SemanticError

SECTION = [
    "# Constraints (sparse)",
    "from scipy.sparse import csr_matrix",
    "A_eq_rows = []",
    "A_eq_cols = []",
    "A_eq_data = []",
    "b_eq = []",
    "A_ub_rows = []",
    "A_ub_cols = []",
    "A_ub_data = []",
    "b_ub = []",
    "A_eq = csr_matrix((A_eq_data, (A_eq_rows, A_eq_cols)), shape=(0, {n})) if len(b_eq) > 0 else None",
    "A_ub = csr_matrix((A_ub_data, (A_ub_rows, A_ub_cols)), shape=(0, {n})) if len(b_ub) > 0 else None",
]


def driver(columns=("a", "b"), constraints=None, lines=()):
    gen = make_generator(columns=list(columns))
    gen.ast["constraints"] = [] if constraints is None else constraints
    gen.scipy_code_lines = list(lines)
    return gen


def test_empty_constraint_list_section_and_state():
    gen = driver()
    old_a_eq = gen.A_eq
    gen._build_constraints()
    assert gen.scipy_code_lines == [l.format(n=2) for l in SECTION]
    assert gen.A_eq == [] and gen.A_ub == [] and gen.A_eq is not old_a_eq
    assert gen.b_eq == [] and gen.b_ub == [] and gen.aux_created == []
    assert gen._collected_lbs == {} and gen._collected_ubs == {}
    ns = {}
    exec("\n".join(gen.scipy_code_lines), ns)
    assert ns["A_eq"] is None and ns["A_ub"] is None


def test_column_lines_are_rewritten_in_place():
    lines = ["var_names = []", "# keep", "bounds = []", "integrality = []", "c = [9.0]",
             "    c = [7.0]", "c = 'data entry named c'"]
    gen = driver(columns=["a", "b", "c", "d"], lines=lines)
    gen.bounds = [[0, None], [None, None], [0.0, 10.0], [0, float("inf")]]
    gen.integrality = [1, 0, 0, 1]
    gen.c = [1.0, -2.0]
    c_obj = gen.c
    gen._build_constraints()
    out = gen.scipy_code_lines
    assert out[:7] == [
        "var_names = ['a', 'b', 'c', 'd']",
        "# keep",
        "bounds = [[0, None], [None, None], [0.0, 10.0], [0, float('inf')]]",
        "integrality = [1, 0, 0, 1]",
        "c = [1.0, -2.0, 0.0, 0.0]",
        "    c = [7.0]",  # indented: not a column line
        "c = [1.0, -2.0, 0.0, 0.0]",
    ]
    assert gen.c is c_obj and gen.c == [1.0, -2.0, 0.0, 0.0]  # padded in place
    assert out[7:] == [l.format(n=4) for l in SECTION]


def test_c_longer_than_columns_is_cut_and_missing_c_line_leaves_c():
    gen = driver(columns=["a"], lines=["c = []"])
    gen.c = [1.0, 2.0, 3.0]
    gen._build_constraints()
    assert gen.c == [1.0] and gen.scipy_code_lines[0] == "c = [1.0]"
    gen = driver(columns=["a"])
    gen.c = [1.0, 2.0]
    gen._build_constraints()
    assert gen.c == [1.0, 2.0]


def test_aux_columns_reach_the_lines_and_the_shape():
    gen = driver(columns=["a"], lines=["var_names = []", "bounds = []", "integrality = []", "c = []"])
    gen.c = [3.0]
    gen._ensure_aux_binary("or_flag")
    gen._build_constraints()
    assert gen.scipy_code_lines[:4] == ["var_names = ['a', 'or_flag']", "bounds = [[0, None], [0, 1]]",
                                        "integrality = [0, 1]", "c = [3.0, 0.0]"]
    assert gen.scipy_code_lines[-1].endswith("shape=(0, 2)) if len(b_ub) > 0 else None")


class Recorder:
    """An iterable constraint list that records the flag while it is iterated."""

    def __init__(self, gen, items=()):
        self.gen, self.items, self.seen = gen, list(items), []

    def __iter__(self):
        self.seen.append(getattr(self.gen, "_allow_symbolic_bool", "absent"))
        return iter(self.items)


@pytest.mark.parametrize("before", ["absent", True, False])
def test_flag_is_set_for_the_loop_and_restored(before):
    gen = driver()
    if before != "absent":
        gen._allow_symbolic_bool = before
    gen.ast["constraints"] = rec = Recorder(gen)
    gen._build_constraints()
    assert rec.seen == [True]
    assert gen._allow_symbolic_bool is (False if before == "absent" else before)


@pytest.mark.parametrize("constr, message", [
    ({"type": "implication_constraint", "antecedent": num(1), "consequent": num(1)},
     "Implication antecedent must be boolean var == 1 or linear constraint"),
    ({"type": "mystery"}, "Unsupported constraint type: mystery"),
    ("not a node", "Unsupported constraint node: 'not a node'"),
])
def test_a_refused_constraint_leaves_no_section_and_restores_the_flag(constr, message):
    gen = driver(constraints=[constr])
    gen._allow_symbolic_bool = "before"
    gen.A_eq = sentinel = [[1.0]]
    with pytest.raises(SemanticError, match=message):
        gen._build_constraints()
    assert gen._allow_symbolic_bool == "before"
    assert gen.scipy_code_lines == ["# Constraints (sparse)"]  # no sparse section
    assert gen.A_eq is sentinel


def test_failures_before_and_during_the_loop_restore_the_flag():
    gen = driver()
    del gen.ast["constraints"]
    with pytest.raises(KeyError, match="constraints"):
        gen._build_constraints()
    assert gen._allow_symbolic_bool is False
    gen = driver()
    del gen._bool_subtree_cache
    with pytest.raises(AttributeError):
        gen._build_constraints()
    assert gen._allow_symbolic_bool is False


def test_second_build_keeps_persistent_state():
    gen = driver()
    gen._build_constraints()
    lbs, ubs, aux = gen._collected_lbs, gen._collected_ubs, gen.aux_created
    caches = gen._bool_subtree_cache, gen._comparison_truth_cache
    lbs["a"] = 1.0
    gen._build_constraints()
    assert gen._collected_lbs is lbs and gen._collected_ubs is ubs and lbs == {"a": 1.0}
    assert gen.aux_created is not aux
    assert (gen._bool_subtree_cache, gen._comparison_truth_cache) == caches
    assert gen._bool_subtree_cache is caches[0]


def test_ensure_aux_binary_names_and_columns():
    gen = driver(columns=["x", "or_flag", "or_flag_1"])
    gen.c = [1.0, 0.0, 0.0]
    assert [gen._ensure_aux_binary("cmp_aux") for _ in range(3)] == ["cmp_aux", "cmp_aux_1", "cmp_aux_2"]
    assert gen._ensure_aux_binary(base_name="or_flag") == "or_flag_2"
    n = len(gen.var_names)
    assert n == 7 and gen.var_names[-1] == "or_flag_2" and gen.var_indices["or_flag_2"] == 6
    assert gen.bounds[-4:] == [[0, 1]] * 4 and gen.integrality[-4:] == [1] * 4
    assert len(gen.c) == n and gen.c[-1] == 0.0
    assert gen.aux_created == ["cmp_aux", "cmp_aux_1", "cmp_aux_2", "or_flag_2"]


def test_ensure_aux_binary_creates_missing_lists_and_checks_its_argument():
    gen = driver(columns=[])
    for attr in ("bounds", "integrality", "c"):
        delattr(gen, attr)
    assert gen._ensure_aux_binary("xor_flag") == "xor_flag"
    assert (gen.bounds, gen.integrality, gen.c, gen.aux_created) == ([[0, 1]], [1], [0.0], ["xor_flag"])
    with pytest.raises(TypeError, match="base_name"):
        gen._ensure_aux_binary(3)
    assert gen.var_names == ["xor_flag"]


def test_generated_names_never_collide_with_model_columns():
    # a model column already named like a generated one keeps its position
    gen = driver(columns=["cmp_aux", "x"])
    assert gen._ensure_aux_binary("cmp_aux") == "cmp_aux_1"
    assert gen.var_indices["cmp_aux"] == 0


@pytest.mark.parametrize("base", ["\ud800", "fl\u00e4g", "a b"])
def test_suffixed_names_keep_the_base_text(base):
    gen = driver(columns=[base])
    assert gen._ensure_aux_binary(base) == base + "_1"
    assert gen.var_names == [base, base + "_1"]


def test_debug_lines(caplog):
    gen = driver(constraints=[{"type": "mystery"}])
    with caplog.at_level("DEBUG", logger="quillon.tamsworth"):
        with pytest.raises(SemanticError):
            gen._build_constraints()
    messages = [r.getMessage() for r in caplog.records if r.name == "quillon.tamsworth"]
    assert messages[:3] == ["[SciPyCSCCodeGenerator] Entering _build_constraints",
                            "[SciPyCSCCodeGenerator] handle_constraint: {'type': 'mystery'}",
                            "Unsupported constraint type: mystery"]


def test_dense_rows_are_made_when_read():
    # 300 rows over 40000 columns would be 12 million dense entries
    from quillon.dunmarsh import SciPyCodeGenerator

    n, m = 40000, 300
    rng = {"type": "range_index", "start": num(1), "end": num(n)}
    ast = {"declarations": [{"type": "dvar_indexed", "name": "x", "var_type": "float", "dimensions": [rng]}],
           "objective": {"type": "minimize", "expression": num(0)},
           "constraints": [{"type": "forall_constraint",
                            "iterators": [{"iterator": "i", "range": {"type": "range_specifier", "start": num(1),
                                                                       "end": num(m)}}],
                            "constraint": {"type": "constraint", "op": "<=", "right": num(5),
                                           "left": {"type": "indexed_name", "name": "x",
                                                    "dimensions": [{"type": "name_reference_index", "name": "i"}]}}},
                           {"type": "constraint", "op": "==", "right": num(1),
                            "left": {"type": "indexed_name", "name": "x",
                                     "dimensions": [{"type": "number_literal_index", "value": 2}]}}]}
    import tracemalloc

    gen = SciPyCodeGenerator(ast, {})
    tracemalloc.start()
    gen.generate_code()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < 40 * 2**20
    rows = gen.A_ub
    assert len(rows) == m and len(rows[0]) == n
    assert rows[0][0] == 1.0 and sum(rows[0]) == 1.0 and rows[-1][m - 1] == 1.0 and rows[-1][m - 2] == 0.0
    assert [r[:3] for r in rows[:3]] == [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    assert [r[:2] for r in rows[1:4:2]] == [[0.0, 1.0], [0.0, 0.0]]
    with pytest.raises(IndexError):
        rows[m]
    assert sum(1 for _ in rows) == m
    assert gen.A_eq == [[0.0] + [1.0] + [0.0] * (n - 2)] and gen.A_eq != [[1.0]] and gen.b_eq == [1.0]
    rows.append([2.0] * n)
    assert len(rows) == m + 1 and rows[-1] == [2.0] * n
    assert repr(gen.A_eq) == repr([[0.0, 1.0] + [0.0] * (n - 2)])
