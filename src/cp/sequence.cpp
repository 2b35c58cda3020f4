// The CP lowering of sequences of intervals. A sequence's value is a total
// order of its present intervals; it is CP-SAT's circuit over a node per
// interval and a node 0 that stands before the first and after the last
// present one: the loop of an interval's node is its absence, the loop of
// node 0 the absence of every interval, and arc(i, j) says that j follows i
// at once. first/last/prev read arcs; before reads ranks (the position of an
// interval among the present ones, tied to the arcs); noOverlap ties the
// order to time, with a transition distance between the types of
// successors (immediate ones, or all of them).
#include <algorithm>
#include <map>

#include "lowering.hpp"

namespace cp {

void Lowering::declare_sequences(const py::handle &decl) {
    std::string name = qcore::str(decl["name"]);
    py::object types = qcore::get(decl, "types");
    IntervalArray a = declare_array(decl, static_cast<int>(sequences_.size()), "sequence", 100'000,
                                    [&](const std::string &) {
        Sequence sq;
        sq.name = name;
        sq.ivs = intervals_of(decl["intervals"], "'dvar sequence'");
        std::vector<int> seen = sq.ivs;
        std::sort(seen.begin(), seen.end());
        if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
            fail("the sequence '" + name + "' holds an interval twice");
        if (sq.ivs.size() > 1000) fail("the sequence '" + name + "' has too many intervals for the CP-SAT back end");
        if (!qcore::is_none(types)) {
            sq.typed = true;
            for (auto &t : array_terms(types)) {
                if (!t.constant() || !t.c.integral() || t.c.n < 0)
                    fail("the types of the sequence '" + name + "' must be integers of at least 0 known from the data");
                sq.types.push_back(t.c.n);
            }
            if (sq.types.size() != sq.ivs.size())
                fail("the sequence '" + name + "' has " + std::to_string(sq.ivs.size()) + " intervals and " +
                     std::to_string(sq.types.size()) + " types");
        }
        sequences_.push_back(std::move(sq));
    });
    sequence_arrays_[name] = std::move(a);
}

Val Lowering::sequence_ref(const std::string &name, const std::vector<py::object> &idx) {
    Val v;
    v.kind = Val::Sequence;
    v.lit = sequence_arrays_.at(name).first + static_cast<int>(array_entry(sequence_arrays_.at(name), name, idx));
    return v;
}

bool Lowering::names_sequence(const py::handle &node) {
    std::string ty = type_of(node);
    if (ty == ntype::name) return sequence_arrays_.count(qcore::str(node["value"])) > 0;
    if (ty == ntype::indexed_name) return sequence_arrays_.count(qcore::str(node["name"])) > 0;
    return false;
}

int Lowering::sequence_of(const py::handle &node, const char *what) {
    Val v = eval(node);
    if (v.kind != Val::Sequence) fail(std::string(what) + " needs a sequence ('dvar sequence') as its first argument");
    return v.lit;
}

size_t Lowering::node_in(int seq, int interval, const char *what) {
    const std::vector<int> &ivs = sequences_[seq].ivs;
    auto it = std::find(ivs.begin(), ivs.end(), interval);
    if (it == ivs.end())
        fail(std::string(what) + ": the interval '" + intervals_[interval].name + "' is not in the sequence '" +
             sequences_[seq].name + "'");
    return static_cast<size_t>(it - ivs.begin()) + 1;
}

void Lowering::build_circuit(int s) {
    if (!sequences_[s].arc.empty()) return;
    size_t n = sequences_[s].ivs.size();
    std::vector<std::vector<int>> arc(n + 1, std::vector<int>(n + 1));
    py::list arcs;
    for (size_t i = 0; i <= n; ++i)
        for (size_t j = 0; j <= n; ++j) {
            if (i == j && i > 0) arc[i][j] = neg(presence_lit(sequences_[s].ivs[i - 1]));  // left out: absent
            else arc[i][j] = aux(0, 1);
            arcs.append(py::make_tuple(py::int_(i), py::int_(j), py::int_(arc[i][j])));
        }
    // node 0 is left out only when every interval is
    for (size_t k = 1; k <= n; ++k)
        records_.append(py::make_tuple("or", lits({arc[0][0]}), lits({neg(presence_lit(sequences_[s].ivs[k - 1]))})));
    records_.append(py::make_tuple("circuit", py::tuple(arcs)));
    sequences_[s].arc = std::move(arc);
}

void Lowering::build_ranks(int s) {
    build_circuit(s);
    if (!sequences_[s].rank.empty()) return;
    size_t n = sequences_[s].ivs.size();
    std::vector<int> rank(n + 1, -1);
    for (size_t k = 1; k <= n; ++k) rank[k] = aux(0, static_cast<int64_t>(n) - 1);
    const auto &arc = sequences_[s].arc;
    for (size_t k = 1; k <= n; ++k) post_compare("==", var_lin(rank[k]), {arc[0][k]});  // the first has rank 0
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= n; ++j) {
            if (i == j) continue;
            Lin d = *lin_combine(var_lin(rank[j]), var_lin(rank[i]), Q{-1, 1});
            d.c = Q{-1, 1};
            post_compare("==", d, {arc[i][j]});  // j follows i: its rank is one more
        }
    sequences_[s].rank = std::move(rank);
}

