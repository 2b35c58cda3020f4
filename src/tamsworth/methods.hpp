// The generator's methods that its own code calls through the instance by
// name (tw::call): one constant each, so that a misspelt name fails to
// compile and a reader finds every caller of a method by grep. The call still
// looks the name up on the instance at call time, so an instance attribute or
// a replacement on the class is what runs (late binding, as in Python).
//
// A method called this way is listed here; `tamsworth._late_methods()` hands
// the list to the tests, which check that each names a method of the
// generator or of its evaluator.
#pragma once

namespace tw {

// A method's name, made only from the constants below: tw::call takes no
// plain text.
struct Method {
    const char *name;
};

#define TW_LATE_METHODS(X) \
    X(_accumulate_binop_with_sum) \
    X(_accumulate_objective) \
    X(_accumulate_objective_binop) \
    X(_accumulate_objective_sum) \
    X(_accumulate_sum_expr) \
    X(_accumulate_sum_to_dict) \
    X(_add_code_line) \
    X(_big_m_for_comparison) \
    X(_build_constraints) \
    X(_build_objective) \
    X(_build_variables) \
    X(_convert_flat_kv_to_dict) \
    X(_emit_python_expr) \
    X(_emit_symbolic_expr) \
    X(_ensure_aux_binary) \
    X(_eval_binop) \
    X(_eval_bound) \
    X(_eval_bound_dynamic) \
    X(_eval_expr) \
    X(_eval_field_access) \
    X(_eval_index) \
    X(_eval_index_expr) \
    X(_eval_maxl) \
    X(_eval_minl) \
    X(_extract_index_value) \
    X(_find_decl) \
    X(_find_decls) \
    X(_find_tuple_type_for_iterator) \
    X(_generate_data_declarations) \
    X(_get_handler) \
    X(_get_param_decl_map) \
    X(_handle_binop_add) \
    X(_handle_binop_cmp) \
    X(_handle_binop_div) \
    X(_handle_binop_mul) \
    X(_handle_binop_sub) \
    X(_handle_indexed_variable_declaration) \
    X(_handle_literal_fallback) \
    X(_handle_scalar_variable_declaration) \
    X(_handle_set_of_tuples_declaration) \
    X(_handle_tuple_indexed) \
    X(_handle_tuple_type_declaration) \
    X(_indent) \
    X(_iterate_iterators_dynamic) \
    X(_linear_bounds_safe) \
    X(_lookup_var_or_param) \
    X(_multi_indexed_var_name) \
    X(_not_found_error) \
    X(_resolve_ast_parameter) \
    X(_resolve_param_value) \
    X(_resolve_parameter) \
    X(_resolve_tuple_field) \
    X(_resolve_tuple_index_varname) \
    X(_resolve_variable) \
    X(_rewrite_implies) \
    X(_sum_index_constraint_satisfied) \
    X(_tighten_bounds_from_constraints) \
    X(_traverse_expression) \
    X(_unroll_iterators) \
    X(_unsupported_operator_error) \
    X(_unsupported_type_error) \
    X(_update_vector_from_coef_dict) \
    X(_var_bounds_safe) \
    X(eval) \
    X(generate_code)

namespace method {
#define TW_METHOD_CONSTANT(n) inline constexpr Method n{#n};
TW_LATE_METHODS(TW_METHOD_CONSTANT)
#undef TW_METHOD_CONSTANT

// Every constant above, in the list's order.
#define TW_METHOD_ENTRY(n) n,
inline constexpr Method kAll[] = {TW_LATE_METHODS(TW_METHOD_ENTRY)};
#undef TW_METHOD_ENTRY
}  // namespace method

}  // namespace tw
