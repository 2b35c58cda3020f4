// The leaves of the boolean forms (forms_boolean.cpp): shape tests on truth
// nodes and literals, the nodes the forms build, the negation of a truth
// node, and the rows of a comparison whose sides may be truth values.
#pragma once

#include <optional>
#include <string>

#include "encode/bool_encode.hpp"
#include "constraints/handler.hpp"

namespace tw::handler::boolean {

namespace bc = tw::boolenc;

inline constexpr const char *kBoolLeaf = "boolean leaf";
inline constexpr const char *kBoolRelation = "boolean expression compared with a value";

std::string op_text(const py::handle &op);
bool sem_boolean(const py::handle &n);
bool is_and_or(const py::handle &n);
// A comparison binop of the linear kind ("<=", ">=", "==", "!=").
bool is_linear_cmp(const py::handle &n);
// A strict comparison binop ("<", ">").
bool is_strict_cmp(const py::handle &n);
// A node whose value is a truth (0/1) rather than a number.
bool is_truth_node(const py::handle &node);
// The value of a literal side (boolean literal or number), or nothing.
std::optional<double> literal_value(const py::handle &n);
// A literal that stands for true or false: a boolean literal, or the number 0 or 1.
std::optional<bool> truth_literal(const py::handle &n);

py::dict true_literal();
py::dict false_literal();
py::dict number_node(double v, const char *sem_type = nullptr);
py::dict cmp_binop(const char *op, const py::object &l, const py::object &r);
// A column named directly, as an expression node (it evaluates to the column).
py::dict column_node(const py::handle &col);
// The column name of a variable node under the call's environment.
py::object var_column(const HandlerCtx &ctx, const py::handle &node);
py::str encode_bool(HandlerCtx &ctx, const py::handle &node);
void code_line(const HandlerCtx &ctx, const char *line);
// One equality row `col = v`.
void fix_column(const HandlerCtx &ctx, const py::handle &col, double v);
// An error the model itself causes: no later form may answer it.
bool is_model_error(py::error_already_set &e);
[[noreturn]] void refuse(const HandlerCtx &ctx, const char *form, const std::string &why);


// Runs `body`; a SemanticError of the encoder is raised again naming the form
// and the constraint.
template <class F>
auto naming(const HandlerCtx &ctx, const char *form, F &&body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!is_semantic(e) || is_model_error(e)) throw;
        std::string why = e.what();
        refuse(ctx, form, why);
    }
}

// The truth column `aux` (0/1) compared with the number v by op.
void truth_vs_number(const HandlerCtx &ctx, const py::str &aux, const std::string &op, double v);
// A nested constraint node as the comparison binop it states (unless the
// encoder reads it as it is).
py::object as_truth_node(const py::object &node);
// The negation of a truth node, one level down; nothing where it has no such form.
std::optional<py::object> negate_once(const py::object &root);
// A "not" node negated one level (itself where that has no form); other nodes unchanged.
py::object push_not(const py::object &n);
// A side of a comparison as a numeric expression.
py::object numeric_side(HandlerCtx &ctx, const py::object &side);
// f(x) = sum(terms) + constant of `l - r`.
bc::LinearForm difference(const HandlerCtx &ctx, const py::object &l, const py::object &r);
void fill_form(const HandlerCtx &ctx, build::Row &row, const bc::LinearForm &f, double sign);
// A strict row is exact only over an integral difference; refused by name otherwise.
void require_integral(HandlerCtx &ctx, const bc::LinearForm &f, const std::string &what = std::string());
// "l != r" through the encoder's two-sided truth flag fixed to 1.
void not_equal_by_flag(HandlerCtx &ctx, const py::object &l, const py::object &r);
// `left op right` where either side may be a truth value.
void encode_relation(HandlerCtx &ctx, const std::string &op, const py::object &left, const py::object &right);

}  // namespace tw::handler::boolean
