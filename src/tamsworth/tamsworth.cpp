// quillon.tamsworth start-up: imports, constants, the module logger and the
// two classes built from the method tables below.
#include "tamsworth.hpp"

#include <map>
#include <vector>

namespace tw {

namespace {

struct MethodSig {
    const char *signature;
    bool is_static;
};

#define D "Dict[str, Any]"
#define EV_RES "Tuple[Dict[str, Any], Union[float, str]]"

// ExpressionEvaluator, in class order.
const MethodSig kEvaluatorMethods[] = {
    {"_extract_index_value(idx)", true},
    {"_eval_tuple_literal(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], Tuple[Any, ...]]", false},
    {"__init__(self, parent: 'SciPyCSCCodeGenerator') -> None", false},
    {"_eval_minl(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], float]", false},
    {"_eval_maxl(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], float]", false},
    {"eval(self, expr: " D ", env: Optional[Dict[str, Any]] = None) -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]", false},
    {"_handle_literal_fallback(self, t: str, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]", false},
    {"_rewrite_implies(self, expr: " D ") -> Dict[str, Any]", false},
    {"_get_handler(self, t: str) -> Any", false},
    {"_eval_boolean_literal(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], float]", false},
    {"_eval_conditional(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]", false},
    {"_eval_field_access(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_resolve_tuple_field_access_by_index(self, base: " D ", field: str, tuple_val: Tuple[Any, ...]) -> " EV_RES, false},
    {"_find_tuple_type_for_iterator(self, iterator_name: str) -> Optional[str]", false},
    {"_eval_number(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], float]", false},
    {"_eval_name(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_eval_indexed_name(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], Union[float, str, dict[Any, Any]]]", false},
    {"_eval_index_expr(self, dim_expr: " D ", env: " D ") -> Tuple[Dict[str, Any], Any]", false},
    {"_handle_tuple_indexed(self, expr: " D ", indices: List[Any]) -> " EV_RES, false},
    {"_eval_name_reference_index(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_eval_binop(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_handle_binop_add(self, left: " D ", right: " D ", env: " D ") -> " EV_RES, false},
    {"_handle_binop_sub(self, left: " D ", right: " D ", env: " D ") -> " EV_RES, false},
    {"_handle_binop_mul(self, left: " D ", right: " D ", env: " D ") -> " EV_RES, false},
    {"_handle_binop_div(self, left: " D ", right: " D ", env: " D ") -> " EV_RES, false},
    {"_handle_binop_cmp(self, left: " D ", right: " D ", op: str, env: " D ") -> " EV_RES, false},
    {"_eval_uminus(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_eval_sum(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_sum_index_constraint_satisfied(self, expr: " D ", env2: " D ") -> bool", false},
    {"_eval_parenthesized_expression(self, expr: " D ", env: " D ") -> Tuple[Dict[str, Any], Union[float, str, Tuple[Any, ...]]]", false},
    {"_eval_not(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_eval_and(self, expr: " D ", env: " D ") -> " EV_RES, false},
    {"_eval_or(self, expr: " D ", env: " D ") -> " EV_RES, false},
};

#define OD "Optional[Dict[str, Any]]"
#define TRIPLE "tuple[bool, object, bool]"

// SciPyCSCCodeGenerator, in class order.
const MethodSig kGeneratorMethods[] = {
    {"_resolve_tuple_field(self, tuple_type, field, tuple_val)", false},
    {"_add_variable(self, base_name, lower=0.0, upper=1.0)", false},
    {"_get_param_decl_map(self)", false},
    {"_convert_flat_kv_to_dict(self, param_data)", false},
    {"_make_constraint_row(self, coef_dict)", false},
    {"_big_m_for_comparison(self, comp: " D ", env: " OD " = None) -> float", false},
    {"_get_tuple_set_names(self, iterators)", false},
    {"_not_found_error(self, what, name)", false},
    {"_unsupported_type_error(self, context, typ)", false},
    {"_unsupported_operator_error(self, context, op)", false},
    {"_should_include_sum_term(self, loop_vars: list, idx_tuple: tuple, tuple_set_names: set, env: dict, "
     "index_constraint: dict | None, expr: dict, eval_env: dict | None = None) -> tuple[dict, bool]", false},
    {"_is_linear_comparison(self, node: " D ") -> bool", false},
    {"_flatten_bool(self, node: Any, target_type: str) -> List[Any]", false},
    {"_ensure_aux_binary(self, base_name: str) -> str", false},
    {"_linearize_or(self, comparisons: List[Any], env: " OD " = None) -> None", false},
    {"_expand_and(self, comparisons: List[Any], env: " OD " = None) -> None", false},
    {"_var_bounds_safe(self, node: " D ") -> Tuple[Optional[float], Optional[float]]", false},
    {"_linear_bounds_safe(self, node: " D ", env: " OD " = None) -> Tuple[Optional[float], Optional[float]]", false},
    {"_update_vector_from_coef_dict(self, coef_dict: " D ", vector: List[float], op: Optional[str] = None) -> None", false},
    {"_resolve_tuple_index_varname(self, vname: str) -> Optional[int]", false},
    {"_tighten_bounds_from_constraints(self, bounds: list, var_names: list, var_indices: dict, constraints: list) -> None", false},
    {"_handle_scalar_variable_declaration(self, decl: dict, var_names: list, bounds: list, integrality: list) -> None", false},
    {"_handle_indexed_variable_declaration(self, decl: dict, var_names: list, bounds: list, integrality: list) -> None", false},
    {"normalize_index(idx: object) -> object", true},
    {"_lookup_var_or_param(self, name: str, indices: list | None = None, env: dict | None = None, "
     "default_zero_if_missing: bool = False) -> " TRIPLE, false},
    {"_resolve_param_value(self, name: str, indices: list | None = None, env: dict | None = None, "
     "default_zero_if_missing: bool = False) -> " TRIPLE, false},
    {"_resolve_variable(self, name: str, indices: list | None) -> tuple[bool, object, bool] | None", false},
    {"_resolve_parameter(self, name: str, indices: list | None, env: dict, default_zero_if_missing: bool = False) "
     "-> tuple[bool, object, bool] | None", false},
    {"_eval_index(self, idx: object, env: dict) -> object", false},
    {"_resolve_ast_parameter(self, name: str, indices: list | None) -> tuple[bool, object, bool] | None", false},
    {"_unroll_iterators(self, iterators: list) -> tuple[list, list]", false},
    {"_eval_bound(self, expr: object) -> float | int", false},
    {"_eval_bound_dynamic(self, expr: dict, env: dict) -> int", false},
    {"_iterate_iterators_dynamic(self, iterators: list[dict], outer_env: dict) -> list[tuple[dict, tuple]]", false},
    {"_emit_python_expr(self, expr: dict, env: dict | None = None) -> str", false},
    {"_emit_symbolic_expr(self, expr: dict) -> str", false},
    {"_traverse_expression(self, expr: dict) -> str", false},
    {"__init__(self, ast: dict, data_dict: dict | None = None, logger=None) -> None", false},
    {"_indent(self) -> str", false},
    {"_add_code_line(self, line: str) -> None", false},
    {"generate_code(self) -> str", false},
    {"_generate_data_declarations(self, data_dict)", false},
    {"_handle_tuple_type_declaration(self, decl)", false},
    {"_handle_set_of_tuples_declaration(self, decl, data_dict)", false},
    {"_build_variables(self)", false},
    {"_eval_expr(self, expr, env=None)", false},
    {"_eval_index_expr(self, dim_expr: " D ", env: " D ") -> tuple[Dict[str, Any], Any]", false},
    {"_build_objective(self)", false},
    {"_accumulate_objective(self, expr, c)", false},
    {"_accumulate_objective_sum(self, expr, c, sign: float = 1.0)", false},
    {"_accumulate_objective_binop(self, expr, c)", false},
    {"_multi_indexed_var_name(self, expr, env, eval_index_expr=None)", false},
    {"_find_decl(self, name, decl_type=None)", false},
    {"_find_decls(self, name: str, decl_type: Optional[str] = None) -> list[dict]", false},
    {"_is_tuple_indexed(self, decl)", false},
    {"_is_number_literal_index(self, dim)", false},
    {"_is_field_access_index(self, dim)", false},
    {"_extract_field_access_index(self, dim, env)", false},
    {"_extract_tuple_index(self, dim, env)", false},
    {"_extract_normal_index(self, dim, env)", false},
    {"_normalize_index_for_varname(self, idx)", false},
    {"_format_varname(self, base, indices, is_tuple_indexed)", false},
    {"_infer_var_bounds(self, vname)", false},
    {"_build_constraints(self)", false},
    {"_accumulate_sum_to_dict(self, expr, env, sign=1)", false},
    {"_accumulate_sum_expr(self, expr, env, coef_dict, sign, const_ref)", false},
    {"_accumulate_binop_with_sum(self, expr, env, coef_dict, sign, const_ref)", false},
};

const char *kGeneratorAnnotations[][2] = {
    {"_debug_ast", "Dict[str, Any]"},
    {"_comparison_truth_cache", "dict[Any, Any]"},
    {"_bool_subtree_cache", "dict[Any, Any]"},
    {"lower_bounds", "list[Any]"},
    {"upper_bounds", "list[Any]"},
    {"var_index_map", "dict[Any, Any]"},
    {"var_index_tuple_map", "dict[Any, Any]"},
    {"var_bounds", "list[Any]"},
    {"var_integrality", "list[Any]"},
};

std::vector<MethodImpl> &registry() {
    static std::vector<MethodImpl> r;
    return r;
}

std::string method_name(const char *signature) {
    std::string s(signature);
    return s.substr(0, s.find('('));
}

template <size_t N>
py::object build_class(const char *name, const MethodSig (&table)[N], Cls cls, py::object base,
                       bool with_annotations) {
    std::map<std::string, const MethodImpl *> impls;
    for (const MethodImpl &m : registry())
        if (m.cls == cls) impls[m.name] = &m;
    qcore::ClassBuilder b(name, "quillon.tamsworth");
    if (base) b.base(base);
    if (with_annotations)
        for (auto &a : kGeneratorAnnotations) b.annotation(a[0], a[1]);
    for (const MethodSig &sig : table) {
        std::string n = method_name(sig.signature);
        auto it = impls.find(n);
        if (it == impls.end()) continue;  // not built yet
        if (sig.is_static) b.staticmethod(sig.signature, it->second->impl);
        else b.method(sig.signature, it->second->impl);
        impls.erase(it);
    }
    if (!impls.empty())
        throw std::logic_error(std::string("method registered but missing from the table of ") + name + ": " +
                               impls.begin()->first);
    return b.build();
}

}  // namespace

Globals &g() {
    static Globals *globals = new Globals();  // lives as long as the process
    return *globals;
}

Registrar::Registrar(std::initializer_list<MethodImpl> impls) {
    for (const MethodImpl &m : impls) registry().push_back(m);
}

namespace {

constexpr const char *kKindAttr = "_kind";
constexpr const char *kLookupAttr = "_lookup";

const char *kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Model: return "model error";
        case ErrorKind::LookupMiss: return "lookup miss";
        case ErrorKind::NotApplicable: return "not applicable";
        case ErrorKind::Unspecified: break;
    }
    return nullptr;
}

}  // namespace

