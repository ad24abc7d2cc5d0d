"""Choosing the working scale of a registration from the data.

The feature pipeline works on voxel down-sampled clouds. Too coarse a voxel leaves a few dozen points and no
shape; too fine a voxel leaves normals and features without neighbours, and RANSAC slow. The chosen voxel keeps a
few thousand points in each cloud, and never goes below a small multiple of the point spacing (a small scan of a
few hundred points keeps all of them).
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ombrix.cpu.pybind import geometry

# Points each down-sampled cloud should keep (the larger the slower RANSAC and FPFH; below ~1000 the features
# of a room lose their detail).
TARGET_POINTS = 3000
# Normals use a radius of 2 voxels, features 5 voxels: below ~1.5 point spacings they find too few neighbours.
MIN_SPACINGS = 1.5
# Query points used to measure the spacing of a large cloud (a fixed, evenly strided subset).
SPACING_SAMPLES = 4000


@dataclass
class CloudScale:
    points: int
    spacing: float        # median distance of a point to its nearest neighbour
    diagonal: float       # bounding-box diagonal


@dataclass
class ScaleChoice:
    voxel_size: float
    reason: str
    source: CloudScale
    target: CloudScale


def measure(cloud: geometry.PointCloud) -> CloudScale:
    """Spacing and extent of a cloud of finite points (at least two)."""
    pts = np.asarray(cloud.points)
    n = len(pts)
    diagonal = float(np.linalg.norm(pts.max(axis=0) - pts.min(axis=0))) if n else 0.0
    if n < 2:
        return CloudScale(n, 0.0, diagonal)
    tree = geometry.KDTreeFlann.from_points(pts)
    step = max(1, n // SPACING_SAMPLES)
    _, d2 = tree.query_knn(np.ascontiguousarray(pts[::step]), 2)
    d = np.sqrt(np.asarray(d2)[:, 1])
    d = d[d > 0]  # duplicated points say nothing about the spacing
    spacing = float(np.median(d)) if len(d) else 0.0
    return CloudScale(n, spacing, diagonal)


def _kept(cloud: geometry.PointCloud, voxel: float) -> int:
    return len(cloud.voxel_down_sample(voxel).points)


def voxel_for_count(cloud: geometry.PointCloud, scale: CloudScale, count: int) -> float:
    """The voxel size at which `cloud` keeps about `count` points (surfaces: count grows as 1 / voxel²)."""
    if scale.points <= count or scale.diagonal <= 0:
        return 0.0
    v = scale.diagonal / math.sqrt(count)
    for _ in range(4):
        kept = _kept(cloud, v)
        if kept <= 0:
            break
        ratio = kept / count
        if 0.85 < ratio < 1.15:
            break
        v *= math.sqrt(min(max(ratio, 0.05), 20.0))
    return v


def choose_voxel(source: geometry.PointCloud, target: geometry.PointCloud) -> ScaleChoice:
    """The voxel size for a pair of finite clouds and a one-line reason."""
    s, t = measure(source), measure(target)
    by_count = max(voxel_for_count(source, s, TARGET_POINTS), voxel_for_count(target, t, TARGET_POINTS))
    floor = MIN_SPACINGS * max(s.spacing, t.spacing)
    if by_count >= floor:
        v = by_count
        why = f"keeps about {TARGET_POINTS} points in the larger cloud"
    else:
        v = floor
        why = f"{MIN_SPACINGS} x the point spacing: the clouds are too small to thin further"
    if v <= 0:  # degenerate clouds (a single point repeated): any positive size does
        v = max(s.diagonal, t.diagonal, 1.0) * 1e-3
        why = "the clouds have no measurable spacing"
    reason = (f"voxel size {v:.4g}: {why} (median spacing {s.spacing:.3g} / {t.spacing:.3g}, "
              f"bounding-box diagonal {s.diagonal:.3g} / {t.diagonal:.3g})")
    return ScaleChoice(v, reason, s, t)


def retry_scales(first: float, floor: float) -> list[float]:
    """Voxel sizes to try after `first` proves unreliable, coarse to fine, none below `floor`."""
    out = [first * f for f in (2.0, 1.41, 0.71)]
    return [v for v in out if v >= floor * 0.999]
