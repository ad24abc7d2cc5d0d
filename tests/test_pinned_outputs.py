"""Exact outputs of the heavy stages, pinned as SHA-256 digests of their bytes.

Voxel down-sampling (points, normals, colours in output order), batch k-d searches, normals, FPFH, ICP and
RANSAC results, a binary PLY read and the bytes of every written file format are hashed and compared with digests taken from the implementation
these stages had before they were tuned for speed. Any change of a single bit, of the output order, or of a
tie between equal distances changes a digest. Each case runs at 1 and at 4 threads. The inputs are large
enough to go through many growth steps of the voxel map and many tree levels, and include adversarial
shapes: points on voxel boundaries, heavy duplicates, NaN coordinates and normals, far-apart clusters.
"""
import hashlib

import numpy as np
import pytest

from helpers import cloud
from ombrix.cpu.pybind import geometry, io, utility
from ombrix.cpu.pybind.pipelines import registration as reg

KNN = geometry.KDTreeSearchParamKNN
HYBRID = geometry.KDTreeSearchParamHybrid


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(np.asarray(a))
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:32]


def surface(n, seed):
    """A wavy height field with a little noise: well-defined normals and features."""
    rng = np.random.default_rng(seed)
    xy = rng.random((n, 2))
    z = 0.1 * np.sin(3 * xy[:, 0]) * np.cos(2 * xy[:, 1]) + 0.002 * rng.normal(size=n)
    return np.column_stack([xy, z])


def voxel_inputs():
    rng = np.random.default_rng(17)
    out = {}
    # Uniform points, about 190k occupied voxels: many growth steps of the map.
    out["uniform"] = (rng.random((200_000, 3)), 0.01, False, False)
    # Over 100k voxels (the partitioned pass) with normals, some NaN, and colours.
    out["many_attrs"] = (np.random.default_rng(171).random((150_000, 3)) * [1.0, 1.0, 0.5], 0.008, True, True)
    # Points exactly on voxel boundaries, with duplicates.
    g = np.arange(-20, 21, dtype=np.float64) * 0.25
    grid = np.stack(np.meshgrid(g, g, g[:8], indexing="ij"), axis=-1).reshape(-1, 3)
    out["boundaries"] = (np.concatenate([grid, grid[::3], grid[::-7]]), 0.25, True, True)
    # Many points in few voxels, with normals (some NaN) and colours.
    heavy = rng.normal(size=(60_000, 3)) * 0.3
    out["heavy"] = (heavy, 0.5, True, True)
    # Far-apart clusters (wide key range) and a few NaN coordinates.
    far = rng.random((30_000, 3)) * 0.01 + rng.integers(-3, 4, size=(30_000, 1)) * 1e4
    far[::997] = np.nan
    out["far_nan"] = (far, 0.001, True, False)
    return out


def voxel_case(name):
    pts, size, with_normals, with_colors = voxel_inputs()[name]
    rng = np.random.default_rng(5)
    nrm = rng.normal(size=pts.shape) if with_normals else None
    if nrm is not None:
        nrm[::11, 1] = np.nan
    col = rng.random(pts.shape) if with_colors else None
    down = cloud(pts, nrm, col).voxel_down_sample(size)
    return digest(down.points, down.normals, down.colors)


def kdtree_case():
    rng = np.random.default_rng(3)
    pts = np.concatenate([rng.random((40_000, 3)), np.round(rng.random((10_000, 3)) * 20) / 20])  # with ties
    tree = geometry.KDTreeFlann.from_points(pts)
    q = np.concatenate([pts[::7], rng.random((3_000, 3))])
    idx, d2 = tree.query_knn(q, 10)
    off, ridx, rd2 = tree.query_radius(q[::5], 0.03)
    hidx, hd2 = tree.query_hybrid(q, 0.04, 20)
    one = tree.query_knn(pts, 1)
    return digest(idx, d2, off, ridx, rd2, hidx, hd2, *one)


