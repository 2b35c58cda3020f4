// quillon.wexcombe: the command line. Shared declarations of its parts:
// start-up (startup.cpp), the file and solve services (services.cpp), the
// argument tree (parser.cpp), the commands (commands.cpp) and the output
// helpers (output.cpp).
#pragma once

#include <optional>

#include "qcore.hpp"

namespace wx {

inline constexpr const char *kModule = "quillon.wexcombe";

// ---- texts ------------------------------------------------------------------
inline constexpr const char *kUnknownCommand = "Unknown command";
inline constexpr const char *kInterrupted = "Interrupted";
inline constexpr int kInterruptedStatus = 130;
inline constexpr const char *kModelNotFound = "Error: model file not found: ";
inline constexpr const char *kDataNotFound = "Error: data file not found: ";
inline constexpr const char *kSolveFailed = "Error during solve/export: ";
inline constexpr const char *kGenerationFailed = "Error during generation: ";
inline constexpr const char *kGeneratedSolveFailed = "Error solving generated model: ";
inline constexpr const char *kTranslationFailed = "Error during feedback/translation: ";
inline constexpr const char *kListingFailed = "Error listing models for ";
inline constexpr const char *kGenerateFailed = "Error during generative_solve: ";
inline constexpr const char *kAskFailed = "Error during generative_feedback: ";
inline constexpr const char *kTranslateRequest =
    "Translate the following optimization solution into clear, non-technical language targeting a lay user. "
    "Include key findings and suggested next steps.\n\nSolution:\n";
// Results that are not a solution: a failed solve is an error, never JSON.
inline constexpr const char *kNoResult = "the solve returned no result";
inline constexpr const char *kErrorStatus = "the solver reported status ERROR";
inline constexpr const char *kNoCode = "the front end returned no code for this model";

// ---- start-up state (startup.cpp) -------------------------------------------
// Looks a name up in the module's globals, then in the interpreter's builtins
// (NameError when neither has it): every use of a module-level name goes
// through here, so rebinding a module attribute takes effect at the next call.
py::object lookup(const char *name);
// The builtins `open` and `print`, captured once at start-up.
const py::object &builtin_open();
const py::object &builtin_print();

// ---- services (services.cpp) ------------------------------------------------
py::object read_text(qcore::Args &a);
py::object write_text(qcore::Args &a);
py::object run_solve(qcore::Args &a);
py::object export_py(qcore::Args &a);

// ---- argument tree (parser.cpp) ---------------------------------------------
py::object build_parser();

// ---- commands (commands.cpp) ------------------------------------------------
py::object main_entry(qcore::Args &a);

// ---- output helpers (output.cpp) --------------------------------------------
py::str text(const char *s);
// prefix + str(value), as Python concatenates them.
py::object concat(const char *prefix, const py::handle &value);
// print(message, file=sys.stderr), sys.stderr read now.
void print_error(const py::handle &message);
void print_error(const char *message);
// json.dumps(value, indent=2, sort_keys=True, default=str)
py::object to_json(const py::handle &value);
// The --out-file rule: _write_text(Path(out_file), text) when out_file is
// true, else print(text).
void emit(const py::handle &out_file, const py::handle &text);
// getattr(args, name, default)
py::object arg_or(const py::handle &args, const char *name, const py::handle &dflt);
// Python `a == "text"`.
bool equals(const py::handle &a, const char *text);
// A fault of the command line itself reported as an Exception (caught by the
// guarded region that surrounds the call).
[[noreturn]] void fail(const char *message);
[[noreturn]] void fail(const py::handle &message);

}  // namespace wx
