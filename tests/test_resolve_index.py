"""Safe evaluation of index texts."""
import collections
import os

import pytest

from support.generators import make_gen


@pytest.fixture
def gen():
    return make_gen(data={"n": 4.0, "r": 1.5, "L": [1, 2]})


@pytest.mark.parametrize(
    "idx, env, expected",
    [
        (3, {}, 3),
        (2.0, {}, 2.0),
        ("2.0", {}, 2.0),
        ("(1, 'a')", {}, (1, "a")),
        ("i+1", {"i": 2}, 3),
        ("i*2", {"i": 2}, 4),
        ("-i", {"i": 2}, -2),
        ("i//3", {"i": 2}, 0),
        ("-3//2", {}, -2),
        ("(i, i+1)", {"i": 2}, (2, 3)),
        ("i/2", {"i": 2}, "i/2"),
        ("n-1", {}, 3),
        ("r*3", {}, 4.5),
        ("r*2", {}, 3),
        ("i+0.5", {"i": 2}, 2),
        ("Paris", {}, "Paris"),
        ("007", {}, 7),
        (" 1_000 ", {}, 1000),
        ("i//0", {"i": 2}, "i//0"),
        ("True", {}, True),
        ("i+True", {"i": 2}, 3),
        ("i+j", {"i": 2}, "i+j"),
        ("L+1", {}, "L+1"),
        ("'a'+1", {}, "'a'+1"),
        ("1e999+0", {}, "1e999+0"),
        ("1j+i", {"i": 1}, "1j+i"),
        ("+i", {"i": 2}, "+i"),
        ("i**2", {"i": 2}, "i**2"),
        ("i%2", {"i": 3}, "i%2"),
        ("i<2", {"i": 3}, "i<2"),
        ("[i]", {"i": 3}, "[i]"),
    ],
)
def test_index_values(gen, idx, env, expected):
    got = gen._eval_index(idx, env)
    assert got == expected and type(got) is type(expected)


def test_big_integers_do_not_overflow(gen):
    assert gen._eval_index("i*i+1", {"i": 10**30}) == 10**60 + 1
    assert gen._eval_index("99999999999999999999*99999999999999999999", {}) == 99999999999999999999**2


def test_cached_parse_still_reads_current_bindings(gen):
    assert gen._eval_index("i+1", {"i": 2}) == 3
    assert gen._eval_index("i+1", {"i": 5}) == 6
    gen.data_dict["i"] = 10
    assert gen._eval_index("i+1", {}) == 11
    first = gen._eval_index("[1, 2]", {})
    first.append(3)
    assert gen._eval_index("[1, 2]", {}) == [1, 2]


class Spy:
    touched = []

    def __getattr__(self, name):
        Spy.touched.append(name)
        return 1

    def __call__(self, *a):
        Spy.touched.append("call")
        return 1

    def __getitem__(self, k):
        Spy.touched.append("item")
        return 1


@pytest.mark.parametrize(
    "text",
    ["obj()", "obj.attr", "obj[0]", "obj.attr + 1", "(1, obj())", "-obj()", "lambda: obj()",
     "[x for x in obj]", "__import__('os').system('touch {marker}')", "open('{marker}', 'w')"],
)
def test_code_never_runs(gen, tmp_path, text):
    marker = tmp_path / "marker"
    text = text.format(marker=marker)
    Spy.touched.clear()
    assert gen._eval_index(text, {"obj": Spy()}) == text
    assert Spy.touched == []
    assert not os.path.exists(marker)


@pytest.mark.parametrize("env", [None, collections.OrderedDict()])
def test_env_must_be_exactly_a_dict(gen, env):
    with pytest.raises(TypeError):
        gen._eval_index("1", env)


@pytest.mark.parametrize("text", ["n*n", "n*n*n*n", "n//m", "n+n+n", "-n", "(n*2, 1)", "m*n"])
def test_huge_integers_from_the_data_stay_texts_in_arithmetic(text):
    # squaring a number this size takes Python about a minute; it is never attempted
    gen = make_gen(data={"n": (1 << (1 << 26)) - 12345, "m": 3})
    assert gen._eval_index(text, {}) == text


def test_arithmetic_operand_size_limit():
    gen = make_gen()
    ok, big = (1 << 65534) + 1, (1 << 65536) + 1
    assert gen._eval_index("i*2+1", {"i": ok}) == ok * 2 + 1
    assert gen._eval_index("i*2+1", {"i": big}) == "i*2+1"
    assert gen._eval_index("i", {"i": big}) == big  # a bare name is no arithmetic


@pytest.mark.parametrize("text", ["-" * 100000 + "1", "(" * 5000 + "1" + ")" * 5000, "1+" * 100000 + "1",
                                  "[" * 100000, "'" + "a" * 10**6 + "'", "9" * 5000, "9" * 5000 + "+1"])
def test_hostile_texts_come_back_as_values_or_texts(gen, text):
    got = gen._eval_index(text, {})
    assert got == text or (text.startswith("'") and got == text[1:-1])
    assert gen._eval_index(text, {}) == got  # and again, from the cache or not
