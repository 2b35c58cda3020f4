"""The binding layer reached directly through the test-only module _qcore_probe
(built into <build>/probe by the same build): C++ exceptions from a function's
implementation, argument binding, reference counts, garbage collection, the
recursion ceiling, text conversions and the version warning."""
import collections
import gc
import os
import struct
import sys
import warnings

import numpy
import pytest

from support.running import BUILD, run_python

PROBE_DIR = os.environ.get("QUILLON_PROBE_DIR", os.path.join(BUILD, "probe"))
if PROBE_DIR not in sys.path:
    sys.path.insert(0, PROBE_DIR)
try:
    import _qcore_probe as P  # noqa: E402
except ImportError as exc:  # pragma: no cover
    raise ImportError(f"_qcore_probe not found in {PROBE_DIR}: build with `ninja -C build` "
                      "(or set QUILLON_PROBE_DIR to the probe folder of your build)") from exc


@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("runtime_error", SystemError, "runtime trouble"),
        ("out_of_range", SystemError, "past the end"),
        ("bad_alloc", MemoryError, ""),
        ("int", SystemError, "unknown C++ exception"),
        ("value_error", ValueError, "bad value from C++"),
        ("cast_error", RuntimeError, "Unable to cast"),
        ("no_error_set", SystemError, "error indicator not set"),
        ("bad_function", SystemError, "bad_function_call"),
        ("python", KeyError, "'k'"),
    ],
)
def test_any_cpp_exception_becomes_a_python_exception(kind, error, text):
    with pytest.raises(error) as info:
        P.raise_cpp(kind)
    assert text in str(info.value)
    assert P.raise_cpp("none") is None  # the function still works afterwards


def test_reading_past_the_bound_arguments_raises():
    with pytest.raises(SystemError, match="argument index 1 out of range"):
        P.arg_past_end(1)


def test_binding_defaults_checks_and_conversions():
    assert P.echo(1) == (1, None, None, False, 0.0)
    assert P.echo(1, {}, [], [0], 3) == (1, {}, [], True, 3.0)
    assert P.echo(e=True, a=1) == (1, None, None, False, 1.0)
    for bad, message in [
        (lambda: P.echo(1, c=()), "argument 'c' must be list or None, not tuple"),
        (lambda: P.echo(1, e="x"), "argument 'e' must be float, not str"),
        (lambda: P.echo(1, e=10**400), "argument 'e' must be float, not int"),
        (lambda: P.echo(1, **{"\udcff": 1}), "got an unexpected keyword argument '\\udcff'"),
        (lambda: P.echo(1, 2, 3, 4, 5, 6), "takes from 1 to 5 positional arguments but 6 were given"),
        (lambda: P.echo(), "missing 1 required positional argument: 'a'"),
    ]:
        with pytest.raises(TypeError) as info:
            bad()
        assert str(info.value) == "echo() " + message

    class Flaky:
        def __float__(self):
            raise KeyError("inside __float__")

    with pytest.raises(KeyError, match="inside __float__"):
        P.echo(1, e=Flaky())

    class Key(str):
        pass

    assert P.echo(**{Key("a"): 7}) == (7, None, None, False, 0.0)
    with pytest.raises(TypeError, match="keywords must be strings"):
        P.echo(1, **{3: 4})


def test_calls_keep_reference_counts():
    arg, dflt_holder = object(), {}
    calls = [
        lambda: P.echo(arg),
        lambda: P.echo(a=arg, b=dflt_holder),
        lambda: P.echo(arg, c=()),            # rejected by the exact-type check
        lambda: P.echo(arg, zz=arg),          # unexpected keyword
        lambda: P.echo(arg, a=arg),           # multiple values
        lambda: P.arg_past_end(arg),          # impl raises
        lambda: P.script_literal([arg]),      # foreign value refused
    ]
    gc.collect()  # garbage of earlier tests freed inside the loop would move None's count
    before = (sys.getrefcount(arg), sys.getrefcount(dflt_holder), sys.getrefcount(None))
    for _ in range(2000):
        for call in calls:
            try:
                call()
            except (TypeError, SystemError):
                pass
    after = (sys.getrefcount(arg), sys.getrefcount(dflt_holder))
    assert after == before[:2]
    # None is shared by everyone; a leak per call would show as thousands
    assert abs(sys.getrefcount(None) - before[2]) < 100


