"""Long GIL-free calls, run in a child interpreter so that a SIGINT can be sent to them.

    python interrupt_cases.py CASE [SCALE]

prints "go" just before the call. When the call is interrupted it prints "interrupted" followed by "unchanged" if
every input object (cloud arrays, feature data, files) is byte for byte as before; when the call finishes first
it prints "finished" and the seconds it took. test_interrupt.py sends the signal and reads the lines; run by hand
with a CASE and no signal, it times the call (to size the cases)."""
import os
import signal
import sys
import tempfile
import time

import numpy as np

import ombrix
from ombrix import geometry as g
from ombrix import io
from ombrix import utility as u
from ombrix.pipelines import registration as reg


def _cloud(n, seed=0, normals=False):
    rng = np.random.default_rng(seed)
    pc = g.PointCloud()
    pc.points = rng.random((n, 3))
    if normals:
        nv = rng.normal(size=(n, 3))
        pc.normals = nv / np.linalg.norm(nv, axis=1, keepdims=True)
    return pc


def _feature(n, dim=33, seed=0):
    f = reg.Feature()
    f.data = np.random.default_rng(seed).random((dim, n))
    return f


def _snapshot(objs):
    """Bytes of everything a call could modify in its inputs."""
    out = []
    for o in objs:
        if isinstance(o, g.PointCloud):
            out += [np.asarray(o.points).tobytes(), np.asarray(o.normals).tobytes(), np.asarray(o.colors).tobytes()]
        elif isinstance(o, g.TriangleMesh):
            out += [np.asarray(getattr(o, a)).tobytes()
                    for a in ("vertices", "vertex_normals", "vertex_colors", "triangles", "triangle_normals")]
        elif isinstance(o, reg.Feature):
            out.append(np.asarray(o.data).tobytes())
        elif isinstance(o, str):  # a file: its contents and the directory listing
            d = os.path.dirname(o)
            out.append(sorted(os.listdir(d)))
            out.append(open(o, "rb").read() if os.path.exists(o) else None)
        else:
            out.append(repr(o))
    return out


def _tmpfile(name):
    d = tempfile.mkdtemp(prefix="ombrix-int-")
    return os.path.join(d, name)


# Each case: scale -> (inputs, call). Scales are sized so the call runs a few seconds on one core.
def case_ransac(s):
    src, tgt = _cloud(int(20000 * s), 1), _cloud(int(20000 * s), 2)
    fs, ft = _feature(len(src.points), seed=3), _feature(len(tgt.points), seed=4)
    u.random.seed(0)
    crit = reg.RANSACConvergenceCriteria(10**9, 1.0)
    return [src, tgt, fs, ft], lambda: reg.registration_ransac_based_on_feature_matching(
        src, tgt, fs, ft, True, 0.01, reg.TransformationEstimationPointToPoint(False), 3, [], crit)


def case_ransac_correspondence(s):
    src, tgt = _cloud(int(100000 * s), 1), _cloud(int(100000 * s), 2)
    n = len(src.points)
    corr = u.Vector2iVector(np.stack([np.arange(n), np.arange(n)[::-1]], 1).astype(np.int32))
    u.random.seed(0)
    crit = reg.RANSACConvergenceCriteria(10**9, 1.0)
    return [src, tgt], lambda: reg.registration_ransac_based_on_correspondence(
        src, tgt, corr, 0.01, reg.TransformationEstimationPointToPoint(False), 3, [], crit)


def case_normals(s):
    pc = _cloud(int(1_500_000 * s))
    return [pc], lambda: pc.estimate_normals(g.KDTreeSearchParamKNN(30))


def case_orient_tangent_plane(s):
    pc = _cloud(int(400_000 * s), normals=True)
    return [pc], lambda: pc.orient_normals_consistent_tangent_plane(20)


def case_voxel_down_sample(s):
    pc = _cloud(int(4_000_000 * s))
    return [pc], lambda: pc.voxel_down_sample(1e-4)


def case_kdtree_build(s):
    pc = _cloud(int(4_000_000 * s))
    return [pc], lambda: g.KDTreeFlann(pc)


def case_kdtree_batch(s):
    pc = _cloud(int(1_000_000 * s))
    tree = g.KDTreeFlann(pc)
    q = np.asarray(pc.points)
    return [pc], lambda: tree.query_knn(q, 50)


def case_fpfh(s):
    pc = _cloud(int(200_000 * s), normals=True)
    return [pc], lambda: reg.compute_fpfh_feature(pc, g.KDTreeSearchParamHybrid(0.05, 100))


def case_feature_matching(s):
    fs, ft = _feature(int(200_000 * s), seed=1), _feature(int(200_000 * s), seed=2)
    return [fs, ft], lambda: reg.correspondences_from_features(fs, ft, True)


