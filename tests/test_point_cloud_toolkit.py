"""PointCloud cleaning, selection and sampling, and + / +=.

References are NumPy / SciPy computations of the rules in docs/TOOLKIT.md
(squared distances summed as (dx^2 + dy^2) + dz^2, sequential sums), and an
independent model of the random engine for random_down_sample.
"""
import inspect

import numpy as np
import pytest
from scipy.spatial import cKDTree

from helpers import cloud
from ombrix.cpu.pybind import geometry, utility
from ransac_probe import Engine

PointCloud = geometry.PointCloud


def arr(v):
    return np.asarray(v)


def attrs(pc):
    return arr(pc.points), arr(pc.normals), arr(pc.colors)


def rich_cloud(n=300, seed=0):
    rng = np.random.default_rng(seed)
    p = rng.random((n, 3))
    return cloud(p, normals=rng.random((n, 3)), colors=rng.random((n, 3))), p


def assert_selected(out, src, idx):
    """out holds src's points, normals and colours at idx (bit for bit)."""
    sp, sn, sc = attrs(src)
    op, on, oc = attrs(out)
    idx = np.asarray(idx, dtype=np.int64)
    assert op.tobytes() == sp[idx].tobytes()
    assert on.tobytes() == (sn[idx].tobytes() if len(sn) == len(sp) and len(sp) else b"")
    assert oc.tobytes() == (sc[idx].tobytes() if len(sc) == len(sp) and len(sp) else b"")


def grouped_d2(a, b):
    d = (a[:, None, :] - b[None, :, :]) ** 2
    return (d[..., 0] + d[..., 1]) + d[..., 2]


# ---------------------------------------------------------------- nearest-neighbour distance

def test_nearest_neighbor_distance_against_brute_force():
    rng = np.random.default_rng(3)
    p = np.round(rng.random((400, 3)), 1)  # a coarse lattice: equal distances and bit-identical twins
    p[::50] = [np.nan, 0.0, 0.0]
    p[7] = [np.inf, 1.0, 2.0]
    out = arr(cloud(p).compute_nearest_neighbor_distance())
    finite = np.isfinite(p).all(axis=1)
    d2 = grouped_d2(p[finite], p[finite])
    np.fill_diagonal(d2, np.inf)
    want = np.full(len(p), np.nan)
    want[finite] = np.sqrt(d2.min(axis=1))
    assert out.tobytes() == want.tobytes()
    assert (out[finite] == 0).any() and np.isnan(out[~finite]).all()


@pytest.mark.parametrize("pts,want", [
    ([], []),
    ([[1.0, 2.0, 3.0]], [np.inf]),
    ([[0.0, 0.0, 0.0], [3.0, 4.0, 0.0]], [5.0, 5.0]),
    ([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], [0.0, 0.0, 0.0]),
    ([[np.nan, 0.0, 0.0], [1.0, 1.0, 1.0]], [np.nan, np.inf]),
])
def test_nearest_neighbor_distance_edges(pts, want):
    out = arr(cloud(np.array(pts, dtype=float).reshape(-1, 3)).compute_nearest_neighbor_distance())
    np.testing.assert_array_equal(out, np.array(want, dtype=float))


# ---------------------------------------------------------------- non-finite and duplicates


@pytest.mark.parametrize("nan,inf", [(True, True), (True, False), (False, True), (False, False)])
def test_remove_non_finite_points(nan, inf):
    pc, p = rich_cloud(50)
    p = p.copy()
    p[3, 0] = np.nan
    p[7, 2] = np.inf
    p[9, 1] = -np.inf
    p[11] = [np.nan, np.inf, 0]
    pc.points = p
    out = pc.remove_non_finite_points(remove_nan=nan, remove_infinite=inf)
    drop = np.zeros(len(p), bool)
    if nan:
        drop |= np.isnan(p).any(axis=1)
    if inf:
        drop |= np.isinf(p).any(axis=1)
    assert_selected(out, pc, np.flatnonzero(~drop))
    assert len(pc.points) == 50  # the source is unchanged


def test_remove_duplicated_points_exact_bits():
    p = np.array([[0, 0, 0], [1, 2, 3], [-0.0, 0, 0], [1, 2, 3], [np.nan, 0, 0], [np.nan, 0, 0],
                  [1, 2, 3 + 2**-50], [0, 0, 0]])
    pc = cloud(p, colors=np.arange(24).reshape(8, 3) / 24)
    out = pc.remove_duplicated_points()
    # NumPy reference: first occurrence of each distinct row of bytes.
    rows = np.ascontiguousarray(p).view(np.dtype((np.void, 24))).ravel()
    _, first = np.unique(rows, return_index=True)
    assert_selected(out, pc, np.sort(first))
    assert np.sort(first).tolist() == [0, 1, 2, 4, 6]


