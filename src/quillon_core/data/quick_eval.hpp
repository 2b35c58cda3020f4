// The value of a data expression over numbers at machine speed, beside the
// evaluator (quick_eval.cpp). A loop of the evaluator that reads one
// expression at many bindings (a table over the indices of a declaration, a
// filter, the body of a set comprehension or an aggregate) asks a QuickEval:
// after a few bindings it compiles the expression once into a small program
// over machine integers and doubles, and runs that at each binding. The
// program answers only where its value is the evaluator's, exactly: numbers,
// truth values, the loop's indices, scalar data, cells of numeric arrays and
// membership in sets (or arrays of sets); arithmetic, comparisons, logic and
// `?:`. Whatever else it meets at a binding (an int beyond 64 bits, or beyond
// 2^53 where it meets a float, a division by zero, a text, an index outside
// its dimension) leaves that binding to the evaluator, which gives the value or
// the error it always gave. The evaluator changes nothing, so reading a
// binding twice is harmless.
#pragma once

#include <memory>

#include "data/data_eval.hpp"

namespace qc {

class QuickEval {
public:
    // `node` may be null or None (no expression: never called then).
    QuickEval(const DataEvaluator &ev, const py::handle &node);
    ~QuickEval();
    QuickEval(const QuickEval &) = delete;
    QuickEval &operator=(const QuickEval &) = delete;
    // The value of the node at the binding `env`, as ev.eval(node, env) gives it.
    py::object operator()(Env &env);
    // The node's truth at `env`, as qcore::truthy(ev.eval(node, env)).
    bool truth(Env &env);

    struct Program;

private:
    // the program's answer at `env`, or nullptr when the evaluator must give it
    bool ready(Env &env);
    const DataEvaluator &ev_;
    py::handle node_;
    std::unique_ptr<Program> prog_;
    size_t calls_ = 0;
    size_t misses_ = 0, hits_ = 0;
    bool tried_ = false;
};

}  // namespace qc
