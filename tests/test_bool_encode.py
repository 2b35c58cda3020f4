"""The boolean encoder of the constraint build, driven through its C++ entry
points as the constraint handler calls them (tests/cpp/bool_encode_harness.cpp
linked into a copy of the package; see scope_harness). Every encoding is
checked by the reference checker (encoding_check): for each assignment of the
model's columns over small domains, the result column can take the truth of
the expression and cannot take its negation."""
import os

import pytest
from scope_harness import build_harness, run_in_harness

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cpp", "bool_encode_harness.cpp")


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    return build_harness(tmp_path_factory.mktemp("bool_harness"), HARNESS)


PRELUDE = """
import random
import warnings
from quillon.pellbrook import SemanticError
from encoding_check import Encoding, check_encoding, truth_of
from bool_trees import *

INTS = {"x": ("int", -2, 2), "y": ("int", -2, 2)}
BOOLS = {"p": ("boolean", 0, 1), "q": ("boolean", 0, 1)}
FLOATS = {"w": ("float", 0, 2)}
DOMAIN = {"x": range(-2, 3), "y": range(-2, 3), "p": [0, 1], "q": [0, 1], "w": [0, 0.5, 1, 1.5, 2]}

def bexpr(node, envs=None, fix=None):
    c = {"type": "bexpr", "node": node}
    if envs is not None:
        c["envs"] = envs
    if fix is not None:
        c["fix"] = fix
    return c

def truth(node, envs=None, fix=None):
    c = bexpr(node, envs, fix)
    c["type"] = "truth"
    return c

def build(columns, constraints, indexed=None, gen=None):
    gen = gen or make_model(columns, constraints, indexed)
    gen.ast["constraints"] = list(constraints)
    gen._build_constraints()
    return gen, Encoding.from_generator(gen)

def error_of(columns, constraint):
    try:
        build(columns, [constraint])
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
    raise AssertionError("no error")

def value_of(a):
    return lambda n: a[n]

def check_tree(node, columns, domain=DOMAIN, env=None):
    gen, enc = build(columns, [bexpr(node, [env or {}])])
    flag = gen.ast["constraints"][0]["result"][0]
    names = sorted(columns_of(node) & set(columns))
    doms = {n: domain[n] for n in names}
    return check_encoding(enc, doms, flag, lambda a: truth_of(node, env or {}, value_of(a)))
"""


def check(harness, code):
    return run_in_harness(harness, code, PRELUDE)


@pytest.mark.parametrize("seeds", [range(0, 40), range(40, 80), range(80, 120)])
def test_random_trees_over_mixed_atoms(harness, seeds):
    check(harness, f"""
        cols = {{**INTS, **BOOLS, **FLOATS}}
        for seed in {list(seeds)}:
            rng = random.Random(seed)
            floats = ["w"] if seed % 3 == 0 else []
            node = random_tree(rng, 1 + seed % 4, ["p", "q"], ["x", "y"], floats)
            try:
                check_tree(node, cols)
            except AssertionError as e:
                raise AssertionError(f"seed {{seed}}: {{node}}: {{e}}")
    """)
