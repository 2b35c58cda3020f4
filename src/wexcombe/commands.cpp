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

py::object call_kw(const py::object &fn, const py::tuple &args, const py::dict &kw) {
    return qcore::steal(PyObject_Call(fn.ptr(), args.ptr(), kw.ptr()));
}

// Runs `body`; an exception of the Exception family becomes the line
// prefix + its text on standard error and `status`. An interrupt (a
// KeyboardInterrupt, even one that is also an Exception) and a closed
// standard output are no failure of the command: they reach main.
template <class Prefix, class Body>
Status guarded(const Prefix &prefix, int status, Body &&body) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_KeyboardInterrupt) ||
            e.matches(terminal().attr("OutputClosed")))
            throw;
        print_error(concat(prefix, terminal().attr("error_text")(e.value())));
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

// While it lives, the command's solve compiles the model in a child while
// this process imports the solver (quillon._solve.compile_aside) when the
// process is the `quillon` command's own (a program calling main() keeps its
// warnings and its single process); the setting is restored after.
class CompileAside {
public:
    CompileAside() : solve_(py::module_::import("quillon._solve")), before_(solve_.attr("compile_aside")) {
        solve_.attr("compile_aside") = solve_.attr("command_process");
    }
    ~CompileAside() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (PyObject_SetAttrString(solve_.ptr(), "compile_aside", before_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    CompileAside(const CompileAside &) = delete;
    CompileAside &operator=(const CompileAside &) = delete;

private:
    py::object solve_, before_;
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

// The library's key of a --solver name, from the solver table (quillon._solve.SOLVERS).
py::object solver_key(const py::object &choice) {
    return py::module_::import("quillon._solve").attr("solver_named")(choice).attr("key");
}

// lookup(fn)(*pos, **kw, model_name=..., llm_provider=...): the two last
// only when their options (--llm-model, --provider) are given.
py::object call_generative(const char *fn, const py::object &args, const py::tuple &pos, py::dict kw) {
    if (qcore::truthy(arg_or(args, "llm_model", py::none()))) kw["model_name"] = args.attr("llm_model");
    if (qcore::truthy(arg_or(args, "provider", py::none()))) kw["llm_provider"] = args.attr("provider");
    return call_kw(lookup(fn), pos, kw);
}

// The keywords of generative_solve before the model keywords.
py::dict generation_keywords(const py::object &args) {
    py::dict kw;
    kw["iterations"] = arg_or(args, "iterations", py::int_(5));
    kw["return_statistics"] = true;
    return kw;
}

// `directory / name` with Python's `/` operator.
py::object join(const py::object &directory, const py::object &name) {
    return qcore::steal(PyNumber_TrueDivide(directory.ptr(), name.ptr()));
}

// A solver that Ctrl-C left running in native code: the process ends at once
// with `status` rather than shut the interpreter down under it.
void leave_if_solver_running(int status) {
    py::module_::import("quillon._interrupt").attr("leave_if_solver_running")(status);
}

// The --out-file checked before any work (its folder exists and can be
// written, it is no folder, and it is none of `inputs`, the (path, what)
// pairs of the files the command reads or writes besides): a line on
// standard error and the status 2, or nothing.
Status check_out_file(const py::object &args, const py::list &inputs) {
    py::object out_file = arg_or(args, "out_file", py::none());
    if (!qcore::truthy(out_file)) return std::nullopt;
    py::object problem = terminal().attr("output_error")(out_file, inputs);
    if (qcore::is_none(problem)) return std::nullopt;
    print_error(problem);
    return 2;
}

py::list paths_named(std::initializer_list<std::pair<py::object, const char *>> named) {
    py::list inputs;
    for (const auto &[path, what] : named)
        if (qcore::truthy(path)) inputs.append(py::make_tuple(path, text(what)));
    return inputs;
}

Status cmd_ide(const py::object &args) {
    py::dict kw;
    kw["debug"] = arg_or(args, "debug", py::bool_(false));
    py::object ide = call_kw(lookup("OPLIDE"), py::tuple(), kw);
    ide.attr("mainloop")();
    leave_if_solver_running(0);
    return 0;
}

// ---- solve ------------------------------------------------------------------
// The solve with --out json or text, and its answer (quillon._terminal says the
// contract). A model run by its scripts is known by its file (only a file is
// read twice: a pipe's text would be gone for the solve); its printing goes
// to the solve's write callback, shown on standard output as it prints in
// text mode when standard output is the answer's place. Everything else of
// the solve runs with file descriptor 1 on standard error.
Status solve_answer(const py::object &args, const py::object &out, const py::object &model_path,
                    const py::object &data_path, const py::object &key, py::dict options) {
    py::object term = terminal();
    py::object solve_mod = py::module_::import("quillon._solve");
    bool regular = qcore::truthy(py::module_::import("os.path").attr("isfile")(model_path));
    // a project's model is a file of its own
    bool project = qcore::truthy(qcore::import("quillon._frontend").attr("is_project")(model_path));
    py::object kind = regular || project
                          ? solve_mod.attr("file_run_kind")(model_path, key, arg_or(args, "config", py::none()),
                                                          arg_or(args, "include_dir", py::none()))
                          : py::object(py::none());
    bool main = equals(kind, "main");
    bool as_text = qcore::is_none(out) ? main : equals(out, "text");
    py::object out_file = args.attr("out_file");
    bool shown = as_text && !qcore::truthy(out_file) && !qcore::is_none(kind);
    py::object printing = term.attr("Printing")(shown);
    // what the model's blocks print (a plain model's before it is built)
    options["write"] = printing;
    py::tuple call = py::make_tuple(model_path, lookup("_run_solve"), model_path, data_path, key);
    if (py::len(options) > 0) call = py::make_tuple(call[0], call[1], call[2], call[3], call[4], options);
    auto answer = [&](const py::object &results) {
        if (as_text) term.attr("write_text_answer")(results, printing, main, out_file);
        else emit(out_file, to_json(term.attr("json_answer")(results)));
    };
    CompileAside aside;
    py::object results;
    try {
        std::optional<StdoutToStderr> quiet;
        if (!shown) quiet.emplace();
        results = term.attr("reported")(*call);
    } catch (py::error_already_set &e) {
        // Ctrl-C stopped a MIP that had found a point: that point, checked, with the status INTERRUPTED
        py::object partial = e.matches(PyExc_KeyboardInterrupt)
                                 ? qcore::getattr_or(e.value(), "results", py::none())
                                 : py::object(py::none());
        if (!qcore::is_dict(partial) || !qcore::truthy(qcore::get(partial, "solution", py::none()))) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            // an error once a solve had its answer (a block after it, a file it writes): the answer, then the error
            py::object kept = term.attr("answer_before_error")(e.value(), printing);
            if (qcore::is_none(kept)) term.attr("printed_on_failure")(printing);
            else answer(kept);
            throw;
        }
        // what the blocks printed up to the stop belongs to that answer
        if (!qcore::is_str(qcore::get(partial, "printed", py::none())))
            partial["printed"] = printing.attr("text")();
        answer(partial);
        print_error(kInterrupted);
        leave_if_solver_running(kInterruptedStatus);
        return kInterruptedStatus;
    }
    try {
        check_solve_result(results);
    } catch (py::error_already_set &) {
        term.attr("printed_on_failure")(printing);
        throw;
    }
    answer(results);
    // a limit's stop, said in one line
    py::object note = py::module_::import("quillon._settings").attr("limit_note")(results);
    if (!qcore::is_none(note)) print_error(note);
    return 0;
}

Status cmd_solve(const py::object &args) {
    py::object Path = lookup("Path");
    py::object model_path = Path(args.attr("model"));
    // the data files, read in order as one data set
    py::list data_paths;
    for (py::handle d : py::list(args.attr("data")))
        if (qcore::truthy(d)) data_paths.append(Path(d));  // an empty one stands for none
    py::object data_path = py::len(data_paths) == 0   ? py::object(py::none())
                            : py::len(data_paths) == 1 ? py::object(data_paths[0])
                                                       : py::object(data_paths);
    // a project: a folder with a .oplproject file, or that file
    bool project = qcore::truthy(qcore::import("quillon._frontend").attr("is_project")(model_path));
    if (qcore::truthy(arg_or(args, "list_configs", py::bool_(false)))) {
        if (!project) {
            print_error(concat("Error: --list-configs lists the run configurations of a project, and this is a model: ",
                               model_path));
            return 2;
        }
        return guarded(kSolveFailed, 2, [&]() -> Status {
            terminal().attr("write_out")(terminal().attr("configs_text")(model_path));
            return 0;
        });
    }
    std::vector<std::pair<py::object, const char *>> inputs;
    if (!project) inputs.emplace_back(model_path, "model");
    for (py::handle d : data_paths) inputs.emplace_back(py::reinterpret_borrow<py::object>(d), "data");
    for (auto &[path, what] : inputs) {
        py::object problem = terminal().attr("input_error")(path, what);
        if (!qcore::is_none(problem)) {
            print_error(problem);
            return 2;
        }
    }
    // the files the command reads, which the answer never replaces
    py::list named = paths_named({{model_path, "model"}});
    for (py::handle d : data_paths) named.append(py::make_tuple(d, text("data")));
    if (Status bad = check_out_file(args, named)) return bad;
    py::object key = solver_key(args.attr("solver"));
    py::object reported = terminal().attr("reported");
    py::object settings = py::module_::import("quillon._settings").attr("from_args")(args);
    // more than the paths and the solver: passed only when asked for
    py::dict options;
    if (qcore::truthy(arg_or(args, "include_dir", py::none()))) options["include_dirs"] = args.attr("include_dir");
    if (qcore::truthy(arg_or(args, "config", py::none()))) options["config"] = args.attr("config");
    if (qcore::truthy(settings)) options["settings"] = settings;
    auto with_options = [&](py::tuple call) {
        if (py::len(options) == 0) return call;
        return py::tuple(py::make_tuple(call[0], call[1], call[2], call[3], call[4], options));
    };
    py::object out = args.attr("out");
    Status status = guarded(kSolveFailed, 1, [&]() -> Status {
        if (equals(out, "py")) {
            py::object code = reported(*with_options(py::make_tuple(model_path, lookup("_export_py"), model_path, data_path, key)));
            if (qcore::is_none(code)) fail(kNoCode);
            emit(args.attr("out_file"), code);
            return 0;
        }
        return solve_answer(args, out, model_path, data_path, key, options);
    });
    if (status && *status != 0) {
        py::object hint = terminal().attr("swapped_hint")(
            model_path, py::len(data_paths) ? py::object(data_paths[0]) : py::object(py::none()));
        if (!qcore::is_none(hint)) print_error(hint);
    }
    return status;
}

// ---- batch ------------------------------------------------------------------
// Many runs at once (quillon/_batch.py): a local pool of worker processes or
// a Dask cluster; every record is written as its run ends, so Ctrl-C (which
// reaches main as an interrupt) loses none that finished.
Status cmd_batch(const py::object &args) {
    return guarded("Error: ", 1, [&]() -> Status {
        return py::module_::import("quillon._batch").attr("command")(args).cast<int>();
    });
}

// ---- genai insight ----------------------------------------------------------
Status cmd_insight(const py::object &args) {
    if (Status bad = check_out_file(args, py::list())) return bad;
    py::object prompt = args.attr("prompt");
    py::object key = solver_key(arg_or(args, "solver", text("highs")));

    // The generated pair goes into a folder of this run's own (private to the
    // user, never the working folder, never another run's), removed at the end.
    py::dict mkdtemp_kw;
    mkdtemp_kw["prefix"] = "quillon-insight-";
    py::object tmp_dir = qcore::import("tempfile").attr("mkdtemp")(**mkdtemp_kw);
    struct Removed {
        py::object dir;
        ~Removed() {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            // raw calls: nothing may throw while an exception unwinds past it
            PyObject *r = nullptr;
            if (PyObject *shutil = PyImport_ImportModule("shutil")) {
                r = PyObject_CallMethod(shutil, "rmtree", "OO", dir.ptr(), Py_True);  // ignore_errors
                Py_DECREF(shutil);
            }
            if (r) Py_DECREF(r);
            else PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
    } removed{tmp_dir};
    py::object Path = lookup("Path");
    py::object model_path = join(Path(tmp_dir), text("model.mod"));
    py::object data_path = join(Path(tmp_dir), text("model.dat"));
    auto with_files = [&](const py::object &first) {
        return py::make_tuple(first, qcore::steal(PyObject_Str(model_path.ptr())),
                              qcore::steal(PyObject_Str(data_path.ptr())));
    };

    Status failed = guarded(kGenerationFailed, 4, [&]() -> Status {
        call_generative("generative_solve", args, with_files(prompt), generation_keywords(args));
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
        feedback = call_generative("generative_feedback", args, with_files(feedback_prompt), py::dict());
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
    py::object failed = qcore::steal(PyUnicode_Concat(concat(kListingFailed, provider).ptr(), text(": ").ptr()));
    return guarded(failed, 3, [&]() -> Status {
        const char *fn = equals(provider, "openai")   ? "list_openai_models"
                         : equals(provider, "google") ? "list_gemini_models"
                                                      : "list_ollama_models";
        py::dict kw;
        if (qcore::truthy(prefix)) kw["prefix"] = prefix;
        py::object models = call_kw(lookup(fn), py::tuple(), kw);
        py::object joined = qcore::steal(PyUnicode_Join(text("\n").ptr(), models.ptr()));
        emit(py::none(), joined);
        return 0;
    });
}

Status cmd_list_methods(const py::object &) {
    static const char *const methods[][2] = {
        {"Korvane", "quillon_generative"},
        {"Standard", "quillon_standard"},
        {"Chain of Thought", "quillon_chain_of_thought"},
        {"Tree of Thoughts", "quillon_tree_of_thoughts"},
        {"CAFA", "quillon_cafa"},
        {"Chain of Experts", "quillon_chain_of_experts"},
        {"Reflexion", "quillon_reflexion"},
    };
    std::string lines;
    for (const auto &m : methods) lines += std::string(lines.empty() ? "" : "\n") + m[0] + ": " + m[1];
    return guarded("Error: ", 1, [&]() -> Status {
        emit(py::none(), text(lines.c_str()));
        return 0;
    });
}

// ---- genai generate / ask -------------------------------------------------------
// fn(prompt, model_file, data_file, **kw) and its answer written as JSON.
Status generative_to_json(const py::object &args, const char *fn, const char *failed, const py::dict &kw) {
    if (Status bad = check_out_file(args, paths_named({{args.attr("model_file"), "model"},
                                                       {args.attr("data_file"), "data"}})))
        return bad;
    return guarded(failed, 4, [&]() -> Status {
        py::tuple pos = py::make_tuple(args.attr("prompt"), args.attr("model_file"), args.attr("data_file"));
        py::object value = call_generative(fn, args, pos, kw);
        emit(arg_or(args, "out_file", py::none()), to_json(value));
        return 0;
    });
}

Status cmd_generate(const py::object &args) {
    return generative_to_json(args, "generative_solve", kGenerateFailed, generation_keywords(args));
}

Status cmd_ask(const py::object &args) {
    return generative_to_json(args, "generative_feedback", kAskFailed, py::dict());
}

// ---- the table ------------------------------------------------------------------
const std::vector<const char *> kProviders = {"openai", "google", "ollama"};

ArgSpec llm_model() {
    ArgSpec a{"--llm-model", "LLM model name (e.g. gpt-5)"};
    a.dest = "llm_model";
    return a;
}
ArgSpec provider_option(const char *help) {
    ArgSpec a{"--provider", help};
    a.choices = kProviders;
    return a;
}
ArgSpec iterations() {
    ArgSpec a{"--iterations", "Max iterations for generative loop"};
    a.int_type = true;
    a.at_least = 1;
    a.dflt = Default::Int;
    a.default_int = 5;
    return a;
}
ArgSpec required(const char *name, const char *help) {
    ArgSpec a{name, help};
    a.required = true;
    return a;
}
// --time-limit, --gap, --abs-gap, --threads: the settings table's options
ArgSpec settings_options() {
    ArgSpec a{"settings"};
    a.options_from = "quillon._settings:add_options";
    return a;
}
ArgSpec solver(const char *help) {
    ArgSpec a{"--solver", help};
    a.choices_from = "quillon._solve:SOLVER_NAMES";  // the solver table's names, the default first
    a.dflt = Default::Str;
    return a;
}

std::vector<CommandSpec> genai_commands() {
    ArgSpec provider{"provider"};
    provider.nargs = "?";
    provider.choices = kProviders;
    provider.dflt = Default::Str;
    provider.default_str = "openai";
    ArgSpec prefix{"--prefix", "Optional prefix filter for model listing"};
    prefix.dest = "prefix";
    return {
        {"list-models", "List LLM models", {provider, prefix}, cmd_list_models},
        {"list-methods", "List generative methods", {}, cmd_list_methods},
        {"generate",
         "Generate model+data from a prompt",
         {ArgSpec{"prompt", "Prompt for generation"}, required("--model-file", "Path to write generated model (.mod)"),
          required("--data-file", "Path to write generated data (.dat)"), llm_model(),
          provider_option("LLM provider to use for generation"), iterations(),
          ArgSpec{"--out-file", "Write generation statistics to file"}},
         cmd_generate},
        {"insight",
         "Generate, solve, and summarise solution in lay terms (markdown)",
         {ArgSpec{"prompt", "Prompt for insight generation"},
          provider_option("LLM provider to use for generation/feedback"), llm_model(), iterations(),
          solver("Solver to use for solving the generated model"),
          ArgSpec{"--out-file", "Write markdown insight to file instead of stdout"}},
         cmd_insight},
        {"ask",
         "Ask for feedback on an existing model+data",
         {ArgSpec{"prompt", "Prompt for feedback"}, required("--model-file", "Path to model (.mod)"),
          required("--data-file", "Path to data (.dat)"), llm_model(), provider_option("LLM provider to use"),
          ArgSpec{"--out-file", "Write feedback JSON to file"}},
         cmd_ask},
    };
}

// The arguments of `quillon batch`: what the runs are, where they run, where
// their records go, and the settings and solver of every run.
std::vector<ArgSpec> batch_args() {
    ArgSpec model{"model", "Model (.mod), or a project (a folder with a .oplproject file, or that file)"};
    model.nargs = "?";
    ArgSpec data{"data", "Data files, each one run (with --data-glob: read before each file matched)"};
    data.nargs = "*";
    data.dflt = Default::EmptyList;
    ArgSpec glob{"--data-glob", "One run for each data file the pattern matches (a quoted shell pattern)"};
    glob.action = "append";
    glob.dest = "data_glob";
    glob.metavar = "PATTERN";
    ArgSpec all_configs{"--all-configs", "One run for each run configuration of the project"};
    all_configs.action = "store_true";
    all_configs.dest = "all_configs";
    ArgSpec config{"--config", "The project's run configuration of every run (default: the one marked default)"};
    config.metavar = "NAME";
    ArgSpec jobs_file{"--jobs-file", "The runs, one a line: JSON Lines or CSV (model, data, config, settings...)"};
    jobs_file.dest = "jobs_file";
    jobs_file.metavar = "FILE";
    ArgSpec jobs{"--jobs", "Local worker processes (default: one a CPU)"};
    jobs.int_type = true;
    jobs.at_least = 1;
    jobs.metavar = "N";
    ArgSpec scheduler{"--scheduler", "Run on the Dask cluster of this scheduler (tcp://HOST:PORT)"};
    scheduler.metavar = "ADDRESS";
    ArgSpec results{"--results", "JSON Lines file of the records (default batch-results.jsonl)"};
    results.dflt = Default::Str;
    results.default_str = "batch-results.jsonl";
    results.metavar = "FILE";
    ArgSpec resume{"--resume", "Skip the runs the results file records already"};
    resume.action = "store_true";
    ArgSpec include_dir{"--include-dir", "Also let 'include' read files under DIR; '*' allows any"};
    include_dir.action = "append";
    include_dir.dest = "include_dir";
    include_dir.metavar = "DIR";
    return {model, data, glob, all_configs, config, jobs_file, jobs, scheduler, results, resume,
            solver("Solver of every run (default highs)"), include_dir, settings_options()};
}

}  // namespace

const std::vector<CommandSpec> &command_table() {
    static const std::vector<CommandSpec> commands = [] {
        ArgSpec debug{"--debug", "Enable debug mode / verbose logging"};
        debug.action = "store_true";
        ArgSpec data{"data", "Data files (.dat), read in order as one data set; settings files (.ops)"};
        data.nargs = "*";
        data.dflt = Default::EmptyList;
        ArgSpec out{"--out",
                    "json (the default without a main block): the answer, the blocks' printing in its field 'printed'. "
                    "text (the default with a main block): the blocks' printing, then 'status: S' and "
                    "'objective: V' (with a main block, its last solve on standard error). py: the Python script"};
        out.choices = {"json", "text", "py"};
        out.dflt = Default::None;
        ArgSpec include_dir{"--include-dir",
                            "Also let 'include' read files under DIR (by default only under the folders of the "
                            "files named here); '*' allows any"};
        include_dir.action = "append";
        include_dir.dest = "include_dir";
        include_dir.metavar = "DIR";
        ArgSpec config{"--config", "The project's run configuration to solve (default: the one marked default)"};
        config.metavar = "NAME";
        ArgSpec list_configs{"--list-configs", "List the project's run configurations and exit"};
        list_configs.action = "store_true";
        return std::vector<CommandSpec>{
            {"ide", "Launch the Quillon IDE", {debug}, cmd_ide},
            {"solve",
             "Solve a model",
             {ArgSpec{"model", "Path to model (.mod), or a project (a folder with a .oplproject file, or that file)"},
              data, solver("Solver to use (default highs)"), out,
              ArgSpec{"--out-file", "Write output to file instead of stdout"}, include_dir, config, list_configs,
              settings_options()},
             cmd_solve},
            {"batch", "Solve many runs at once (data files, configurations)", batch_args(),
             cmd_batch},
            {"genai", "Generative AI utilities", {}, nullptr, "genai_cmd", genai_commands()},
        };
    }();
    return commands;
}

Status default_command(const py::object &args) { return cmd_ide(args); }

namespace {

py::object run_main(const py::object &argv);

}  // namespace

// main(argv=None) -> int. Ctrl-C anywhere in a command ends it with one line
// on standard error and the status 130 (128 + SIGINT), as shells report it;
// a reader of standard output that went away ends it quietly with 141
// (128 + SIGPIPE).
py::object main_entry(qcore::Args &a) {
    try {
        return run_main(a[0]);
    } catch (py::error_already_set &e) {
        if (e.matches(terminal().attr("OutputClosed"))) {
            terminal().attr("silence_stdout")();
            int status = terminal().attr("CLOSED_PIPE_STATUS").cast<int>();
            leave_if_solver_running(status);
            return py::int_(status);
        }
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

    Status s;
    const CommandSpec *group = nullptr;
    if (!qcore::truthy(args.attr("command"))) s = default_command(args);
    else if (const CommandSpec *c = chosen_command(args, &group)) s = c->handler(args);
    if (s) return py::int_(*s);
    if (group) {
        // a command of sub-commands named alone: say which there are
        std::string names;
        for (const CommandSpec &c : group->sub) names += std::string(names.empty() ? "" : ", ") + c.name;
        print_error(text((std::string("Error: 'quillon ") + group->name + "' needs one of its commands: " + names +
                          " (quillon " + group->name + " --help)")
                             .c_str()));
        return py::int_(2);
    }
    print_error(kUnknownCommand);
    return py::int_(2);
}

}  // namespace

}  // namespace wx
