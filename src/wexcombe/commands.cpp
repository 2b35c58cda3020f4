// main() and its commands: one function per command, each returning the exit
// status (the solve command's impossible output branch returns none). Each
// guarded region catches the Exception family only, prints one line on
// standard error and returns its status; everything else propagates.
#include "wexcombe.hpp"

#include <cstdio>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace wx {
namespace {

using Status = std::optional<int>;

py::object call_kw(const py::object &fn, const py::tuple &args, const py::dict &kw) {
    return qcore::steal(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

// Runs `body`; an exception of the Exception family becomes the line
// prefix + str(e) on standard error and `status`.
template <class Body>
Status guarded(const char *prefix, int status, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object line = concat(prefix, e.value());
        print_error(line);
        return status;
    }
}

// Python's sys.stdout flushed; any error of the flush is dropped and an error
// already pending is kept as it was.
void flush_python_stdout() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (out && out != Py_None) {
        PyObject *r = PyObject_CallMethod(out, "flush", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// While it lives, what is written to the process's standard output (file
// descriptor 1) goes to standard error: the solver library prints progress
// lines of its own there, and the solve command's standard output is its JSON
// and nothing else.
class StdoutToStderr {
public:
    StdoutToStderr() {
#ifndef _WIN32
        flush_python_stdout();
        std::fflush(stdout);
        saved_ = ::dup(1);
        if (saved_ >= 0 && ::dup2(2, 1) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
#endif
    }
    ~StdoutToStderr() {
#ifndef _WIN32
        if (saved_ < 0) return;
        flush_python_stdout();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
#endif
    }
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;

private:
    int saved_ = -1;
};

// A solve result that is no solution is an error: None, or a dictionary whose
// status is ERROR.
void check_solve_result(const py::object &results) {
    if (qcore::is_none(results)) fail(kNoResult);
    if (qcore::is_dict(results) && equals(qcore::get(results, "status"), "ERROR")) {
        py::object message = qcore::get(results, "message");
        if (qcore::truthy(message)) fail(concat(kErrorStatus, concat(": ", message)));
        fail(kErrorStatus);
    }
}

py::object solver_key(const py::object &choice) { return text(equals(choice, "gurobi") ? "gurobi" : "scipy"); }

// Adds model_name and llm_provider (in that order) when their options are true.
void optional_llm_keywords(py::dict &kw, const py::object &args) {
    if (qcore::truthy(arg_or(args, "llm_model", py::none()))) kw["model_name"] = args.attr("llm_model");
    if (qcore::truthy(arg_or(args, "provider", py::none()))) kw["llm_provider"] = args.attr("provider");
}

// `directory / name` with Python's `/` operator.
py::object join(const py::object &directory, const py::object &name) {
    return qcore::steal(PyNumber_TrueDivide(directory.ptr(), name.ptr()));
}

// A solver that Ctrl-C left running in native code: the process ends at once
// with `status` rather than shut the interpreter down under it.
void leave_if_solver_running(int status) {
    py::module_::import("quillon._solve").attr("leave_if_solver_running")(status);
}

void launch_ide(const py::object &debug) {
    py::dict kw;
    kw["debug"] = debug;
    py::object ide = call_kw(lookup("OPLIDE"), py::tuple(), kw);
    ide.attr("mainloop")();
    leave_if_solver_running(0);
}

// ---- solve ------------------------------------------------------------------
Status cmd_solve(const py::object &args) {
    py::object Path = lookup("Path");
    py::object model_path = Path(args.attr("model"));
    py::object data_arg = args.attr("data");
    py::object data_path = qcore::truthy(data_arg) ? Path(data_arg) : py::none();
    if (!qcore::truthy(model_path.attr("exists")())) {
        print_error(concat(kModelNotFound, model_path));
        return 2;
    }
    if (qcore::truthy(data_path) && !qcore::truthy(data_path.attr("exists")())) {
        print_error(concat(kDataNotFound, data_path));
        return 2;
    }
    py::object key = solver_key(args.attr("solver"));
    return guarded(kSolveFailed, 1, [&]() -> Status {
        if (equals(args.attr("out"), "json")) {
            py::object results;
            {
                StdoutToStderr quiet;
                results = lookup("_run_solve")(model_path, data_path, key);
            }
            check_solve_result(results);
            py::object out_text = to_json(results);
            emit(args.attr("out_file"), out_text);
            return 0;
        }
        if (equals(args.attr("out"), "py")) {
            py::object code = lookup("_export_py")(model_path, data_path, key);
            if (qcore::is_none(code)) fail(kNoCode);
            emit(args.attr("out_file"), code);
            return 0;
        }
        return std::nullopt;
    });
}

// ---- genai insight ----------------------------------------------------------
Status cmd_insight(const py::object &args) {
    py::object prompt = args.attr("prompt");
    py::object provider = arg_or(args, "provider", py::none());
    py::object llm_model = arg_or(args, "llm_model", py::none());
    py::object iterations = arg_or(args, "iterations", py::int_(5));
    py::object key = solver_key(arg_or(args, "solver", text("highs")));

    py::object os = qcore::import("os");
    py::object datetime = qcore::import("datetime").attr("datetime");
    py::object display_ts = datetime.attr("now")().attr("strftime")(text("%Y-%m-%d %H:%M:%S"));
    py::object safe_ts = display_ts.attr("replace")(text(":"), text("-")).attr("replace")(text(" "), text("_"));
    py::object Path = lookup("Path");
    py::object tmp_dir = join(Path(os.attr("getcwd")()), text("tmp"));
    py::dict mkdir_kw;
    mkdir_kw["parents"] = true;
    mkdir_kw["exist_ok"] = true;
    call_kw(tmp_dir.attr("mkdir"), py::tuple(), mkdir_kw);
    py::object base_name = concat("gen_quillon_", safe_ts);
    auto in_tmp = [&](const py::object &stem, const char *ext) {
        return join(tmp_dir, qcore::steal(PyUnicode_Concat(stem.ptr(), text(ext).ptr())));
    };
    py::object model_path = in_tmp(base_name, ".mod");
    py::object data_path = in_tmp(base_name, ".dat");
    for (long i = 1;; ++i) {
        if (!qcore::truthy(model_path.attr("exists")()) && !qcore::truthy(data_path.attr("exists")())) break;
        py::object stem = qcore::steal(PyUnicode_Concat(base_name.ptr(), concat("_", py::int_(i)).ptr()));
        model_path = in_tmp(stem, ".mod");
        data_path = in_tmp(stem, ".dat");
    }

    Status failed = guarded(kGenerationFailed, 4, [&]() -> Status {
        py::dict gen_kwargs;
        if (qcore::truthy(llm_model)) gen_kwargs["model_name"] = llm_model;
        if (qcore::truthy(provider)) gen_kwargs["llm_provider"] = provider;
        py::object generate = lookup("generative_solve");
        py::tuple pos = py::make_tuple(prompt, qcore::steal(PyObject_Str(model_path.ptr())),
                                       qcore::steal(PyObject_Str(data_path.ptr())));
        py::dict kw;
        kw["iterations"] = iterations;
        kw["return_statistics"] = true;
        for (auto item : gen_kwargs) kw[item.first] = item.second;
        py::object stats = call_kw(generate, pos, kw);
        return std::nullopt;
    });
    if (failed) return failed;

    py::object results;
    failed = guarded(kGeneratedSolveFailed, 1, [&]() -> Status {
        py::object run = lookup("_run_solve");
        results = run(Path(model_path), Path(data_path), key);
        check_solve_result(results);
        return std::nullopt;
    });
    if (failed) return failed;

    // The solution explained in plain language, as a markdown report.
    py::object sol_text = to_json(results);
    py::object feedback_prompt = qcore::steal(PyUnicode_Concat(text(kTranslateRequest).ptr(), sol_text.ptr()));
    py::object feedback;
    failed = guarded(kTranslationFailed, 4, [&]() -> Status {
        py::dict fb_kwargs;
        if (qcore::truthy(llm_model)) fb_kwargs["model_name"] = llm_model;
        if (qcore::truthy(provider)) fb_kwargs["llm_provider"] = provider;
        py::object ask = lookup("generative_feedback");
        py::tuple pos = py::make_tuple(feedback_prompt, qcore::steal(PyObject_Str(model_path.ptr())),
                                       qcore::steal(PyObject_Str(data_path.ptr())));
        feedback = call_kw(ask, pos, fb_kwargs);
        return std::nullopt;
    });
    if (failed) return failed;

    py::object summary;
    if (qcore::is_dict(feedback)) {
        summary = feedback.attr("get")(text("feedback"));
        if (!qcore::truthy(summary)) summary = feedback.attr("get")(text("summary"));
        if (!qcore::truthy(summary)) {
            py::dict kw;
            kw["indent"] = 2;
            summary = lookup("json").attr("dumps")(feedback, **kw);
        }
    } else {
        summary = qcore::steal(PyObject_Str(feedback.ptr()));
    }
    py::object prompt_text;
    if (qcore::is_str(prompt)) {
        prompt_text = prompt;
    } else {
        try {
            prompt_text = to_json(prompt);
        } catch (py::error_already_set &e) {
            // what json cannot write (TypeError) or a circular value (ValueError)
            if (!qcore::is_one_of(e, {PyExc_TypeError, PyExc_ValueError})) throw;
            prompt_text = qcore::steal(PyObject_Str(prompt.ptr()));
        }
    }
    py::object md = qcore::steal(PyNumber_Add(text("# GenAI Insight\n\n").ptr(), text("## Problem Description\n\n").ptr()));
    md = qcore::steal(PyNumber_InPlaceAdd(md.ptr(), qcore::steal(PyNumber_Add(prompt_text.ptr(), text("\n\n").ptr())).ptr()));
    md = qcore::steal(PyNumber_InPlaceAdd(md.ptr(), text("## Insight\n\n").ptr()));
    md = qcore::steal(PyNumber_InPlaceAdd(md.ptr(), qcore::steal(PyNumber_Add(summary.ptr(), text("\n").ptr())).ptr()));
    emit(arg_or(args, "out_file", py::none()), md);
    return 0;
}

// ---- genai list-models / list-methods -----------------------------------------
Status cmd_list_models(const py::object &args) {
    py::object provider = args.attr("provider");
    py::object prefix = arg_or(args, "prefix", py::none());
    try {
        const char *fn = equals(provider, "openai")   ? "list_openai_models"
                         : equals(provider, "google") ? "list_gemini_models"
                                                      : "list_ollama_models";
        py::object list = lookup(fn);
        py::object models;
        if (qcore::truthy(prefix)) {
            py::dict kw;
            kw["prefix"] = prefix;
            models = call_kw(list, py::tuple(), kw);
        } else {
            models = list();
        }
        py::object joined = qcore::steal(PyUnicode_Join(text("\n").ptr(), models.ptr()));
        builtin_print()(joined);
        return 0;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object head = concat(kListingFailed, provider);
        py::object line = qcore::steal(PyUnicode_Concat(head.ptr(), concat(": ", e.value()).ptr()));
        print_error(line);
        return 3;
    }
}

Status cmd_list_methods() {
    static const char *const methods[][2] = {
        {"Korvane", "quillon_generative"},
        {"Standard", "quillon_standard"},
        {"Chain of Thought", "quillon_chain_of_thought"},
        {"Tree of Thoughts", "quillon_tree_of_thoughts"},
        {"CAFA", "quillon_cafa"},
        {"Chain of Experts", "quillon_chain_of_experts"},
        {"Reflexion", "quillon_reflexion"},
    };
    for (const auto &m : methods) builtin_print()(text((std::string(m[0]) + ": " + m[1]).c_str()));
    return 0;
}

// ---- genai generate -----------------------------------------------------------
Status cmd_generate(const py::object &args) {
    py::object prompt = args.attr("prompt");
    py::object model_out = args.attr("model_file");
    py::object data_out = args.attr("data_file");
    return guarded(kGenerateFailed, 4, [&]() -> Status {
        py::dict gen_kwargs2;
        optional_llm_keywords(gen_kwargs2, args);
        py::object generate = lookup("generative_solve");
        py::dict kw;
        kw["iterations"] = arg_or(args, "iterations", py::int_(5));
        kw["return_statistics"] = true;
        for (auto item : gen_kwargs2) kw[item.first] = item.second;
        py::object value = call_kw(generate, py::make_tuple(prompt, model_out, data_out), kw);
        py::object out_text = to_json(value);
        emit(arg_or(args, "out_file", py::none()), out_text);
        return 0;
    });
}

// ---- genai ask ------------------------------------------------------------------
Status cmd_ask(const py::object &args) {
    py::object prompt = args.attr("prompt");
    py::object model_file = args.attr("model_file");
    py::object data_file = args.attr("data_file");
    return guarded(kAskFailed, 4, [&]() -> Status {
        py::dict fb_kwargs2;
        optional_llm_keywords(fb_kwargs2, args);
        py::object ask = lookup("generative_feedback");
        py::object feedback = call_kw(ask, py::make_tuple(prompt, model_file, data_file), fb_kwargs2);
        py::object out_text = to_json(feedback);
        emit(arg_or(args, "out_file", py::none()), out_text);
        return 0;
    });
}

}  // namespace

namespace {

py::object run_main(const py::object &argv);

}  // namespace

// main(argv=None) -> int. Ctrl-C anywhere in a command ends it with one line
// on standard error and the status 130 (128 + SIGINT), as shells report it.
py::object main_entry(qcore::Args &a) {
    try {
        return run_main(a[0]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        print_error(kInterrupted);
        leave_if_solver_running(kInterruptedStatus);
        return py::int_(kInterruptedStatus);
    }
}

namespace {

py::object run_main(const py::object &argv) {
    py::object parser = build_parser();
    py::object args = parser.attr("parse_args")(argv);

    if (!qcore::truthy(args.attr("command"))) {
        launch_ide(py::bool_(false));
        return py::int_(0);
    }
    if (equals(args.attr("command"), "ide")) {
        launch_ide(arg_or(args, "debug", py::bool_(false)));
        return py::int_(0);
    }
    if (equals(args.attr("command"), "solve")) {
        if (Status s = cmd_solve(args)) return py::int_(*s);
    }
    if (equals(args.attr("command"), "genai")) {
        py::object cmd = arg_or(args, "genai_cmd", py::none());
        Status s;
        if (equals(cmd, "insight")) s = cmd_insight(args);
        else if (equals(cmd, "list-models")) s = cmd_list_models(args);
        else if (equals(cmd, "list-methods")) s = cmd_list_methods();
        else if (equals(cmd, "generate")) s = cmd_generate(args);
        else if (equals(cmd, "ask")) s = cmd_ask(args);
        if (s) return py::int_(*s);
    }
    print_error(kUnknownCommand);
    return py::int_(2);
}

}  // namespace

}  // namespace wx