def test_function_objects_take_part_in_garbage_collection():
    freed = []

    class Tracker:
        def __del__(self):
            freed.append(True)

    f = P.new_function()
    f.tracker = Tracker()
    f.me = f  # a cycle through the function's __dict__
    assert f(3) == 3 and f.__get__(None, int) is f and f.__get__(5)() == 5
    del f
    gc.collect()
    assert freed == [True]


def test_recursion_ceiling_in_cpp_nesting():
    assert P.nest(100) == 100
    with pytest.raises(RecursionError, match="while nesting in the probe"):
        P.nest(10**6)


def test_recursion_ceiling_holds_in_threads_with_small_stacks():
    """A raised recursion limit and a thread with a small C stack give
    RecursionError, not a crash."""
    r = run_python(f"""
        import sys, threading
        sys.path.insert(0, {PROBE_DIR!r})
        sys.setrecursionlimit(10**6)
        import _qcore_probe as P
        from quillon.fernlow import TupleSetHelper
        from quillon.tamsworth import SciPyCSCCodeGenerator
        deep = [1]
        for _ in range(100000):
            deep = [deep]
        expr = {{'type': 'number', 'value': 1}}
        for _ in range(100000):
            expr = {{'type': 'binop', 'op': '*', 'left': expr, 'right': {{'type': 'number', 'value': 2}}}}
        out = []
        def work():
            for call in (lambda: P.nest(10**6),
                         lambda: TupleSetHelper._to_tuple_recursive(deep),
                         lambda: P.script_literal(deep),
                         lambda: SciPyCSCCodeGenerator({{'declarations': []}}, {{}})._eval_expr(expr, {{}})):
                try:
                    call()
                    out.append('returned')
                except RecursionError:
                    out.append('RecursionError')
                except ValueError as e:
                    out.append('too deep' if 'nested deeper than' in str(e) else repr(e))
        for size in (256 * 1024, 1024 * 1024):
            threading.stack_size(size)
            t = threading.Thread(target=work)
            t.start()
            t.join()
        print(out)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(["RecursionError", "RecursionError", "too deep", "RecursionError"] * 2)


@pytest.mark.parametrize(
    "raw, text",
    [
        (b"plain", "plain"),
        ("h\u00e9 \u20ac".encode(), "h\u00e9 \u20ac"),
        (b"\xed\xb2\x80", "\udc80"),                       # an encoded surrogate is kept
        (b"a\xffb", "a\\xffb"),                            # invalid bytes become escapes
        (b"cut \xe2\x82", "cut \\xe2\\x82"),               # a character cut short
    ],
)
def test_to_pystr_never_fails_on_bytes(raw, text):
    assert P.to_pystr(raw) == text


@pytest.mark.parametrize(
    "text, safe",
    [
        ("a\nb", "a\\nb"),
        ("a\r\nb", "a\\r\\nb"),
        ("nul\0here", "nul\\x00here"),
        ("tab\tand \u2028 stay", "tab\tand \u2028 stay"),
    ],
)
def test_comment_safe(text, safe):
    assert P.comment_safe(text) == safe
    line = "# " + P.comment_safe(text)
    compile(line + "\nx = 1\n", "<comment>", "exec")  # the comment ends at its line


def test_version_warning_names_both_versions():
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        P.warn_version(sys.version_info.major, sys.version_info.minor)
        assert caught == []
        P.warn_version(3, 10)
    assert [w.category for w in caught] == [RuntimeWarning]
    assert str(caught[0].message) == f"Module 'probe' was built for Python {built} but is running on Python 3.10."
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            P.warn_version(2, 7)


class OddInt(int):
    def __repr__(self):
        return "__import__('os').getpid()"


class OddStr(str):
    def __repr__(self):
        return "__import__('os').getpid()"


class OddFloat(float):
    def __repr__(self):
        return "boom"


class OddList(list):
    def __repr__(self):
        return "boom"


class Foreign:
    def __repr__(self):
        return "__import__('os').getpid()"


class Pair(tuple):
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (OddInt(5), "5"),
        (OddStr("a'b"), "\"a'b\""),
        (OddFloat(2.5), "2.5"),
        (OddList([OddInt(1), float("inf")]), "[1, float('inf')]"),
        (Pair((1,)), "(1,)"),
        ({OddStr("k"): [float("nan"), None, True]}, "{'k': [float('nan'), None, True]}"),
        (frozenset(), "frozenset()"),
        (set(), "set()"),
        ({-float("inf")}, "{-float('inf')}"),
        (range(1, 9, 2), "range(1, 9, 2)"),
        (1 + 2j, "(1+2j)"),
        (b"x\n", "b'x\\n'"),
        (10**100, "1" + "0" * 100),
        (numpy.int64(7), "7"),
        ([numpy.float32(0.5), numpy.float64(-0.0)], "[0.5, -0.0]"),
    ],
)
def test_script_literal_writes_plain_values(value, text):
    assert P.script_literal(value) == text
    back = eval(text, {"__builtins__": {"float": float, "frozenset": frozenset, "set": set, "range": range}})
    if "nan" not in text:
        assert back == value


def test_script_literal_writes_texts_and_ints_as_repr_does():
    """Texts and ints (the bulk of the column lines) against Python's own repr: quotes, backslashes,
    control characters, DEL, non-ASCII, and ints around the 64-bit limits."""
    import random

    rng = random.Random(7)
    alphabet = "ab'\"\\ \t\n\x00\x1f\x7f\x80é€😀_[](),"
    texts = ["", "x_1", "it's", 'say "hi"', "both ' and \"", "back\\slash", "\x7f", "~", " "]
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randrange(6))) for _ in range(500)]
    ints = [0, -1, 1, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 10 ** 30, -10 ** 30]
    ints += [rng.randrange(-2 ** 70, 2 ** 70) for _ in range(200)]
    for v in texts + ints:
        assert P.script_literal([v]) == "[" + repr(v) + "]", v


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Foreign(), TypeError),
        (lambda: [1, {"k": Foreign()}], TypeError),
        (lambda: object(), TypeError),
        (lambda: numpy.array([1, 2]), TypeError),
        (lambda: 10**5000, ValueError),                 # beyond Python's int-to-text limit
    ],
)
def test_script_literal_refuses_values_without_a_literal(make, error):
    with pytest.raises(error):
        P.script_literal(make())


def test_script_literal_on_cycles_and_depth():
    loop = [1]
    loop.append(loop)
    d = {}
    d["self"] = [d]
    for value in (loop, d):
        with pytest.raises(ValueError, match="self-referencing"):
            P.script_literal(value)
    shared = [1]
    assert P.script_literal([shared, (shared,)]) == "[[1], ([1],)]"  # repeats are no cycle
    deep = []
    for _ in range(99):
        deep = [deep]
    assert P.script_literal(deep) == "[" * 100 + "]" * 100  # as deep as a script may nest
    with pytest.raises(ValueError, match="nested deeper than 100 levels"):
        P.script_literal([deep])
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(ValueError, match="nested deeper than 100 levels"):
        P.script_literal(deep)
    assert P.script_literal([[1]]) == "[[1]]"  # the depth count is back at zero


def test_data_values_with_odd_repr_cannot_put_code_into_the_script():
    from quillon.dunmarsh import SciPyCodeGenerator

    ast = {
        "declarations": [{"type": "dvar", "name": "x", "var_type": "float"},
                         {"type": "parameter_external", "name": "p"},
                         {"type": "parameter_external", "name": "q"}],
        "objective": {"type": "minimize", "expression": {"type": "name", "value": "x"}},
        "constraints": [],
    }
    script = SciPyCodeGenerator(ast, {"p": OddInt(5), "q": OddStr("a")}).generate_code()
    assert "getpid" not in script
    assert "p = 5" in script.splitlines() and "q = 'a'" in script.splitlines()
    with pytest.raises(TypeError, match="cannot be written as a script literal"):
        SciPyCodeGenerator(ast, {"p": 1, "q": Foreign()}).generate_code()


# ---------------------------------------------------------------------------
# Temporary attributes and the catch helper


class Holder:
    attr = "class"


@pytest.mark.parametrize("mode, own, after", [
    ("shadow", None, "class"),        # no own attribute: deleted, the class's shows again
    ("shadow", "own", "own"),         # the own attribute is put back
    ("value", None, "dflt"),          # set back to what getattr(obj, name, dflt) read: the class's
    ("value", "own", "own"),
])
@pytest.mark.parametrize("restore_on_return", [True, False])
@pytest.mark.parametrize("fails", [False, True])
def test_temporary_attribute_is_restored_on_every_way_out(mode, own, after, restore_on_return, fails):
    h = Holder()
    if own is not None:
        h.attr = own
    if mode == "value" and own is None:
        after = "class"  # getattr finds the class attribute, so the default is not used

    def body():
        if fails:
            raise KeyError("from the body")
        return 7

    if fails:
        with pytest.raises(KeyError, match="from the body"):
            P.with_attr(h, "attr", "inside", body, mode, restore_on_return)
    else:
        assert P.with_attr(h, "attr", "inside", body, mode, restore_on_return) == (7, "inside")
    assert h.attr == after
    assert ("attr" in vars(h)) == (own is not None or mode == "value")


def test_temporary_attribute_keeps_the_bodys_error_when_restoring_fails():
    class Refuses:
        def __init__(self):
            self.armed = False

        def __setattr__(self, name, value):
            if getattr(self, "armed", False) and value == "old":
                raise RuntimeError("cannot restore")
            object.__setattr__(self, name, value)

    r = Refuses()
    r.attr = "old"
    r.armed = True

    def fail():
        raise KeyError("from the body")

    with pytest.raises(KeyError, match="from the body"):
        P.with_attr(r, "attr", "new", fail, "shadow", True)
    assert r.attr == "new"  # the restore failed and was dropped
    object.__setattr__(r, "attr", "old")
    # on the normal way out restore() reports the failure
    with pytest.raises(RuntimeError, match="cannot restore"):
        P.with_attr(r, "attr", "new", lambda: 1, "shadow", True)


def test_catch_helper_swallows_only_what_it_is_asked_to():
    assert P.swallow_if(lambda: 5, KeyError) == (True, 5)

    def raise_(e):
        def f():
            raise e
        return f
    assert P.swallow_if(raise_(KeyError("k")), KeyError) == (False, None)
    with pytest.raises(ValueError):
        P.swallow_if(raise_(ValueError("v")), KeyError)


class _Deep(RecursionError):
    pass


def _raising(e):
    def f():
        raise e
    return f


# every way the binding layer swallows errors, asked to take the widest family it can
SWALLOWERS = {
    "catching_ordinary": lambda body: P.swallow_ordinary(body),
    "catching(Exception)": lambda body: P.swallow_type(body, Exception),
    "catching(BaseException)": lambda body: P.swallow_type(body, BaseException),
    "catching_if(Exception)": lambda body: P.swallow_if(body, Exception),
}


@pytest.mark.parametrize("helper", sorted(SWALLOWERS))
@pytest.mark.parametrize("error", [RecursionError("deep"), MemoryError("full"), _Deep("subclass")],
                         ids=["RecursionError", "MemoryError", "subclass"])
def test_catch_helpers_never_swallow_an_exhausted_interpreter(helper, error):
    swallow = SWALLOWERS[helper]
    assert swallow(_raising(ValueError("v"))) == (False, None)  # the family is taken otherwise
    with pytest.raises(type(error)) as info:
        swallow(_raising(error))
    assert info.value is error


def test_catching_ordinary_lets_interrupts_and_exits_pass():
    assert P.swallow_ordinary(lambda: 7) == (True, 7)
    for error in (KeyboardInterrupt(), SystemExit(3), GeneratorExit()):
        with pytest.raises(type(error)):
            P.swallow_ordinary(_raising(error))


def test_float_text_is_python_repr():
    """Floats are written from their shortest round-trip digits: the text is
    repr()'s, over random bit patterns and the values near every switch of
    layout (the exponent limits, whole numbers, subnormals)."""
    import random
    import struct

    rnd = random.Random(20261212)
    values = [0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.0001, 0.00011,
              5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345678.0, 2.0 ** 53,
              2.0 ** 53 + 2, 1 / 3, 2 / 3, 100.0, 1e22, 1e23, 4.35, 0.3, 2.675, 1e-7]
    for e in range(-330, 310):
        for m in (1.0, 1.5, 9.999999999999999, 5.0):
            values.append(m * 10.0 ** e if -308 < e < 308 else m)
    values += [float(rnd.randint(-10 ** 18, 10 ** 18)) for _ in range(20000)]
    values += [rnd.uniform(-1e6, 1e6) for _ in range(20000)]
    bits = [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(150000)]
    values += [b for b in bits if b == b and abs(b) != float("inf")]
    text = P.script_literal(values)
    assert text == "[" + ", ".join(repr(v) for v in values) + "]"


def test_repr_text_is_python_repr():
    """Ints, floats and tuples of them are written without repr(); the text must be repr()'s."""
    import random

    class I(int):
        pass

    rnd = random.Random(7)
    values = [0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, 10 ** 40, 1.0, -0.0, float("inf"), float("nan"), 1e300,
              (), (1,), (1.5,), (1, "a"), (True, False, None), ("x", (2, (3.25, "y\n")), []), (I(3), 2.0),
              tuple(range(5)), ((),), "text", [1, 2]]
    values += [tuple(rnd.choice([rnd.randint(-10 ** 6, 10 ** 6), rnd.uniform(-1e9, 1e9), "s"]) for _ in range(3))
               for _ in range(2000)]
    for v in values:
        assert P.repr_text(v) == repr(v)


class _Items(dict):
    def items(self):  # json's pure encoder reads a dict subclass through items()
        return [("renamed", 0)]


class _Odd:
    def __str__(self):
        return "odd <object>"


def _random_json(rnd, depth):
    """A value json can write: nested dicts (str keys), lists and tuples of
    scalars, with the awkward floats and texts."""
    scalars = [lambda: rnd.uniform(-1e6, 1e6), lambda: rnd.choice([0.0, -0.0, 1e-300, 1e300, 2.0 ** 60,
                                                                     float("nan"), float("inf"), -float("inf")]),
               lambda: rnd.randint(-10 ** 30, 10 ** 30), lambda: rnd.choice([True, False, None]),
               lambda: "".join(rnd.choice('aé"\\\n\t\u2028\U0001f600z') for _ in range(rnd.randint(0, 5))),
               lambda: _Odd(), lambda: numpy.float64(rnd.random())]
    kind = rnd.randint(0, 5 if depth < 4 else 1)
    if kind <= 1:
        return rnd.choice(scalars)()
    n = rnd.choice([0, 1, 3, 8])
    if kind in (2, 3):
        keys = ["".join(rnd.choice("ab_é\u00ff\"") for _ in range(rnd.randint(0, 4))) for _ in range(n)]
        return {k: _random_json(rnd, depth + 1) for k in keys}
    items = [_random_json(rnd, depth + 1) for _ in range(n)]
    return tuple(items) if kind == 4 else items


def test_indented_json_is_the_text_of_json_dumps():
    import json
    import random

    def expected(value):
        return json.dumps(value, indent=2, sort_keys=True, default=str)

    solution = {f"x_{i}_{j}": float(i * j) / 7 for i in range(30) for j in range(30)}
    fixed = [
        {}, [], (), 1.5, "é", None,
        {"status": "OPTIMAL", "objective_value": 7588.0, "solution": solution, "stats": {"nit": 3, "time": 0.25}},
        {"b": [1, {"c": []}, [[]], {}], "a": ({"z": None},)},
        {2: "int keys", 1: [1.0]},           # keys json converts: left to json itself
        {"a": {2.5: 1, 0.5: [True]}},
        [{"k": float("nan")}, [float("-inf")]],
        {"ordered": collections.OrderedDict(b=1, a=[2]), "sub": _Items(z=1, y={"q": []})},
    ]
    rnd = random.Random(5)
    for value in fixed + [_random_json(rnd, 0) for _ in range(400)]:
        assert P.json_indented(value) == expected(value)
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="Circular reference"):
        P.json_indented({"a": cyclic})
    with pytest.raises(TypeError):  # keys that cannot be sorted together
        P.json_indented({"a": {1: 0, "b": 1}})