py::object semantic_error(const std::string &message, ErrorKind kind) {
    py::object exc = g().SemanticError(qcore::to_pystr(message));
    if (const char *text = kind_text(kind)) exc.attr(kKindAttr) = py::str(text);
    return exc;
}
py::object semantic_error(const py::handle &message) { return g().SemanticError(message); }

void raise_semantic(const std::string &message, ErrorKind kind) { qcore::raise_obj(semantic_error(message, kind)); }

void raise_lookup_miss(const std::string &message, const py::handle &name, const py::handle &indices) {
    py::object exc = semantic_error(message, ErrorKind::LookupMiss);
    exc.attr(kLookupAttr) = py::make_tuple(name, indices);
    qcore::raise_obj(exc);
}

bool is_semantic(py::error_already_set &e) { return e.matches(g().SemanticError); }

std::optional<ErrorKind> error_kind(py::error_already_set &e) {
    if (!e.matches(g().SemanticError)) return std::nullopt;
    PyObject *v = e.value().ptr();
    if (!v) return ErrorKind::Unspecified;
    PyObject *k = PyObject_GetAttrString(v, kKindAttr);
    if (!k) {
        PyErr_Clear();
        return ErrorKind::Unspecified;
    }
    py::object kind = py::reinterpret_steal<py::object>(k);
    for (ErrorKind c : {ErrorKind::Model, ErrorKind::LookupMiss, ErrorKind::NotApplicable})
        if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, kind_text(c)) == 0) return c;
    return ErrorKind::Unspecified;
}

