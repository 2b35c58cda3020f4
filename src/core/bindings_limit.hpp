// The most bindings one nest of loops may have, shared by the generator's
// unrolling and the front end's evaluation of data.
//
// A nest is a loop (forall, sum, aggregate, comprehension) with every loop
// around it; its bindings are estimated before any domain is built, as the
// product of the sizes of the domains, filters counted as keeping every
// binding. The figure, 10^8, is past anything a 24 GB machine can build and
// run, and ten times the largest models that must work (10^7 bindings):
//   - a binding that reaches a row leaves its triplet in the build and at
//     least some 20 bytes of the row in the script's text, and CPython needs
//     over a hundred bytes of memory per byte of a script's literal lists to
//     compile it (an 18 MB script did not compile within 2 GB), so 10^8 rows
//     would need some 200 GB;
//   - a binding that leaves nothing behind (a filter refuses it, a sum adds
//     into a term) still costs an environment and an evaluation, 3 to 15
//     microseconds as measured, so 10^8 of them are 5 to 25 minutes of work
//     before any output.
// A model past it is refused by name instead of ending, much later, in a
// MemoryError or a run that looks endless.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace qcore {

inline constexpr double kMaxBindings = 1e8;

// A count of bindings as a message shows it: exact while a double holds it.
inline std::string binding_count_text(double n) {
    if (!std::isfinite(n)) return "more than 10^308";
    char buf[64];
    if (n < 9007199254740992.0) std::snprintf(buf, sizeof buf, "%.0f", n);
    else std::snprintf(buf, sizeof buf, "about %.3g", n);
    return buf;
}

// The message refusing a loop of `n` bindings (with the loops around it).
// `what` names the loop, e.g. "the forall over i, j".
inline std::string too_many_bindings_text(const std::string &what, double n) {
    return what + " has " + binding_count_text(n) +
           " bindings with the loops around it (every binding a filter may drop counted), more than the " +
           binding_count_text(kMaxBindings) + " a model can be built with";
}

}  // namespace qcore
