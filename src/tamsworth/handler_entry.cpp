// The constraint handler's entry: the handler body of quillon.tamsworth. Until
// the handler's forms are built, every constraint is refused by its kind.
#include "constraints.hpp"

tw::build::HandlerBody tw::build::handler_body() { return &tw::build::refuse_every_constraint; }
