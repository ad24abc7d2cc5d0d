"""The last refinement of `ombrix.register`: symmetric ICP against local quadric patches of both surfaces.

Point-to-plane ICP measures each pair along the target's normal only. On a sparse scan (a few hundred points of a
curved object) the pair's two samples lie up to a point spacing apart along a bent surface, the plane through one
of them misses the other by the curvature's sag, and the pose settles a degree or two away from the truth even when
started on it. Here each point of either cloud carries a quadric height field fitted to its PATCH_NEIGHBOURS
nearest neighbours in its own tangent frame; a point of the other cloud is measured to the tangent plane at its
foot on that quadric (the surface distance to second order), from the source to the target's patches and from the
target to the source's, so neither cloud's sampling is preferred.

The residuals are weighted by a Cauchy kernel (scale ROBUST_SCALE x their median absolute deviation): in a scene
seen from two places, parts visible in one scan only (occluded, beyond the range limit, outside the field of view)
still find a surface of the other within the pairing distance, and unweighted they pulled the pose of synthetic
room frames 0.6-1 degree off the truth even without noise. Gauss-Newton (iteratively reweighted) on those
residuals; NumPy over the batch k-d queries, a few hundred to 25 000 points per cloud.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ombrix.cpu.pybind import geometry

# Neighbours of a quadric patch (6 coefficients; more neighbours average the noise, fewer follow tighter bends).
PATCH_NEIGHBOURS = 16
# Cauchy kernel width in robust standard deviations (1.4826 x median absolute residual); 2.385 keeps 95% of the
# least-squares efficiency on Gaussian residuals.
ROBUST_SCALE = 2.385


@dataclass
class Patches:
    """Per point: tangent axes a, b (with the normal n a right-handed frame) and the coefficients c of
    w = c0 u² + c1 uv + c2 v² + c3 u + c4 v + c5 in that frame, centred on the point."""
    points: np.ndarray
    normals: np.ndarray
    a: np.ndarray
    b: np.ndarray
    c: np.ndarray


def _rotation(w: np.ndarray) -> np.ndarray:
    angle = float(np.linalg.norm(w))
    if angle < 1e-15:
        return np.eye(3)
    k = w / angle
    kx = np.array([[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]])
    return np.eye(3) + np.sin(angle) * kx + (1.0 - np.cos(angle)) * (kx @ kx)


def _tangent_axes(n: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    a = np.cross(n, [0.3, 0.5, 0.8])
    flat = np.linalg.norm(a, axis=1) < 1e-6
    a[flat] = np.cross(n[flat], [1.0, 0.0, 0.0])
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    return a, np.cross(n, a)


def fit_patches(points: np.ndarray, normals: np.ndarray, tree: geometry.KDTreeFlann,
                neighbours: int = PATCH_NEIGHBOURS) -> Patches:
    """A quadric patch at every point (least squares over its nearest neighbours, the point included)."""
    k = max(1, min(neighbours, len(points)))
    idx, _ = tree.query_knn(points, k)
    idx = np.asarray(idx)
    a, b = _tangent_axes(normals)
    d = points[idx] - points[:, None, :]
    u = (d @ a[:, :, None])[..., 0]
    v = (d @ b[:, :, None])[..., 0]
    w = (d @ normals[:, :, None])[..., 0]
    design = np.stack([u * u, u * v, v * v, u, v, np.ones_like(u)], axis=-1)
    dt = design.transpose(0, 2, 1)
    h = dt @ design
    g = (dt @ w[:, :, None])[..., 0]
    # A faint ridge, scaled per coefficient to the patch's size, keeps a patch of too few or collinear
    # neighbours solvable (it then falls back towards the tangent plane).
    s = (u * u + v * v).mean(axis=1) + 1e-30
    ridge = 1e-9 * np.stack([s * s, s * s, s * s, s, s, np.ones_like(s)], axis=1)
    h[:, np.arange(6), np.arange(6)] += ridge
    c = np.linalg.solve(h, g[..., None])[..., 0]
    return Patches(points, normals, a, b, c)


def _foot(x: np.ndarray, patches: Patches, i: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """For points x near patch points i: the point on the patch below x and the patch's unit normal there."""
    o, n, a, b, c = patches.points[i], patches.normals[i], patches.a[i], patches.b[i], patches.c[i]
    d = x - o
    u, v = (d * a).sum(axis=1), (d * b).sum(axis=1)
    h = c[:, 0] * u * u + c[:, 1] * u * v + c[:, 2] * v * v + c[:, 3] * u + c[:, 4] * v + c[:, 5]
    hu = 2.0 * c[:, 0] * u + c[:, 1] * v + c[:, 3]
    hv = c[:, 1] * u + 2.0 * c[:, 2] * v + c[:, 4]
    s = o + u[:, None] * a + v[:, None] * b + h[:, None] * n
    m = n - hu[:, None] * a - hv[:, None] * b
    return s, m / np.linalg.norm(m, axis=1, keepdims=True)


