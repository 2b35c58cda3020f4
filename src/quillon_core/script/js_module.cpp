// The script engine on its own, for the tests of the language:
// quillon_core._run_script(text, max_steps=None) runs a script with no model
// and returns what it printed; an error is an OPLSyntaxError at the script's
// line and column, with the functions it was called through.
#include "front.hpp"
#include "parse/lexer.hpp"
#include "script/js.hpp"

namespace qc {

namespace {

struct PrintingHost : js::Host {
    std::string out;
    void print(const std::string &text) override { out += text; }
};

}  // namespace

py::object run_script_text(qcore::Args &a) {
    if (!qcore::is_str(a[0])) qcore::raise(PyExc_TypeError, "the script must be a str");
    std::string text = py::cast<std::string>(a[0]);
    js::Limits lim = js::Limits::from_environment();
    if (!qcore::is_none(a[1])) {
        long long n = py::cast<long long>(a[1]);
        if (n < 1) qcore::raise(PyExc_ValueError, "max_steps must be at least 1");
        lim.max_steps = n;
    }
    PrintingHost host;
    try {
        js::Interp in(host, lim);
        in.run(text);
    } catch (const js::ScriptError &e) {
        std::string msg = e.message;
        for (const std::string &c : e.chain) msg += "\n  " + c;
        Source src("<script>", text);
        syntax_error(src, e.line, e.col, msg);
    }
    return py::str(host.out);
}

}  // namespace qc
