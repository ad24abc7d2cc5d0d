"""utility.set_num_threads / get_num_threads / num_threads: the pool's thread count.

The count is process-wide; these tests restore it. Results of parallel
operations must not change with it (checked byte for byte).
"""
import hashlib
import inspect
import threading

import numpy as np
import pytest

from helpers import cloud, run_python
from ombrix.cpu.pybind import geometry, utility


@pytest.fixture
def restore_threads():
    before = utility.get_num_threads()
    yield before
    utility.set_num_threads(before)


def test_initial_count_comes_from_environment():
    code = "from ombrix.cpu.pybind import utility; print(utility.get_num_threads())"
    assert run_python(code, threads=3).strip() == b"3"
    assert run_python(code, threads=1).strip() == b"1"


def test_set_and_get(restore_threads):
    for n in (1, 3, 1024, 2):
        assert utility.set_num_threads(n) is None
        assert utility.get_num_threads() == n
    utility.set_num_threads(n=5)
    assert utility.get_num_threads() == 5


@pytest.mark.parametrize("bad,exc", [(0, ValueError), (-1, ValueError), (1025, ValueError), (2**40, OverflowError),
                                     (2.0, TypeError), ("2", TypeError), (None, TypeError)])
def test_bad_counts_leave_the_count_alone(restore_threads, bad, exc):
    utility.set_num_threads(2)
    with pytest.raises(exc):
        utility.set_num_threads(bad)
    with pytest.raises(exc):
        utility.num_threads(bad)
    assert utility.get_num_threads() == 2


def test_context_manager_restores(restore_threads):
    utility.set_num_threads(3)
    with utility.num_threads(1) as m:
        assert m is None
        assert utility.get_num_threads() == 1
        with utility.num_threads(2):
            assert utility.get_num_threads() == 2
        assert utility.get_num_threads() == 1
    assert utility.get_num_threads() == 3
    with pytest.raises(KeyError):
        with utility.num_threads(4):
            raise KeyError("propagates")
    assert utility.get_num_threads() == 3
    # One manager entered again inside its own block restores both levels.
    m = utility.num_threads(2)
    with m:
        utility.set_num_threads(4)
        with m:
            assert utility.get_num_threads() == 2
        assert utility.get_num_threads() == 4
    assert utility.get_num_threads() == 3
    assert isinstance(m, utility.NumThreadsContextManager)
    assert str(inspect.signature(utility.num_threads)) == "(n)"


def test_listed_names_unchanged():
    assert not {"set_num_threads", "get_num_threads", "num_threads"} & set(utility.__all__)


def digest_of_parallel_work():
    rng = np.random.default_rng(11)
    pts = rng.random((20000, 3))
    pc = cloud(pts)
    pc.estimate_normals(geometry.KDTreeSearchParamHybrid(0.05, 20))
    tree = geometry.KDTreeFlann.from_points(pts)
    h = hashlib.sha256(np.asarray(pc.normals).tobytes())
    for a in (*tree.query_knn(pts, 8), *tree.query_radius(pts[:5000], 0.03)):
        h.update(a.tobytes())
    return h.hexdigest()


def test_results_identical_at_every_count(restore_threads):
    digests = set()
    for n in (1, 4, 2, 7):
        with utility.num_threads(n):
            digests.add(digest_of_parallel_work())
    assert len(digests) == 1


def test_resizing_while_loops_run(restore_threads):
    """Other Python threads run GIL-free loops while the count changes."""
    expected = digest_of_parallel_work()
    results, stop = [], threading.Event()

    def worker():
        while not stop.is_set():
            results.append(digest_of_parallel_work())

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for n in (3, 1, 5, 2, 1, 4, 8, 2):
        utility.set_num_threads(n)
        results.append(digest_of_parallel_work())
    stop.set()
    for t in threads:
        t.join()
    assert set(results) == {expected}
