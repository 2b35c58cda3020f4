// The argument tree of `quillon`, built on Python's argparse from a table:
// commands in the order they are added, each with its arguments in order.
#include <vector>

#include "wexcombe.hpp"

namespace wx {
namespace {

enum class Default { None, Str, Int };

// One add_argument call; a null field is a keyword that is not passed.
struct ArgSpec {
    const char *name;
    const char *help = nullptr;
    const char *dest = nullptr;
    const char *action = nullptr;
    const char *nargs = nullptr;
    bool int_type = false;
    std::vector<const char *> choices = {};
    Default dflt = Default::None;
    const char *default_str = nullptr;
    long default_int = 0;
    bool required = false;
};

// One add_parser call and its arguments.
struct CommandSpec {
    const char *name;
    const char *help;
    std::vector<ArgSpec> args;
    bool keep = true;  // list-methods' parser is made and dropped
};

const std::vector<const char *> kProviders = {"openai", "google", "ollama"};
const std::vector<const char *> kSolvers = {"highs", "gurobi"};
constexpr const char *kLlmModelHelp = "LLM model name (e.g. gpt-5)";
constexpr const char *kIterationsHelp = "Max iterations for generative loop";

ArgSpec llm_model() {
    ArgSpec a{"--llm-model", kLlmModelHelp};
    a.dest = "llm_model";
    return a;
}
ArgSpec provider_option(const char *help) {
    ArgSpec a{"--provider", help};
    a.choices = kProviders;
    return a;
}
ArgSpec iterations() {
    ArgSpec a{"--iterations", kIterationsHelp};
    a.int_type = true;
    a.dflt = Default::Int;
    a.default_int = 5;
    return a;
}
ArgSpec required(const char *name, const char *help) {
    ArgSpec a{name, help};
    a.required = true;
    return a;
}
ArgSpec solver(const char *help) {
    ArgSpec a{"--solver", help};
    a.choices = kSolvers;
    a.dflt = Default::Str;
    a.default_str = "highs";
    return a;
}

const std::vector<CommandSpec> &top_commands() {
    static const std::vector<CommandSpec> commands = [] {
        ArgSpec debug{"--debug", "Enable debug mode / verbose logging"};
        debug.action = "store_true";
        ArgSpec data{"data", "Optional data (.dat)"};
        data.nargs = "?";
        ArgSpec out{"--out", "Output format"};
        out.choices = {"json", "py"};
        out.dflt = Default::Str;
        out.default_str = "json";
        return std::vector<CommandSpec>{
            {"ide", "Launch the Quillon IDE", {debug}},
            {"solve",
             "Solve a model",
             {ArgSpec{"model", "Path to model (.mod)"}, data, solver("Solver to use (default highs)"), out,
              ArgSpec{"--out-file", "Write output to file instead of stdout"}}},
            {"genai", "Generative AI utilities", {}},
        };
    }();
    return commands;
}

const std::vector<CommandSpec> &genai_commands() {
    static const std::vector<CommandSpec> commands = [] {
        ArgSpec provider{"provider"};
        provider.nargs = "?";
        provider.choices = kProviders;
        provider.dflt = Default::Str;
        provider.default_str = "openai";
        ArgSpec prefix{"--prefix", "Optional prefix filter for model listing"};
        prefix.dest = "prefix";
        return std::vector<CommandSpec>{
            {"list-models", "List LLM models", {provider, prefix}},
            {"list-methods", "List generative methods", {}, false},
            {"generate",
             "Generate model+data from a prompt",
             {ArgSpec{"prompt", "Prompt for generation"}, required("--model-file", "Path to write generated model (.mod)"),
              required("--data-file", "Path to write generated data (.dat)"), llm_model(),
              provider_option("LLM provider to use for generation"), iterations(),
              ArgSpec{"--out-file", "Write generation statistics to file"}}},
            {"insight",
             "Generate, solve, and summarise solution in lay terms (markdown)",
             {ArgSpec{"prompt", "Prompt for insight generation"},
              provider_option("LLM provider to use for generation/feedback"), llm_model(), iterations(),
              solver("Solver to use for solving the generated model"),
              ArgSpec{"--out-file", "Write markdown insight to file instead of stdout"}}},
            {"ask",
             "Ask for feedback on an existing model+data",
             {ArgSpec{"prompt", "Prompt for feedback"}, required("--model-file", "Path to model (.mod)"),
              required("--data-file", "Path to data (.dat)"), llm_model(), provider_option("LLM provider to use"),
              ArgSpec{"--out-file", "Write feedback JSON to file"}}},
        };
    }();
    return commands;
}

void add_argument(const py::object &parser, const ArgSpec &arg) {
    py::dict kw;
    if (arg.dest) kw["dest"] = text(arg.dest);
    if (arg.action) kw["action"] = text(arg.action);
    if (arg.nargs) kw["nargs"] = text(arg.nargs);
    if (arg.int_type) kw["type"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    if (!arg.choices.empty()) {
        py::list choices;
        for (const char *c : arg.choices) choices.append(text(c));
        kw["choices"] = choices;
    }
    if (arg.dflt == Default::Str) kw["default"] = text(arg.default_str);
    if (arg.dflt == Default::Int) kw["default"] = py::int_(arg.default_int);
    if (arg.required) kw["required"] = true;
    if (arg.help) kw["help"] = text(arg.help);
    parser.attr("add_argument")(text(arg.name), **kw);
}

py::object add_command(const py::object &subparsers, const CommandSpec &cmd) {
    py::dict kw;
    kw["help"] = text(cmd.help);
    py::object p = subparsers.attr("add_parser")(text(cmd.name), **kw);
    for (const ArgSpec &a : cmd.args) add_argument(p, a);
    return cmd.keep ? p : py::object(py::none());
}

py::object add_subparsers(const py::object &parser, const char *dest) {
    py::dict kw;
    kw["dest"] = text(dest);
    return parser.attr("add_subparsers")(**kw);
}

}  // namespace

py::object build_parser() {
    py::dict kw;
    kw["prog"] = text("quillon");
    kw["description"] = text("Quillon command-line interface");
    py::object parser = lookup("argparse").attr("ArgumentParser")(**kw);
    py::object subparsers = add_subparsers(parser, "command");
    for (const CommandSpec &c : top_commands()) {
        py::object p = add_command(subparsers, c);
        if (std::string_view(c.name) == "genai") {
            py::object genai_sub = add_subparsers(p, "genai_cmd");
            for (const CommandSpec &g : genai_commands()) add_command(genai_sub, g);
        }
    }
    return parser;
}

}  // namespace wx