@dataclass
class Surfaces:
    """What refinement needs besides the clouds, made once per pair of clouds (`surfaces`)."""
    source_tree: geometry.KDTreeFlann
    source: Patches
    target: Patches


def surfaces(source: geometry.PointCloud, target: geometry.PointCloud, tree: geometry.KDTreeFlann) -> Surfaces:
    """The source's k-d tree and both clouds' patches (`tree` is the target's); both clouds carry normals."""
    p0 = np.asarray(source.points)
    source_tree = geometry.KDTreeFlann.from_points(p0)
    return Surfaces(source_tree, fit_patches(p0, np.asarray(source.normals), source_tree),
                    fit_patches(np.asarray(target.points), np.asarray(target.normals), tree))


def refine(source: geometry.PointCloud, target: geometry.PointCloud, tree: geometry.KDTreeFlann,
           distance: float, init: np.ndarray, iterations: int = 30, prepared: Surfaces | None = None) -> np.ndarray:
    """The pose (source -> target) after robust symmetric point-to-patch ICP from `init`; both clouds carry normals, `tree`
    is the target's; `prepared` = surfaces(source, target, tree), made here when not given. Pairs farther apart than
    `distance` are left out. Stops when a step turns by less than 1e-5 radians and moves by less than 1e-5 of the
    source's RMS radius."""
    p0, q0 = np.asarray(source.points), np.asarray(target.points)
    pose = np.array(init, dtype=np.float64)
    if iterations <= 0:
        return pose
    prepared = prepared or surfaces(source, target, tree)
    source_tree, sp, tp = prepared.source_tree, prepared.source, prepared.target
    radius = float(np.sqrt(((p0 - p0.mean(axis=0)) ** 2).sum(axis=1).mean()))
    for _ in range(iterations):
        r, t = pose[:3, :3], pose[:3, 3]
        rows, residuals = [], []
        # Source points against the target's patches (target frame).
        p = p0 @ r.T + t
        idx, d2 = tree.query_knn(p, 1)
        idx, d2 = np.asarray(idx)[:, 0], np.asarray(d2)[:, 0]
        keep = d2 <= distance * distance
        s, m = _foot(p[keep], tp, idx[keep])
        residuals.append(((p[keep] - s) * m).sum(axis=1))
        rows.append(np.hstack([np.cross(p[keep], m), m]))
        # Target points against the source's patches (found in the source frame, measured in the target frame,
        # where the pose update moves the patch instead of the point).
        q = (q0 - t) @ r
        idx, d2 = source_tree.query_knn(q, 1)
        idx, d2 = np.asarray(idx)[:, 0], np.asarray(d2)[:, 0]
        keep = d2 <= distance * distance
        s, m = _foot(q[keep], sp, idx[keep])
        s, m = s @ r.T + t, m @ r.T
        residuals.append(((q0[keep] - s) * m).sum(axis=1))
        # Linearised at the target point rather than at the foot (they differ by the residual): a point of the
        # source and its twin in the target then pull alike and opposite, so an exact copy stays at the identity.
        rows.append(-np.hstack([np.cross(q0[keep], m), m]))
        jac, res = np.vstack(rows), np.concatenate(residuals)
        if len(res) < 6:
            break
        sigma = 1.4826 * float(np.median(np.abs(res)))
        x = res / (ROBUST_SCALE * sigma) if sigma > 0 else np.zeros_like(res)
        w = 1.0 / (1.0 + x * x)
        try:
            step = np.linalg.solve(jac.T @ (jac * w[:, None]), -(jac.T @ (res * w)))
        except np.linalg.LinAlgError:  # a flat overlap: the pose is not fixed, keep it
            break
        delta = np.eye(4)
        delta[:3, :3] = _rotation(step[:3])
        delta[:3, 3] = step[3:]
        pose = delta @ pose
        if float(np.linalg.norm(step[:3])) < 1e-5 and float(np.linalg.norm(step[3:])) < 1e-5 * radius:
            break
    return pose
