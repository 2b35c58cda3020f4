// The script's values: their making, their text (js_number), truth, arithmetic,
// comparison, and the keys of OPL arrays and sets they give.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "script/script_exec.hpp"

namespace qc::script {

// Each maker sets the kind and one payload field. The other fields keep their defaults.
SV num(double x) {
    SV v;
    v.k = SV::Num;
    v.n = x;
    return v;
}
SV boolean(bool x) {
    SV v;
    v.k = SV::Bool;
    v.b = x;
    return v;
}
// approx marks a string built from the printed text of OPL data. equal, compare and key refuse to
// treat such a string as exact.
SV str(std::string x, bool approx) {
    SV v;
    v.k = SV::Str;
    v.s = std::move(x);
    v.approx = approx;
    return v;
}
SV of_kind(SV::K k, std::string s) {
    SV v;
    v.k = k;
    v.s = std::move(s);
    return v;
}

// Formats a double the way JavaScript prints a Number: the shortest digits that read back to the
// same value, then placed as an integer, a decimal or an exponent form.
std::string js_number(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0) return "0";
    if (x < 0) return "-" + js_number(-x);
    char buf[64];
    int k = 1;
    // Tries 1 to 17 significant digits and keeps the first that reads back exactly. 17 is always
    // enough for a double. For example, 0.1 already round-trips at k = 1 as "1e-01".
    for (; k <= 17; ++k) {
        std::snprintf(buf, sizeof buf, "%.*e", k - 1, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    std::string e(buf);
    size_t epos = e.find('e');
    int exp10 = std::atoi(e.c_str() + epos + 1);
    std::string digits;
    for (size_t i = 0; i < epos; ++i)
        if (e[i] != '.') digits += e[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // digits holds the significant digits without trailing zeros, and n is where the decimal point
    // falls after the first n digits.
    int nd = static_cast<int>(digits.size()), n = exp10 + 1;
    // 1500 gives digits "15" with exp10 3, so n = 4, and the result is "15" + "00".
    if (nd <= n && n <= 21) return digits + std::string(static_cast<size_t>(n - nd), '0');
    // 12.5 gives digits "125" and n = 2, which yields "12.5".
    if (0 < n && n <= 21) return digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
    // 0.00125 gives digits "125" with exp10 -3, so n = -2, and the result is "0." + "00" + "125".
    if (-6 < n && n <= 0) return "0." + std::string(static_cast<size_t>(-n), '0') + digits;
    // Exponent form otherwise. For example, 1e21 gives n = 22, which yields "1e+21".
    std::string out = digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
    return out;
}

// Drops the quote character at each end. `\n`, `\t` and `\r` become control characters, and any
// other escaped character is kept as itself. A backslash right before the closing quote is kept as
// is.
std::string ScriptRunner::unquote(const JsTok &t) {
    std::string out;
    const std::string &s = t.text;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] != '\\' || i + 2 >= s.size()) {
            out += s[i];
            continue;
        }
        char e = s[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    }
    return out;
}

// JavaScript truth: undefined, null, false, 0, NaN and "" are false. Every other kind, tuples and
// OPL data included, is true.
bool ScriptRunner::truthy(const SV &v) const {
    switch (v.k) {
        case SV::Undef:
        case SV::Null: return false;
        case SV::Bool: return v.b;
        case SV::Num: return v.n != 0 && !std::isnan(v.n);
        case SV::Str: return !v.s.empty();
        default: return true;
    }
}

// Only numbers and booleans (true as 1) convert. A string operand such as "3" * 2 is refused
// rather than parsed.
double ScriptRunner::number(const SV &v, const JsTok &t) const {
    if (v.k == SV::Num) return v.n;
    if (v.k == SV::Bool) return v.b ? 1 : 0;
    refuse(t, "arithmetic on " + kind_name(v));
}

std::string ScriptRunner::kind_name(const SV &v) {
    switch (v.k) {
        case SV::Undef: return "an undefined value";
        case SV::Null: return "null";
        case SV::Str: return "a string";
        case SV::Elem: return "a tuple";
        case SV::Data: return "'" + v.s + "' (not a single value)";
        default: return "a value that is not a number";
    }
}

std::string ScriptRunner::text(const SV &v) const {
    switch (v.k) {
        case SV::Undef: return "undefined";
        case SV::Null: return "null";
        case SV::Bool: return v.b ? "true" : "false";
        case SV::Num: return js_number(v.n);
        case SV::Str: return v.s;
        case SV::Elem: return qcore::str(v.py);
        case SV::Data: return qcore::str(c_.parser.sym(v.s).value);
        default: return "[object]";
    }
}

SV ScriptRunner::binary(const std::string &op, const SV &l, const SV &r, const JsTok &t) const {
    if (op == "+" && (l.k == SV::Str || r.k == SV::Str)) {
        // Text made from a tuple or from OPL data is only a rendering, so a concatenation that
        // uses one is marked approximate.
        bool approx = l.approx || r.approx || l.k == SV::Elem || l.k == SV::Data || r.k == SV::Elem ||
                      r.k == SV::Data;
        return str(text(l) + text(r), approx);
    }
    double a = number(l, t), b = number(r, t);
    if (op == "+") return num(a + b);
    if (op == "-") return num(a - b);
    if (op == "*") return num(a * b);
    if (op == "/") return num(a / b);
    // fmod keeps the sign of the dividend, as JavaScript's `%` does.
    if (op == "%") return num(std::fmod(a, b));
    refuse(t, "the operator '" + op + "'");
}

bool ScriptRunner::equal(const SV &l, const SV &r, bool strict, const JsTok &t) const {
    if (l.approx || r.approx) refuse(t, "comparing the text of an OPL set, array or tuple");
    // strict is used for `===` and `!==`. Only the loose form compares a boolean as a number, so
    // true == 1 holds but true === 1 does not.
    bool ln = l.k == SV::Num || (!strict && l.k == SV::Bool), rn = r.k == SV::Num || (!strict && r.k == SV::Bool);
    if (ln && rn) return number(l, t) == number(r, t);
    bool lu = l.k == SV::Undef || l.k == SV::Null, ru = r.k == SV::Undef || r.k == SV::Null;
    // Strictly, undefined and null each equal only their own kind. Loosely, they equal each other
    // and nothing else.
    if (lu || ru) return strict ? l.k == r.k : lu && ru;
    if (l.k != r.k) {
        if (strict) return false;
        refuse(t, "comparing " + kind_name(l) + " with " + kind_name(r));
    }
    switch (l.k) {
        case SV::Bool: return l.b == r.b;
        case SV::Str: return l.s == r.s;
        case SV::Elem: return l.py.equal(r.py);
        default: refuse(t, "comparing " + kind_name(l));
    }
}

bool ScriptRunner::compare(const SV &l, const SV &r, const std::string &op, const JsTok &t) const {
    // Two exact strings compare byte by byte. In every other case both sides must convert to
    // numbers, or the comparison is refused.
    if (l.k == SV::Str && r.k == SV::Str && !l.approx && !r.approx) {
        int c = l.s.compare(r.s);
        return op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
    }
    double a = number(l, t), b = number(r, t);
    return op == "<" ? a < b : op == "<=" ? a <= b : op == ">" ? a > b : a >= b;
}

// Turns a value into the Python key of an OPL array or set. In a dry read it returns None without
// checking the value.
py::object ScriptRunner::key(const SV &v, const JsTok &t) const {
    if (!exec_) return py::none();
    if (v.k == SV::Num) {
        // Integral numbers below 2^53 in magnitude become Python ints, so 3.0 indexes the same
        // entry as 3. Other numbers become floats.
        if (v.n == std::floor(v.n) && std::fabs(v.n) < 9007199254740992.0)
            return py::int_(static_cast<long long>(v.n));
        return py::float_(v.n);
    }
    if (v.k == SV::Str && !v.approx) return py::str(v.s);
    if (v.k == SV::Elem) return v.py;
    refuse(t, "an index that is " + kind_name(v));
}

}  // namespace qc::script
