"""The last refinement of `ombrix.register`: symmetric point-to-plane ICP.

Point-to-plane ICP measures each pair along the target's normal only. On a sparse scan (a few hundred points of a
curved object) that normal is estimated over a patch wide enough to bend, and the pose settles up to a degree or
two away from the truth even when started on it. The symmetric objective measures each pair along the sum of both
normals, which cancels the first-order curvature error (Rusinkiewicz, "A symmetric objective function for ICP",
2019); here solved by Gauss-Newton on that residual. Runs in NumPy over the batch k-d queries; a few hundred to
25 000 points per cloud.
"""
from __future__ import annotations

import numpy as np

from ombrix.cpu.pybind import geometry


def _rotation(w: np.ndarray) -> np.ndarray:
    angle = float(np.linalg.norm(w))
    if angle < 1e-15:
        return np.eye(3)
    k = w / angle
    kx = np.array([[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]])
    return np.eye(3) + np.sin(angle) * kx + (1.0 - np.cos(angle)) * (kx @ kx)


def refine(source: geometry.PointCloud, target: geometry.PointCloud, tree: geometry.KDTreeFlann,
           distance: float, init: np.ndarray, iterations: int = 30) -> np.ndarray:
    """The pose (source -> target) after symmetric ICP from `init`; both clouds carry normals, `tree` is the
    target's. Pairs farther apart than `distance` are left out. Stops when a step is below 1e-6 (radians and coordinate units together)."""
    p0, np0 = np.asarray(source.points), np.asarray(source.normals)
    q0, nq0 = np.asarray(target.points), np.asarray(target.normals)
    pose = np.array(init, dtype=np.float64)
    for _ in range(iterations):
        p = p0 @ pose[:3, :3].T + pose[:3, 3]
        idx, d2 = tree.query_knn(p, 1)
        idx, d2 = np.asarray(idx)[:, 0], np.asarray(d2)[:, 0]
        keep = d2 <= distance * distance
        if keep.sum() < 6:
            break
        p, q, nq = p[keep], q0[idx[keep]], nq0[idx[keep]]
        n_p = np0[keep] @ pose[:3, :3].T
        n_p *= np.where((n_p * nq).sum(axis=1) < 0, -1.0, 1.0)[:, None]  # estimated normals carry no sign
        n = n_p + nq
        residual = ((p - q) * n).sum(axis=1)
        jac = np.hstack([np.cross(p, n), n])
        h = jac.T @ jac
        try:
            step = np.linalg.solve(h, -(jac.T @ residual))
        except np.linalg.LinAlgError:  # a flat overlap: the pose is not fixed, keep it
            break
        delta = np.eye(4)
        delta[:3, :3] = _rotation(step[:3])
        delta[:3, 3] = step[3:]
        pose = delta @ pose
        if float(np.linalg.norm(step)) < 1e-6:
            break
    return pose