def test_remove_duplicated_points_large():
    rng = np.random.default_rng(3)
    p = rng.integers(0, 6, (5000, 3)).astype(float)
    pc = cloud(p, normals=rng.random((5000, 3)))
    rows = np.ascontiguousarray(p).view(np.dtype((np.void, 24))).ravel()
    _, first = np.unique(rows, return_index=True)
    assert_selected(pc.remove_duplicated_points(), pc, np.sort(first))


# ---------------------------------------------------------------- outliers


def statistical_reference(p, k, ratio, ddof=1):
    finite = np.flatnonzero(np.isfinite(p).all(axis=1))
    q = p[finite]
    kk = min(k + 1, len(q))
    _, nbr = cKDTree(q).query(q, kk)
    nbr = np.asarray(nbr).reshape(len(q), kk)
    means = []
    for i in range(len(q)):
        d2 = np.sort(grouped_d2(q[i:i + 1], q[nbr[i]])[0])[1:]  # one zero (the point itself) left out
        s = 0.0
        for v in np.sqrt(d2):
            s += v
        means.append(s / len(d2) if len(d2) else 0.0)
    means = np.array(means)
    total = 0.0
    for v in means:
        total += v
    mu = total / len(means)
    sq = 0.0
    for v in means:
        sq += (v - mu) * (v - mu)
    sd = np.sqrt(sq / (len(means) - ddof)) if len(means) > 1 else 0.0
    return finite[means <= mu + ratio * sd], means, mu


@pytest.mark.parametrize("k,ratio", [(1, 1.0), (8, 2.0), (20, 0.5), (8, 0.0), (400, 1.0)])
def test_statistical_outlier_against_reference(k, ratio):
    rng = np.random.default_rng(k)
    p = np.vstack([rng.normal(size=(250, 3)) * 0.1, rng.random((20, 3)) * 4 - 2])
    p[5, 1] = np.nan
    p[17, 0] = np.inf
    pc = cloud(p, normals=rng.random((len(p), 3)))
    out, kept = pc.remove_statistical_outlier(k, ratio)
    ref, _, _ = statistical_reference(p, k, ratio)
    assert kept.dtype == np.int64 and kept.tolist() == ref.tolist()
    assert_selected(out, pc, kept)
    assert 5 not in kept and 17 not in kept


def test_statistical_outlier_uses_sample_deviation():
    rng = np.random.default_rng(9)
    p = rng.random((20, 3))
    _, means, mu = statistical_reference(p, 3, 1.0)
    sd1, sd0 = np.std(means, ddof=1), np.std(means, ddof=0)
    # A ratio that puts one point's mean distance between the two thresholds.
    target = np.sort(means)[-3]
    ratio = ((target - mu) / sd1 + (target - mu) / sd0) / 2
    _, kept = cloud(p).remove_statistical_outlier(3, ratio)
    ref1, _, _ = statistical_reference(p, 3, ratio, ddof=1)
    ref0, _, _ = statistical_reference(p, 3, ratio, ddof=0)
    assert kept.tolist() == ref1.tolist() and ref1.tolist() != ref0.tolist()


def test_statistical_outlier_hand_worked():
    # Points at 0, 1, 2, 3 and 10 on a line, k = 1: mean distances 1, 1, 1, 1, 7;
    # mean 2.2, sample std sqrt(28.8 / 4) = 2.683...: ratio 1 keeps the first four.
    p = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0], [10, 0, 0]], float)
    _, kept = cloud(p).remove_statistical_outlier(1, 1.0)
    assert kept.tolist() == [0, 1, 2, 3]
    _, kept = cloud(p).remove_statistical_outlier(1, 1.8)  # 2.2 + 1.8 * 2.683 = 7.03 >= 7
    assert kept.tolist() == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("nb,r", [(0, 0.1), (3, 0.1), (10, 0.15), (1, 0.0), (2, 0.05)])
def test_radius_outlier_against_brute_force(nb, r):
    rng = np.random.default_rng(nb)
    p = rng.random((400, 3))
    p[:40] = np.round(p[:40] * 4) / 4  # exact-distance ties and duplicates
    p[50, 2] = np.nan
    pc = cloud(p, colors=rng.random((400, 3)))
    out, kept = pc.remove_radius_outlier(nb, r)
    finite = np.flatnonzero(np.isfinite(p).all(axis=1))
    q = p[finite]
    d2 = grouped_d2(q, q)
    others = (d2 < r * r).sum(axis=1) - (1 if r > 0 else 0)  # strict, the point itself not counted
    assert kept.tolist() == finite[others >= nb].tolist()
    assert_selected(out, pc, kept)


# ---------------------------------------------------------------- selection, crop, sampling