void Lowering::post_sequence(const std::string &fn, const py::list &args) {
    size_t want = fn == "first" || fn == "last" ? 2 : fn == "noOverlap" ? args.size() : 3;
    if (args.size() != want || args.size() < 1 || args.size() > 3)
        fail("'" + fn + "' takes " + std::to_string(want) + " arguments");
    int s = sequence_of(args[0], ("'" + fn + "'").c_str());
    auto interval_node = [&](const py::handle &arg) {
        int iv = interval_of(arg, fn.c_str());
        return std::pair<int, size_t>{iv, node_in(s, iv, ("'" + fn + "'").c_str())};
    };
    if (fn == "first" || fn == "last") {
        auto [iv, k] = interval_node(args[1]);
        build_circuit(s);
        int a = fn == "first" ? sequences_[s].arc[0][k] : sequences_[s].arc[k][0];
        records_.append(py::make_tuple("or", lits({presence_lit(iv)}), lits({a})));
        return;
    }
    if (fn == "prev" || fn == "before") {
        auto [ia, ka] = interval_node(args[1]);
        auto [ib, kb] = interval_node(args[2]);
        std::vector<int> both{presence_lit(ia), presence_lit(ib)};
        if (fn == "prev") {
            build_circuit(s);
            records_.append(py::make_tuple("or", lits(both), lits({sequences_[s].arc[ka][kb]})));
            return;
        }
        build_ranks(s);
        const auto &rank = sequences_[s].rank;
        post_compare("<", *lin_combine(var_lin(rank[ka]), var_lin(rank[kb]), Q{-1, 1}), both);
        return;
    }
    // noOverlap(s [, M [, next]])
    Sequence &sq = sequences_[s];
    std::map<std::pair<int64_t, int64_t>, int64_t> distance;
    bool direct = false;
    if (args.size() > 1) {
        if (!sq.typed) fail("'noOverlap' with a transition matrix needs the types of the sequence '" + sq.name + "'");
        py::object m = eval_data(args[1]);
        py::iterator it = py::iter(m);
        for (auto row : it) {
            if (!qcore::is_tuple(row) || py::len(row) != 3)
                fail("the transition matrix of 'noOverlap' is a set of tuples <type, type, distance>");
            int64_t a = int_of(row[py::int_(0)], "a type"), b = int_of(row[py::int_(1)], "a type"),
                    d = int_of(row[py::int_(2)], "a transition distance");
            if (d < 0) fail("a transition distance of 'noOverlap' must be at least 0, not " + std::to_string(d));
            auto [at, fresh] = distance.emplace(std::pair{a, b}, d);
            if (!fresh && at->second != d)
                fail("the transition matrix of 'noOverlap' gives two distances from type " + std::to_string(a) +
                     " to type " + std::to_string(b));
        }
        if (args.size() > 2) direct = qcore::truthy(eval_data(args[2]));
    }
    auto dist = [&](size_t i, size_t j) -> int64_t {
        if (distance.empty()) return 0;
        auto f = distance.find({sq.types[i - 1], sq.types[j - 1]});
        return f == distance.end() ? 0 : f->second;
    };
    build_circuit(s);
    size_t n = sequences_[s].ivs.size();
    bool positive = true;  // every interval of positive size: CP-SAT's no-overlap holds them apart too
    for (size_t i = 1; i <= n; ++i)
        for (size_t j = 1; j <= n; ++j) {
            if (i == j) continue;
            const Interval &a = intervals_[sequences_[s].ivs[i - 1]], &b = intervals_[sequences_[s].ivs[j - 1]];
            // j follows i at once: i ends (and its distance to j passes) before j starts
            Lin d = *lin_combine(var_lin(a.end), var_lin(b.start), Q{-1, 1});
            d.c = Q{direct ? dist(i, j) : 0, 1};
            post_compare("<=", d, {sequences_[s].arc[i][j]});
        }
    if (!direct && !distance.empty()) {
        // the distance holds between an interval and every later one: read by ranks where it is above 0
        build_ranks(s);
        const auto &rank = sequences_[s].rank;
        for (size_t i = 1; i <= n; ++i)
            for (size_t j = 1; j <= n; ++j) {
                if (i == j || dist(i, j) == 0) continue;
                int ia = sequences_[s].ivs[i - 1], ib = sequences_[s].ivs[j - 1];
                int later = reify_compare("<", *lin_combine(var_lin(rank[i]), var_lin(rank[j]), Q{-1, 1}));
                Lin d = *lin_combine(var_lin(intervals_[ia].end), var_lin(intervals_[ib].start), Q{-1, 1});
                d.c = Q{dist(i, j), 1};
                post_compare("<=", d, {presence_lit(ia), presence_lit(ib), later});
            }
    }
    py::list ivs;
    for (int iv : sequences_[s].ivs) {
        const Interval &i = intervals_[iv];
        positive = positive && (i.size >= 0 ? vars_[i.size].lb : i.fixed_size) >= 1;
        ivs.append(py::int_(iv));
    }
    if (positive && n > 1) records_.append(py::make_tuple("nooverlap", py::tuple(ivs)));
}

}  // namespace cp