def normals_case():
    out = []
    for param in (KNN(30), HYBRID(0.02, 30), HYBRID(0.05, 12)):
        pc = cloud(surface(30_000, 9))
        pc.estimate_normals(param)
        out.append(np.asarray(pc.normals))
    return digest(*out)


def scene_clouds(voxel=0.01):
    src = cloud(surface(60_000, 1)).voxel_down_sample(voxel)
    R = np.asarray(geometry.get_rotation_matrix_from_xyz(np.array([0.05, -0.03, 0.08])))
    tgt_pts = surface(60_000, 2) @ R.T + np.array([0.02, -0.01, 0.015])
    tgt = cloud(tgt_pts).voxel_down_sample(voxel)
    for pc in (src, tgt):
        pc.estimate_normals(HYBRID(0.05, 30))
    return src, tgt


def fpfh_case():
    src, tgt = scene_clouds()
    fs = reg.compute_fpfh_feature(src, HYBRID(0.05, 100))
    ft = reg.compute_fpfh_feature(tgt, KNN(20))
    return digest(fs.data, ft.data)


def icp_case():
    src, tgt = scene_clouds()
    out = []
    crit = reg.ICPConvergenceCriteria(1e-12, 1e-12, 30)
    for est in (reg.TransformationEstimationPointToPoint(), reg.TransformationEstimationPointToPlane()):
        r = reg.registration_icp(src, tgt, 0.05, np.eye(4), est, crit)
        out += [r.transformation, np.array([r.fitness, r.inlier_rmse]), r.correspondence_set]
    return digest(*out)


def icp_fine_case():
    """ICP where matches change often and ties are common: grid clouds (many equal distances), duplicated
    target points, NaN source points, a large start offset, several thresholds and iteration counts."""
    out = []
    g = np.arange(0, 24, dtype=np.float64) * 0.01
    grid = np.stack(np.meshgrid(g, g, g[:6], indexing="ij"), axis=-1).reshape(-1, 3)
    gtgt_pts = np.concatenate([grid, grid[::5]])
    gtgt = cloud(gtgt_pts, normals=gtgt_pts - [0.1, 0.12, 0.02])  # radial, not unit length
    gsrc_pts = grid[::2] + [0.005, 0.005, 0.0]
    gsrc_pts[::41] = np.nan
    gsrc = cloud(gsrc_pts)
    src, tgt = scene_clouds()
    R = np.asarray(geometry.get_rotation_matrix_from_xyz(np.array([0.2, -0.1, 0.15])))
    far = np.eye(4)
    far[:3, :3] = R
    far[:3, 3] = [0.06, -0.04, 0.03]
    P2P, P2L = reg.TransformationEstimationPointToPoint, reg.TransformationEstimationPointToPlane
    runs = [(gsrc, gtgt, 0.011, np.eye(4), P2P()), (gsrc, gtgt, 0.011, np.eye(4), P2L()),
            (gsrc, gtgt, 0.05, np.eye(4), P2P()), (gsrc, gtgt, 0.05, np.eye(4), P2L()),
            (src, tgt, 0.01, np.eye(4), P2P()), (src, tgt, 0.2, np.eye(4), P2L()),
            (src, tgt, 0.1, far, P2P()), (src, tgt, 0.1, far, P2L()), (src, tgt, 0.1, far, P2P(True))]
    for its in (1, 3, 30):
        crit = reg.ICPConvergenceCriteria(0.0, 0.0, its)
        for s, t, d, init, est in runs:
            r = reg.registration_icp(s, t, d, init, est, crit)
            out += [r.transformation, np.array([r.fitness, r.inlier_rmse]), r.correspondence_set]
    return digest(*out)


def ransac_case():
    src, tgt = scene_clouds(0.02)
    fs = reg.compute_fpfh_feature(src, HYBRID(0.05, 100))
    ft = reg.compute_fpfh_feature(tgt, HYBRID(0.05, 100))
    utility.random.seed(4)
    r = reg.registration_ransac_based_on_feature_matching(
        src, tgt, fs, ft, True, 0.03, criteria=reg.RANSACConvergenceCriteria(300, 0.999))
    return digest(r.transformation, np.array([r.fitness, r.inlier_rmse]), r.correspondence_set)


