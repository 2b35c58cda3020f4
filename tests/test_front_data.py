"""The OPL front end's data: declarations with data from the data text or
computed from data alone, the declaration nodes the generator reads, and the
data dictionary."""
import ast
import math

import pytest

from support.model_builders import num
from support.front import decl, parse
from support.front import solve_text
from support.oracles import cbc_optimum


@pytest.mark.parametrize("model, data, name, expected", [
    ("int n = ...;", "n = 3;", "n", 3),
    ("float f = ...;", "f = 2;", "f", 2.0),
    ("float f = ...;", "f = .5;", "f", 0.5),
    ("float+ f = ...;", "f = 1;", "f", 1.0),
    ("int+ f[1..2] = ...;", "f = [0 3];", "f", [0, 3]),
    ("float f = ...;", "f = -1e3;", "f", -1000.0),
    ("string s = ...;", 's = "a b";', "s", "a b"),
    ("string s = ...;", "s = plain;", "s", "plain"),
    ("{string} S = ...;", 'S = {a "b c" d};', "S", ["a", "b c", "d"]),
    ("{string} S = ...;", "S = {a, b, c,};", "S", ["a", "b", "c"]),
    ("{int} S = ...;", "S = {3 1 2};", "S", [3, 1, 2]),
    ("{int} S = {3, 1, 2};", None, "S", [3, 1, 2]),
    ("{string} S = {};", None, "S", []),
    ("float a[1..3] = ...;", "a = [1, 2.5, .5,];", "a", [1.0, 2.5, 0.5]),
    ("int n = ...; float a[1..n] = ...;", "n = 2; a = [4 5];", "a", [4.0, 5.0]),
    ("float a[1..3] = [1, 2, 3];", None, "a", [1.0, 2.0, 3.0]),
    ("int n = 2; float a[1..2] = [1.5, n * 2];", None, "a", [1.5, 4.0]),
    # arrays of sets serve computed data (the generator cannot iterate them)
    ("{int} a[1..2] = [{1, 2}, {}]; int v = sum(i in 1..2, j in a[i]) j;", None, "v", 3),
    ("{string} S = ...; float a[S][1..2] = ...;", "S = {u v}; a = [[1 -2] [3, 4,],];", "a",
     [[1.0, -2.0], [3.0, 4.0]]),
    ("{string} S = ...; float a[S] = ...;", "S = {x y z}; a = #[z: 3, x: 1, y: 2]#;", "a", [1.0, 2.0, 3.0]),
    ("{string} S = ...; float a[S][S] = ...;", "S = {x y}; a = #[y: [3 4], x: #[y: 2, x: 1]#]#;", "a",
     [[1.0, 2.0], [3.0, 4.0]]),
    # tuples: with and without commas, named fields, keys of arrays
    ("tuple P {int a; string b;} {P} Ps = ...;", "Ps = {<1 x>, <2, \"y\">, #<b: z, a: 3>#};", "Ps",
     [(1, "x"), (2, "y"), (3, "z")]),
    ("tuple P {int a; int b;} {P} Ps = ...; float w[Ps] = ...;", "Ps = {<1,2>, <2,3>}; w = #[<2,3>: 6, <1,2>: 5]#;",
     "w", {(1, 2): 5.0, (2, 3): 6.0}),
    ("tuple G {string n; {int} m;} {G} Gs = ...;", "Gs = {<g1, {1 2}>, <g2 {}>};", "Gs",
     [("g1", (1, 2)), ("g2", ())]),
    ("tuple G {string n; int v[1..2];} {G} Gs = ...;", "Gs = {<g1, [5 6]>};", "Gs", [("g1", (5, 6))]),
    ("tuple G {string n; int v[1..2][1..2];} {G} Gs = ...; int v = sum(g in Gs, i in 1..2) g.v[i][2];",
     "Gs = {<a [[1 5] [2 6]]>};", "v", 11),
    ("tuple G {string n; int v[1..2];} {G} Gs = ...; {int} v = {g.v[2] | g in Gs};",
     "Gs = {<a [1 5]>, <b [2 7]>};", "v", [5, 7]),
    ("tuple P {int a; float b;} {int} I = ...; P rec[I] = ...;", "I = {7 8}; rec = [<1, 2>, #<b: 4, a: 3>#];",
     "rec", [(1, 2.0), (3, 4.0)]),
    # comments may hold anything, literals may hold comment markers
    ('string s = "a // not /* a comment */"; // int x = "\n', None, "s", "a // not /* a comment */"),
    ("int n = /* inline */ 4; /* unterminated in a string \" */", None, "n", 4),
    ('string s = "q\\"uote\\\\";', None, "s", 'q"uote\\'),
    # a byte-order mark at the start of a file, Windows line ends
    ("\ufeffint n = ...;\r\n", "\ufeffn = 2;\r\n", "n", 2),
])
def test_data_values(model, data, name, expected):
    _, dd = parse(model, data)
    assert dd[name] == expected
    assert [type(x) for x in _flat(dd[name])] == [type(x) for x in _flat(expected)]


