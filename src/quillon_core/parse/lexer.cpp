// Lexer for OPL model and data texts: identifiers, numbers, strings,
// punctuation, comments, and the raw bodies of scripting blocks.
#include "parse/lexer.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "front.hpp"
#include "messages.hpp"

namespace qc {

Source::Source(std::string n, std::string t) : name(std::move(n)), text(std::move(t)) {
    // a byte-order mark written by some editors is not part of the text
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.replace(0, 3, "   ");
    line_starts.push_back(0);
    const char *b = text.data(), *e = b + text.size();
    for (const char *p = b; (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)))); ++p)
        line_starts.push_back(static_cast<size_t>(p - b) + 1);
}

std::string Source::line_text(uint32_t line) const {
    if (line == 0 || line > line_starts.size()) return "";
    size_t b = line_starts[line - 1];
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    if (e > b && text[e - 1] == '\r') --e;
    return text.substr(b, e - b);
}

namespace {

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

struct Lexer {
    const Source &src;
    const std::string &s;
    bool data;
    size_t i = 0;
    uint32_t line = 1;
    size_t line_start = 0;
    std::vector<Token> &out;
    std::vector<std::string> &idents;

    Lexer(const Source &src_, bool data_, std::vector<Token> &o, std::vector<std::string> &ids)
        : src(src_), s(src_.text), data(data_), out(o), idents(ids) {}

