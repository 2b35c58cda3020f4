// Statements of an execute block: `var`, blocks, `if`/`else`, `while`,
// `do`/`while`, `for (init; cond; update)`, `for (x in ...)`, `switch`, `break`/`continue`.
// Text not taken (a branch, a loop's body once it ends) is read without running it.

#include "messages.hpp"
#include "script/script_exec.hpp"

namespace qc::script {

// Reads one statement at p_ and runs it when exec_ is true. With exec_ false, under a Dry guard,
// it only moves p_ past the statement. That is how branches that are not taken and loop bodies are
// measured. The Depth guard counts the recursion, and anything deeper than kMaxScriptNesting is
// refused.
void ScriptRunner::statement() {
    Depth guard(depth_);
    const JsTok &t = cur();
    if (depth_ > kMaxScriptNesting) refuse(t, msg::kScriptTooDeep);
    step(t);
    if (at(";")) {
        ++p_;
        return;
    }
    if (at("{")) {
        ++p_;
        while (!at("}")) {
            if (cur().kind == JsTok::End) refuse(cur(), msg::kScriptBlockNotClosed);
            statement();
        }
        // Consumes the closing `}`. An unclosed block is refused at the End token before this
        // point, so p_ never runs past the tokens.
        ++p_;
        return;
    }
    if (t.kind == JsTok::Ident) {
        const std::string &w = t.text;
        if (w == "var") {
            var_statement();
            end_statement();
            return;
        }
        if (w == "if") return if_statement();
        if (w == "while") return while_statement();
        if (w == "do") return do_statement();
        if (w == "for") return for_statement();
        if (w == "switch") return switch_statement();
        if (w == "break" || w == "continue") {
            // `break` is accepted inside a loop or a switch, and `continue` only inside a loop.
            // skip_statement raises loops_ too, so a `break` in a body that is only being read dry
            // still passes this check.
            if (loops_ == 0 && (w == "continue" || switches_ == 0))
                refuse(t, "'" + w + "' outside a loop" + (w == "break" ? " or a switch" : ""));
            ++p_;
            end_statement();
            // In a dry read the keyword is checked and consumed but nothing is thrown.
            if (!exec_) return;
            // Break and Continue unwind to run_body, or, for a break, to switch_statement, which
            // catch them.
            if (w == "break") throw Break{};
            throw Continue{};
        }
        if (w == "function" || w == "try" || w == "throw" || w == "return" || w == "with" ||
            w == "let" || w == "const" || w == "new")
            refuse(t, "'" + w + "' is not in the subset");
    }
    // Any other identifier or token begins an expression statement.
    expression_statement();
    end_statement();
}

// A statement ends at `;`, which is consumed, or just before `}` or the End token. Those two are
// left for the enclosing block or caller. Any other token is refused.
void ScriptRunner::end_statement() {
    if (at(";")) {
        ++p_;
        return;
    }
    if (at("}") || cur().kind == JsTok::End) return;
    refuse(cur(), "unexpected '" + cur().text + "'");
}

void ScriptRunner::var_statement() {
    // Skips `var`. The names are read one by one, separated by commas.
    ++p_;
    for (;;) {
        const JsTok &n = cur();
        if (!ident()) refuse(n, "expected a variable name after 'var'");
        if (is_model_name(n.text)) refuse(n, "the script variable '" + n.text + "' hides the model's name");
        ++p_;
        SV v;
        if (at("=")) {
            ++p_;
            v = expression();
        }
        // In a dry read the initializer is still parsed, to move p_ past it, but no local is
        // written.
        if (exec_) {
            // Only v.k is checked, so an initializer that evaluates to undefined also keeps the
            // earlier value.
            if (v.k == SV::Undef && locals_.count(n.text)) v = locals_[n.text];  // `var x;` keeps x
            locals_[n.text] = v;
        }
        if (!at(",")) break;
        ++p_;
    }
}

// Reads the statement at p_ without running it and returns the position just after it. loops_ is
// raised so that a `break` or `continue` in a body is accepted while reading. Callers set p_
// themselves afterwards.
size_t ScriptRunner::skip_statement() {
    Dry dry(exec_, false);
    ++loops_;
    statement();
    --loops_;
    return p_;
}

// Runs the body at token index `body` once. It returns false when a `break` ended it and true when
// the body finished or hit `continue`. p_ is left wherever the body stopped, so each loop jumps to
// its saved end afterwards.
bool ScriptRunner::run_body(size_t body) {
    p_ = body;
    ++loops_;
    try {
        statement();
    } catch (Break &) {
        --loops_;
        return false;
    } catch (Continue &) {
    }
    --loops_;
    return true;
}

void ScriptRunner::if_statement() {
    ++p_;
    expect("(");
    SV c = expression();
    expect(")");
    // taken is false whenever nothing runs. So in a dry read both branches are read dry, and when
    // executing exactly one branch runs while the other is read dry.
    bool taken = exec_ && truthy(c);
    {
        Dry dry(exec_, taken);
        statement();
    }
    if (at("else")) {
        ++p_;
        Dry dry(exec_, !taken);
        statement();
    }
}

void ScriptRunner::while_statement() {
    const JsTok &t = cur();
    ++p_;
    // cond is the position of `(`. Each iteration re-reads the condition from cond + 1.
    size_t cond = p_;
    expect("(");
    {
        // This first read of the condition is dry and serves only to find its end.
        Dry dry(exec_, false);
        expression();
    }
    expect(")");
    // The body is read dry once to find end. Wherever the loop stops, whether by a false condition
    // or a break, p_ is set to end afterwards.
    size_t body = p_, end = skip_statement();
    if (exec_) {
        for (;;) {
            step(t);
            p_ = cond + 1;
            if (!truthy(expression())) break;
            if (!run_body(body)) break;
        }
    }
    p_ = end;
}

void ScriptRunner::do_statement() {
    const JsTok &t = cur();
    ++p_;
    // The body is read dry first to reach its `while`. When executing, it runs before the
    // condition is tested, so it runs at least once.
    size_t body = p_, after = skip_statement();
    p_ = after;
    if (!at("while")) refuse(cur(), "expected 'while' after the body of 'do'");
    ++p_;
    expect("(");
    size_t cond = p_;
    {
        Dry dry(exec_, false);
        expression();
    }
    expect(")");
    size_t end = p_;
    if (exec_) {
        for (;;) {
            step(t);
            if (!run_body(body)) break;
            p_ = cond;
            if (!truthy(expression())) break;
        }
    }
    p_ = end;
    // Consumes the `;` that may follow `while (...)`.
    end_statement();
}

void ScriptRunner::for_statement() {
    const JsTok &t = cur();
    ++p_;
    expect("(");
    bool with_var = at("var");
    // A `for (x in e)` or `for (var x in e)` is recognised by looking ahead for `in` after the
    // name. Anything else is the three-part form.
    if ((with_var && ident(1) && at("in", 2)) || (!with_var && ident() && at("in", 1))) return for_in(with_var);
    // for (init; cond; update) body
    if (with_var) {
        // The initializer runs once here when executing, because var_statement and
        // expression_statement follow exec_.
        var_statement();
    } else if (!at(";")) {
        expression_statement();
    }
    expect(";");
    size_t cond = p_;
    // An empty condition, as in `for (;;)`, is treated as always true.
    bool has_cond = !at(";");
    {
        Dry dry(exec_, false);
        if (has_cond) expression();
    }
    expect(";");
    size_t update = p_;
    bool has_update = !at(")");
    {
        Dry dry(exec_, false);
        if (has_update) expression_statement();
    }
    expect(")");
    size_t body = p_, end = skip_statement();
    if (exec_) {
        for (;;) {
            step(t);
            if (has_cond) {
                p_ = cond;
                if (!truthy(expression())) break;
            }
            if (!run_body(body)) break;
            // The update runs after every body that did not break. This includes a body that ended
            // in `continue`, since run_body returns true for it.
            if (has_update) {
                p_ = update;
                expression_statement();
            }
        }
    }
    p_ = end;
}

void ScriptRunner::for_in(bool with_var) {
    // Skips `var`. The `p_ += 2` below skips the loop variable and `in`.
    if (with_var) ++p_;
    const JsTok &n = cur();
    if (is_model_name(n.text)) refuse(n, "the loop variable '" + n.text + "' hides the model's name");
    p_ += 2;
    // ct, the collection's first token, is passed to elements for its messages.
    const JsTok &ct = cur();
    SV coll = expression();
    expect(")");
    size_t body = p_, end = skip_statement();
    if (exec_) {
        for (const SV &v : elements(coll, ct)) {
            step(n);
            // The loop variable is a plain local that is assigned each element in turn. It keeps
            // the last one after the loop.
            locals_[n.text] = v;
            if (!run_body(body)) break;
        }
    }
    p_ = end;
}

// switch (v) { case e: ... default: ... }: the first case whose value is
// strictly equal to v (the cases compared in order), else default, runs on
// through the clauses after it until a break.
void ScriptRunner::switch_statement() {
    // Raises switches_ for its lifetime so that `break` is accepted in clause bodies, both during
    // the dry read and during the run.
    struct Inside {
        int &n;
        explicit Inside(int &x) : n(x) { ++n; }
        ~Inside() { --n; }
        Inside(const Inside &) = delete;
        Inside &operator=(const Inside &) = delete;
    };
    struct Clause {
        size_t at;     // the `case` or `default`
        size_t label;  // the case's expression
        size_t body;   // its first statement
        bool is_default;
    };
    const JsTok &t = cur();
    ++p_;
    expect("(");
    SV v = expression();
    expect(")");
    expect("{");
    std::vector<Clause> clauses;
    size_t close;
    {
        // The first pass reads the whole block dry. It records where each clause keyword, label
        // and first statement are, and where the closing `}` is.
        Dry dry(exec_, false);
        Inside in(switches_);
        while (!at("}")) {
            if (cur().kind == JsTok::End) refuse(cur(), msg::kScriptBlockNotClosed);
            size_t kw = p_;
            if (at("case")) {
                ++p_;
                size_t label = p_;
                expression();
                expect(":");
                clauses.push_back({kw, label, p_, false});
            } else if (at("default")) {
                for (const Clause &c : clauses)
                    if (c.is_default) refuse(cur(), "a second 'default' in one 'switch'");
                ++p_;
                expect(":");
                // A default has no label, and its label field is never read.
                clauses.push_back({kw, 0, p_, true});
            } else {
                // A statement before the first `case` or `default` is refused.
                if (clauses.empty()) refuse(cur(), "expected 'case' or 'default' in 'switch'");
                statement();
            }
        }
        close = p_;
    }
    if (exec_) {
        step(t);
        // start equal to clauses.size() means no clause has matched yet, and both searches stop at
        // the first match.
        size_t start = clauses.size();
        for (size_t k = 0; k < clauses.size() && start == clauses.size(); ++k) {
            if (clauses[k].is_default) continue;
            p_ = clauses[k].label;
            // Labels are evaluated only here, in order, with strict equality, and labels after a
            // match are never evaluated. For example, `switch (2) { case 1: ... case 2: ...
            // default: ... }` evaluates 1 and then 2, which gives start = 1.
            if (equal(v, expression(), true, t)) start = k;
        }
        // default is chosen only when no case matched, wherever it stands among the clauses. With
        // no match and no default, start stays at the end and nothing runs.
        for (size_t k = 0; k < clauses.size() && start == clauses.size(); ++k)
            if (clauses[k].is_default) start = k;
        Inside in(switches_);
        try {
            for (size_t k = start; k < clauses.size(); ++k) {
                p_ = clauses[k].body;
                // Each clause runs up to the next clause's keyword, or up to the closing `}` for
                // the last one. Execution falls through into the later clauses until a Break.
                size_t stop = k + 1 < clauses.size() ? clauses[k + 1].at : close;
                while (p_ < stop) statement();
            }
        } catch (Break &) {
        }
    }
    p_ = close + 1;
}

}  // namespace qc::script
