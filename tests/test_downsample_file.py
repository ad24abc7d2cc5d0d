"""ombrix.downsample_file / `ombrix downsample`: chunked PLY and PCD reading gives the in-memory result (as a
set of points, bit for bit), drops non-finite points, and keeps memory bounded by the output."""
import struct
import subprocess
import sys

import numpy as np
import pytest

import ombrix
from ombrix import chunked
from ombrix import downsample
from ombrix.downsample import downsample_chunks

from helpers import subprocess_env

g, u = ombrix.geometry, ombrix.utility


def cloud(n=6000, normals=True, colors=True, seed=0):
    rng = np.random.default_rng(seed)
    pts = rng.normal(size=(n, 3)) * [3.0, 2.0, 1.0]
    pts[::97] = np.nan
    pts[5::201, 1] = np.inf
    c = g.PointCloud()
    c.points = u.Vector3dVector(pts)
    if normals:
        nrm = rng.normal(size=(n, 3))
        nrm[7::50] = np.nan  # skipped in the normal sums, as in memory
        c.normals = u.Vector3dVector(nrm)
    if colors:
        c.colors = u.Vector3dVector(rng.integers(0, 256, (n, 3)) / 255.0)
    return c


def rows(c):
    """The cloud's points (with normals and colours) as a sorted list of byte rows: a set, bit for bit."""
    parts = [np.asarray(c.points)] + [np.asarray(a) for a in (c.normals, c.colors) if len(a)]
    a = np.ascontiguousarray(np.hstack(parts))
    return sorted(map(bytes, a.view(np.uint8).reshape(len(a), -1)))


def in_memory(path, voxel):
    whole = ombrix.io.read_point_cloud(str(path)).remove_non_finite_points()
    return whole.voxel_down_sample(voxel)


def write_ply_by_hand(path, pts, big_endian, before=0):
    """Binary PLY with float32 x y z, a uchar colour, an extra int property, and (optionally) another element of
    fixed-size rows before the vertices; another tool's layout, not our writer's."""
    e = ">" if big_endian else "<"
    head = ["ply", f"format binary_{'big' if big_endian else 'little'}_endian 1.0"]
    if before:
        head += [f"element marker {before}", "property short id"]
    head += [f"element vertex {len(pts)}", "property float x", "property float y", "property float z",
             "property int tag", "property uchar red", "property uchar green", "property uchar blue",
             "element face 1", "property list uchar int vertex_indices", "end_header"]
    body = b"".join(struct.pack(e + "h", k) for k in range(before))
    dt = np.dtype([("x", e + "f4"), ("y", e + "f4"), ("z", e + "f4"), ("t", e + "i4"), ("r", "u1"), ("g", "u1"),
                   ("b", "u1")])
    rec = np.zeros(len(pts), dtype=dt)
    rec["x"], rec["y"], rec["z"] = pts[:, 0], pts[:, 1], pts[:, 2]
    rec["t"] = np.arange(len(pts))
    rec["r"], rec["g"], rec["b"] = np.arange(len(pts)) % 256, 7, 200
    body += rec.tobytes() + struct.pack(e + "B3i", 3, 0, 1, 2)
    path.write_bytes(("\n".join(head) + "\n").encode() + body)


FILES = [
    ("binary.ply", lambda p, c: ombrix.io.write_point_cloud(str(p), c)),
    ("ascii.ply", lambda p, c: ombrix.io.write_point_cloud(str(p), c, write_ascii=True)),
    ("binary.pcd", lambda p, c: ombrix.io.write_point_cloud(str(p), c)),
    ("ascii.pcd", lambda p, c: ombrix.io.write_point_cloud(str(p), c, write_ascii=True)),
    ("points_only.ply", lambda p, c: ombrix.io.write_point_cloud(str(p), cloud(normals=False, colors=False))),
    ("le_by_hand.ply", lambda p, c: write_ply_by_hand(p, np.asarray(c.points), False)),
    ("be_by_hand.ply", lambda p, c: write_ply_by_hand(p, np.asarray(c.points), True, before=5)),
]


@pytest.mark.parametrize("name,write", FILES, ids=[f[0] for f in FILES])
@pytest.mark.parametrize("voxel", [0.37, 2.0])
def test_chunked_result_is_the_in_memory_one(tmp_path, name, write, voxel):
    path = tmp_path / name
    write(path, cloud())
    expected = in_memory(path, voxel)
    got, n, finite = downsample_chunks(path, voxel, rows=1000)  # many chunks, a partial last one
    assert n == 6000 and finite == 6000 - 91
    assert rows(got) == rows(expected)
    assert np.isfinite(np.asarray(got.points)).all()
    # the order: voxels by their first point in the file (NumPy brute force over the finite input points)
    pts = np.asarray(ombrix.io.read_point_cloud(str(path)).points)
    pts = pts[np.isfinite(pts).all(axis=1)]
    keys = np.floor((pts - pts.min(axis=0)) / voxel)
    _, first, inverse = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    means = np.array([pts[inverse.ravel() == k].mean(axis=0) for k in range(len(first))])
    expected_order = means[np.argsort(first)]
    assert np.allclose(np.asarray(got.points), expected_order, rtol=0, atol=1e-12)