@pytest.mark.parametrize("idx,invert", [([4, 0, 4, 299], False), ([], False), ([], True), ([4, 0, 4, 299], True),
                                        (np.arange(0, 300, 7, dtype=np.int32), True),
                                        (np.arange(0, 300, 7, dtype=np.uint16), False)])
def test_select_by_index(idx, invert):
    pc, _ = rich_cloud()
    out = pc.select_by_index(idx, invert=invert)
    ref = np.setdiff1d(np.arange(300), np.asarray(idx, dtype=np.int64)) if invert else np.asarray(idx, np.int64)
    assert_selected(out, pc, ref)


def test_select_by_index_accepts_int_vector_and_drops_mismatched_attributes():
    pc, p = rich_cloud(10)
    pc.normals = np.zeros((3, 3))  # not one per point: not carried
    out = pc.select_by_index(utility.IntVector([1, 2]))
    assert arr(out.points).tolist() == p[[1, 2]].tolist() and len(out.normals) == 0 and len(out.colors) == 2


@pytest.mark.parametrize("bad,exc", [([10], IndexError), ([-1], IndexError), ([0.5], TypeError),
                                     (np.array([True, False]), TypeError), ([[0, 1]], ValueError),
                                     ("ab", TypeError), (None, TypeError)])
def test_select_by_index_errors(bad, exc):
    with pytest.raises(exc):
        rich_cloud(10)[0].select_by_index(bad)


def test_crop_bounds_inclusive():
    lo, hi = np.array([0.0, 0.0, 0.0]), np.array([1.0, 2.0, 3.0])
    up = np.nextafter(hi, np.inf)
    down = np.nextafter(lo, -np.inf)
    p = np.array([lo, hi, [0.5, 1, 1.5], [up[0], 1, 1], [0.5, up[1], 1], [0.5, 1, down[2]], [np.nan, 1, 1],
                  [1, 2, 3], [0, 2, 0]])
    rng = np.random.default_rng(1)
    p = np.vstack([p, rng.random((200, 3)) * 4 - 0.5])
    pc = cloud(p, normals=rng.random((len(p), 3)))
    box = geometry.AxisAlignedBoundingBox(lo, hi)
    out = pc.crop(box)
    mask = ((p >= lo) & (p <= hi)).all(axis=1)
    assert_selected(out, pc, np.flatnonzero(mask))
    assert mask[:9].tolist() == [True, True, True, False, False, False, False, True, True]
    with pytest.raises(TypeError):
        pc.crop((lo, hi))


@pytest.mark.parametrize("k", [1, 2, 7, 300, 1000])
def test_uniform_down_sample(k):
    pc, _ = rich_cloud()
    assert_selected(pc.uniform_down_sample(k), pc, np.arange(0, 300, k))


def random_reference(seed, n, ratio):
    e = Engine(seed)
    m = int(np.floor(n * ratio))
    slots = list(range(n))
    for i in range(m):
        j = i + e.draw(n - i)
        slots[i], slots[j] = slots[j], slots[i]
    return sorted(slots[:m])


@pytest.mark.parametrize("seed,ratio", [(0, 0.5), (42, 0.1), (7, 1.0), (3, 0.0), (-1, 0.333)])
def test_random_down_sample_follows_the_engine(seed, ratio):
    pc, _ = rich_cloud()
    utility.random.seed(seed)
    out = pc.random_down_sample(ratio)
    assert_selected(out, pc, random_reference(seed & 0xFFFFFFFF, 300, ratio))
    utility.random.seed(seed)
    again = pc.random_down_sample(ratio)
    assert arr(again.points).tobytes() == arr(out.points).tobytes()


def fps_reference(p, m):
    finite = np.flatnonzero(np.isfinite(p).all(axis=1))
    q = p[finite]
    dist = np.full(len(q), np.inf)
    chosen = [0]
    dist[0] = -1
    while len(chosen) < m:
        d = q - q[chosen[-1]]
        d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
        live = dist >= 0
        dist[live] = np.minimum(dist[live], d2[live])
        nxt = int(np.argmax(dist))  # the first of equal maxima
        chosen.append(nxt)
        dist[nxt] = -1
    return finite[chosen[:m]]