# A data file's commas are optional separators, not items: any number of them
# between, before or after the items of an array, a set or a tuple
@pytest.mark.parametrize("model, data, name, expected", [
    pytest.param("float a[1..3] = ...;", "a = [0, 0,, 5];", "a", [0.0, 0.0, 5.0],
                 marks=pytest.mark.conformance("dat-repeated-commas"), id="array"),
    pytest.param("int a[1..2][1..2] = ...;", "a = [, [1,,, 2],, [3 4],];", "a", [[1, 2], [3, 4]], id="nested"),
    pytest.param("{string} S = ...;", 'S = {"a", , "b" "c",,};', "S", ["a", "b", "c"], id="set"),
    pytest.param("tuple P {int a; string b;} {P} Ps = ...;", "Ps = {<1,, x>, , <, 2 y>};", "Ps",
                 [(1, "x"), (2, "y")], id="tuple"),
    pytest.param("{string} S = ...; int a[S] = ...;", "S = {x y}; a = #[, y: 2,, x: 1,]#;", "a", [1, 2], id="keyed"),
    pytest.param("tuple P {int a; int b;} P p = ...;", "p = #<b: 2,, a: 1>#;", "p", (1, 2), id="named-fields"),
])
def test_repeated_commas_in_a_data_file_separate_nothing(model, data, name, expected):
    _, dd = parse(model, data)
    assert dd[name] == expected


def test_a_model_s_literal_takes_one_comma_between_items():
    from quillon.quillon_core import OPLSyntaxError

    with pytest.raises(OPLSyntaxError):
        parse("{int} S = {1,, 2};")


# A data file's list that stops short of its dimension: OPL gives the entries
# after it their default value (0, "", a tuple of these), and says so here
@pytest.mark.parametrize("model, data, name, expected, given", [
    pytest.param("float a[1..3] = ...;", "a = [1,, 2];", "a", [1.0, 2.0, 0.0], 2,   # a comma is no value
                 marks=pytest.mark.conformance("dat-short-list"), id="float"),
    pytest.param("int a[1..4] = ...;", "a = [7];", "a", [7, 0, 0, 0], 1, id="int"),
    pytest.param("string a[1..2] = ...;", 'a = ["x"];', "a", ["x", ""], 1, id="string"),
    pytest.param("int a[1..2][1..3] = ...;", "a = [[1 2 3]];", "a", [[1, 2, 3], [0, 0, 0]], 1, id="rows"),
    pytest.param("int a[1..2][1..3] = ...;", "a = [[1], [4 5 6]];", "a", [[1, 0, 0], [4, 5, 6]], 1, id="row"),
    pytest.param("tuple P {int a; string b; float c;} tuple Q {P p; int n;} Q a[1..2] = ...;", "a = [<<1 x 2> 3>];",
                 "a", {1: ((1, "x", 2.0), 3), 2: ((0, "", 0.0), 0)}, 1, id="tuple"),
])
def test_a_short_list_in_a_data_file_ends_in_default_values(model, data, name, expected, given):
    from quillon.quillon_core import OPLCompiler

    with pytest.warns(UserWarning, match=rf"^<data>:1:\d+: {given} values? given for a dimension of \d+ elements: "
                                         "the rest hold the default value"):
        _, dd = OPLCompiler().parse_model(model, data)
    assert dd[name] == expected


@pytest.mark.parametrize("model, data", [
    ("{int} a[1..2] = ...;", "a = [{1}];"),                        # sets have no default value
    ("boolean a[1..2] = ...;", "a = [true];"),
    ("tuple P {int a; {int} s;} P a[1..2] = ...;", "a = [<1 {2}>];"),
    ("float a[1..3] = [1, 2];", None),                            # a model's literal is given whole
])
def test_a_short_list_is_refused_where_there_is_no_default(model, data):
    from quillon.quillon_core import OPLSyntaxError

    with pytest.raises(OPLSyntaxError, match="too few values"):
        parse(model, data)


