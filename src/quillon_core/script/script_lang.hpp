// The tokens of IBM ILOG Script text (the bodies of `execute` and `main`
// blocks), read by the checker of main blocks (script_main.cpp) and the
// interpreter of execute blocks (script_exec.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qc {

struct JsTok {
    enum Kind { Ident, Num, Str, Punct, End } kind = End;
    std::string text;
    uint32_t line = 0, col = 0;
};

// One level deeper in a script's nesting while it lives.
struct Depth {
    int &d;
    explicit Depth(int &x) : d(x) { ++d; }
    ~Depth() { --d; }
    Depth(const Depth &) = delete;
    Depth &operator=(const Depth &) = delete;
};

// Tokens of a script body; `line`/`col` are those of its first character.
std::vector<JsTok> js_tokens(const std::string &s, uint32_t line, uint32_t col);

}  // namespace qc
