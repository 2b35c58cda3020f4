// Forms of implications: implication_constraint nodes with boolean, threshold
// and linear antecedents.
//
// Not built yet: every implication is refused by name, never dropped.
#include "handler.hpp"

namespace tw::handler {

// Every implication_constraint node; the forms of this family end the call.
bool implication_recognises(const HandlerCtx &, const py::dict &node) {
    return type_is(node, "implication_constraint");
}

Outcome implication_encode(HandlerCtx &ctx, const py::dict &) { refuse_form(ctx, "implication"); }

}  // namespace tw::handler