# Texts for the keys of a solution: quotes, backslashes, every kind of control,
# DEL, Latin-1, the BMP, its last code point, astral characters and lone
# surrogates; short texts that are prefixes of one another, NULs among them,
# and long ones alike in their first eight characters.
_KEY_CHARS = ['a', 'b', 'z', '_', '0', ' ', '~', '"', '\\', '/', '\x00', '\x01', '\x08', '\x0c', '\n', '\r', '\t',
              '\x1f', '\x7f', '\x80', '\xe9', '\xff', '\u0100', '\u2028', '\ud7ff', '\ue000', '\uffff',
              '\U00010000', '\U0001f600', '\U0010ffff', '\ud800', '\udbff', '\udc00', '\udfff']
_SPECIAL_FLOATS = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308, 1e-5, 1e-4,
                   0.0001234, 1e15, 1e16, 9999999999999998.0, 1.2345678901234567e16, 123456789012345680.0, 1e22,
                   1e23, 0.1, 1 / 3, 2.0 ** 53 + 2, 1.7976931348623157e308, float("nan"), float("inf"),
                   -float("inf")]
_SPECIAL_INTS = [0, -1, 7, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 10 ** 30]


def _random_float(rnd):
    if rnd.random() < 0.3:
        return rnd.choice(_SPECIAL_FLOATS)
    return struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]


