"""Two-dimensional arrays of strings over every kind of index, given in the
model, in a data file or by an execute block, read in a filter that decides
the optimum."""
import pytest

from support.front import optimum_of, solve_text

WORDS = [["y", "n", "y"], ["n", "n", "n"], ["n", "y", "n"], ["y", "y", "y"]]
ROWS = ['"a"', '"b"', '"c"', '"d"']
COLS = ['"m1"', '"m2"', '"m3"']

INDEX = {
    "set": ("{string} R = {%s};" % ", ".join(ROWS), "{string} C = {%s};" % ", ".join(COLS)),
    "range": ("range R = 1..4;", "range C = 1..3;"),
}


def literal():
    return "[" + ", ".join("[" + ", ".join(f'"{w}"' for w in row) + "]" for row in WORDS) + "]"


def model(rows, cols, source):
    head = f"{INDEX[rows][0]}\n{INDEX[cols][1]}\n"
    if source == "model":
        decl = f"string s[R][C] = {literal()};\n"
    elif source == "data":
        decl = "string s[R][C] = ...;\n"
    else:  # filled by a block, in the order of the sets
        flat = ", ".join(f'"{w}"' for row in WORDS for w in row)
        decl = ("string s[R][C];\nexecute {\n  var w = [" + flat + "];\n  var k = 0;\n"
                "  for (var r in R) for (var c in C) { s[r][c] = w[k]; k = k + 1; }\n}\n")
    body = ("dvar int x[R][C] in 0..5;\n"
            "maximize sum(r in R, c in C: s[r][c] == \"y\") x[r][c] - sum(r in R, c in C: s[r][c] != \"y\") x[r][c];\n"
            "subject to { forall(r in R) sum(c in C) x[r][c] <= 4; }\n")
    return head + decl + body


def expected():
    # a row with a "y" takes 4, a row without one takes 0
    return 4.0 * sum(1 for row in WORDS if "y" in row)


@pytest.mark.parametrize("rows", ["set", "range"])
@pytest.mark.parametrize("cols", ["set", "range"])
@pytest.mark.parametrize("source", ["model", "data", "block"])
def test_a_string_table_decides_the_optimum(rows, cols, source):
    data = f"s = {literal()};\n" if source == "data" else None
    assert optimum_of(model(rows, cols, source), data) == pytest.approx(expected())
    res = solve_text(model(rows, cols, source), data)
    assert res["status"] == "OPTIMAL" and res["objective_value"] == pytest.approx(expected())
