// The fast path: what it claims, and the one entry the handler asks.
//
// The direct path reaches, sooner, the answers the evaluator and the handler's
// table would give: it plans a node once and reads it in place per binding.
// It claims the nodes listed below and nothing else; for every other node,
// and for every binding of a claimed node it cannot serve, the slow path runs
// as before and reports in its own words. Each claim inside a forall names
// the table rows (handler.cpp) it stands for, and the rows every such node
// passes through on its way there without effect (a trace line, the case
// head, the rewrites that leave a plain node as it is). In the checking mode
// (quillon.tamsworth._direct_terms("check")) every claimed binding also goes
// through the handler, whose rows must be the planned ones, and the handler's
// loop records which rows recognised the node: a row that is neither of the
// claim's is an AssertionError naming both.
//
// A new constraint form that takes a node a claim covers must be placed after
// the claim's rows or be added to the claim's plan (see src/tamsworth/README.md).
#pragma once

#include <string>
#include <vector>

#include "constraints/handler.hpp"
#include "rows/fast_terms.hpp"

namespace tw::handler::direct {

struct Claim {
    const char *name;
    const char *covers;                    // the nodes it answers for
    std::vector<const char *> stands_for;  // table rows whose work it does (none: the evaluator's reading)
    std::vector<const char *> passes;      // table rows the node passes through without effect
    const char *home;                      // where it lives in direct/
};

// Every claim, one entry each, in the order the forall row asks them.
const std::vector<Claim> &claims();

// answer_forall, the one entry point the forall row asks, is declared with the
// handler (constraints/handler.hpp), so that the table needs nothing of this
// folder; it is defined in direct.cpp.

// The checking mode's test of a claim against the handler's own call (armed
// with trace_next_call before it): AssertionError when a row outside the
// claim recognised the node, or when the call was ended by a row the claim
// does not stand for.
void check_claim(const Claim &claim, const RowTrace &trace, const py::handle &node);

// The claims by name (direct.cpp).
const Claim &bound_rows_claim();
const Claim &implication_rows_claim();
const Claim &sum_rows_claim();

// Registers the fast path's module functions (_direct_terms, the counters,
// _direct_claims).
void register_module_functions(py::module_ &m);

}  // namespace tw::handler::direct
