"""Every entry point that runs loops on the thread pool, with inputs large enough that the loops really split.

    python parallel_cases.py [CASE ...]

prints one line per case (all cases when none is named): its name, the number of output bytes, their SHA-256
and a short digest of each output.
test_determinism.py runs it under OMBRIX_NUM_THREADS=1 and 4 and compares the lines. A loop splits only when its
length exceeds its grain (core/parallel.cpp runs it on the calling thread otherwise); the comment beside each case
names the loops it drives and the sizes that make them split."""
import hashlib
import sys

import numpy as np

from helpers import cloud, pairs
from ombrix.cpu.pybind import geometry as g
from ombrix.cpu.pybind import utility as u
from ombrix.cpu.pybind.pipelines import registration as reg

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def raw(*arrays):
    return [np.ascontiguousarray(np.asarray(a)).tobytes() for a in arrays]


def result_bytes(r):
    """A registration result, bit for bit."""
    return raw(r.transformation, r.correspondence_set) + [r.fitness.hex().encode(), r.inlier_rmse.hex().encode()]


def unit_rows(rng, n):
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


# ---- geometry ----

@case
def estimate_normals():
    # normals.cpp: one chunked loop over the points, grain 32; 20000 points. Duplicates make tie-heavy
    # neighbourhoods; the second call of each pair orients against the first result.
    rng = np.random.default_rng(4)
    pts = rng.uniform(-1, 1, size=(20000, 3)) * (1.0, 1.0, 0.05)
    pts[::97] = pts[1::97][: len(pts[::97])]
    out = []
    for param, fast in [(g.KDTreeSearchParamKNN(30), True), (g.KDTreeSearchParamHybrid(0.08, 30), True),
                        (g.KDTreeSearchParamRadius(0.05), False)]:
        p = cloud(pts)
        p.estimate_normals(param, fast)
        out += raw(p.normals)
        p.estimate_normals(param, not fast)
        out += raw(p.normals)
    return out


@case
def orient_normals_consistent_tangent_plane():
    # orient_tangent_plane.cpp: neighbour lists in chunks of 64 rows; 20000 points on a lattice-snapped sphere
    # (many equal distances and weights), k = 0 (the default neighbourhood) and 8.
    rng = np.random.default_rng(8)
    pts = np.round(unit_rows(rng, 20000) * 50) / 50
    p = cloud(pts)
    p.estimate_normals(g.KDTreeSearchParamKNN(10))
    out = []
    for k in (0, 8):
        p.orient_normals_consistent_tangent_plane(k)
        out += raw(p.normals)
    return out


@case
def voxel_down_sample():
    # voxel_down_sample.cpp up to 65536 voxels: blocks of 32768 points (100000 points: 4 blocks) and the averages
    # in chunks of 4096 voxels (about 30000 here), with normals and colours.
    rng = np.random.default_rng(5)
    pts = rng.random((100000, 3))
    p = cloud(pts, unit_rows(rng, 100000), rng.random((100000, 3)))
    d = p.voxel_down_sample(1 / 31)
    assert 4096 < len(d.points) <= 65536
    return raw(d.points, d.normals, d.colors)


@case
def voxel_down_sample_many_voxels():
    # Beyond 65536 voxels: the partition by voxel hash, one table per part, and core/stdhash_order.cpp's counting
    # sorts in blocks of 65536 voxels; 200000 points in about 150000 voxels.
    rng = np.random.default_rng(6)
    pts = rng.random((200000, 3)) * (1.0, 1.0, 0.25)
    p = cloud(pts, unit_rows(rng, 200000))
    d = p.voxel_down_sample(0.01)
    assert len(d.points) > 65536
    return raw(d.points, d.normals)


@case
def remove_statistical_outlier():
    # outlier_removal.cpp: neighbour means in chunks of 64 points; 33000 points, 3000 of them stacked on a coarse
    # lattice (equal distances).
    pc = cloud(_toolkit_points())
    kept, idx = pc.remove_statistical_outlier(12, 1.5)
    return raw(kept.points, idx)


@case
def remove_radius_outlier():
    # outlier_removal.cpp: neighbour counts in chunks of 64 points; the same 33000 points.
    pc = cloud(_toolkit_points())
    kept, idx = pc.remove_radius_outlier(5, 0.15)
    assert 0 < len(idx) < 33000
    return raw(kept.points, idx)


@case
def compute_nearest_neighbor_distance():
    # neighbor_distance.cpp: two-nearest searches in chunks of 64 points; the same 33000 points (lattice ties).
    return raw(cloud(_toolkit_points()).compute_nearest_neighbor_distance())


