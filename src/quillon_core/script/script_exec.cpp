// `execute` blocks before the objective and the constraints: OPL runs them
// before the model is built, and they may compute data. They run here, in an
// interpreter of that part of IBM ILOG Script: `var`, blocks, `if`/`else`,
// `while`, `do`/`while`, `for (init; cond; update)`, `for (x in set)`,
// `break`/`continue`, assignments to script variables and to the model's int,
// float and string data (whole scalars or single array entries), arithmetic,
// comparisons, string concatenation, `Math` functions, tuple fields, `.size`
// of sets and ranges, and `writeln`/`write`. Solver settings are ignored with
// a note. Anything else is refused at its statement with file, line and column.
//
// OPL initialises data declared in the model lazily, when first used: a value
// computed from data that a block changes would depend on when it was first
// read. So a block may assign only to data that nothing written before the
// block reads, and data read from the data file, which OPL reads before any
// block runs, may not be indexed by what a block assigns.

#include "script/script_exec.hpp"

#include "messages.hpp"

namespace qc::script {

void ScriptRunner::run() {
    expect("{");
    while (!at("}")) {
        if (cur().kind == JsTok::End) refuse(cur(), msg::kScriptBlockNotClosed);
        statement();
    }
}

void ScriptRunner::refuse(const JsTok &t, const std::string &what) const {
    std::string block = b_.name.empty() ? "execute block" : "execute block '" + b_.name + "'";
    qc::refuse(c_.parser.source(), t.line, t.col,
              block + ": " + what +
                  "; before the model an execute block runs in a subset of IBM ILOG Script (var, if/else, "
                  "for, while, assignments to script variables and to int, float and string data, "
                  "arithmetic, Math functions, strings, writeln)");
}

}  // namespace qc::script

namespace qc::script {

Executed run_execute(ScriptModel m, const ScriptBlock &b, size_t at_token) {
    const Token &body = m.parser.tokens().toks[at_token];
    ScriptRunner runner(m, b, js_tokens(body.sval, body.line, body.col), at_token);
    runner.run();
    return {std::move(runner.printed), std::move(runner.settings), std::move(runner.cp_settings),
            std::move(runner.assigned)};
}

}  // namespace qc::script