# string literals as written in a text: each escape, a line continuation, UTF-8,
# escapes side by side; Python reads every one of them the same way
STRING_LITERALS = [
    r'""', r'"plain"', r'"a\nb\tc\rd"', r'"back\\slash"', r'"q\"uote"', r'"apos\'s"', '"con\\\ntinued"',
    '"caf\u00e9 \u2192"', r'"\\n"', r'"\\\""', r'"\"\""', r'"end\\"', r'"// not a comment"',
]


@pytest.mark.parametrize("literal", STRING_LITERALS)
def test_string_literals_read_as_python_reads_them(literal):
    """A string in the model text, in the data text and in a tuple of the
    data text: the value Python gives the same literal; what follows it is
    read as before."""
    model = ("tuple T {string s; int n;} string m = " + literal + "; string d = ...; {T} ts = ...;\n"
             "int after = ...;")
    data = "d = " + literal + "; ts = {<" + literal + " 4>};\nafter = 5;"
    _, dd = parse(model, data)
    expected = ast.literal_eval(literal)
    assert (dd["m"], dd["d"], dd["ts"], dd["after"]) == (expected, expected, [(expected, 4)], 5)


# number texts: shortest and longest digits, halfway cases, the ends of a
# double's range (subnormals, underflow to zero), leading zeros, a bare dot on
# either side, exponents of each form; ints at nine and ten digits (the last of
# which reaches maxint)
FLOAT_TEXTS = [
    "0.1", "12.5", ".5", "5.", "0.30000000000000004", "1e5", "1E+5", "2.5e-3", "007.25", "3.141592653589793238462643",
    "9007199254740993.0", "9007199254740995.0", "1.7976931348623157e308", "2.2250738585072011e-308",
    "2.2250738585072014e-308", "4.9e-324", "2.4703282292062328e-324", "2.4703282292062327e-324", "1e-400",
    "0.000000000000000000000000000000000000000000001", "123456789012345678901234567890.5", "1.00000000000000011102230246251565",
]
INT_TEXTS = ["0", "7", "000000005", "65535", "65536", "999999999", "0000000001", "2147483647", "1000000000"]


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_float_texts_read_as_python_reads_them(text):
    """A float in the model text, in the data text, in an array and in a
    tuple's field of the data text, and negated: the double Python's float()
    gives the same text, bit for bit."""
    model = ("tuple T {int a; float b;} float m = " + text + "; float d = ...; float arr[1..2] = ...; "
             "{T} ts = ...; float neg = ...;")
    data = f"d = {text}; arr = [{text} 1]; ts = {{<1 {text}>, <2, -{text}>}}; neg = -{text};"
    _, dd = parse(model, data)
    x = float(text)
    got = [dd["m"], dd["d"], dd["arr"][0], dd["ts"][0][1], -dd["ts"][1][1], -dd["neg"]]
    assert [type(v) for v in got] == [float] * 6
    assert [v.hex() for v in got] == [x.hex()] * 6


@pytest.mark.parametrize("text", INT_TEXTS)
def test_int_texts_read_as_python_reads_them(text):
    model = "tuple T {int a; float b;} int d = ...; int arr[1..1] = ...; {T} ts = ...; float f = ...;"
    _, dd = parse(model, f"d = {text}; arr = [{text}]; ts = {{<{text} {text}>}}; f = {text};")
    n = int(text)
    assert (dd["d"], dd["arr"], dd["ts"], dd["f"]) == (n, [n], [(n, float(n))], float(n))
    assert [type(v) for v in (dd["d"], dd["arr"][0], dd["ts"][0][0], dd["ts"][0][1], dd["f"])] == [int, int, int,
                                                                                                 float, float]


def test_repeated_and_signed_zero_floats_keep_their_values():
    """Equal values many times over, and zeros of either sign next to each
    other: each cell holds its own value and sign."""
    texts = ["0.0", "-0.0", "0", "2.5", "2.5", "-2.5", "1e-320", "-1e-320"] * 300
    n = len(texts)
    model = f"float a[1..{n}] = ...; tuple T {{int k; float v;}} {{T}} ts = ...;"
    data = f"a = [{' '.join(texts)}]; ts = {{{' '.join(f'<{k} {t}>' for k, t in enumerate(texts))}}};"
    _, dd = parse(model, data)
    expected = [float(t) for t in texts]
    for got in (dd["a"], [v for _, v in dd["ts"]]):
        assert [(type(v), math.copysign(1.0, v), v) for v in got] == [(float, math.copysign(1.0, x), x) for x in expected]


