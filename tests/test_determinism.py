"""Results never depend on the thread count: every entry point that runs loops on the pool (the table in
parallel_cases.py) gives the same bytes under OMBRIX_NUM_THREADS=1 and 4, each in a fresh interpreter."""
import subprocess
import sys

import pytest

from helpers import TESTS, subprocess_env
from parallel_cases import CASES


def run_cases(threads, *names):
    """{case name: its output line} from parallel_cases.py in a child with `threads` pool threads."""
    env = subprocess_env(TESTS)
    env["OMBRIX_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, str(TESTS / "parallel_cases.py"), *names], env=env, capture_output=True,
                         text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    return {line.split(" ", 1)[0]: line for line in out.stdout.splitlines()}


@pytest.fixture(scope="module")
def one_and_four():
    return run_cases(1), run_cases(4)


@pytest.mark.parametrize("name", list(CASES))
def test_same_bytes_on_1_and_4_threads(name, one_and_four):
    one, four = (runs[name] for runs in one_and_four)
    assert " raised " not in one, one
    assert " raised " not in four, four
    assert int(one.split()[1]) > 0
    if one != four:
        a, b = one.split()[3].split(","), four.split()[3].split(",")
        differ = [i for i in range(max(len(a), len(b))) if a[i:i + 1] != b[i:i + 1]]
        pytest.fail(f"{name}: outputs {differ} of {len(a)} differ between 1 and 4 threads")


def test_ransac_batches_follow_the_count_but_not_the_result(one_and_four):
    # RANSAC sizes its hypothesis batches by the thread count: an odd count gives other batch boundaries.
    assert run_cases(3, "ransac")["ransac"] == one_and_four[0]["ransac"]