    // Column in characters (UTF-8 continuation bytes do not count). Tokens
    // are asked for in order, so the count resumes from the last position
    // asked on the same line: a long line costs one pass, not one per token.
    size_t col_pos = 0;
    uint32_t col_count = 1;
    uint32_t col_at(size_t pos) {
        if (col_pos < line_start || col_pos > pos) {
            col_pos = line_start;
            col_count = 1;
        }
        for (; col_pos < pos; ++col_pos)
            if ((static_cast<unsigned char>(s[col_pos]) & 0xC0) != 0x80) ++col_count;
        return col_count;
    }
    [[noreturn]] void fail(size_t pos, uint32_t ln, size_t lstart, const std::string &msg) {
        uint32_t c = 1;
        for (size_t k = lstart; k < pos; ++k)
            if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) ++c;
        syntax_error(src, ln, c, msg);
    }
    void newline_at(size_t pos) {
        ++line;
        line_start = pos + 1;
    }
    // Skips spaces and comments; comments may hold anything, literals included.
    void skip() {
        while (i < s.size()) {
            char c = s[i];
            if (c == '\n') {
                newline_at(i);
                ++i;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i;
            } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                size_t start = i;
                uint32_t sl = line;
                size_t sls = line_start;
                i += 2;
                for (;;) {
                    if (i + 1 >= s.size()) fail(start, sl, sls, msg::kUnterminatedComment);
                    if (s[i] == '*' && s[i + 1] == '/') {
                        i += 2;
                        break;
                    }
                    if (s[i] == '\n') newline_at(i);
                    ++i;
                }
            } else {
                break;
            }
        }
    }
    Token make(Tk k, size_t start, uint32_t col) {
        Token t;
        t.kind = k;
        t.line = line;
        t.col = col;
        t.off = static_cast<uint32_t>(start);
        t.len = static_cast<uint32_t>(i - start);
        return t;
    }
    // A string literal, checked here; its value is decoded when asked for (TokenStream::sval).
    void string_lit() {
        size_t start = i;
        uint32_t col = col_at(i);
        ++i;
        for (;;) {
            if (i >= s.size() || s[i] == '\n') fail(start, line, line_start, msg::kUnterminatedString);
            char c = s[i];
            if (c == '"') {
                ++i;
                break;
            }
            if (c == '\\') {
                if (i + 1 >= s.size()) fail(start, line, line_start, msg::kUnterminatedString);
                char e = s[i + 1];
                switch (e) {
                    case 'n': case 't': case 'r': case '\\': case '"': case '\'': break;
                    case '\n':  // a line continuation
                        newline_at(i + 1);
                        break;
                    default: fail(i, line, line_start, std::string("unknown escape sequence '\\") + e + "'");
                }
                i += 2;
                continue;
            }
            ++i;
        }
        out.push_back(make(Tk::String, start, col));
    }
    void number() {
        size_t start = i;
        uint32_t col = col_at(i);
        bool is_float = false;
        while (i < s.size() && digit(s[i])) ++i;
        // "1..5" is a range: the dot does not belong to the number
        if (i < s.size() && s[i] == '.' && !(i + 1 < s.size() && s[i + 1] == '.')) {
            is_float = true;
            ++i;
            while (i < s.size() && digit(s[i])) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            size_t k = i + 1;
            if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
            if (k < s.size() && digit(s[k])) {
                is_float = true;
                i = k;
                while (i < s.size() && digit(s[i])) ++i;
            }
        }
        if (i < s.size() && ident_start(s[i])) fail(i, line, line_start, msg::kMalformedNumber);
        out.push_back(make(is_float ? Tk::Float : Tk::Int, start, col));
    }
    // The body of `execute NAME { ... }`, `main { ... }` or `prepare { ... }`:
    // script text, kept raw; strings and comments of the script are skipped
    // when braces are counted.
    void script_block() {
        size_t save_i = i, save_n = out.size();
        uint32_t save_line = line;
        size_t save_ls = line_start;
        skip();
        if (i < s.size() && ident_start(s[i])) {  // the block's name
            size_t st = i;
            uint32_t col = col_at(i);
            while (i < s.size() && ident_char(s[i])) ++i;
            out.push_back(make(Tk::Ident, st, col));
            skip();
        }
        if (i >= s.size() || s[i] != '{') {
            // not a block after all: the parser reports what follows
            out.resize(save_n);
            i = save_i;
            line = save_line;
            line_start = save_ls;
            return;
        }
        size_t start = i;
        uint32_t sl = line, col = col_at(i);
        size_t sls = line_start;
        int depth = 0;
        while (true) {
            if (i >= s.size()) fail(start, sl, sls, msg::kUnclosedScriptBlock);
            char c = s[i];
            if (c == '\n') {
                newline_at(i);
                ++i;
            } else if (c == '"' || c == '\'') {
                char q = c;
                ++i;
                while (i < s.size() && s[i] != q && s[i] != '\n') i += (s[i] == '\\' ? 2 : 1);
                if (i >= s.size() || s[i] == '\n') fail(i < s.size() ? i : s.size(), line, line_start, msg::kUnterminatedString);
                ++i;
            } else if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
                skip();
            } else {
                if (c == '{') ++depth;
                if (c == '}' && --depth == 0) {
                    ++i;
                    break;
                }
                ++i;
            }
        }
        Token t;
        t.kind = Tk::Script;
        t.line = sl;
        t.col = col;
        t.off = static_cast<uint32_t>(start);
        t.len = static_cast<uint32_t>(i - start);
        out.push_back(t);
    }
    void run() {
        if (s.size() >= 0xFFFFFFFFu) qcore::raise(PyExc_MemoryError, "input text too large");
        static const char *twos[] = {"..", "<=", ">=", "==", "!=", "&&", "||", "=>", "#[", "]#", "#<", ">#", "->"};
        // the first characters of the two-character tokens: any other character is one token alone
        static const auto two_starts = [] {
            std::array<bool, 256> starts{};
            for (const char *t : twos) starts[static_cast<unsigned char>(t[0])] = true;
            return starts;
        }();
        while (true) {
            skip();
            if (i >= s.size()) break;
            char c = s[i];
            if (ident_start(c)) {
                size_t start = i;
                uint32_t col = col_at(i);
                while (i < s.size() && ident_char(s[i])) ++i;
                out.push_back(make(Tk::Ident, start, col));
                std::string_view w(s.data() + start, i - start);
                if (!data) idents.emplace_back(w);
                bool stmt_start = out.size() == 1 || (out[out.size() - 2].kind == Tk::Punct &&
                                                      (s[out[out.size() - 2].off] == ';' || s[out[out.size() - 2].off] == '}')) ||
                                  out[out.size() - 2].kind == Tk::Script;
                if (stmt_start && (w == "execute" || w == "main" || w == "prepare" || w == "invoke"))
                    script_block();
                continue;
            }
            if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
                number();
                continue;
            }
            if (c == '"') {
                string_lit();
                continue;
            }
            size_t start = i;
            uint32_t col = col_at(i);
            bool two = false;
            if (i + 1 < s.size() && two_starts[static_cast<unsigned char>(c)]) {
                for (const char *t : twos)
                    if (s[i] == t[0] && s[i + 1] == t[1]) {
                        two = true;
                        break;
                    }
            }
            if (two) {
                i += 2;
                out.push_back(make(Tk::Punct, start, col));
                continue;
            }
            if (std::strchr("{}[]()<>;:,.=+-*/!?|^%", c) && c != '\0') {
                ++i;
                out.push_back(make(Tk::Punct, start, col));
                continue;
            }
            unsigned char uc = static_cast<unsigned char>(c);
            std::string shown;
            size_t len = uc >= 0xF0 ? 4 : uc >= 0xE0 ? 3 : uc >= 0xC2 ? 2 : 1;
            if (uc >= 0x20 && uc < 0x7f) shown = std::string("'") + c + "'";
            else if (len > 1 && i + len <= s.size()) shown = "'" + s.substr(i, len) + "' (names are ASCII letters, digits and '_')";
            else {
                char buf[16];
                std::snprintf(buf, sizeof buf, "byte 0x%02x", uc);
                shown = buf;
            }
            fail(i, line, line_start, "unexpected character " + shown);
        }
        Token e;
        e.kind = Tk::End;
        e.line = line;
        e.col = col_at(i);
        e.off = static_cast<uint32_t>(s.size());
        e.len = 0;
        out.push_back(std::move(e));
    }
};

}  // namespace

