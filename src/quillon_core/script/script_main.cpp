// The `main { ... }` flow-control block. One whose only effect is to generate
// and solve the model once (printing, timers, solver settings, post-processing)
// is what solving the model does anyway: it is skipped with a warning. `if`s and
// loops that only print are part of that; the model may go by another name
// (`var m = thisOplModel`), or be a sub-model made from this model's own
// definition and data (`new IloOplModel(thisOplModel.modelDefinition, cplex)`
// with `addDataSource(thisOplModel.dataElements)`, or the model's own files named
// through IloOplModelSource/IloOplDataSource): generating and solving it is
// generating and solving this model. Output files (IloOplOutputFile) are output
// only, not written. Any other script (a generate or solve in a loop or
// under an `if` on anything but the solve, a second solve, changing data,
// functions) is refused at its statement with file, line and column.
#include <cctype>
#include <filesystem>

#include "messages.hpp"
#include "script/script.hpp"

namespace qc {

// Splits script text into tokens with their line and column. A newline resets the column to 1.
// UTF-8 continuation bytes (10xxxxxx) do not advance it, so columns count characters.
std::vector<JsTok> js_tokens(const std::string &s, uint32_t line, uint32_t col) {
    std::vector<JsTok> out;
    size_t i = 0;
    auto advance = [&](size_t n) {
        for (size_t k = 0; k < n && i < s.size(); ++k, ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '\n') {
                ++line;
                col = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++col;
            }
        }
    };
    // The multi-character operators are tried in order, with `===` before `==` and `!==` before
    // `!=`. Any other character becomes a one-character Punct.
    static const char *puncts[] = {"===", "!==", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-=",
                                   "*=",  "/=",  "%=", "=>"};
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            advance(1);
            continue;
        }
        // A line comment stops before its newline, and the whitespace branch then consumes that
        // newline.
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') advance(1);
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            advance(2);
            while (i < s.size() && !(s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/')) advance(1);
            advance(2);
            continue;
        }
        JsTok t;
        t.line = line;
        t.col = col;
        size_t st = i;
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '$'))
                advance(1);
            t.kind = JsTok::Ident;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) advance(1);
            t.kind = JsTok::Num;
        } else if (c == '"' || c == '\'') {
            advance(1);
            while (i < s.size() && s[i] != c && s[i] != '\n') advance(s[i] == '\\' ? 2 : 1);
            advance(1);
            t.kind = JsTok::Str;
        } else {
            size_t n = 1;
            for (const char *p : puncts) {
                size_t m = std::char_traits<char>::length(p);
                if (s.compare(i, m, p) == 0) {
                    n = m;
                    break;
                }
            }
            advance(n);
            t.kind = JsTok::Punct;
        }
        t.text = s.substr(st, i - st);
        out.push_back(std::move(t));
    }
    // A final End token sits at the position after the text, and cur() clamps every read past the
    // end to it.
    JsTok end;
    end.line = line;
    end.col = col;
    out.push_back(end);
    return out;
}

namespace {

// Nesting of statements and expressions of a script deeper than this is refused.
constexpr int kMaxScriptNesting = 100;

// Walks a main block's tokens once without running anything. It counts generates and solves and
// records settings, output files and exports. Any statement that could change the model or its
// data, or that repeats or reorders the one generate and solve, is refused.
class MainChecker {
public:
    MainChecker(const Parser &c, std::vector<JsTok> toks) : c_(c), t_(std::move(toks)) {}

    // These are read by check_main_block after block_body returns.
    int generates = 0, solves = 0;
    std::vector<std::string> settings;
    std::vector<std::string> out_files;  // files the block writes to (not written)
    bool exports = false;                // cplex.exportModel (not written)
    // Set when a sub-model's generate is seen.
    bool through_submodel = false;