@pytest.mark.parametrize("name,write", [FILES[0], FILES[3]], ids=["ply", "pcd"])
def test_downsample_file_writes_the_result(tmp_path, name, write):
    src, dst = tmp_path / name, tmp_path / "out.ply"
    write(src, cloud())
    n = ombrix.downsample_file(src, dst, 0.5)
    ombrix.save(tmp_path / "ref.ply", in_memory(src, 0.5))
    out = ombrix.load(dst)
    assert n == len(out.points) and rows(out) == rows(ombrix.load(tmp_path / "ref.ply"))


@pytest.mark.parametrize("src_name,write", [
    ("compressed.pcd", lambda p, c: ombrix.io.write_point_cloud(str(p), c, compressed=True)),
    ("cloud.xyz", lambda p, c: ombrix.io.write_point_cloud(str(p), c)),
], ids=["binary_compressed", "xyz"])
def test_other_layouts_are_read_whole_with_the_same_result(tmp_path, src_name, write):
    src = tmp_path / src_name
    write(src, cloud())
    with pytest.raises(chunked.NotStreamable):
        chunked.layout(src)
    ombrix.downsample_file(src, tmp_path / "o.ply", 0.5)
    ombrix.save(tmp_path / "ref.ply", in_memory(src, 0.5))
    assert rows(ombrix.load(tmp_path / "o.ply")) == rows(ombrix.load(tmp_path / "ref.ply"))


def test_bad_inputs(tmp_path):
    src = tmp_path / "a.ply"
    ombrix.io.write_point_cloud(str(src), cloud())
    for v in (0, -1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="voxel_size"):
            ombrix.downsample_file(src, tmp_path / "o.ply", v)
    short = tmp_path / "short.ply"
    short.write_bytes(src.read_bytes()[:-100])
    with pytest.raises(ombrix.FileFormatError):
        ombrix.downsample_file(short, tmp_path / "o.ply", 0.5)
    assert not (tmp_path / "o.ply").exists()


def test_memory_is_bounded_by_the_output(tmp_path):
    """A 96 MB file down-sampled to a few thousand points: the peak memory grows by far less than the file."""
    n = 4_000_000
    path = tmp_path / "big.ply"
    pts = np.random.default_rng(2).random((n, 3)) * 10
    path.write_bytes(f"ply\nformat binary_little_endian 1.0\nelement vertex {n}\nproperty double x\n"
                     "property double y\nproperty double z\nend_header\n".encode() + pts.tobytes())
    del pts
    code = ("import resource, sys, ombrix; base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss; "
            "k = ombrix.downsample_file(sys.argv[1], sys.argv[2], 0.5); "
            "print(k, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)")
    proc = subprocess.run([sys.executable, "-c", code, str(path), str(tmp_path / "o.ply")], capture_output=True,
                          text=True, env=subprocess_env(), timeout=300)
    assert proc.returncode == 0, proc.stderr
    kept, grew_kib = map(int, proc.stdout.split())
    assert kept == 8000
    assert grew_kib * 1024 < path.stat().st_size / 2


def test_command_streams_and_never_writes_non_finite_points(tmp_path):
    src, dst = tmp_path / "in.pcd", tmp_path / "out.pcd"
    ombrix.io.write_point_cloud(str(src), cloud())
    proc = subprocess.run([sys.executable, "-m", "ombrix", "downsample", str(src), str(dst), "--voxel-size", "0.5"],
                          capture_output=True, text=True, env=subprocess_env(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "6000 ->" in proc.stdout and "in chunks" in proc.stderr
    out = ombrix.load(dst)
    assert np.isfinite(np.asarray(out.points)).all()
    assert rows(out) == rows(ombrix.io.read_point_cloud(str(dst)))  # written and read back unchanged
    assert len(out.points) == len(in_memory(src, 0.5).points)


def test_a_grid_too_large_for_a_linear_index_gives_the_same_result(tmp_path):
    """Voxels of 1 mm over a 1e6 m cube: no 64-bit linear index exists, the rows-as-keys path is taken."""
    rng = np.random.default_rng(9)
    c = g.PointCloud()
    pts = rng.random((3000, 3)) * 1e6
    pts[:1000] = pts[1000:2000] + 1e-4  # a thousand voxels with two points
    c.points = u.Vector3dVector(pts)
    path = tmp_path / "wide.ply"
    ombrix.io.write_point_cloud(str(path), c)
    assert downsample._linear_strides(pts.min(axis=0), pts.max(axis=0), 1e-3) is None
    got, _, _ = downsample_chunks(path, 1e-3, rows=700)
    assert 2000 <= len(got.points) < 3000  # most pairs share a voxel
    assert rows(got) == rows(in_memory(path, 1e-3))