@pytest.mark.parametrize("model, data, message", [
    ("float d = ...;", "d = 1e309;", "number out of range"),
    ("tuple T {int a; float b;} {T} ts = ...;", "ts = {<1 1.8e308>};", "number out of range"),
    ("int d = ...;", "d = 2147483648;", "lies outside -maxint..maxint"),
    ("tuple T {int a; float b;} {T} ts = ...;", "ts = {<2147483648 1>};", "lies outside -maxint..maxint"),
    ("tuple T {int a; float b;} {T} ts = ...;", "ts = {<1.5 1>};", "expected an integer"),
])
def test_numbers_out_of_their_type_are_refused(model, data, message):
    from quillon.quillon_core import OPLSyntaxError

    with pytest.raises(OPLSyntaxError, match=message):
        parse(model, data)


def _set_cases():
    """(model, data text, the elements as Python reads them in order, repeats
    included): sets whose data repeat elements near and far apart."""
    import random

    rnd = random.Random(49)
    tup = "tuple T {int a; float b; string c;} {T} S = ...;"
    cases = [
        ("{int} S = ...;", [], []),
        ("{int} S = ...;", [], [7]),
        ("{int} S = ...;", [], [7, 7, 7]),
        # equal hashes, unequal values (a number's hash is taken modulo 2**61 - 1; -1 and -2 hash alike)
        ("{int} S = ...;", [], [0, -1, -2, -1, 5, -2, 0]),
        ("{float} S = ...;", [], [1.0, 2.0 ** 61, 1.0, 2.0 ** 62, 2.0, -1.0, -2.0, 2.0 ** 61, -2.0]),
        ("{string} S = ...;", [], ["b", "a", "b", "a b", "a", "a b", ""]),
        ("{float} S = ...;", [], [1.5, 2.0, 1.5, -0.0, 0.0, 2.0]),
        (tup, [], [(1, 2.0, "x"), (1, 2.5, "x"), (1, 2.0, "x"), (1, 2.0, "y"), (2, 2.0, "x"), (1, 2.5, "x")]),
    ]
    # large: repeats at any distance from the first occurrence
    ints = [rnd.randrange(3000) for _ in range(2500)]
    cases.append(("{int} S = ...;", [], ints))
    tuples = [(rnd.randrange(40), float(rnd.randrange(30)) / 2, rnd.choice("pqr")) for _ in range(3000)]
    cases.append((tup, [], tuples))
    out = []
    for model, _, elements in cases:
        def lit(v):
            if isinstance(v, tuple):
                # a float field written as an int where it is whole: the same element
                return "<" + " ".join(str(int(x)) if isinstance(x, float) and x == int(x) and rnd.random() < 0.5
                                      else (f'"{x}"' if isinstance(x, str) else repr(x)) for x in v) + ">"
            return f'"{v}"' if isinstance(v, str) else repr(v)
        out.append((model, "S = {" + ", ".join(lit(v) for v in elements) + "};", elements))
    return out


@pytest.mark.parametrize("model, data, elements", _set_cases(), ids=lambda v: str(len(v)) if isinstance(v, list) else None)
def test_a_set_keeps_each_element_once_at_its_first_place(model, data, elements):
    seen, expected = set(), []  # Python's own reading: first occurrences, in order
    for v in elements:
        if v not in seen:
            seen.add(v)
            expected.append(v)
    _, dd = parse(model, data)
    assert dd["S"] == expected
    assert [type(x) for x in _flat(dd["S"])] == [type(x) for x in _flat(expected)]


def _flat(v):
    if isinstance(v, dict):
        return _flat(list(v.items()))
    if isinstance(v, (list, tuple)):
        return [y for x in v for y in _flat(x)]
    return [v]


