// Tokens of OPL model and data texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qcore.hpp"

namespace qc {

// One source text with its file name; errors point into it.
struct Source {
    std::string name;
    std::string text;
    std::vector<size_t> line_starts;  // byte offset of each line's first character
    Source(std::string n, std::string t);
    std::string line_text(uint32_t line) const;  // without its line break
};

// Raises the front end's syntax error: file name, line, column, the offending
// line and a caret under the column.
[[noreturn]] void syntax_error(const Source &src, uint32_t line, uint32_t col, const std::string &msg);

enum class Tk : uint8_t { Ident, Int, Float, String, Punct, Script, End };

struct Token {
    Tk kind;
    uint32_t line, col;
    uint32_t off, len;   // bytes of the token in the source
    // Nothing more: a large data text makes millions of tokens, and a token
    // of five words is copied, moved and freed as plain bytes. A string's
    // decoded text and a script block's body are read from the source
    // (TokenStream::sval).
};

class TokenStream {
public:
    TokenStream(const Source &src, bool data_file);
    const Source &src;
    bool data_file;  // a data text (not a model's)
    std::vector<Token> toks;
    std::vector<std::string> idents;  // every identifier text seen, for fresh names
    std::string_view text(const Token &t) const { return std::string_view(src.text).substr(t.off, t.len); }
    // The value of a string token (its escapes decoded) or the body of a
    // script block; "" for any other token.
    std::string sval(const Token &t) const;
};

// A refusal of what the text says (a SemanticError) placed at file, line and column (errors.cpp).
[[noreturn]] void refuse(const Source &src, uint32_t line, uint32_t col, const std::string &msg);

// A SemanticError of `src` raised with a line only, placed (errors.cpp).
void place_unplaced(py::error_already_set &e, const Source &src, const Token &at);

// The text of a token as error messages show it (errors.cpp).
std::string shown(const TokenStream &ts, const Token &t);

}  // namespace qc
