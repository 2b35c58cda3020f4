"""OPL's rand(m) and srand(n): one repeatable stream from a documented seed,
drawn once per data value. The values are checked against the stream written
again here (splitmix64 from 20061014, with rejection) and the optima against
enumeration over the data they give."""
import itertools
import warnings

import pytest

from support.front import solve_text

SEED = 20061014
MASK = (1 << 64) - 1


class Stream:
    def __init__(self, seed=SEED):
        self.state = seed & MASK

    def _next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, m):
        limit = MASK - MASK % m
        while True:
            r = self._next()
            if r < limit:
                return r % m


def _best_pair(c):
    return max(c[i] + c[j] for i, j in itertools.combinations(range(len(c)), 2))


PICK_TWO = """dvar int x[1..n] in 0..1;
maximize sum(i in 1..n) c[i] * x[i];
subject to { sum(i in 1..n) x[i] <= 2; }
"""


@pytest.mark.conformance("script-opl-rand")
@pytest.mark.parametrize("head, draws", [
    # one draw per element of the array, in index order, from the seed
    pytest.param("int n = 6;\nint c[i in 1..n] = 1 + rand(20);\n", lambda s: [1 + s.below(20) for _ in range(6)],
                 id="array"),
    # a seed given by the model's script before the data is drawn
    pytest.param("int n = 5;\nexecute { Opl.srand(7); }\nint c[i in 1..n] = rand(100);\n",
                 lambda s: (s.__init__(7), [s.below(100) for _ in range(5)])[1], id="srand"),
    # a script's own draw comes from the same stream, between the model's
    pytest.param("int n = 4;\nint a = rand(3);\nexecute { var skip = Opl.rand(1000); }\n"
                 "int c[i in 1..n] = a + rand(50);\n",
                 lambda s: (lambda a, _skip: [a + s.below(50) for _ in range(4)])(s.below(3), s.below(1000)),
                 id="script-between"),
    # an array literal draws one value per entry, in the order written, as the indexed form does
    pytest.param("int n = 5;\nint c[1..n] = [rand(30), 2 + rand(30), rand(30), rand(7) * 3, rand(30)];\n",
                 lambda s: [s.below(30), 2 + s.below(30), s.below(30), s.below(7) * 3, s.below(30)], id="literal"),
    # keyed entries are drawn in the order written, not in the order of the keys
    pytest.param("int n = 3;\nint c[1..n] = #[3: rand(40), 1: rand(40), 2: 5 + rand(40)]#;\n",
                 lambda s: (lambda v3, v1, v2: [v1, v2, v3])(s.below(40), s.below(40), 5 + s.below(40)),
                 id="keyed-literal"),
    # the fields of the tuples of a literal, field by field, tuple by tuple
    pytest.param("tuple P { int w; int v; }\nint n = 3;\nP p[1..n] = [<rand(9), rand(50)>, <rand(9), rand(50)>, "
                 "<rand(9), rand(50)>];\nint c[i in 1..n] = p[i].v;\n",
                 lambda s: [(s.below(9), s.below(50))[1] for _ in range(3)], id="tuple-literal"),
])
def test_rand_draws_the_documented_stream_once_per_value(head, draws):
    want = draws(Stream())
    model = head + PICK_TWO
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        first, again = solve_text(model), solve_text(model)
    assert first["status"] == "OPTIMAL"
    assert first["objective_value"] == pytest.approx(_best_pair(want))
    # every solve of the model draws the same data
    assert again["objective_value"] == first["objective_value"]
    assert len(set(want)) > 1  # the draws differ: none was folded into one value for all


@pytest.mark.conformance("script-opl-rand")
@pytest.mark.parametrize("reseed", [False, True])
def test_a_main_block_draws_each_model_from_its_seed(reseed):
    from quillon import _solve

    # every compile of a model starts the stream at the seed: its data read
    # before it is solved is the data it is solved with; Opl.srand(k) in the
    # loop gives each instance its own seed
    model = ("int c[i in 1..3] = rand(1000);\ndvar float x in 0..10;\nmaximize sum(i in 1..3) c[i] * x;\n"
             "main {\n  for (var k = 1; k <= 2; k++) {\n" + ("    Opl.srand(k);\n" if reseed else "") +
             "    var m = new IloOplModel(thisOplModel.modelDefinition, cplex);\n"
             "    writeln(m.c[1]); m.generate(); cplex.solve(); writeln(cplex.getObjValue()); m.end();\n  }\n"
             "  writeln(Opl.rand(10));\n}\n")
    seeds = [1, 2] if reseed else [SEED, SEED]
    want = []
    for k in seeds:
        s = Stream(k)
        c = [s.below(1000) for _ in range(3)]
        want += [c[0], 10.0 * sum(c)]
    last = s.below(10)  # the script's draw continues the stream of the last compile
    lines = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _solve.run_main_texts(model, model_name="m.mod", write=lines.append)
    printed = [float(v) for v in "".join(lines).split()]
    assert printed == want + [last]
    assert (want[1] != want[3]) == reseed


@pytest.mark.parametrize("model, line, col, words", [
    ("dvar float x;\nminimize x;\nsubject to { x >= rand(5); }\n", 3, 19, "'rand' draws data"),
    ("int r = srand(3);\ndvar float x in 0..1;\nminimize x;\n", 1, 9, "'srand' starts rand's stream again"),
    ("int r[i in 1..2] = rand(0);\ndvar float x in 0..1;\nminimize x;\n", 1, 20, "m must be a positive integer"),
    ("int r = rand(2.5);\ndvar float x in 0..1;\nminimize x;\n", 1, 9, "m must be a positive integer"),
    ("int r[1..2] = [1, rand(0)];\ndvar float x in 0..1;\nminimize x;\n", 1, 19, "m must be a positive integer"),
])
def test_rand_where_a_value_could_be_drawn_twice_or_no_value_exists_is_refused_at_its_place(model, line, col, words):
    from quillon.pellbrook import SemanticError
    from quillon.quillon_core import OPLSyntaxError

    with pytest.raises((SemanticError, OPLSyntaxError)) as info:
        solve_text(model)
    assert words in str(info.value)
    assert (info.value.lineno, info.value.offset) == (line, col)


def test_rand_in_a_data_file_is_refused_at_its_place():
    # the data file's grammar holds values only (numbers, strings, tuples, sets, arrays), never a call
    from quillon.quillon_core import OPLSyntaxError

    with pytest.raises(OPLSyntaxError) as info:
        solve_text("int c[1..2] = ...;\ndvar float x in 0..1;\nmaximize c[1] * x;\n", "c = [4, rand(5)];\n")
    assert "a data file holds values, not calls" in str(info.value)
    assert (info.value.filename, info.value.lineno, info.value.offset) == ("m.dat", 1, 9)
