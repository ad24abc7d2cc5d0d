"""KDTreeFlann batch searches and from_points.

Every batch row must equal the single-point search of the same query byte for
byte (indices, squared distances and their order, ties included); the
per-point loop over search_*_vector_xd is the reference (thread counts:
test_determinism.py).
"""
import inspect
import threading

import numpy as np
import pytest

from ombrix.cpu.pybind import geometry

KDTreeFlann = geometry.KDTreeFlann


def dataset(dim, kind, seed=0):
    """(tree points (n, dim), queries (m, dim)) of one kind of hard case."""
    rng = np.random.default_rng(seed + dim)
    if kind == "random":
        pts = rng.random((700, dim))
        q = rng.random((90, dim))
    elif kind == "ties":
        # Small integer grids (sparse 0/1 vectors in 33-D) with repeated
        # points: many equal distances.
        def grid(count):
            if dim == 3:
                return rng.integers(0, 3, size=(count, dim)).astype(float)
            return (rng.random((count, dim)) < 0.1).astype(float)

        pts = grid(600)
        pts = np.vstack([pts, pts[:50]])
        q = np.vstack([grid(60), pts[100:110], grid(20) * 0.5])
    else:  # non-finite points in the tree and in the queries
        pts = rng.random((500, dim))
        pts[rng.integers(0, 500, 40), rng.integers(0, dim, 40)] = np.nan
        pts[rng.integers(0, 500, 20), rng.integers(0, dim, 20)] = np.inf
        pts[rng.integers(0, 500, 20), rng.integers(0, dim, 20)] = -np.inf
        q = rng.random((80, dim))
        q[:5, 0] = np.nan
        q[5:10, -1] = np.inf
    return pts, q


def tree_of(pts):
    return KDTreeFlann(np.ascontiguousarray(pts.T))


def loop(tree, method, q, *args):
    """The per-point reference: (rows of indices, rows of squared distances)."""
    out = []
    for row in q:
        k, idx, d2 = getattr(tree, method)(np.ascontiguousarray(row), *args)
        assert k >= 0
        out.append((np.asarray(idx, dtype=np.int64), np.asarray(d2, dtype=np.float64)))
    return out


def padded(rows, width):
    idx = np.full((len(rows), width), -1, dtype=np.int64)
    d2 = np.full((len(rows), width), np.inf)
    for i, (ri, rd) in enumerate(rows):
        idx[i, :len(ri)] = ri
        d2[i, :len(rd)] = rd
    return idx, d2


def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


CASES = [(dim, kind) for dim in (3, 33) for kind in ("random", "ties", "nonfinite")]


def radius_for(dim, kind):
    if kind == "ties":
        return {3: 1.5, 33: 2.5}[dim]
    return {3: 0.15, 33: 2.0}[dim]


@pytest.mark.parametrize("dim,kind", CASES)
@pytest.mark.parametrize("k", [0, 1, 7, 1000])
def test_knn_equals_loop(dim, kind, k):
    pts, q = dataset(dim, kind)
    tree = tree_of(pts)
    idx, d2 = tree.query_knn(q, k)
    ref_idx, ref_d2 = padded(loop(tree, "search_knn_vector_xd", q, k), k)
    assert same_bytes(idx, ref_idx) and same_bytes(d2, ref_d2)


@pytest.mark.parametrize("dim,kind", CASES)
@pytest.mark.parametrize("max_nn", [0, 3, 40])
def test_radius_equals_loop(dim, kind, max_nn):
    pts, q = dataset(dim, kind)
    tree = tree_of(pts)
    r = radius_for(dim, kind)
    offsets, idx, d2 = tree.query_radius(q, r, max_nn)
    rows = loop(tree, "search_radius_vector_xd", q, r)
    if max_nn:
        rows = [(i[:max_nn], d[:max_nn]) for i, d in rows]
    ref_offsets = np.concatenate([[0], np.cumsum([len(i) for i, _ in rows])]).astype(np.int64)
    assert same_bytes(offsets, ref_offsets)
    assert same_bytes(idx, np.concatenate([i for i, _ in rows]).astype(np.int64))
    assert same_bytes(d2, np.concatenate([d for _, d in rows]).astype(np.float64))
    assert offsets[-1] > 0


@pytest.mark.parametrize("dim,kind", CASES)
@pytest.mark.parametrize("max_nn", [0, 5, 60])
def test_hybrid_equals_loop(dim, kind, max_nn):
    pts, q = dataset(dim, kind)
    tree = tree_of(pts)
    r = radius_for(dim, kind)
    idx, d2 = tree.query_hybrid(q, r, max_nn)
    ref_idx, ref_d2 = padded(loop(tree, "search_hybrid_vector_xd", q, r, max_nn), max_nn)
    assert same_bytes(idx, ref_idx) and same_bytes(d2, ref_d2)


def test_knn_against_brute_force_distances():
    # Independent of the single-point path: sorted distances of a NumPy scan.
    rng = np.random.default_rng(5)
    pts, q = rng.random((400, 3)), rng.random((50, 3))
    idx, d2 = KDTreeFlann.from_points(pts).query_knn(q, 6)
    diff = (pts[None, :, :] - q[:, None, :]) ** 2
    full = (diff[..., 0] + diff[..., 1]) + diff[..., 2]
    assert np.array_equal(d2, np.sort(full, axis=1)[:, :6])
    assert np.array_equal(np.take_along_axis(full, idx, axis=1), d2)