def transforms_case():
    """Every place a 4x4 or 3x3 transform is applied or composed, and the paint and normalise rules."""
    rng = np.random.default_rng(21)
    pts = rng.normal(size=(5_000, 3)) * [3.0, 1e-3, 1e5]
    pts[::97] = np.nan
    nrm = rng.normal(size=pts.shape)
    nrm[::13] = 0.0
    nrm[::89, 2] = np.nan
    T = np.eye(4) + rng.normal(size=(4, 4)) * 0.3  # projective: a last row that is not (0, 0, 0, 1)
    R = np.asarray(geometry.get_rotation_matrix_from_xyz(np.array([0.3, -1.1, 2.5])))
    out = []
    pc = cloud(pts, nrm, rng.random(pts.shape))
    pc.transform(T)
    out += [pc.points, pc.normals]
    pc.rotate(R)
    pc.rotate(R, center=np.array([1.0, -2.0, 0.5]))
    pc.scale(1.7, np.array([0.1, 0.2, 0.3]))
    pc.translate(np.array([1e-3, 5.0, -7.0]), relative=False)
    out += [pc.points, pc.normals]
    pc = cloud(pts, nrm)
    pc.normalize_normals()
    pc.paint_uniform_color(np.array([1.5, np.nan, -0.0]))
    out += [pc.normals, pc.colors]
    mesh = geometry.TriangleMesh()
    mesh.vertices = utility.Vector3dVector(pts[:300])
    mesh.vertex_normals = utility.Vector3dVector(nrm[:300])
    mesh.triangles = utility.Vector3iVector(rng.integers(0, 300, size=(200, 3)).astype(np.int32))
    mesh.compute_triangle_normals()
    mesh.transform(T)
    out += [mesh.vertices, mesh.vertex_normals, mesh.triangle_normals]
    grid = geometry.VoxelGrid.create_from_point_cloud(cloud(rng.random((500, 3))), 0.05)
    G = np.eye(4)
    G[:3, 3] = [0.1, -1e7, 3e-9]
    G[0, 1] = 4e-13
    G[2, 2] = 1.0 + 6e-13
    grid.transform(G)
    out.append(grid.origin)
    # Rigid transforms in registration: matching, information matrix, distance checker.
    src = cloud(rng.random((3_000, 3)))
    tgt = cloud(np.asarray(src.points) @ R.T + [0.01, 0.02, -0.03] + rng.normal(size=(3_000, 3)) * 1e-3)
    M = np.eye(4)
    M[:3, :3] = R
    M[:3, 3] = [0.0101, 0.0199, -0.0302]
    e = reg.evaluate_registration(src, tgt, 0.004, M)
    out += [np.array([e.fitness, e.inlier_rmse]), e.correspondence_set]
    out.append(reg.get_information_matrix_from_point_clouds(src, tgt, 0.004, M))
    corres = utility.Vector2iVector(np.stack([np.arange(3_000), np.arange(3_000)], axis=1).astype(np.int32))
    out.append(np.array([reg.CorrespondenceCheckerBasedOnDistance(d).Check(src, tgt, corres, M)
                         for d in np.linspace(0.001, 0.006, 40)]))
    return digest(*out)


