// `execute` blocks before the objective and the constraints: OPL runs them
// before the model is built, and they may compute data. They run here, in an
// interpreter of that part of IBM ILOG Script: `var`, blocks, `if`/`else`,
// `while`, `do`/`while`, `for (init; cond; update)`, `for (x in set)`,
// `break`/`continue`, assignments to script variables and to the model's int,
// float and string data (whole scalars or single array entries), arithmetic,
// comparisons, string concatenation, `Math` functions, tuple fields, `.size`
// of sets and ranges, and `writeln`/`write`. Solver settings given a number
// (`cplex.tilim = 60`) go with the model as its settings (the generator hands
// on those it knows); any other is ignored with a note. Anything else is
// refused at its statement with file, line and column.
//
// OPL initialises data declared in the model lazily, when first used: a value
// computed from data that a block changes would depend on when it was first
// read. So a block may assign only to data that nothing written before the
// block reads, and data read from the data file, which OPL reads before any
// block runs, may not be indexed by what a block assigns.

#include "script_exec.hpp"

#include <cmath>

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
    qc::refuse(c_.source(), t.line, t.col,
              block + ": " + what +
                  "; before the model an execute block runs in a subset of IBM ILOG Script (var, if/else, "
                  "for, while, assignments to script variables and to int, float and string data, "
                  "arithmetic, Math functions, strings, writeln)");
}

}  // namespace qc::script

namespace qc {

void Compiler::run_execute(const ScriptBlock &b, size_t at_token) {
    const Token &body = tokens().toks[at_token];
    script::ScriptRunner runner(*this, b, js_tokens(body.sval, body.line, body.col), at_token);
    runner.run();
    // the data dictionary follows the values the block gave
    for (const std::string &n : runner.assigned) {
        Sym &s = sym(n);
        low.set_data(n, s.dims.empty() ? s.value : data_form(s.value, s.dims));
    }
    std::string block = b.name.empty() ? "execute block" : "execute block '" + b.name + "'";
    std::string place = source().name + ":" + std::to_string(b.line) + ":" + std::to_string(b.col);
    // the solver settings it gives go with the model (the generator hands on those it knows and names the others)
    for (const script::ScriptRunner::Given &g : runner.given) {
        py::dict entry;
        entry["name"] = g.name;
        entry["value"] = g.integral && std::fabs(g.value) < 9.0e15 ? py::object(py::int_(static_cast<long long>(g.value)))
                                                                 : py::object(py::float_(g.value));
        entry["place"] = source().name + ":" + std::to_string(g.line) + ":" + std::to_string(g.col);
        low.note_setting(entry);
    }
    if (!runner.settings.empty()) {
        std::string note = place + ": " + block + ": solver settings ignored (the model is solved to optimality):";
        for (size_t k = 0; k < runner.settings.size(); ++k) note += (k ? ", " : " ") + runner.settings[k];
        warn(note);
    }
    if (!runner.printed.empty()) warn(place + ": " + block + " printed:\n" + runner.printed);
}

}  // namespace qc
