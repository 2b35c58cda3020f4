// The algebra of the six comparison operators of the model tree (`<`, `<=`,
// `>`, `>=`, `==`, `!=`): one home for the front end and the generator alike.
#pragma once

#include <string>
#include <string_view>

namespace qcore::cmp {

// One of the six comparison operators.
inline bool is_comparison(std::string_view op) {
    return op == "<=" || op == ">=" || op == "==" || op == "!=" || op == "<" || op == ">";
}

// `<` or `>`.
inline bool is_strict(std::string_view op) { return op == "<" || op == ">"; }

// The operator with its sides exchanged: `a op b` is `b mirrored(op) a`. `==`,
// `!=` (and a text that is no comparison) are their own mirror.
inline std::string mirrored(std::string_view op) {
    if (op == "<=") return ">=";
    if (op == ">=") return "<=";
    if (op == "<") return ">";
    if (op == ">") return "<";
    return std::string(op);
}

// The operator of the negation: `!(a op b)` is `a negated(op) b` (`<=` and `>`,
// `>=` and `<`, `==` and `!=`). For a comparison operator only.
inline const char *negated(std::string_view op) {
    if (op == "==") return "!=";
    if (op == "!=") return "==";
    if (op == "<=") return ">";
    if (op == ">=") return "<";
    if (op == "<") return ">=";
    return "<=";  // ">"
}

// Whether `a op b` holds for two numbers. For a comparison operator only.
inline bool holds(double a, std::string_view op, double b) {
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<=") return a <= b;
    if (op == ">=") return a >= b;
    if (op == "<") return a < b;
    return a > b;  // ">"
}

}  // namespace qcore::cmp
