// The interpreter of `execute` blocks (script_exec.cpp), shared by its parts:
//   script_exec.cpp             the entry (Compiler::run_execute) and the refusal text
//   script_exec_values.cpp      the script's values, their text (js_number), truth,
//                               arithmetic and comparison
//   script_exec_expr.cpp        expressions, members, calls, `Math` and `Opl`
//   script_exec_statements.cpp  statements and loops
//   script_exec_data.cpp        the model's data: reading names and entries, assignments,
//                               elements added to sets
// Only these files include it.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler.hpp"
#include "script_lang.hpp"

namespace qc::script {

inline constexpr int kMaxScriptNesting = 100;
// Statements and loop tests a block may run before it is refused as endless.
inline constexpr long long kMaxScriptSteps = 5'000'000;

// A value of the script.
struct SV {
    enum K { Undef, Null, Bool, Num, Str, Elem, Data, Model, Cplex, Settings, Math, Opl, Func } k = Undef;
    double n = 0;
    bool b = false;
    bool approx = false;           // Str: the text of an OPL set, array or tuple, for printing only
    std::string s;                 // Str: the text; Func: the function's name; Data: the model's name
    py::object py;                 // Elem: the tuple
    std::string tuple;             // Elem: its tuple type
    std::vector<py::object> idx;   // Data: the indices given so far
};

SV num(double x);
SV boolean(bool x);
SV str(std::string x, bool approx = false);
SV of_kind(SV::K k, std::string s = {});

// The text ECMAScript gives a number (its Number.prototype.toString).
std::string js_number(double x);

struct Break {};
struct Continue {};

class ScriptRunner {
public:
    ScriptRunner(Compiler &c, const ScriptBlock &b, std::vector<JsTok> toks, size_t at_token)
        : c_(c), b_(b), t_(std::move(toks)), at_token_(at_token) {}

    std::string printed;
    std::vector<std::string> settings;
    // `cplex.NAME = number`: the solver settings the block gives, handed over with the model
    struct Given {
        std::string name;  // NAME
        double value;
        bool integral;     // the number is an integer
        int line, col;
    };
    std::vector<Given> given;
    std::vector<std::string> assigned;  // the model's names the block assigned, in order

    void run();

private:
    Compiler &c_;
    const ScriptBlock &b_;
    std::vector<JsTok> t_;
    size_t at_token_;
    size_t p_ = 0;
    int depth_ = 0;
    long long steps_ = 0;
    bool exec_ = true;
    int loops_ = 0;
    int switches_ = 0;  // switch statements the cursor is inside
    std::unordered_map<std::string, SV> locals_;
    std::unordered_set<std::string> checked_;

    // Reads text without running it while it lives (branches not taken, loop ends).
    struct Dry {
        bool &e, was;
        Dry(bool &x, bool run) : e(x), was(x) { e = x && run; }
        ~Dry() { e = was; }
        Dry(const Dry &) = delete;
        Dry &operator=(const Dry &) = delete;
    };

    const JsTok &cur(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    bool at(const char *s, size_t k = 0) const {
        const JsTok &x = cur(k);
        return (x.kind == JsTok::Punct || x.kind == JsTok::Ident) && x.text == s;
    }
    bool ident(size_t k = 0) const { return cur(k).kind == JsTok::Ident; }
    [[noreturn]] void refuse(const JsTok &t, const std::string &what) const;
    void expect(const char *s) {
        if (!at(s)) refuse(cur(), std::string("expected '") + s + "', found '" + cur().text + "'");
        ++p_;
    }
    void step(const JsTok &t) {
        if (exec_ && ++steps_ > kMaxScriptSteps)
            refuse(t, "the block runs more than " + std::to_string(kMaxScriptSteps) + " steps");
    }
    bool is_model_name(const std::string &n) const { return c_.declared(n) > 0; }

    // ---- statements and loops (script_exec_statements.cpp)

    void statement();
    void end_statement();
    void var_statement();
    // Reads the statement at the cursor without running it; the cursor after it.
    size_t skip_statement();
    // Runs the loop body at `body`; false where it breaks.
    bool run_body(size_t body);
    void if_statement();
    void while_statement();
    void do_statement();
    void for_statement();
    // for ([var] x in collection) body: x takes the elements of an OPL set or
    // range, or the indices of an array's first dimension
    void for_in(bool with_var);
    void switch_statement();

    // ---- the model's data (script_exec_data.cpp)

    SV model_name(const std::string &n, const JsTok &t);
    // An entry of data with all its indices is its value.
    SV deref(const SV &d, const JsTok &t);
    SV from_py(const py::object &v, const Ty &ty, const JsTok &t);
    std::vector<SV> elements(const SV &coll, const JsTok &t);

    struct Target {
        enum K { Local, Data, Setting } k = Local;
        std::string name, shown;
        std::vector<py::object> idx;
        JsTok at;
    };

    // name, thisOplModel.name, name[i][j], cplex.param, thisOplModel.settings.x
    bool target_ahead();
    Target target();
    void expression_statement();
    SV read_target(const Target &tg);
    void assign(Target &tg, const std::string &op, SV v);
    // Writes one value of the model's data.
    void store(const Target &tg, const SV &v);
    void check_not_read_before(const std::string &n, const JsTok &at);
    // S.add(e): e joins the set S once, in S's order (as added, sorted or reversed)
    SV set_add(const SV &set, const std::vector<SV> &args, const JsTok &t);

    // ---- expressions (script_exec_expr.cpp)

    SV expression();
    SV logical_or();
    SV logical_and();
    SV equality();
    SV relational();
    SV additive();
    SV multiplicative();
    SV unary();
    SV primary();
    // `start`: the first token of the expression, where a refusal of its members is placed
    SV postfix(SV v, const JsTok &start);
    std::vector<SV> arguments();
    SV member(const SV &v, const std::string &m, const JsTok &t);
    SV method(const SV &v, const std::string &m, const std::vector<SV> &args, const JsTok &t);
    SV math(const std::string &m, const std::vector<SV> &args, const JsTok &t);
    // Opl.f(...): the OPL function f of the table of built-ins, on the script's values
    SV opl_call(const std::string &m, const std::vector<SV> &args, const JsTok &t);

    // ---- values (script_exec_values.cpp)

    static std::string unquote(const JsTok &t);
    bool truthy(const SV &v) const;
    double number(const SV &v, const JsTok &t) const;
    static std::string kind_name(const SV &v);
    std::string text(const SV &v) const;
    SV binary(const std::string &op, const SV &l, const SV &r, const JsTok &t) const;
    bool equal(const SV &l, const SV &r, bool strict, const JsTok &t) const;
    SV string_method(const SV &v, const std::string &m, const std::vector<SV> &args, const JsTok &t);
    py::object tuple_of_fields(const std::string &n, const std::string &type, const std::vector<SV> &args,
                               const JsTok &t);
    bool compare(const SV &l, const SV &r, const std::string &op, const JsTok &t) const;
    // The key of an array entry or a set element the script gives.
    py::object key(const SV &v, const JsTok &t) const;
};

}  // namespace qc::script