@case
def remove_duplicated_points():
    # Serial today (a checked block sort); kept in the table because its order rule must not depend on the count.
    return raw(cloud(_toolkit_points()).remove_duplicated_points().points)


@case
def farthest_point_down_sample():
    # farthest_point_sample.cpp: every pick scans the points in blocks of 4096; 33000 points make 9 blocks.
    return raw(cloud(_toolkit_points()).farthest_point_down_sample(300).points)


def _toolkit_points():
    rng = np.random.default_rng(8)
    return np.vstack([rng.normal(size=(30000, 3)), rng.integers(0, 5, (3000, 3)) * 0.5])


# ---- k-d tree ----

@case
def kdtree_build():
    # kdtree.cpp: subtrees of 32768+ points are built on two threads; 100000 points on an integer lattice, so
    # the searches' tie order shows the node layout (3-D builder), and 40000 rows of 5-D data (general builder).
    rng = np.random.default_rng(9)
    pts = rng.integers(0, 40, (100000, 3)).astype(np.float64)
    t = g.KDTreeFlann(cloud(pts))
    out = []
    for q in pts[:200:7]:
        k, idx, d2 = t.search_knn_vector_3d(q + 0.5, 40)
        out += raw(idx, d2)
        k, idx, d2 = t.search_radius_vector_3d(q, 1.5)
        out += raw(idx, d2)
    wide = np.ascontiguousarray(rng.integers(0, 6, (5, 40000)).astype(np.float64))
    t5 = g.KDTreeFlann(wide)
    for j in range(0, 200, 9):
        k, idx, d2 = t5.search_knn_vector_xd(np.ascontiguousarray(wide[:, j]), 30)
        out += raw(idx, d2)
    return out


@case
def kdtree_batch_queries():
    # kdtree_batch.cpp: k-NN and hybrid rows in chunks of 1024 queries (Morton visit order from 4096 queries on),
    # radius rows in blocks of 256; 8000 queries against 25000 points with NaN rows and lattice ties, and a
    # 33-D tree (no visit order).
    rng = np.random.default_rng(3)
    pts = np.vstack([rng.random((20000, 3)), rng.integers(0, 4, (5000, 3)) * 0.25])
    pts[::997, 1] = np.nan
    q = np.vstack([rng.random((6000, 3)), rng.integers(0, 4, (2000, 3)) * 0.25])
    t = g.KDTreeFlann.from_points(pts)
    out = raw(*t.query_knn(q, 9), *t.query_radius(q, 0.06), *t.query_radius(q, 0.06, 4), *t.query_hybrid(q, 0.06, 12))
    f = rng.random((3000, 33))
    t33 = g.KDTreeFlann.from_points(f)
    return out + raw(*t33.query_knn(f[:2000], 5), *t33.query_radius(f[:2000], 1.1))


# ---- registration ----

@case
def compute_fpfh_feature():
    # feature.cpp: three loops over the points (neighbours, SPFH, FPFH) with grain 16; 3000 points.
    rng = np.random.default_rng(11)
    pc = cloud(rng.random((3000, 3)), unit_rows(rng, 3000))
    f = reg.compute_fpfh_feature(pc, g.KDTreeSearchParamHybrid(0.08, 40))
    assert np.asarray(f.data).shape == (33, 3000) and np.asarray(f.data).any()
    return raw(f.data)


@case
def correspondences_from_features():
    # correspondence.cpp: nearest feature of every row, grain 16, both directions with the mutual filter;
    # 2000 x 1500 33-D features.
    rng = np.random.default_rng(2)
    a, b = reg.Feature(), reg.Feature()
    a.data = rng.random((33, 2000))
    b.data = rng.random((33, 1500))
    return raw(*(reg.correspondences_from_features(a, b, m) for m in (False, True)))


@case
def point_to_plane_estimation():
    # estimation.cpp: the 6x6 normal equations summed per block of 2048 rows; 20000 pairs.
    rng = np.random.default_rng(3)
    n = 20000
    s, t, nr = rng.normal(size=(n, 3)), rng.normal(size=(n, 3)), rng.normal(size=(n, 3))
    c = pairs(np.stack([np.arange(n), rng.permutation(n)], 1))
    return raw(reg.TransformationEstimationPointToPlane().compute_transformation(cloud(s), cloud(t, nr), c))


def _icp_pair():
    rng = np.random.default_rng(11)
    tgt = rng.uniform(-1, 1, (20000, 3))
    nrm = rng.normal(size=tgt.shape)
    src = tgt @ np.array([[1, -0.02, 0], [0.02, 1, 0], [0, 0, 1]]).T + 0.01 + rng.normal(0, 0.003, tgt.shape)
    return cloud(src), cloud(tgt, nrm)


