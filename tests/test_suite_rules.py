"""Rules of the test suite itself: test files share helpers through helpers.py (never by importing conftest or
one another), and every core file with a loop on the pool has a row in the determinism table."""
import re

from helpers import ROOT, TESTS

IMPORTS_TEST_MODULE = re.compile(r"^\s*(from|import)\s+(conftest|test_\w+)\b", re.M)


def test_test_files_do_not_import_each_other():
    offenders = [f"{p.name}: {m.group(0).strip()}" for p in sorted(TESTS.glob("*.py"))
                 for m in IMPORTS_TEST_MODULE.finditer(p.read_text())]
    assert offenders == []


def test_every_pool_loop_has_a_determinism_row():
    table = (TESTS / "parallel_cases.py").read_text()
    # A pool loop written out, or one through core/geometry/finite_tree.h's per-point helper.
    loop = re.compile(r"\bparallel_(for|for_chunks|map)\s*[(<]|\bfor_each_finite_point\s*\(")
    with_loops = sorted(p.name for p in (ROOT / "core").rglob("*.cpp")
                        if p.stem != "parallel" and loop.search(p.read_text()))
    assert {"normals.cpp", "neighbor_distance.cpp"} <= set(with_loops)  # the scan finds both kinds of loop
    assert [name for name in with_loops if name not in table] == []