@pytest.mark.parametrize("text, expected", [
    ("int v = max(i in 1..5) (i mod 3);", 2),
    ("int v = min(i in 1..5: i > 2) i * 2;", 6),
    ("int v = 7 div -2;", -3),
    ("int v = -7 mod 3;", -1),
    ("int v = 7 % 4;", 3),
    ("float v = 2^3 + pow(2, 2);", 12.0),
    ("int v = 2^10;", 1024),
    ("int v = ftoi(3.7) + ftoi(-3.7);", 0),
    ("int v = card({1, 2, 2, 5});", 3),
    ("int v = card(asSet(1..4));", 4),
    ("int v = ord({\"x\", \"y\", \"z\"}, \"z\");", 2),
    ("int v = first({5, 6}) + last({5, 6});", 11),
    ("float v = sum(i in 1..4) i / 2;", 5.0),
    ("int v = sum(i in 1..0) i;", 0),
    ("int v = prod(i in 1..5) i;", 120),
    ("int v = count(i in 1..10) (i mod 3 == 0);", 3),
    ("int v = 3 > 2 ? 10 : 20;", 10),
    ("int v = maxl(3, 9, 4) - minl(3, 9, 4);", 6),
    ("float v = abs(-2.5) + floor(1.5) + ceil(1.5);", 5.5),
    ("int v = (true && !false) || false;", 1),
    ("int v = 1 == 1 => 2 < 1;", 0),
    ("{int} v = {i | i in 1..6: i mod 2 == 0};", [2, 4, 6]),
    ("{int} v = {i * i | i in 1..3};", [1, 4, 9]),
    ('{string} v = {"a","b"} union {"b","c"};', ["a", "b", "c"]),
    ('{string} v = {"a","b"} inter {"b","c"};', ["b"]),
    ('{string} v = {"a","b"} diff {"b","c"};', ["a"]),
    ('{string} v = {"a","b"} symdiff {"b","c"};', ["a", "c"]),
    ("{int} v = {i | i in 1..4: i in {2, 4, 9}};", [2, 4]),
    ("{int} v = {i | i in 1..4: i not in {2, 4}};", [1, 3]),
    ("float v[i in 1..3] = i * i;", [1.0, 4.0, 9.0]),
    ("int v[i in 1..2][j in 1..3] = i * 10 + j;", [[11, 12, 13], [21, 22, 23]]),
    ("int v = next({4, 7, 9}, 7) + prev({4, 7, 9}, 7) + nextc({4, 7, 9}, 9);", 17),
    ("int v = item({4, 7, 9}, 1);", 7),
    ("float v = infinity;", math.inf),
    ("int v = maxint;", 2147483647),
])
def test_data_computed_by_the_front_end(text, expected):
    _, dd = parse(text)
    assert dd["v"] == expected


def test_data_computed_from_data_text_and_tuples():
    model = """
        tuple Arc { string o; string d; float w; }
        {Arc} A = ...;
        {string} Nodes = {a.o | a in A} union {a.d | a in A};
        float out[n in Nodes] = sum(a in A: a.o == n) a.w;
        float heavy = max(<o, d, w> in A) w;
        int nNodes = card(Nodes);
    """
    _, dd = parse(model, "A = {<p q 3>, <q r -1>, <p r 2.5>};")
    assert dd["Nodes"] == ["p", "q", "r"]
    assert dd["out"] == [5.5, -1.0, 0.0]
    assert dd["heavy"] == 3.0 and dd["nNodes"] == 3