def files_case(tmp_path):
    """The bytes of every file format the writers produce (clouds with normals and colours, a mesh)."""
    rng = np.random.default_rng(31)
    pts = rng.normal(size=(4_000, 3)) * [1.0, 1e-4, 1e4]
    pc = cloud(pts, rng.normal(size=pts.shape), rng.random(pts.shape))
    mesh = geometry.TriangleMesh()
    mesh.vertices = utility.Vector3dVector(pts[:400])
    mesh.triangles = utility.Vector3iVector(rng.integers(0, 400, size=(300, 3)).astype(np.int32))
    mesh.compute_vertex_normals()
    blobs = []
    for i, (ext, kw) in enumerate([("ply", {"write_ascii": True}), ("ply", {}), ("pcd", {"write_ascii": True}),
                                   ("pcd", {}), ("pcd", {"compressed": True}), ("xyz", {})]):
        path = tmp_path / f"cloud{i}.{ext}"
        assert io.write_point_cloud(str(path), pc, **kw)
        blobs.append(np.frombuffer(path.read_bytes(), np.uint8))
    for ext in ("ply", "obj", "stl", "off"):
        path = tmp_path / f"mesh.{ext}"
        assert io.write_triangle_mesh(str(path), mesh)
        blobs.append(np.frombuffer(path.read_bytes(), np.uint8))
    return digest(*blobs)


def ply_case(tmp_path):
    """A binary PLY written by hand (NumPy bytes, not our writer) and read back."""
    rng = np.random.default_rng(12)
    n = 50_000
    rec = np.zeros(n, dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("nx", "<f4"), ("ny", "<f4"),
                             ("nz", "<f4"), ("red", "u1"), ("green", "u1"), ("blue", "u1")])
    for f in ("x", "y", "z", "nx", "ny", "nz"):
        rec[f] = rng.normal(size=n)
    for f in ("red", "green", "blue"):
        rec[f] = rng.integers(0, 256, size=n)
    head = ("ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % n
            + "".join("property float %s\n" % f for f in ("x", "y", "z", "nx", "ny", "nz"))
            + "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n")
    path = tmp_path / "cloud.ply"
    path.write_bytes(head.encode() + rec.tobytes())
    pc = io.read_point_cloud(str(path))
    return digest(pc.points, pc.normals, pc.colors)


EXPECTED = {
    "voxel_uniform": "b180ad28656b9341291a75c66643342f",
    "voxel_many_attrs": "5fe747488848f6ff80c0e62d794ad622",
    "voxel_boundaries": "7aa0ff9c08841d173124ab13c9dab682",
    "voxel_heavy": "c2a0ae699afbda1a09f21aa09a6f3f8c",
    "voxel_far_nan": "e8fb2ad193f61a1e1bcf700206f75c9d",
    "kdtree": "b0592a7189051887f93a29b67be3f346",
    "normals": "f7b7640e54d876997284a0897e54030c",
    "fpfh": "d1fbc5442f274e103a72fdc168577436",
    "icp": "6bc2022582454097cf33170585ca8986",
    "icp_fine": "53e491dc7687aa9428ffb5d27f06c81f",
    "ransac": "45e68b95ce163ecf79ed26c802f5fb3c",
    "ply": "f06f421e178e7c625cf99b791bf182e8",
    "transforms": "086e7f11f34282417c765ccffc7d2540",
    "files": "6f3c5e0fed9f44ea50f292a7c315d97c",
}

CASES = {
    "voxel_uniform": lambda tmp: voxel_case("uniform"),
    "voxel_many_attrs": lambda tmp: voxel_case("many_attrs"),
    "voxel_boundaries": lambda tmp: voxel_case("boundaries"),
    "voxel_heavy": lambda tmp: voxel_case("heavy"),
    "voxel_far_nan": lambda tmp: voxel_case("far_nan"),
    "kdtree": lambda tmp: kdtree_case(),
    "normals": lambda tmp: normals_case(),
    "fpfh": lambda tmp: fpfh_case(),
    "icp": lambda tmp: icp_case(),
    "icp_fine": lambda tmp: icp_fine_case(),
    "ransac": lambda tmp: ransac_case(),
    "ply": ply_case,
    "transforms": lambda tmp: transforms_case(),
    "files": files_case,
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", list(CASES))
def test_output_bytes_unchanged(name, threads, tmp_path):
    with utility.num_threads(threads):
        got = CASES[name](tmp_path)
    assert got == EXPECTED[name]