def _random_key(rnd, alphabet):
    shape = rnd.random()
    if shape < 0.2:  # alike in the first eight characters
        return "x_long_name_" + "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 3)))
    if shape < 0.4:  # prefixes of one another
        return "".join(rnd.choice(alphabet[:3] + ["\x00"]) for _ in range(rnd.randint(0, 3)))
    return "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12)))


def _random_solution(rnd):
    """A dict of str to floats (sometimes ints, bools and None too), its keys
    from the whole alphabet or from Latin-1 alone, inserted in order, in
    reverse or at random."""
    alphabet = _KEY_CHARS if rnd.random() < 0.5 else [c for c in _KEY_CHARS if ord(c) < 256]
    keys = {_random_key(rnd, alphabet) for _ in range(rnd.choice([0, 1, 2, 5, 30, 200]))}
    keys = sorted(keys)
    order = rnd.random()
    if order < 0.3:
        keys.reverse()
    elif order < 0.6:
        rnd.shuffle(keys)
    mixed = rnd.random() < 0.3
    return {k: (rnd.choice(_SPECIAL_INTS + [True, False, None]) if mixed and rnd.random() < 0.3 else _random_float(rnd))
            for k in keys}


def test_indented_json_of_solutions_is_the_text_of_json_dumps():
    """Dicts of names to numbers, written by the encoder's own path for them:
    the whole text, alone or inside the results and lists at any depth, is
    json.dumps's with indent 2 and sorted keys, for any key and any float."""
    import json
    import random

    def expected(value):
        return json.dumps(value, indent=2, sort_keys=True, default=str)

    fixed = [
        {},
        {"": 0.0},
        {k: float(i) for i, k in enumerate(_KEY_CHARS)},
        {"a": 1.0, "a\x00": 2.0, "a\x00b": 3.0, "\x00": 4.0, "": 5.0, "ab": 6.0, "a\xff": 7.0, "a\u0100": 8.0},
        {"x_long_name_b": 1.0, "x_long_name_a": 2.0, "x_long_name_": 3.0, "x_long_nam": 4.0, "x_long_name_\xe9": 5.0},
        {"\U0001f600": 1.0, "\uffff": 2.0, "\ud83d": 3.0, "\ud83d\ude00": 4.0, "\ue000": 5.0},  # astral sorts after the BMP
        {f"v{i}": x for i, x in enumerate(_SPECIAL_FLOATS)},
        {f"n{i}": x for i, x in enumerate(_SPECIAL_INTS + [True, False, None])},
        {"f": 1.5, "g": numpy.float64(2.5)},            # a float subclass: left to json, the same text
        {"i": 1, "b": numpy.int64(3)},                  # a value json cannot write: left to json (default=str)
        {"x": 1.0, "s": "text"},                        # a str value: left to json
        [{}, [{"b": 1.0, "a": -0.0}], ({"\n": float("nan")},)],
        {"status": "OPTIMAL", "objective_value": 1.5, "solution": {"y": 2.0, "x": 1e16}, "stats": {"nit": 4}},
    ]
    rnd = random.Random(49)
    values = fixed + [_random_solution(rnd) for _ in range(300)]
    for i in range(40):  # inside the results, in lists, at several depths
        inner = _random_solution(rnd)
        values.append({"status": "OPTIMAL", "solution": inner, "solves": [{"solution": inner}, [inner] * (i % 3)],
                       "deep": [[[[inner]]]]})
    values.append({f"x_{i}_{j}": rnd.random() * 10 ** rnd.randint(-6, 20) for i in range(60) for j in range(60)})
    for value in values:
        assert P.json_indented(value) == expected(value)


def test_indented_json_of_a_solution_leaves_the_dict_alone():
    """Writing a dict of numbers neither changes it nor keeps a reference."""
    value = {f"k{i}": float(i) for i in range(1000, 0, -1)}
    keys = list(value)
    held = sys.getrefcount(value["k7"]), sys.getrefcount(keys[3])
    text = P.json_indented({"solution": value})
    after = sys.getrefcount(value["k7"]), sys.getrefcount(keys[3])
    assert list(value) == keys and after == held
    assert text.isascii() and text.count("\n") == 1000 + 3