@case
def registration_icp():
    # registration.cpp: the spatial visit order (16384+ points, grain 4096), moving the source (grain 4096) and
    # the matching (grain 256) in every iteration, point-to-plane sums (blocks of 2048); 20000 points.
    a, b = _icp_pair()
    out = []
    for m in (reg.TransformationEstimationPointToPoint(), reg.TransformationEstimationPointToPlane()):
        r = reg.registration_icp(a, b, 0.05, None, m, reg.ICPConvergenceCriteria(max_iteration=5))
        assert r.fitness > 0.5
        out += result_bytes(r)
    return out


@case
def evaluate_registration():
    # registration.cpp: visit order and matching as in ICP, one pass.
    a, b = _icp_pair()
    r = reg.evaluate_registration(a, b, 0.05, np.eye(4))
    assert r.fitness > 0.5
    return result_bytes(r)


@case
def get_information_matrix_from_point_clouds():
    # registration.cpp: the matching of evaluate_registration, then the 6x6 sum in correspondence order.
    a, b = _icp_pair()
    return raw(reg.get_information_matrix_from_point_clouds(a, b, 0.05, np.eye(4)))


@case
def ransac():
    # ransac.cpp: hypotheses in batches whose size follows the thread count (one per iteration of a parallel loop),
    # each scored in parallel chunks of 256 source points; the engine state after each call (the probe) must not
    # depend on the count either. Correspondences and feature matching, point-to-point and point-to-plane.
    from ransac_probe import feature_scene, probe, scene

    out, fitness = [], []

    def record(r):
        out.extend(result_bytes(r) + [probe()])
        fitness.append(r.fitness)

    checkers = [reg.CorrespondenceCheckerBasedOnEdgeLength(0.9), reg.CorrespondenceCheckerBasedOnDistance(0.03)]
    for frac, noise, conf in [(0.3, 0.003, 0.999), (0.15, 0.003, 0.99), (1.0, 0.0, 0.999), (0.5, 0.004, 0.0)]:
        src, tgt, corres, _ = scene(inlier_fraction=frac, noise=noise)
        u.random.seed(42)
        record(reg.registration_ransac_based_on_correspondence(src, tgt, corres, 0.01, None, 3, checkers,
                                                               reg.RANSACConvergenceCriteria(100000, conf)))
    src, tgt, fs, ft = feature_scene()
    for mutual in (False, True):
        u.random.seed(42)
        record(reg.registration_ransac_based_on_feature_matching(src, tgt, fs, ft, mutual, 0.02))
    u.random.seed(42)
    record(reg.registration_ransac_based_on_feature_matching(src, tgt, fs, ft, False, 0.02, ransac_n=4,
                                                             criteria=reg.RANSACConvergenceCriteria(300, 1.0)))
    # Point-to-plane hypotheses (target normals: random unit rows).
    src, tgt, corres, _ = scene(n=800, inlier_fraction=0.6, noise=0.002)
    tgt.normals = u.Vector3dVector(unit_rows(np.random.default_rng(1), 800))
    u.random.seed(42)
    record(reg.registration_ransac_based_on_correspondence(src, tgt, corres, 0.02,
                                                           reg.TransformationEstimationPointToPlane(), 6, [],
                                                           reg.RANSACConvergenceCriteria(400, 0.999)))
    assert fitness[0] > 0.9 and fitness[2] == 1.0 and fitness[4] > 0.9 and fitness[5] > 0.9
    return out


# ---- product layer ----

@case
def register():
    # ombrix.register: down-sampling, normals, FPFH, RANSAC, ICP and the symmetric refinement over batch queries.
    import ombrix
    from synthetic_scans import room_pair

    src, tgt, _ = room_pair(3, (1, 1, 1), width=160, height=120)
    r = ombrix.register(cloud(src), cloud(tgt), seed=2)
    assert r.fitness > 0
    return raw(r.transformation) + [repr((r.fitness, r.inlier_rmse, r.voxel_size, r.status)).encode()]


def main(names):
    for name in names or CASES:
        try:
            parts = CASES[name]()
        except Exception as e:  # reported under the case's name; the other cases still run
            print(name, "raised", repr(e).replace("\n", " "), flush=True)
            continue
        h = hashlib.sha256()
        for p in parts:
            h.update(len(p).to_bytes(8, "little"))
            h.update(p)
        each = ",".join(hashlib.sha256(p).hexdigest()[:8] for p in parts)  # tells which output differs
        print(name, sum(len(p) for p in parts), h.hexdigest(), each, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
