"""File I/O throughput per format, written and read, at growing sizes.

Run against a release build (scripts/dev-build.sh):  python bench/bench_io.py [sizes...]
Clouds carry points, normals and colours (XYZ stores points only; PCD stores float32
coordinates). Meshes (OBJ, STL, OFF, mesh PLY) are a grid of n vertices and about 2n
triangles. Prints, per format and size: the file size, median seconds over several runs
and MB/s of file data, for writing and reading. Files go to a temporary directory, so reads
come from the page cache: binary PLY and PCD reading is bounded by memory traffic, the text
formats by number parsing and formatting, binary_compressed by LZF decoding, STL by the
merge of its corners.
"""
import os
import tempfile

import numpy as np

from _common import argv_sizes, cloud, median_time  # before ombrix: selects a developer build

import ombrix
from ombrix.cpu.pybind import geometry

CLOUD_FORMATS = [("ply binary", ".ply", {}), ("ply ascii", ".ply", {"ascii": True}), ("xyz", ".xyz", {}),
                 ("pcd binary", ".pcd", {}), ("pcd ascii", ".pcd", {"ascii": True}),
                 ("pcd compr.", ".pcd", {"compressed": True})]
MESH_FORMATS = [("mesh ply", ".ply", {}), ("obj", ".obj", {}), ("stl binary", ".stl", {}),
                ("stl ascii", ".stl", {"ascii": True}), ("off", ".off", {})]


def make_cloud(n):
    rng = np.random.default_rng(0)
    pts = rng.normal(scale=10.0, size=(n, 3))
    nrm = rng.normal(size=(n, 3))
    return cloud(pts, nrm / np.linalg.norm(nrm, axis=1, keepdims=True), rng.uniform(size=(n, 3)))


def make_mesh(n):
    side = int(np.sqrt(n))
    y, x = np.mgrid[0:side, 0:side]
    m = geometry.TriangleMesh()
    m.vertices = np.stack([x.ravel() * 0.01, y.ravel() * 0.01, np.sin(x.ravel() * 0.05) * np.cos(y.ravel() * 0.03)],
                          axis=1)
    i = (y[:-1, :-1] * side + x[:-1, :-1]).ravel()
    m.triangles = np.concatenate([np.stack([i, i + 1, i + side], 1), np.stack([i + 1, i + side + 1, i + side], 1)]
                                 ).astype(np.int32)
    return m


def run(label, geom, ext, opts, d, count, runs):
    path = os.path.join(d, "bench" + ext)
    tw = median_time(lambda: ombrix.save(path, geom, **opts), runs)
    mb = os.path.getsize(path) / 1e6
    tr = median_time(lambda: ombrix.load(path), runs)
    got = ombrix.load(path)
    assert len(got.vertices if isinstance(got, geometry.TriangleMesh) else got.points) == count
    print(f"{label:>11} {count:>9} {mb:>8.1f} {tw:>8.3f} {mb / tw:>10.0f} {tr:>8.3f} {mb / tr:>9.0f}", flush=True)
    os.remove(path)


def main():
    sizes = argv_sizes([100_000, 1_000_000])
    print(f"{'format':>11} {'points':>9} {'file MB':>8} {'write s':>8} {'write MB/s':>10} {'read s':>8} {'read MB/s':>9}")
    with tempfile.TemporaryDirectory() as d:
        for n in sizes:
            runs = 5 if n <= 200_000 else 3
            pc = make_cloud(n)
            for label, ext, opts in CLOUD_FORMATS:
                run(label, pc, ext, opts, d, n, runs)
            m = make_mesh(n)
            for label, ext, opts in MESH_FORMATS:
                run(label, m, ext, opts, d, len(m.vertices), runs)


if __name__ == "__main__":
    main()