@pytest.mark.parametrize("model, data, name, node", [
    ("int n = ...;", "n = 1;", "n", {"type": "parameter_external", "name": "n"}),
    ("range R = 1..4;", None, "R", {"type": "range_declaration_inline", "name": "R", "start": num(1), "end": num(4)}),
    ("int n = ...; range R = 2..n+1;", "n = 3;", "R",
     {"type": "range_declaration_inline", "name": "R", "start": num(2), "end": num(4)}),
    ("range R = ...;", "R = 0..5;", "R", {"type": "range_declaration_inline", "name": "R", "start": num(0), "end": num(5)}),
    ("{string} S = ...;", "S = {a};", "S", {"type": "typed_set_external", "name": "S"}),
    ("tuple T {int a;} {T} S = ...;", "S = {<1>};", "S",
     {"type": "set_of_tuples_external", "name": "S", "tuple_type": "T"}),
    ("tuple T {key int a; string b;}", None, "T",
     {"type": "tuple_type", "name": "T", "fields": [{"name": "a", "type": "int"}, {"name": "b", "type": "string"}]}),
    ("{string} S = ...; float c[S][1..2] = ...;", "S = {a}; c = [[1 2]];", "c",
     {"type": "parameter_external_indexed", "name": "c",
      "dimensions": [{"type": "named_set_dimension", "name": "S"},
                     {"type": "range_index", "start": num(1), "end": num(2)}]}),
    ("range R = 1..2; float c[R] = ...;", "c = [1 2];", "c",
     {"type": "parameter_external_indexed", "name": "c",
      "dimensions": [{"type": "named_range_dimension", "name": "R"}]}),
    ("tuple T {int a;} {string} S = ...; T r[S] = ...;", "S = {a}; r = [<1>];", "r",
     {"type": "tuple_array_external", "name": "r", "tuple_type": "T", "index_set": "S"}),
    ("dvar float+ x[1..2][1..3];", None, "x",
     {"type": "dvar_indexed", "name": "x", "var_type": "float+",
      "dimensions": [{"type": "range_index", "start": num(1), "end": num(2)},
                     {"type": "range_index", "start": num(1), "end": num(3)}]}),
    ("dvar int+ k;", None, "k", {"type": "dvar", "name": "k", "var_type": "int+"}),
    ("dvar boolean b;", None, "b", {"type": "dvar", "name": "b", "var_type": "boolean"}),
    ("dvar int k;", None, "k", {"type": "dvar", "name": "k", "var_type": "int"}),
    ("dvar float y;", None, "y", {"type": "dvar", "name": "y", "var_type": "float"}),
])
def test_declaration_nodes(model, data, name, node):
    ast, _ = parse(model, data)
    assert decl(ast, name) == node


def test_data_file_entries_are_read_by_the_declared_type_whatever_their_order():
    model = "{string} S = ...; float a[S] = ...; int n = ...;"
    _, dd = parse(model, "n = 2; a = [1 2]; S = {p q};")
    assert dd == {"S": ["p", "q"], "a": [1.0, 2.0], "n": 2}


def test_large_integers_and_identifiers_that_are_python_keywords():
    # an int lies between -maxint and maxint; a larger number is float data
    ast, dd = parse("int lambda = ...; {string} class = ...; float def[class] = ...; int m = ...; float big = ...;",
                    "lambda = 2147483647; class = {import}; def = [1]; m = -2147483647;\n"
                    "big = 123456789012345678901234567890;")
    assert dd["lambda"] == 2147483647 and dd["m"] == -2147483647
    assert dd["big"] == float(123456789012345678901234567890)
    assert dd["class"] == ["import"] and dd["def"] == [1.0]
    assert [d["name"] for d in ast["declarations"]] == ["lambda", "class", "def", "m", "big"]
    from quillon.quillon_core import OPLSyntaxError

    with pytest.raises(OPLSyntaxError, match="the int value 123456789012345678901234567890 lies outside -maxint..maxint"):
        parse("int lambda = ...;", "lambda = 123456789012345678901234567890;")


# ---------------------------------------------------------------------------
# infinite data values in rows

INFINITE = """
range R = 1..3;
float cap[R] = [4, infinity, -infinity];
float lo[R] = [-infinity, 1, 2];
dvar float x[R] in 0..10;
maximize sum(r in R) x[r];
subject to {
  forall(r in R: r < 3) x[r] <= cap[r];
  forall(r in R) x[r] >= lo[r];
  ROW;
}
"""


# a bound read from data as infinity: the row always holds, or never does
@pytest.mark.parametrize("row, status", [
    ("x[1] >= 0", "OPTIMAL"),
    ("x[3] <= cap[3]", "INFEASIBLE"),
    ("x[2] == cap[2]", "INFEASIBLE"),
    ("x[2] >= cap[2]", "INFEASIBLE"),
    ("x[1] + cap[2] <= 5", "INFEASIBLE"),
    ("x[1] - cap[3] >= 5", "OPTIMAL"),
])
def test_a_row_against_an_infinite_data_value_holds_always_or_never(row, status):
    res = solve_text(INFINITE.replace("ROW", row))

    def build(prob, pulp):
        x = [prob.add_variable(f"x{r}", 0, 10) for r in range(3)]
        prob += pulp.lpSum(x)
        prob += x[0] <= 4
        prob += x[1] >= 1
        prob += x[2] >= 2
    assert res["status"] == status
    if status == "OPTIMAL":
        assert res["objective_value"] == pytest.approx(cbc_optimum(build, "max"))
