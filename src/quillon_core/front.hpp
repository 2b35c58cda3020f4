// The OPL front end: shared entry points of the module.
#pragma once

#include <optional>
#include <string>

#include "qcore.hpp"

namespace qc {

// The module's syntax error class (a subclass of SyntaxError).
py::object front_syntax_error();
// pellbrook's SemanticError.
py::object front_semantic_error();
[[noreturn]] void semantic_error(const std::string &msg, uint32_t line);
// A UserWarning through Python's warnings machinery (raises when warnings are errors).
void warn(const std::string &msg);

// Parses a model text and an optional data text into (ast, data_dict).
py::tuple compile_texts(const std::string &model, const std::optional<std::string> &data, const std::string &model_name,
                        const std::string &data_name);

}  // namespace qc
