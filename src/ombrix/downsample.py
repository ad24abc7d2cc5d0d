"""Voxel down-sampling of a file larger than memory: ``ombrix.downsample_file``.

Two passes over the file in chunks (:mod:`ombrix.chunked`): the first finds the bounds of the finite points,
the second adds every point into its voxel's sums. Memory is bounded by the output (the per-voxel sums and the
table of voxels seen), not by the input.

The result equals ``cloud.remove_non_finite_points().voxel_down_sample(voxel_size)`` of the whole file as a
set of points, bit for bit: the grid is anchored at the same minimum bound, each voxel's sums are formed in file
order as the in-memory loop forms them, and means and normal normalisation are the same operations. Points with
a NaN or infinite coordinate are dropped first, so none is ever written. The order differs: voxels come out in
the order of their first point in the file (the in-memory function uses its hash map's order).
"""
from __future__ import annotations

import os

import numpy as np

from ombrix import chunked


def _finite(chunk):
    keep = np.isfinite(chunk.points).all(axis=1)
    if keep.all():
        return chunk
    return chunked.Chunk(chunk.points[keep], None if chunk.normals is None else chunk.normals[keep],
                         None if chunk.colors is None else chunk.colors[keep])


class _Sums:
    """Per-voxel sums in first-appearance order, grown geometrically."""

    def __init__(self, normals: bool, colors: bool):
        self.n = 0
        self.slot: dict[bytes, int] = {}  # packed index row -> voxel slot
        self.points = np.zeros((1024, 3))
        self.count = np.zeros(1024, dtype=np.int64)
        self.normals = np.zeros((1024, 3)) if normals else None
        self.has_normal = np.zeros(1024, dtype=bool) if normals else None
        self.colors = np.zeros((1024, 3)) if colors else None
        self.known = (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64))

    def _grow(self, need):
        cap = self.points.shape[0]
        if need <= cap:
            return
        while cap < need:
            cap *= 2
        for name in ("points", "count", "normals", "has_normal", "colors"):
            a = getattr(self, name)
            if a is not None:
                b = np.zeros((cap,) + a.shape[1:], dtype=a.dtype)
                b[: self.n] = a[: self.n]
                setattr(self, name, b)

    def slots_of(self, keys: np.ndarray) -> np.ndarray:
        """The voxel slot of every key (a row of int64, or one int64 per point when the grid has a linear
        index), new voxels numbered in the order of their first point."""
        if keys.ndim == 2:  # rows of three indices: bytes as dictionary keys
            packed = np.ascontiguousarray(keys).view(np.dtype((np.void, 24))).ravel()
            uniq, first, inverse = np.unique(packed, return_index=True, return_inverse=True)
            slot_of_uniq = np.empty(len(uniq), dtype=np.int64)
            table = self.slot
            for u in np.argsort(first, kind="stable"):  # new voxels in the order their first point comes
                k = uniq[u].tobytes()
                s = table.get(k)
                if s is None:
                    s = table[k] = len(table)
                slot_of_uniq[u] = s
            self._grow(len(table))
            self.n = len(table)
            return slot_of_uniq[inverse.ravel()]
        # linear indices: a sorted array of the known ones, looked up with searchsorted
        uniq, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
        known, known_slots = self.known
        pos = np.searchsorted(known, uniq)
        found = pos < len(known)
        found[found] = known[pos[found]] == uniq[found]
        slot_of_uniq = np.empty(len(uniq), dtype=np.int64)
        slot_of_uniq[found] = known_slots[pos[found]]
        new = np.flatnonzero(~found)
        new = new[np.argsort(first[new], kind="stable")]
        slot_of_uniq[new] = self.n + np.arange(len(new))
        if len(new):
            merged = np.concatenate([known, uniq[new]])
            order = np.argsort(merged, kind="stable")
            self.known = (merged[order], np.concatenate([known_slots, slot_of_uniq[new]])[order])
            self._grow(self.n + len(new))
            self.n += len(new)
        return slot_of_uniq[inverse.ravel()]

    def add(self, chunk, slots):
        np.add.at(self.points, slots, chunk.points)  # unbuffered, in row order: the in-memory summation order
        np.add.at(self.count, slots, 1)
        if self.normals is not None:
            ok = ~np.isnan(chunk.normals).any(axis=1)
            np.add.at(self.normals, slots[ok], chunk.normals[ok])
            self.has_normal[slots[ok]] = True
        if self.colors is not None:
            np.add.at(self.colors, slots, chunk.colors)


