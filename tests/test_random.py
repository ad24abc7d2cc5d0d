"""utility.random.seed: argument handling, and (through a one-iteration RANSAC probe) that the engine is MT19937
with its standard seeding and the multiply-and-shift integer mapping, checked against Python's own MT19937."""
import inspect
import random as pyrandom

import numpy as np
import pytest

from ombrix.cpu.pybind import utility

seed = utility.random.seed


def test_signature_and_return():
    assert seed.__text_signature__ == "(seed)"
    assert seed(42) is None
    assert seed(seed=7) is None
    assert seed(-1) is None
    assert seed(2**31 - 1) is None
    assert seed(-(2**31)) is None
    assert list(inspect.signature(seed).parameters) == ["seed"]


@pytest.mark.parametrize("bad, exc", [(2**31, OverflowError), (-(2**31) - 1, OverflowError), (1.0, TypeError),
                                      ("1", TypeError), (None, TypeError)])
def test_bad_arguments(bad, exc):
    with pytest.raises(exc) as e:
        seed(bad)
    if exc is TypeError:
        assert "seed" in str(e.value)


def test_missing_and_extra_arguments():
    with pytest.raises(TypeError):
        seed()
    with pytest.raises(TypeError):
        seed(1, 2)
    with pytest.raises(TypeError):
        seed(value=1)


# ---- the engine seen through RANSAC sampling ----------------------------------------------------------------------

from ransac_probe import Engine, probe  # noqa: E402


def test_model_matches_published_values():
    e = Engine(5489)
    for _ in range(9999):
        e.raw()
    assert e.raw() == 4123659995
    e = Engine(0)
    assert [e.raw() for _ in range(3)] == [2357136044, 2546248239, 3071714933]
    e = Engine(0)
    assert [e.draw(10) for _ in range(5)] == [5, 5, 7, 8, 6]
    e = Engine(42)
    assert [e.draw(100) for _ in range(5)] == [37, 79, 95, 18, 73]
    assert Engine(4294967295).raw() == 419326371


@pytest.mark.parametrize("value", [0, 42, 2**31 - 1, -5])
def test_seed_fixes_the_sequence(value):
    seed(value)
    got = [probe() for _ in range(3)]
    e = Engine(value & 0xFFFFFFFF)
    assert got == [e.expected_probe() for _ in range(3)]


def test_minus_one_is_all_ones():
    seed(-1)
    a = probe()
    seed(4294967295 - 2**32)
    assert probe() == a == Engine(4294967295).expected_probe()


def test_failed_seed_leaves_engine_unchanged():
    seed(9)
    probe()
    with pytest.raises(OverflowError):
        seed(2**31)
    with pytest.raises(TypeError):
        seed(1.5)
    e = Engine(9)
    e.expected_probe()
    assert probe() == e.expected_probe()


def test_unseeded_engine_is_seeded_lazily():
    from helpers import run_python

    from helpers import TESTS, subprocess_env

    code = "from ransac_probe import probe; import sys; sys.stdout.buffer.write(probe())"
    env = {"PYTHONPATH": subprocess_env(TESTS)["PYTHONPATH"]}
    a, b = run_python(code, env=env), run_python(code, env=env)
    # Two fresh processes draw from different entropy seeds (equal only with negligible probability).
    assert len(a) == 128 and a != b


def test_forked_child_continues_the_parents_sequence():
    import os

    seed(13)
    probe()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: draw and report, never return into pytest
        try:
            os.write(w, probe())
        finally:
            os._exit(0)
    os.close(w)
    child = b""
    while chunk := os.read(r, 4096):
        child += chunk
    os.close(r)
    os.waitpid(pid, 0)
    e = Engine(13)
    e.expected_probe()
    assert child == probe() == e.expected_probe()
