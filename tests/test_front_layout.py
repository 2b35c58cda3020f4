"""The front end's layout (src/quillon_core/README.md): its folders in one
order, every include running down that order and none in a circle, the
grammar's header behind the grammar's files only, and the size limits of
functions and of the `Compiler` class, read from the sources."""

from pathlib import Path

import pytest

from support.cpp_layout import class_members, functions, includes

REPO = Path(__file__).resolve().parent.parent
FRONT = REPO / "src" / "quillon_core"
SHARED = REPO / "src" / "core"  # the binding layer every module builds on

# Lowest first. The top folder's headers are the base every layer may read
# (entry points and errors, texts of messages, the generator's nodes); its
# sources are the module itself and may read any layer.
ORDER = ["parse", "data", "lower", "script", "grammar"]
BASE, MODULE = -1, len(ORDER)


def rank(path: Path) -> int:
    rel = path.relative_to(FRONT)
    if len(rel.parts) == 1:
        return BASE if path.suffix == ".hpp" else MODULE
    return ORDER.index(rel.parts[0])


def sources():
    return sorted(p for p in FRONT.rglob("*") if p.suffix in (".cpp", ".hpp"))


def resolve(name: str) -> Path | None:
    """The front end's file an include names; None for the shared layer's."""
    if (FRONT / name).is_file():
        return FRONT / name
    if (SHARED / name).is_file():
        return None
    raise AssertionError(f"no such header: {name}")


def test_every_file_is_in_a_known_folder():
    folders = {p.relative_to(FRONT).parts[0] for p in sources() if len(p.relative_to(FRONT).parts) > 1}
    assert folders <= set(ORDER)
    assert all(len(p.relative_to(FRONT).parts) <= 2 for p in sources())


def test_includes_run_down_the_order():
    upward = []
    for path in sources():
        for line, name in includes(path):
            target = resolve(name)
            if target is not None and rank(target) > rank(path):
                upward.append(f"{path.relative_to(FRONT)}:{line}: {name}")
    assert not upward, "includes running up the layers:\n" + "\n".join(upward)


def test_no_include_circle():
    graph = {}
    for path in sources():
        graph[path] = [t for _, n in includes(path) if (t := resolve(n)) is not None]
    state = {}  # 1 on the path, 2 done

    def visit(node, trail):
        state[node] = 1
        for nxt in graph[node]:
            if state.get(nxt) == 1:
                cycle = trail[trail.index(nxt):] + [nxt]
                pytest.fail("include circle: " + " -> ".join(str(p.relative_to(FRONT)) for p in cycle))
            if nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = 2

    for path in graph:
        if path not in state:
            visit(path, [path])


def test_the_grammar_header_only_in_grammar_files():
    outside = [
        str(p.relative_to(FRONT))
        for p in sources()
        if any(n == "grammar/compiler.hpp" for _, n in includes(p)) and p.relative_to(FRONT).parts[0] != "grammar"
    ]
    assert outside == []


# The limits the front end keeps, and what is still over them: each entry of
# these lists goes when its function is split (a function that drops to the
# limit while still listed fails, so the lists only shrink).
MAX_FUNCTION_LINES = 100
STILL_LONG = {
    "Compiler::piecewise_def",
    "ColumnLowering::encode_piecewise_per_binding",
    "Compiler::parse_value",
    "Compiler::iterator_heads",
    "Compiler::index_expr",
    "Compiler::substitute_dexpr",
    "Compiler::bind_iterator",
    "Compiler::array_comprehension",
    "Compiler::aggregate_body",
    "Compiler::constraint_stmt",
}
MAX_COMPILER_MEMBERS = 40
COMPILER_MEMBERS_NOW = 138


def test_no_function_over_the_limit():
    long = {}
    for path in sources():
        for name, line, length in functions(path):
            if length > MAX_FUNCTION_LINES:
                long[name] = f"{path.relative_to(FRONT)}:{line}: {name}, {length} lines"
    new = sorted(v for k, v in long.items() if k not in STILL_LONG)
    assert not new, "functions over %d lines:\n%s" % (MAX_FUNCTION_LINES, "\n".join(new))
    assert sorted(STILL_LONG - long.keys()) == [], "split already: take them off STILL_LONG"


def test_the_scan_finds_functions_and_their_lengths(tmp_path):
    src = tmp_path / "a.cpp"
    body = "\n".join(f"    x += {k};" for k in range(101))
    src.write_text(
        "// { not a brace\n"
        "namespace qc {\n"
        "struct S {\n    int f() const { return 1; }\n};\n"
        'const char *t = "}";\n'
        f"int long_one(int x) {{\n{body}\n    auto g = [&] {{ return x; }};\n    return g();\n}}\n"
        "}  // namespace qc\n"
    )
    found = {name: length for name, _, length in functions(src)}
    assert found == {"f": 1, "long_one": 105}


def test_the_compiler_class_stays_small():
    members = class_members(FRONT / "grammar" / "compiler.hpp", "Compiler")
    count = sum(len(v) for v in members.values())
    assert members["private"] or members["protected"], "Compiler keeps no state of its own behind a private section"
    # the ceiling comes down as members move out, to MAX_COMPILER_MEMBERS
    assert count <= max(MAX_COMPILER_MEMBERS, COMPILER_MEMBERS_NOW), f"Compiler has {count} members"
    assert count == COMPILER_MEMBERS_NOW or count <= MAX_COMPILER_MEMBERS, (
        f"Compiler has {count} members now: lower COMPILER_MEMBERS_NOW to it"
    )
