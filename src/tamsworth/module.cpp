// quillon.tamsworth start-up: imports, constants, the module logger and the
// two classes built from the method tables below.
#include "progress.hpp"
#include <map>
#include <vector>

#include "constraints/constraints.hpp"
#include "direct/direct.hpp"
#include "encode/bool_encode.hpp"
#include "pyprivate.hpp"
#include "script/handover.hpp"
#include "tamsworth.hpp"

namespace tw {

namespace {

// The class order of ExpressionEvaluator (the order of the class namespace).
const char *const kEvaluatorOrder[] = {
    "_extract_index_value",
    "_eval_tuple_literal",
    "__init__",
    "_eval_minl",
    "_eval_maxl",
    "eval",
    "_handle_literal_fallback",
    "_rewrite_implies",
    "_get_handler",
    "_eval_boolean_literal",
    "_eval_conditional",
    "_eval_field_access",
    "_resolve_tuple_field_access_by_index",
    "_find_tuple_type_for_iterator",
    "_eval_number",
    "_eval_name",
    "_eval_indexed_name",
    "_eval_index_expr",
    "_handle_tuple_indexed",
    "_eval_name_reference_index",
    "_eval_binop",
    "_handle_binop_add",
    "_handle_binop_sub",
    "_handle_binop_mul",
    "_handle_binop_div",
    "_handle_binop_cmp",
    "_eval_uminus",
    "_eval_sum",
    "_sum_index_constraint_satisfied",
    "_eval_parenthesized_expression",
    "_eval_not",
    "_eval_and",
    "_eval_or",
};

// The class order of SciPyCSCCodeGenerator. A method is listed here once its
// implementation is registered.
const char *const kGeneratorOrder[] = {
    "_resolve_tuple_field",
    "_add_variable",
    "_get_param_decl_map",
    "_convert_flat_kv_to_dict",
    "_make_constraint_row",
    "_big_m_for_comparison",
    "_get_tuple_set_names",
    "_not_found_error",
    "_unsupported_type_error",
    "_unsupported_operator_error",
    "_should_include_sum_term",
    "_is_linear_comparison",
    "_flatten_bool",
    "_ensure_aux_binary",
    "_linearize_or",
    "_expand_and",
    "_var_bounds_safe",
    "_linear_bounds_safe",
    "_update_vector_from_coef_dict",
    "_resolve_tuple_index_varname",
    "_tighten_bounds_from_constraints",
    "_handle_scalar_variable_declaration",
    "_handle_indexed_variable_declaration",
    "normalize_index",
    "_lookup_var_or_param",
    "_resolve_param_value",
    "_resolve_variable",
    "_resolve_parameter",
    "_eval_index",
    "_resolve_ast_parameter",
    "_unroll_iterators",
    "_eval_bound",
    "_eval_bound_dynamic",
    "_iterate_iterators_dynamic",
    "_emit_python_expr",
    "_emit_symbolic_expr",
    "_traverse_expression",
    "__init__",
    "_indent",
    "_add_code_line",
    "generate_code",
    "_generate_data_declarations",
    "_handle_tuple_type_declaration",
    "_handle_set_of_tuples_declaration",
    "_build_variables",
    "_eval_expr",
    "_eval_index_expr",
    "_build_objective",
    "_accumulate_objective",
    "_accumulate_objective_sum",
    "_accumulate_objective_binop",
    "_multi_indexed_var_name",
    "_find_decl",
    "_find_decls",
    "_is_tuple_indexed",
    "_is_number_literal_index",
    "_is_field_access_index",
    "_extract_field_access_index",
    "_extract_tuple_index",
    "_extract_normal_index",
    "_normalize_index_for_varname",
    "_format_varname",
    "_infer_var_bounds",
    "_build_constraints",
    "_accumulate_sum_to_dict",
    "_accumulate_sum_expr",
    "_accumulate_binop_with_sum",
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

template <size_t N>
py::object build_class(Cls cls, const char *const (&order)[N], std::map<std::string, const MethodDef *> &impls,
                       py::object base, bool with_annotations) {
    qcore::ClassBuilder b(detail::class_name(cls), "quillon.tamsworth");
    if (base) b.base(base);
    if (with_annotations)
        for (auto &a : kGeneratorAnnotations) b.annotation(a[0], a[1]);
    for (const char *name : order) {
        auto it = impls.find(name);
        if (it == impls.end()) detail::import_error(std::string("no implementation of ") + detail::class_name(cls) + "." + name);
        const MethodDef &d = *it->second;
        if (d.is_static) b.staticmethod(d.signature, d.impl);
        else b.method(d.signature, d.impl);
        impls.erase(it);
    }
    return b.build();
}

}  // namespace

void build_classes(py::module_ &m) {
    Methods methods;
    for (void (*reg)(Methods &) :
         {register_big_m, register_bounds, register_constraints, register_data, register_driver, register_evaluator,
          register_evaluator_names, register_evaluator_ops, register_generator, register_iterators, register_linear,
          register_objective, register_render, register_resolve, register_resolve_variables, register_resolve_parameters, register_resolve_inline,
          register_resolve_index, register_resolve_names,
          register_variables})
        reg(methods);
    std::map<std::string, const MethodDef *> evaluator, generator;
    for (const MethodDef &d : methods.all()) (d.cls == Cls::Generator ? generator : evaluator)[d.name] = &d;
    g().ExpressionEvaluator = build_class(Cls::Evaluator, kEvaluatorOrder, evaluator, py::object(), false);
    g().SciPyCSCCodeGenerator =
        build_class(Cls::Generator, kGeneratorOrder, generator, g().SciPyCodeGeneratorBase, true);
    for (auto *left : {&evaluator, &generator})
        if (!left->empty())
            detail::import_error("method registered but missing from the class order: " +
                         std::string(detail::class_name(left == &generator ? Cls::Generator : Cls::Evaluator)) + "." +
                         left->begin()->first);
    auto record = [](const py::object &cls, auto &order, std::vector<std::pair<PyObject *, PyObject *>> &out) {
        for (const char *name : order) {
            PyObject *fn = qcore::priv::type_own_attr(reinterpret_cast<PyTypeObject *>(cls.ptr()), name);
            if (!fn) {
                if (PyErr_Occurred()) qcore::throw_current();
                detail::import_error(std::string("class built without ") + name);
            }
            out.emplace_back(detail::method_name(name), fn);  // the reference is kept
        }
    };
    record(g().ExpressionEvaluator, kEvaluatorOrder, g().own_evaluator_methods);
    record(g().SciPyCSCCodeGenerator, kGeneratorOrder, g().own_generator_methods);
    m.attr(tw::detail::iname("ExpressionEvaluator")) = g().ExpressionEvaluator;
    m.attr(tw::detail::iname("SciPyCSCCodeGenerator")) = g().SciPyCSCCodeGenerator;
}

}  // namespace tw

QUILLON_MODULE(tamsworth) {
    using tw::g;
    g().module = m;
    m.attr(tw::detail::iname("itertools")) = qcore::import("itertools");
    m.attr(tw::detail::iname("logging")) = qcore::import("logging");
    m.attr(tw::detail::iname("defaultdict")) = qcore::import("collections").attr(tw::detail::iname("defaultdict"));
    py::object typing = qcore::import("typing");
    for (const char *n : {"Any", "Dict", "List", "Optional", "Tuple", "Union", "cast"}) m.attr(n) = typing.attr(n);
    m.attr(tw::detail::iname("SciPyCodeGeneratorBase")) = qcore::import_sibling(m, "corrisdale").attr(tw::detail::iname("SciPyCodeGeneratorBase"));
    m.attr(tw::detail::iname("SemanticError")) = qcore::import_sibling(m, "pellbrook").attr(tw::detail::iname("SemanticError"));
    m.attr(tw::detail::iname("TupleSetHelper")) = qcore::import_sibling(m, "fernlow").attr(tw::detail::iname("TupleSetHelper"));
    g().SciPyCodeGeneratorBase = m.attr(tw::detail::iname("SciPyCodeGeneratorBase"));
    g().SemanticError = m.attr(tw::detail::iname("SemanticError"));
    g().TupleSetHelper = m.attr(tw::detail::iname("TupleSetHelper"));
    g().itertools_product = m.attr(tw::detail::iname("itertools")).attr(tw::detail::iname("product"));
    m.attr(tw::detail::iname("BIG_M_DEFAULT")) = py::float_(tw::BIG_M_DEFAULT);
    m.attr(tw::detail::iname("BOOL_EPS")) = py::float_(tw::BOOL_EPS);
    m.attr(tw::detail::iname("LOGIC_MARGIN")) = py::float_(tw::LOGIC_MARGIN);
    py::object logging = m.attr(tw::detail::iname("logging"));
    py::object logger = logging.attr(tw::detail::iname("getLogger"))(m.attr(tw::detail::iname("__name__")));
    m.attr(tw::detail::iname("logger")) = logger;
    if (!qcore::truthy(logger.attr(tw::detail::iname("hasHandlers"))())) {
        py::object handler = logging.attr(tw::detail::iname("StreamHandler"))();
        handler.attr(tw::detail::iname("setLevel"))(logging.attr(tw::detail::iname("DEBUG")));
        py::object formatter = logging.attr(tw::detail::iname("Formatter"))("[%(levelname)s] %(name)s: %(message)s");
        handler.attr(tw::detail::iname("setFormatter"))(formatter);
        logger.attr(tw::detail::iname("addHandler"))(handler);
        m.attr(tw::detail::iname("handler")) = handler;
        m.attr(tw::detail::iname("formatter")) = formatter;
    }
    g().logger = qcore::Logger(logger);
    tw::build_classes(m);
    m.attr(tw::detail::iname("_late_methods")) = qcore::make_function(
        "_late_methods()",
        [](qcore::Args &) -> py::object {
            py::list names;
            for (const tw::Method &method : tw::method::kAll) names.append(py::str(method.name));
            return py::tuple(names);
        },
        "quillon.tamsworth", "", "The names of the methods the generator calls through the instance (tw::method).");
    tw::handler::direct::register_module_functions(m);
    tw::handover::register_module_functions(m);
    tw::solution::register_module_functions(m);
    tw::progress::register_module_functions(m);
    tw::build::install_handler_body(tw::build::handler_body());
}