    void block_body() {
        expect("{");
        while (!at("}")) {
            if (cur().kind == JsTok::End) refuse(cur(), msg::kScriptBlockNotClosed);
            statement();
        }
        ++p_;
    }

private:
    const Parser &c_;
    std::vector<JsTok> t_;
    size_t p_ = 0;
    int depth_ = 0;
    // Names declared with var, let or const in the block, and for-in loop variables.
    std::unordered_set<std::string> locals_;
    std::unordered_set<std::string> aliases_;  // script variables holding thisOplModel
    // script variables holding this model's definition, source or data, an output file
    enum class Role { Definition, Source, Data, OutFile };
    std::unordered_map<std::string, Role> roles_;
    // sub-models of this model's definition: whether they were given the model's data
    std::unordered_map<std::string, bool> submodels_;
    int loops_ = 0;

    // Indices past the end clamp to the final End token.
    const JsTok &cur(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    // this model, by its name or by a script variable holding it
    bool this_model(size_t k = 0) const {
        const JsTok &x = cur(k);
        return x.kind == JsTok::Ident &&
               (x.text == "thisOplModel" || (aliases_.count(x.text) && !submodels_.count(x.text)));
    }
    bool at(const char *s, size_t k = 0) const {
        const JsTok &x = cur(k);
        return (x.kind == JsTok::Punct || x.kind == JsTok::Ident) && x.text == s;
    }
    [[noreturn]] void refuse(const JsTok &t, const std::string &what) const {
        qc::refuse(c_.source(), t.line, t.col,
                  "'main' block: " + what +
                      "; only a main block that generates and solves the model once (printing, timers, solver "
                      "settings) is supported, and it is skipped");
    }
    void expect(const char *s) {
        if (!at(s)) refuse(cur(), std::string("expected '") + s + "'");
        ++p_;
    }

    void statement() {
        Depth guard(depth_);
        if (depth_ > kMaxScriptNesting) refuse(cur(), msg::kScriptTooDeep);
        const JsTok &t = cur();
        if (at(";")) {
            ++p_;
            return;
        }
        if (at("{")) {
            block_body();
            return;
        }
        if (t.kind == JsTok::Ident) {
            const std::string &w = t.text;
            if (w == "for" || w == "while" || w == "do") {
                loop_statement();
                return;
            }
            // Inside a loop these are accepted. Outside one they fall through to the refusal
            // below.
            if ((w == "break" || w == "continue") && loops_ > 0) {
                ++p_;
                end_statement();
                return;
            }
            if (w == "function" || w == "switch" || w == "try" || w == "throw" || w == "return" || w == "break" ||
                w == "continue" || w == "with")
                refuse(t, "'" + w + "' is flow control the model cannot express");
            if (w == "if") {
                if_statement();
                return;
            }
            if (w == "var" || w == "let" || w == "const") {
                ++p_;
                for (;;) {
                    if (cur().kind != JsTok::Ident) refuse(cur(), "expected a variable name after '" + w + "'");
                    std::string local = cur().text;
                    locals_.insert(local);
                    ++p_;
                    // Redeclaring a name drops any role, sub-model or alias it held before the new
                    // value is read.
                    roles_.erase(local);
                    submodels_.erase(local);
                    aliases_.erase(local);
                    if (at("=")) {
                        ++p_;
                        // `var m = thisOplModel;`: another name of the model
                        if (at("thisOplModel") && ends(1)) aliases_.insert(local);
                        // construction recognises and consumes a known value. Anything else is
                        // read as an ordinary expression.
                        if (!construction(local)) expression();
                    }
                    if (!at(",")) break;
                    ++p_;
                }
                end_statement();
                return;
            }
        }
        expression_statement();
    }

    bool ends(size_t k) const { return at(";", k) || at(",", k) || at("}", k) || cur(k).kind == JsTok::End; }

    // The file a script names as the model's own `actual` file (relative to the
    // model's directory or to the working directory).
    bool same_file(const std::string &written, const std::string &actual) const {
        namespace fs = std::filesystem;
        std::error_code ec;
        // If the model's own path cannot be resolved, no name is taken to match it.
        fs::path want = fs::weakly_canonical(fs::path(actual), ec);
        if (ec) return false;
        // The written name is tried relative to the working directory and then relative to the
        // model file's directory.
        for (fs::path cand : {fs::path(written), fs::path(c_.model_source().name).parent_path() / written}) {
            fs::path got = fs::weakly_canonical(cand, ec);
            if (!ec && got == want) return true;
        }
        return false;
    }

    std::string string_argument(const std::string &made) {
        if (cur().kind != JsTok::Str) refuse(cur(), made + " takes a file name written as a string here");
        const std::string &q = cur().text;
        // The quotes are stripped. Escapes are refused rather than decoded, so the compared name
        // is the literal text.
        std::string name = q.size() >= 2 ? q.substr(1, q.size() - 2) : std::string();
        if (name.find('\\') != std::string::npos) refuse(cur(), "a file name with escapes");
        ++p_;
        return name;
    }

    // `local = <this model's definition, data or source, a sub-model of it, an
    // output file>`: read and given its role; false where the value is none of these
    bool construction(const std::string &local) {
        // `local = thisOplModel.modelDefinition` or `.dataElements`, with nothing after it, gives
        // the local that role.
        if (this_model() && at(".", 1) && (at("modelDefinition", 2) || at("dataElements", 2)) && ends(3)) {
            roles_[local] = at("modelDefinition", 2) ? Role::Definition : Role::Data;
            p_ += 3;
            return true;
        }
        // Only `new Name(` for six known classes is read here. Anything else returns false and is
        // read as an expression, where primary refuses any `new` other than Date.
        if (!at("new") || cur(1).kind != JsTok::Ident || !at("(", 2)) return false;
        // refusals are placed at `new` and name what it makes
        const JsTok &t = cur();
        const std::string made = "'new " + cur(1).text + "'";
        const std::string what = cur(1).text;
        if (what != "IloOplModelSource" && what != "IloOplModelDefinition" && what != "IloOplDataSource" &&
            what != "IloOplModel" && what != "IloOplOutputFile" && what != "IloCplex")
            return false;
        // Skips `new`, the class name and `(`.
        p_ += 3;
        if (what == "IloCplex") {
            // `var cplex = new IloCplex();`: the engine that solves the model once, made before it is used
            if (local != "cplex") refuse(t, made + ": an engine other than 'cplex'");
            // The engine must be made before any generate or solve is counted.
            if (generates > 0 || solves > 0) refuse(t, made + " after the model is generated");
            expect(")");
            return true;
        }
        if (what == "IloOplModelSource") {
            std::string file = string_argument(made);
            if (!same_file(file, c_.model_source().name))
                refuse(t, made + ": the model source '" + file + "' is not this model's file, so its solve is not this model's");
            roles_[local] = Role::Source;
        } else if (what == "IloOplDataSource") {
            std::string file = string_argument(made);
            if (!c_.data_source() || !same_file(file, c_.data_source()->name))
                refuse(t, made + ": the data source '" + file + "' is not the data file the model is solved with" +
                              (c_.data_source() ? "" : " (none is given)"));
            roles_[local] = Role::Data;
        } else if (what == "IloOplModelDefinition") {
            // The definition must be made from a variable whose role is Source, optionally with
            // `settings` as a second argument.
            auto it = roles_.find(cur().text);
            if (cur().kind != JsTok::Ident || it == roles_.end() || it->second != Role::Source ||
                !(at(",", 1) || at(")", 1)))
                refuse(t, made + " of something other than this model's source");
            ++p_;
            if (at(",")) {
                ++p_;
                if (!at("settings") || !at(")", 1)) refuse(t, made + " with settings other than 'settings'");
                ++p_;
            }
            roles_[local] = Role::Definition;
        } else if (what == "IloOplModel") {
            auto it = roles_.find(cur().text);
            bool def = cur().kind == JsTok::Ident && it != roles_.end() && it->second == Role::Definition;
            bool this_def = this_model() && at(".", 1) && at("modelDefinition", 2);
            if (!def && !this_def) refuse(t, made + ": a sub-model of a definition other than this model's");
            // Skips the definition variable, or the three tokens `thisOplModel . modelDefinition`.
            // Then `, cplex` must follow.
            p_ += this_def ? 3 : 1;
            if (!at(",") || !at("cplex", 1)) refuse(t, made + ": a sub-model that is not solved by 'cplex'");
            p_ += 2;
            // The sub-model starts without data. As an alias, its name is read as thisOplModel by
            // path() and primary(), except where submodel_call handles it first.
            submodels_[local] = false;
            aliases_.insert(local);
        } else {
            // An output file: its name is recorded, and an optional second argument is read as an
            // expression.
            out_files.push_back(string_argument(made));
            if (at(",")) {
                ++p_;
                expression();
            }
            roles_[local] = Role::OutFile;
        }
        expect(")");
        return true;
    }

    // m.addDataSource(d) on a sub-model, d this model's data; m.generate() once it has them
    bool submodel_call() {
        auto it = submodels_.find(cur().text);
        if (it == submodels_.end() || !at(".", 1)) return false;
        const JsTok &t = cur();
        if (at("addDataSource", 2)) {
            p_ += 3;
            expect("(");
            auto r = roles_.find(cur().text);
            bool data = cur().kind == JsTok::Ident && r != roles_.end() && r->second == Role::Data && at(")", 1);
            bool this_data = this_model() && at(".", 1) && at("dataElements", 2) && at(")", 3);
            if (!data && !this_data) refuse(cur(), "data other than this model's own added to the sub-model '" + t.text + "'");
            if (it->second) refuse(t, "the data of the sub-model '" + t.text + "' added twice");
            if (generates > 0) refuse(t, "data added after the model is generated");
            p_ += this_data ? 3 : 1;
            expect(")");
            it->second = true;
            return true;
        }
        if (at("generate", 2) && at("(", 3)) {
            // A sub-model may be generated without added data only when the model itself is solved
            // with no data file.
            if (!it->second && c_.data_source())
                refuse(t, "the sub-model '" + t.text + "' is generated without the model's data ('addDataSource')");
            through_submodel = true;
        }
        return false;
    }

    void end_statement() {
        if (at(";")) {
            ++p_;
            return;
        }
        if (at("}") || cur().kind == JsTok::End) return;
        refuse(cur(), "unexpected '" + cur().text + "'");
    }

    // if (cplex.solve()) A else B: the one solve, with printing in its branches;
    // an `if` on anything else holds no generate or solve
    void if_statement() {
        const JsTok &t = cur();
        ++p_;
        expect("(");
        size_t cond = p_;
        while (at("!")) ++p_;
        // The condition must be exactly `cplex.solve()`. Anything more, such as `cplex.solve() &&
        // x`, takes the other path.
        bool solve_test = at("cplex") && at(".", 1) && at("solve", 2) && at("(", 3) && at(")", 4) && at(")", 5);
        // For any other condition, the condition and both branches may not generate or solve. The
        // counts taken before and after show whether they did.
        if (!solve_test) {
            p_ = cond;
            int before = solves + generates;
            expression();
            expect(")");
            statement();
            if (at("else")) {
                ++p_;
                statement();
            }
            if (solves + generates != before) refuse(t, msg::kIfOnOtherThanSolve);
            return;
        }
        // The solve in the condition is counted here, and `p_ += 5` skips `cplex . solve ( )`.
        count_solve(cur());
        p_ += 5;
        expect(")");
        int before = solves + generates;
        statement();
        if (at("else")) {
            ++p_;
            statement();
        }
        // Neither branch of the solve test may generate or solve again.
        if (solves + generates != before) refuse(t, msg::kGenerateAfterSolve);
    }

    // for (init; cond; update), for ([var] x in e), while (c), do ... while (c):
    // printing the results, with no generate or solve inside
    void loop_statement() {
        // The counts are compared after the whole loop has been read, so a generate or solve
        // anywhere in it is refused at the loop's keyword.
        const JsTok &t = cur();
        std::string w = t.text;
        int before = solves + generates;
        ++p_;
        ++loops_;
        if (w == "do") {
            statement();
            if (!at("while")) refuse(cur(), "expected 'while' after the body of 'do'");
            ++p_;
            expect("(");
            expression();
            expect(")");
            end_statement();
        } else {
            expect("(");
            if (w == "for") {
                bool with_var = at("var");
                if ((with_var && cur(1).kind == JsTok::Ident && at("in", 2)) ||
                    (!with_var && cur().kind == JsTok::Ident && at("in", 1))) {
                    if (with_var) ++p_;
                    // The loop variable becomes a local, so timer calls on it are accepted later.
                    locals_.insert(cur().text);
                    p_ += 2;
                    expression();
                } else {
                    if (with_var) {
                        ++p_;
                        for (;;) {
                            if (cur().kind != JsTok::Ident) refuse(cur(), "expected a variable name after 'var'");
                            locals_.insert(cur().text);
                            ++p_;
                            if (at("=")) {
                                ++p_;
                                expression();
                            }
                            if (!at(",")) break;
                            ++p_;
                        }
                    } else if (!at(";")) {
                        expression_statement_body();
                    }
                    expect(";");
                    if (!at(";")) expression();
                    expect(";");
                    // The update may be an assignment such as `i++`, so it is read as an
                    // expression statement.
                    if (!at(")")) expression_statement_body();
                }
            } else {
                expression();
            }
            expect(")");
            statement();
        }
        --loops_;
        if (solves + generates != before)
            refuse(t, "a loop ('" + w + "') that generates or solves is flow control the model cannot express");
    }

    // A solve needs an earlier generate, and only one solve is allowed.
    void count_solve(const JsTok &t) {
        if (generates == 0) refuse(t, msg::kSolvedBeforeGenerate);
        if (++solves > 1) refuse(t, msg::kSecondSolve);
    }

    void expression_statement() {
        expression_statement_body();
        end_statement();
    }

    // target = value, target op= value, target++ / ++target, or an expression
    void expression_statement_body() {
        // The assignment forms are tried first. If the target path is not followed by an
        // assignment operator, p_ goes back to start and the whole thing is read as an expression.
        size_t start = p_;
        const JsTok &t = cur();
        if (at("++") || at("--")) {
            ++p_;
            std::string target = path();
            assigned(t, target);
            return;
        }
        if (cur().kind == JsTok::Ident) {
            std::string target = path();
            if (at("=") || at("+=") || at("-=") || at("*=") || at("/=") || at("%=")) {
                ++p_;
                assigned(t, target);
                expression();
                return;
            }
            if (at("++") || at("--")) {
                ++p_;
                assigned(t, target);
                return;
            }
            p_ = start;
        }
        expression();
    }

    // one `.member` or `[index]` step after a name, added to `name`; false where none follows
    bool member_step(std::string &name) {
        // `.x` appends ".x", and an index appends "[]" whatever it is, so `a[i].b` becomes
        // "a[].b".
        if (at(".") && cur(1).kind == JsTok::Ident) {
            name += "." + cur(1).text;
            p_ += 2;
            return true;
        }
        if (!at("[")) return false;
        ++p_;
        expression();
        expect("]");
        name += "[]";
        return true;
    }

    // a dotted name with indices, read as an assignment target
    std::string path() {
        if (cur().kind != JsTok::Ident) refuse(cur(), "unexpected '" + cur().text + "'");
        // A variable that holds the model is written as thisOplModel, so targets and calls are
        // matched against one spelling.
        std::string out = aliases_.count(cur().text) ? "thisOplModel" : cur().text;
        ++p_;
        while (member_step(out)) {
        }
        return out;
    }

    void assigned(const JsTok &t, const std::string &target) {
        // A bare local may be given a new value, and it loses any role it had. An entry of a
        // local, such as `row[0] = 1`, has the target "row[]" and is refused below.
        if (locals_.count(target)) {  // a script variable of its own: no longer what it held
            roles_.erase(target);
            if (submodels_.erase(target) || aliases_.count(target))
                refuse(t, "the model's name '" + target + "' given another value");
            return;
        }
        // `cplex.x = ...`, with one property and no index, is a solver setting. `cplex.a.b` and
        // `cplex[i]` fall through to the refusal.
        if (target.rfind("cplex.", 0) == 0 && target.find('.', 6) == std::string::npos &&
            target.find('[') == std::string::npos) {
            settings.push_back(target);
            return;
        }
        // an OPL setting of the run (mainEndEnabled, displayPrecision, ...): not of the model
        const std::string opl_settings = "thisOplModel.settings.";
        if (target.rfind(opl_settings, 0) == 0 && target.find('.', opl_settings.size()) == std::string::npos &&
            target.find('[') == std::string::npos) {
            settings.push_back(target);
            return;
        }
        // Any other target is refused, whole model names and entries of locals alike.
        refuse(t, "the assignment to '" + target + "' changes the model or its data");
    }

    // Expressions: any reads, and only the calls and constructions that have no
    // effect on the model.
    void expression() {
        // Operators are read as a flat sequence with no precedence, since only the calls and
        // assignments inside matter. After `?`, the part after `:` is read as one unary and the
        // loop goes on.
        Depth guard(depth_);
        if (depth_ > kMaxScriptNesting) refuse(cur(), msg::kScriptTooDeep);
        unary();
        for (;;) {
            static const char *bin[] = {"+",  "-",  "*",  "/",   "%",   "==", "!=", "===", "!==", "<",
                                        "<=", ">",  ">=", "&&",  "||"};
            bool found = false;
            for (const char *b : bin)
                if (at(b)) found = true;
            if (at("?")) {
                ++p_;
                expression();
                expect(":");
                unary();
                continue;
            }
            if (!found) return;
            ++p_;
            unary();
        }
    }

    void unary() {
        while (at("!") || at("-") || at("+") || at("typeof")) ++p_;
        // An assignment or `++`/`--` in the middle of an expression is refused.
        if (at("++") || at("--") || at("=")) refuse(cur(), msg::kAssignmentInExpression);
        primary();
    }

    void primary() {
        const JsTok &t = cur();
        if (t.kind == JsTok::Num || t.kind == JsTok::Str) {
            ++p_;
            return;
        }
        if (at("(")) {
            ++p_;
            expression();
            expect(")");
            // Calls on a parenthesised value get a name that starts with ".", which matches none
            // of the accepted calls.
            postfix("", t);
            return;
        }
        if (at("[")) {
            ++p_;
            expressions_to("]");
            return;
        }
        if (at("new")) {
            ++p_;
            // Only `new Date` or `new Date()` may appear in an expression. The model classes are
            // accepted only as a whole var value.
            if (!at("Date")) refuse(t, "'new " + cur().text + "' in the script");
            ++p_;
            if (at("(")) {
                ++p_;
                expect(")");
            }
            postfix("Date", t);
            return;
        }
        if (t.kind == JsTok::Ident) {
            if (t.text == "function") refuse(t, msg::kScriptFunction);
            if (submodel_call()) return;
            // An alias of the model is matched as thisOplModel by call().
            std::string name = aliases_.count(t.text) ? "thisOplModel" : t.text;
            ++p_;
            postfix(name, t);
            return;
        }
        refuse(t, "unexpected '" + t.text + "'");
    }

    // A list of expressions separated by commas, up to its closing `close`.
    void expressions_to(const char *close) {
        while (!at(close)) {
            expression();
            if (!at(",")) break;
            ++p_;
        }
        expect(close);
    }

    // Builds the dotted name and checks each call by the name up to it, then appends "()". In
    // `cplex.getObjValue().toFixed(2)`, the second call therefore has the owner
    // "cplex.getObjValue()".
    void postfix(std::string name, const JsTok &start) {
        for (;;) {
            if (member_step(name)) {
                continue;
            } else if (at("(")) {
                // The call is checked and counted before its arguments are read.
                call(start, name);
                ++p_;
                expressions_to(")");
                name += "()";
            } else {
                if (at("++") || at("--") || at("=") || at("+=") || at("-=") || at("*=") || at("/="))
                    refuse(cur(), msg::kAssignmentInExpression);
                return;
            }
        }
    }

    void call(const JsTok &t, const std::string &name) {
        if (name == "thisOplModel.generate") {
            // Only one generate is allowed, and only before any solve.
            if (solves > 0 || ++generates > 1) refuse(t, msg::kSecondGenerate);
            return;
        }
        if (name == "cplex.solve") {
            count_solve(t);
            return;
        }
        auto last = name.rfind('.');
        std::string method = last == std::string::npos ? name : name.substr(last + 1);
        std::string owner = last == std::string::npos ? "" : name.substr(0, last);
        if (name == "writeln" || name == "write" || name == "thisOplModel.postProcess" || name == "cplex.end" ||
            name == "thisOplModel.end" || name == "thisOplModel.printSolution")
            return;
        // Any `cplex.get...` method is a read.
        if (owner == "cplex" && method.rfind("get", 0) == 0) return;  // reading the solver's results
        if (name == "cplex.exportModel") {
            exports = true;
            return;
        }
        // A variable with a role may be ended, and an output file may also be written and closed.
        auto role = roles_.find(owner);
        if (role != roles_.end()) {
            if (method == "end") return;
            if (role->second == Role::OutFile && (method == "writeln" || method == "write" || method == "close"))
                return;  // output only
        }
        // Math and Opl functions are accepted, except those whose names begin with "set".
        if (owner == "Math" || owner == "Opl") {
            if (method.rfind("set", 0) == 0) refuse(t, "'" + name + "()' in the script");
            return;
        }
        // the time of a Date (a timer)
        if ((method == "getTime" || method == "getSeconds" || method == "getMilliseconds" || method == "toString") &&
            (owner == "Date" || locals_.count(owner)))
            return;
        refuse(t, "the call '" + name + "()' (only generate, solve, postProcess, printing and timers can be skipped)");
    }
};

}  // namespace

namespace script {

namespace {
// A per-thread flag. While it is on, check_main_block does nothing.
thread_local bool g_main_apart = false;
}

// Guards nest: each keeps the previous value, turns the flag on when asked or when it is already
// on, and restores the previous value on destruction.
MainApart::MainApart(bool on) : was(g_main_apart) { g_main_apart = g_main_apart || on; }
MainApart::~MainApart() { g_main_apart = was; }
bool main_runs_apart() { return g_main_apart; }

// Tokens start at the body token's line and column. After the whole block is read, a block with no
// solve is refused. Otherwise a warning lists what is skipped and not done.
void check_main_block(const Parser &ps, const Token &start, const Token &body) {
    if (main_runs_apart()) return;
    MainChecker check(ps, js_tokens(ps.tokens().sval(body), body.line, body.col));
    check.block_body();
    if (check.solves == 0)
        refuse(ps.source(), start.line, start.col,
               "'main' block at line " + std::to_string(start.line) +
                   " never solves the model (no 'cplex.solve()'); only a main block that generates and solves the "
                   "model once is supported, and it is skipped");
    // Starts the warning at the main block's position, then adds the sub-model, output files,
    // export and settings as they apply.
    std::string note = ps.where(start) + ": 'main' block skipped: it generates and solves the model once, as solving "
                                      "the model does";
    if (check.through_submodel) note += " (through a sub-model of the same model and data)";
    if (!check.out_files.empty()) {
        note += "; output files not written:";
        for (size_t k = 0; k < check.out_files.size(); ++k) note += (k ? ", " : " ") + check.out_files[k];
    }
    if (check.exports) note += "; the model is not exported ('cplex.exportModel')";
    if (!check.settings.empty()) {
        note += "; solver settings ignored (the model is solved to optimality):";
        for (size_t k = 0; k < check.settings.size(); ++k) note += (k ? ", " : " ") + check.settings[k];
    }
    warn(note);
}

}  // namespace script
}  // namespace qc