bool lookup_miss_of(py::error_already_set &e, py::object &name, py::object &indices) {
    if (error_kind(e) != ErrorKind::LookupMiss) return false;
    PyObject *p = PyObject_GetAttrString(e.value().ptr(), kLookupAttr);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    py::object pair = py::reinterpret_steal<py::object>(p);
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) return false;
    name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0));
    indices = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1));
    return true;
}

void build_classes(py::module_ &m) {
    g().ExpressionEvaluator = build_class("ExpressionEvaluator", kEvaluatorMethods, Cls::Evaluator, py::object(), false);
    m.attr("ExpressionEvaluator") = g().ExpressionEvaluator;
    g().SciPyCSCCodeGenerator =
        build_class("SciPyCSCCodeGenerator", kGeneratorMethods, Cls::Generator, g().SciPyCodeGeneratorBase, true);
    m.attr("SciPyCSCCodeGenerator") = g().SciPyCSCCodeGenerator;
}

}  // namespace tw

QUILLON_MODULE(tamsworth) {
    using tw::g;
    g().module = m;
    m.attr("itertools") = qcore::import("itertools");
    m.attr("logging") = qcore::import("logging");
    m.attr("defaultdict") = qcore::import("collections").attr("defaultdict");
    py::object typing = qcore::import("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Tuple", "Union", "cast"}) m.attr(n) = typing.attr(n);
    m.attr("SciPyCodeGeneratorBase") = qcore::import_sibling(m, "corrisdale").attr("SciPyCodeGeneratorBase");
    m.attr("SemanticError") = qcore::import_sibling(m, "pellbrook").attr("SemanticError");
    m.attr("TupleSetHelper") = qcore::import_sibling(m, "fernlow").attr("TupleSetHelper");
    g().SciPyCodeGeneratorBase = m.attr("SciPyCodeGeneratorBase");
    g().SemanticError = m.attr("SemanticError");
    g().TupleSetHelper = m.attr("TupleSetHelper");
    g().itertools_product = m.attr("itertools").attr("product");
    m.attr("BIG_M_DEFAULT") = py::float_(tw::BIG_M_DEFAULT);
    m.attr("BOOL_EPS") = py::float_(tw::BOOL_EPS);
    py::object logging = m.attr("logging");
    py::object logger = logging.attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    if (!qcore::truthy(logger.attr("hasHandlers")())) {
        py::object handler = logging.attr("StreamHandler")();
        handler.attr("setLevel")(logging.attr("DEBUG"));
        py::object formatter = logging.attr("Formatter")("[%(levelname)s] %(name)s: %(message)s");
        handler.attr("setFormatter")(formatter);
        logger.attr("addHandler")(handler);
        m.attr("handler") = handler;
        m.attr("formatter") = formatter;
    }
    g().logger = qcore::Logger(logger);
    tw::build_classes(m);
}