def test_from_points_builds_row_major_tree():
    rng = np.random.default_rng(2)
    pts = rng.random((300, 3))
    a = KDTreeFlann.from_points(pts)
    b = KDTreeFlann(np.ascontiguousarray(pts.T))
    for q in rng.random((20, 3)):
        assert a.search_knn_vector_3d(q, 5) == b.search_knn_vector_3d(q, 5)
    # Lists, Fortran order, ints and float32 are converted; (n, 33) is 33-D.
    assert KDTreeFlann.from_points([[0, 0, 0], [1, 1, 1]]).search_knn_vector_3d([1, 1, 1], 1)[1][0] == 1
    assert KDTreeFlann.from_points(np.asfortranarray(pts)).search_knn_vector_3d(pts[7], 1)[1][0] == 7
    assert KDTreeFlann.from_points(pts.astype(np.float32)).query_knn(pts[:1], 1)[0][0, 0] == 0
    f = rng.random((50, 33))
    assert KDTreeFlann.from_points(f).search_knn_vector_xd(f[9], 1)[1][0] == 9
    # The tree keeps its own copy.
    src = pts.copy()
    t = KDTreeFlann.from_points(src)
    src[:] = 100.0
    assert t.search_knn_vector_3d(pts[3], 1)[1][0] == 3


def test_from_points_empty_and_errors():
    empty = KDTreeFlann.from_points(np.zeros((0, 3)))
    assert empty.search_knn_vector_3d([0, 0, 0], 1)[0] == -1
    with pytest.raises(RuntimeError, match="holds no points"):
        empty.query_knn(np.zeros((1, 3)), 1)
    for bad in (np.zeros(3), np.zeros((2, 3, 1)), np.zeros((4, 0))):
        with pytest.raises(ValueError):
            KDTreeFlann.from_points(bad)
    with pytest.raises((TypeError, ValueError)):
        KDTreeFlann.from_points("abc")
    with pytest.raises(TypeError):
        KDTreeFlann.from_points(np.zeros((2, 3), dtype=complex))


def test_shapes_and_empty_batches():
    tree = KDTreeFlann.from_points(np.random.default_rng(0).random((30, 3)))
    idx, d2 = tree.query_knn(np.zeros((0, 3)), 4)
    assert idx.shape == (0, 4) and idx.dtype == np.int64 and d2.dtype == np.float64
    idx, d2 = tree.query_knn(np.zeros((2, 3)), 0)
    assert idx.shape == (2, 0)
    offsets, idx, d2 = tree.query_radius(np.zeros((0, 3)), 1.0)
    assert offsets.tolist() == [0] and idx.shape == (0,) and d2.shape == (0,)
    idx, d2 = tree.query_knn([[0.5, 0.5, 0.5]], 50)  # more than n: padded
    assert (idx[0, 30:] == -1).all() and np.isinf(d2[0, 30:]).all() and (idx[0, :30] >= 0).all()
    offsets, idx, _ = tree.query_radius([[0.5, 0.5, 0.5]], 0.0)  # strict: nothing at radius 0
    assert offsets.tolist() == [0, 0]


@pytest.mark.parametrize("call,exc", [
    (lambda t: t.query_knn(np.zeros((2, 4)), 1), ValueError),
    (lambda t: t.query_knn(np.zeros(3), 1), ValueError),
    (lambda t: t.query_knn(np.zeros((2, 3)), -1), ValueError),
    (lambda t: t.query_knn(np.zeros((2, 3)), 1.5), TypeError),
    (lambda t: t.query_knn(np.zeros((2, 3)), 2**31), OverflowError),
    (lambda t: t.query_radius(np.zeros((2, 3)), -0.1), ValueError),
    (lambda t: t.query_radius(np.zeros((2, 3)), float("nan")), ValueError),
    (lambda t: t.query_radius(np.zeros((2, 3)), "1"), TypeError),
    (lambda t: t.query_radius(np.zeros((2, 3)), 0.1, -2), ValueError),
    (lambda t: t.query_hybrid(np.zeros((2, 3)), 0.1, -1), ValueError),
    (lambda t: t.query_hybrid(np.zeros((2, 3)), 0.1), TypeError),
    (lambda t: t.query_knn(np.zeros((2, 3)), k=1, j=2), TypeError),
])
def test_argument_errors(call, exc):
    tree = KDTreeFlann.from_points(np.random.default_rng(0).random((10, 3)))
    with pytest.raises(exc):
        call(tree)


def test_signatures():
    tree = KDTreeFlann()
    sig = {name: str(inspect.signature(getattr(tree, name)))
           for name in ("query_knn", "query_radius", "query_hybrid", "from_points")}
    assert sig == {"query_knn": "(points, k)", "query_radius": "(points, radius, max_nn=0)",
                   "query_hybrid": "(points, radius, max_nn)", "from_points": "(points)"}


def test_batch_releases_gil_and_holds_read_borrow():
    rng = np.random.default_rng(4)
    tree = KDTreeFlann.from_points(rng.random((50000, 3)))
    q = rng.random((400000, 3))
    result, seen = {}, set()

    def work():
        result["knn"] = tree.query_knn(q, 8)

    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        try:
            tree.set_matrix_data(np.zeros((3, 4)))  # a write while the batch reads
            seen.add("wrote")
        except RuntimeError as e:
            seen.add(str(e))
        tree.search_knn_vector_3d([0.5, 0.5, 0.5], 1)  # other readers run meanwhile
    t.join()
    assert "Already borrowed" in seen
    assert result["knn"][0].shape == (400000, 8)