std::string TokenStream::sval(const Token &t) const {
    std::string_view raw = text(t);
    if (t.kind == Tk::Script) return std::string(raw);
    if (t.kind != Tk::String || raw.size() < 2) return std::string();
    // the lexer has checked the literal: its quotes, its escapes
    std::string val;
    val.reserve(raw.size() - 2);
    for (size_t k = 1; k + 1 < raw.size(); ++k) {
        char c = raw[k];
        if (c != '\\') {
            val += c;
            continue;
        }
        switch (raw[++k]) {
            case 'n': val += '\n'; break;
            case 't': val += '\t'; break;
            case 'r': val += '\r'; break;
            case '\\': val += '\\'; break;
            case '"': val += '"'; break;
            case '\'': val += '\''; break;
            default: break;  // a line continuation ('\\' and a line break) adds nothing
        }
    }
    return val;
}

TokenStream::TokenStream(const Source &s, bool data_file) : src(s), data_file(data_file) {
    // A large data text is mostly short numbers and their separators: room for
    // a token per two bytes at once (`<1 2 3>` makes five tokens of seven
    // bytes), so that the vector is not moved and copied as it grows; the
    // room not used is never touched (a model's text has fewer).
    toks.reserve(s.text.size() / (data_file ? 2 : 8) + 16);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Tens of megabytes of tokens are written once, front to back: in pages of
    // 2 MB where the system allows them, a page fault per 2 MB, not per 4 kB.
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const uintptr_t b = (reinterpret_cast<uintptr_t>(toks.data()) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(toks.data() + toks.capacity()) & ~(kHuge - 1);
    if (e > b) madvise(reinterpret_cast<void *>(b), e - b, MADV_HUGEPAGE);
#endif
    Lexer lx(s, data_file, toks, idents);
    lx.run();
}

}  // namespace qc
