// The constraint handler's entry: the handler body of quillon.tamsworth, the
// ordered table of forms in handler.cpp.
#include "constraints/handler.hpp"

tw::build::HandlerBody tw::build::handler_body() { return &tw::handler::handler_body; }