def _keys(points, lo, voxel_size, strides=None):
    """Voxel indices floor((p - lo) / voxel_size) as rows, or as one linear index per point with `strides`."""
    q = np.floor((points - lo) / voxel_size)
    k = np.clip(q, -2147483648.0, 2147483647.0).astype(np.int64)
    return k if strides is None else k @ strides


def _linear_strides(lo, hi, voxel_size):
    """Strides of a linear voxel index over the bounds, or None when the grid has 2^62 cells or more."""
    dims = [int(np.floor((hi[a] - lo[a]) / voxel_size)) + 1 for a in range(3)]
    if dims[0] * dims[1] * dims[2] >= 2**62:
        return None
    return np.array([dims[1] * dims[2], dims[2], 1], dtype=np.int64)


def downsample_chunks(path, voxel_size: float, rows: int = chunked.ROWS):
    """(down-sampled cloud, points in the file, finite points) of a PLY/PCD file, read in chunks (module text).

    Raises chunked.NotStreamable / chunked.BadFile for a file to be read whole instead."""
    from ombrix.cpu.pybind import geometry, utility

    if not voxel_size > 0:
        raise ValueError("[VoxelDownSample] voxel_size must be positive.")
    lo = np.full(3, np.inf)
    hi = np.full(3, -np.inf)
    lay = chunked.layout(path)
    finite = 0
    for chunk in chunked.read_chunks(path, rows):
        c = _finite(chunk)
        finite += len(c.points)
        if len(c.points):
            lo = np.minimum(lo, c.points.min(axis=0))
            hi = np.maximum(hi, c.points.max(axis=0))
    out = geometry.PointCloud()
    if not np.isfinite(lo).all():
        return out, lay.count, finite
    max_extent = max(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2])
    if max_extent + 1e-9 > 2147483647.0 * voxel_size:
        raise ValueError("[VoxelDownSample] voxel_size is too small relative to the cloud extent.")
    sums = _Sums(lay.has_normals, lay.has_colors)
    strides = _linear_strides(lo, hi, voxel_size)
    for chunk in chunked.read_chunks(path, rows):
        c = _finite(chunk)
        if len(c.points):
            sums.add(c, sums.slots_of(_keys(c.points, lo, voxel_size, strides)))
    n = sums.n
    count = sums.count[:n].astype(np.float64)[:, None]
    out.points = utility.Vector3dVector(sums.points[:n] / count)
    if sums.normals is not None:
        assert sums.has_normal is not None, "allocated with the normal sums"
        mean = np.where(sums.has_normal[:n, None], sums.normals[:n] / count, 0.0)
        out.normals = utility.Vector3dVector(mean)
        out.normalize_normals()  # the same stable normalisation as voxel_down_sample
    if sums.colors is not None:
        out.colors = utility.Vector3dVector(sums.colors[:n] / count)
    return out, lay.count, finite


def downsample_file(src, dst, voxel_size: float) -> int:
    """Voxel down-samples the point cloud file `src` into `dst`; returns the number of points written.

    PLY and PCD (ASCII and binary) are read in chunks, so memory is bounded by the output; other formats and
    layouts that cannot be walked row by row (PCD binary_compressed, PLY vertices with list properties) are read
    whole. Points with a non-finite coordinate are dropped. The result equals
    ``remove_non_finite_points().voxel_down_sample(voxel_size)`` as a set of points; its order is that of each
    voxel's first point in the file. `dst` is written atomically in the format of its extension.
    """
    from ombrix.fileio import load, save

    voxel_size = float(voxel_size)
    if not voxel_size > 0 or voxel_size == float("inf"):
        raise ValueError(f"voxel_size must be a positive finite number, not {voxel_size!r}")
    try:
        cloud = downsample_chunks(os.fspath(src), voxel_size)[0]
    except (chunked.NotStreamable, chunked.BadFile):
        from ombrix.cpu.pybind import geometry

        whole = load(src)  # raises FileFormatError with the precise reason for a bad file
        if not isinstance(whole, geometry.PointCloud):  # a mesh: its vertices
            pcd = geometry.PointCloud()
            pcd.points = whole.vertices
            whole = pcd
        whole = whole.remove_non_finite_points()
        cloud = whole.voxel_down_sample(voxel_size) if len(whole.points) else whole
    save(dst, cloud)
    return len(cloud.points)
