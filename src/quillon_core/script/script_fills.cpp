// What an execute block fills, read from its text without running it: the
// model's names it assigns (whole or an entry, also through thisOplModel,
// or through a script variable that holds one), the sets it adds to, and
// those it hands to a function of the script. Declarations without a value are checked against
// it, for blocks before the model and after it alike.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "script/js_tree.hpp"
#include "script/script.hpp"

namespace qc::script {

namespace {

using js::K;
using js::Node;

// The model's name a target stands for: the name under its entries and
// properties (`a[i][j]`, `S`), or the property of thisOplModel (`thisOplModel.n`).
const Node *root_of(const Node *n) {
    while (n && (n->k == K::Member || n->k == K::Index)) {
        if (n->a && n->a->k == K::Ident && n->a->s == "thisOplModel") return n->k == K::Member ? n : nullptr;
        n = n->a;
    }
    return n && n->k == K::Ident ? n : nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> names_filled(const std::string &body, uint32_t line, uint32_t col) {
    std::unique_ptr<js::Tree> tree;
    try {
        tree = js::parse(body, line, col);
    } catch (const js::ScriptError &) {
        return std::nullopt;  // its run says what is wrong with it
    }
    std::vector<const Node *> nodes;  // every node once
    {
        std::vector<const Node *> todo{tree->root};
        std::unordered_set<const Node *> seen;
        while (!todo.empty()) {
            const Node *n = todo.back();
            todo.pop_back();
            if (!n || !seen.insert(n).second) continue;
            nodes.push_back(n);
            for (const Node *c : {n->a, n->b, n->c, n->d}) todo.push_back(c);
            for (const Node *c : n->list) todo.push_back(c);
            for (const Node *c : n->hoisted_funcs) todo.push_back(c);
        }
    }
    // A script variable that holds a model name or a part of it (`var row = a[i];`) fills that name
    // when an entry of it is assigned (`row[j] = 1;`).
    std::unordered_map<std::string, std::string> alias;
    auto hold = [&](const std::string &var, const Node *value) {
        const Node *r = value && (value->k == K::Ident || value->k == K::Index || value->k == K::Member)
                            ? root_of(value) : nullptr;
        if (r && r->s != var) alias[var] = r->s;
    };
    for (const Node *n : nodes) {
        if (n->k == K::Var)
            for (size_t i = 0; i < n->names.size() && i < n->list.size(); ++i) hold(n->names[i], n->list[i]);
        if (n->k == K::Assign && n->op == js::Op::Set && n->a && n->a->k == K::Ident) hold(n->a->s, n->b);
    }
    std::vector<std::string> out;
    auto add = [&](const std::string &name) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    auto note = [&](const Node *target, bool whole_counts) {
        const Node *r = root_of(target);
        if (!r) return;
        add(r->s);
        if (target == r && !whole_counts) return;  // `row = ...` changes the variable, not what it held
        std::string name = r->s;
        for (size_t hops = 0; hops < alias.size(); ++hops) {
            auto it = alias.find(name);
            if (it == alias.end()) break;
            name = it->second;
            add(name);
        }
    };
    // the script's own functions may fill what a call hands them (`fill(a)`); the built-in
    // functions called by name only read their arguments
    static const std::unordered_set<std::string> reads_only{
        "writeln", "write", "isNaN", "isFinite", "parseInt", "parseFloat", "Number", "String", "Boolean",
        "Array", "Object", "Date", "Math", "Opl", "typeof"};
    for (const Node *n : nodes) {
        if (n->k == K::Assign || n->k == K::Update) note(n->a, false);
        if (n->k == K::Call && n->a && n->a->k == K::Member && n->a->s == "add") note(n->a->a, true);
        if (n->k == K::Call && n->a && n->a->k == K::Ident && !reads_only.count(n->a->s))
            for (const Node *arg : n->list)
                if (arg && (arg->k == K::Ident || arg->k == K::Index || arg->k == K::Member)) note(arg, true);
    }
    return out;
}

}  // namespace qc::script