@pytest.mark.parametrize("n,m", [(300, 1), (300, 25), (9000, 40), (64, 64)])
def test_farthest_point_down_sample(n, m):
    rng = np.random.default_rng(n + m)
    p = rng.random((n, 3))
    p[: n // 4] = np.round(p[: n // 4] * 3) / 3  # ties and duplicates
    p[1, 1] = np.nan
    p = np.vstack([[np.inf, 0, 0], p])
    pc = cloud(p, colors=rng.random((len(p), 3)))
    out = pc.farthest_point_down_sample(m if m < 64 else len(p) - 2)
    assert_selected(out, pc, fps_reference(p, m if m < 64 else len(p) - 2))


def test_sampling_errors():
    pc, _ = rich_cloud(10)
    for call, exc in [(lambda: pc.uniform_down_sample(0), ValueError), (lambda: pc.uniform_down_sample(1.0), TypeError),
                      (lambda: pc.random_down_sample(1.5), ValueError), (lambda: pc.random_down_sample(-0.1), ValueError),
                      (lambda: pc.random_down_sample(float("nan")), ValueError),
                      (lambda: pc.farthest_point_down_sample(11), ValueError),
                      (lambda: pc.farthest_point_down_sample(-1), ValueError),
                      (lambda: pc.remove_statistical_outlier(0, 1.0), ValueError),
                      (lambda: pc.remove_statistical_outlier(5, -1.0), ValueError),
                      (lambda: pc.remove_statistical_outlier(5, "1"), TypeError),
                      (lambda: pc.remove_radius_outlier(-1, 0.1), ValueError),
                      (lambda: pc.remove_radius_outlier(1, float("nan")), ValueError),
                      (lambda: pc.remove_non_finite_points(remove_nan=1), TypeError)]:
        with pytest.raises(exc):
            call()
    assert len(pc.farthest_point_down_sample(0).points) == 0


def test_empty_cloud():
    pc = PointCloud()
    for out in (pc.remove_non_finite_points(), pc.remove_duplicated_points(), pc.crop(geometry.AxisAlignedBoundingBox()),
                pc.uniform_down_sample(3), pc.random_down_sample(0.5), pc.farthest_point_down_sample(0),
                pc.select_by_index([]), pc.remove_statistical_outlier(3, 1.0)[0], pc.remove_radius_outlier(1, 1.0)[0]):
        assert isinstance(out, PointCloud) and len(out.points) == 0


# ---------------------------------------------------------------- + and +=


@pytest.mark.parametrize("a_attrs,b_attrs,kept", [
    ("nc", "nc", "nc"), ("n", "nc", "n"), ("c", "n", ""), ("", "", ""), ("nc", "empty", "nc"), ("empty", "c", "c"),
])
def test_add_keeps_attributes_both_have(a_attrs, b_attrs, kept):
    rng = np.random.default_rng(0)

    def make(spec, n):
        if spec == "empty":
            pc = PointCloud()
            pc.normals = rng.random((2, 3))  # stale attributes of an empty cloud are not carried
            return pc
        p = rng.random((n, 3))
        return cloud(p, normals=rng.random((n, 3)) if "n" in spec else None,
                     colors=rng.random((n, 3)) if "c" in spec else None)

    a, b = make(a_attrs, 4), make(b_attrs, 3)
    s = a + b
    na, nb = len(a.points), len(b.points)
    assert arr(s.points).tolist() == arr(a.points).tolist() + arr(b.points).tolist()
    for name, flag in (("normals", "n"), ("colors", "c")):
        got = arr(getattr(s, name))
        if flag in kept:
            want = arr(getattr(a, name))[:na].tolist() + arr(getattr(b, name))[:nb].tolist()
            assert got.tolist() == want
        else:
            assert len(got) == 0
    before = arr(a.points).copy()
    ref = a
    a += b
    assert a is ref
    for name in ("points", "normals", "colors"):
        assert arr(getattr(a, name)).tobytes() == arr(getattr(s, name)).tobytes()
    assert arr(a.points)[:na].tobytes() == before.tobytes()


def test_add_self_and_shared_arrays():
    pc, p = rich_cloud(5)
    view = np.asarray(pc.points)  # shares the buffer
    pc += pc
    assert arr(pc.points).tolist() == np.vstack([p, p]).tolist()
    assert view.tolist() == p.tolist()  # the old buffer is still alive and unchanged
    assert len((pc + pc).points) == 20
    with pytest.raises(TypeError):
        pc + 1
    with pytest.raises(TypeError):
        pc += [1, 2, 3]

    class Sub(PointCloud):
        pass

    s = Sub(pc)
    assert type(s + pc) is PointCloud


def test_signatures():
    sig = {n: str(inspect.signature(getattr(PointCloud(), n))) for n in (
        "remove_non_finite_points", "remove_duplicated_points", "remove_statistical_outlier",
        "remove_radius_outlier", "select_by_index", "crop", "uniform_down_sample", "random_down_sample",
        "farthest_point_down_sample")}
    assert sig == {
        "remove_non_finite_points": "(remove_nan=True, remove_infinite=True)", "remove_duplicated_points": "()",
        "remove_statistical_outlier": "(nb_neighbors, std_ratio)", "remove_radius_outlier": "(nb_points, radius)",
        "select_by_index": "(indices, invert=False)", "crop": "(bounding_box)",
        "uniform_down_sample": "(every_k_points)", "random_down_sample": "(sampling_ratio)",
        "farthest_point_down_sample": "(num_samples)"}