def case_icp(s):
    src, tgt = _cloud(int(1_000_000 * s), 1, normals=True), _cloud(int(1_000_000 * s), 2, normals=True)
    crit = reg.ICPConvergenceCriteria(0.0, 0.0, 10**6)
    return [src, tgt], lambda: reg.registration_icp(src, tgt, 0.05, np.eye(4),
                                                    reg.TransformationEstimationPointToPlane(), crit)


def case_evaluate(s):
    src, tgt = _cloud(int(3_000_000 * s), 1), _cloud(int(3_000_000 * s), 2)
    return [src, tgt], lambda: reg.evaluate_registration(src, tgt, 0.05)


def case_write_ply(s):
    pc = _cloud(int(4_000_000 * s), normals=True)
    path = _tmpfile("old.ply")
    with open(path, "wb") as f:
        f.write(b"previous contents")
    return [pc, path], lambda: io.write_point_cloud(path, pc, write_ascii=True)


def case_read_ply(s):
    pc = _cloud(int(4_000_000 * s), normals=True)
    path = _tmpfile("cloud.ply")
    io.write_point_cloud(path, pc, write_ascii=True)
    return [path], lambda: io.read_point_cloud(path)


def case_read_xyz(s):
    pc = _cloud(int(6_000_000 * s))
    path = _tmpfile("cloud.xyz")
    io.write_point_cloud(path, pc)
    return [path], lambda: io.read_point_cloud(path)


def case_kdtree_matrix(s):
    m = np.random.default_rng(0).random((8, int(2_000_000 * s)))
    return [], lambda: g.KDTreeFlann(m)


def case_statistical_outlier(s):
    pc = _cloud(int(1_000_000 * s))
    return [pc], lambda: pc.remove_statistical_outlier(30, 1.0)


def case_read_bytes(s):
    data = io.write_point_cloud_to_bytes(_cloud(int(6_000_000 * s)), "mem::xyz")
    return [], lambda: io.read_point_cloud_from_bytes(data, "mem::xyz")


def case_write_bytes(s):
    pc = _cloud(int(6_000_000 * s))
    return [pc], lambda: io.write_point_cloud_to_bytes(pc, "mem::xyz")


def _mesh(n):
    m = g.TriangleMesh()
    rng = np.random.default_rng(0)
    m.vertices = rng.random((n, 3))
    m.triangles = rng.integers(0, n, (2 * n, 3)).astype(np.int32)
    return m


def case_write_mesh(s):
    m = _mesh(int(2_000_000 * s))
    path = _tmpfile("mesh.obj")
    return [m, path], lambda: io.write_triangle_mesh(path, m)


def case_read_mesh(s):
    path = _tmpfile("mesh.obj")
    io.write_triangle_mesh(path, _mesh(int(2_000_000 * s)))
    return [path], lambda: io.read_triangle_mesh(path)


def case_farthest_point(s):
    pc = _cloud(int(200_000 * s))
    return [pc], lambda: pc.farthest_point_down_sample(int(20_000 * s))


def case_radius_outlier(s):
    pc = _cloud(int(1_000_000 * s))
    return [pc], lambda: pc.remove_radius_outlier(5, 0.02)


def case_voxel_grid(s):
    pc = _cloud(int(4_000_000 * s))
    return [pc], lambda: g.VoxelGrid.create_from_point_cloud(pc, 1e-4)


def case_duplicates(s):
    pc = _cloud(int(4_000_000 * s))
    return [pc], lambda: pc.remove_duplicated_points()


def case_information_matrix(s):
    src, tgt = _cloud(int(3_000_000 * s), 1), _cloud(int(3_000_000 * s), 2)
    return [src, tgt], lambda: reg.get_information_matrix_from_point_clouds(src, tgt, 0.05, np.eye(4))


CASES = {k[5:]: v for k, v in globals().items() if k.startswith("case_")}


def main():
    name = sys.argv[1]
    scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    inputs, call = CASES[name](scale)
    before = _snapshot(inputs)
    print("go", flush=True)
    t = time.perf_counter()
    elapsed = None
    try:
        call()
        elapsed = time.perf_counter() - t
        # A signal that arrives now finds the call finished: ignore it (a KeyboardInterrupt
        # raised before this line takes effect is caught below and still counts as finished).
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:
        if elapsed is None:
            after = _snapshot(inputs)
            if after != before:
                # The interpreter also runs signal handlers as the call returns, before `elapsed` is set: a
                # call that completed (a file written whole) then looks interrupted. Completing the call once
                # more leaves exactly the state a completed call left; a partial change differs from it.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                call()
                if _snapshot(inputs) == after:
                    print("finished (the signal landed as the call returned)", flush=True)
                    return
            print("interrupted", flush=True)
            print("unchanged" if after == before else "CHANGED", flush=True)
            return
    print("finished %.3f" % elapsed, flush=True)


if __name__ == "__main__":
    main()
