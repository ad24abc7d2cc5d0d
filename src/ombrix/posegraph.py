"""Pose-graph optimisation by least squares (used by ``ombrix.build_map`` for loop closure).

Nodes are poses X_i (4x4, scan frame -> map frame); X_0 is held fixed. An edge (i, j, Z) says that
X_i^-1 X_j should equal Z (the registration of scan j onto scan i). Its residual is the 6-vector

    r_ij = log(Z^-1 X_i^-1 X_j) = (rotation vector, translation part)

and the optimisation minimises sum_ij r_ij^T W r_ij with Gauss-Newton on right-multiplied increments
X_i <- X_i exp(d_i). The Jacobians use the first-order forms d r/d d_j = I and d r/d d_i = -Ad(X_j^-1 X_i),
which are exact at r = 0 and good for the small residuals left after registration. W weighs a radian of
rotation as `rot_weight` metres (the scans' size), so neither part dominates. The normal equations
(6(n-1) unknowns) are solved densely; a few iterations converge. Everything is plain NumPy in a fixed
order, so the result is the same on every machine.
"""
from __future__ import annotations

import numpy as np


def _hat(w):
    return np.array([[0.0, -w[2], w[1]], [w[2], 0.0, -w[0]], [-w[1], w[0], 0.0]])


def _so3_exp(w):
    th = float(np.linalg.norm(w))
    K = _hat(w)
    if th < 1e-12:
        return np.eye(3) + K
    return np.eye(3) + np.sin(th) / th * K + (1 - np.cos(th)) / th**2 * (K @ K)


def _so3_log(R):
    c = min(1.0, max(-1.0, (np.trace(R) - 1) / 2))
    th = float(np.arccos(c))
    v = np.array([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]])
    if th < 1e-9:
        return v / 2
    if np.pi - th < 1e-6:  # near pi: axis from the symmetric part
        A = (R + np.eye(3)) / 2
        axis = A[:, int(np.argmax(np.diag(A)))]
        return axis / np.linalg.norm(axis) * th
    return v * th / (2 * np.sin(th))


def se3_exp(d):
    T = np.eye(4)
    T[:3, :3] = _so3_exp(d[:3])
    T[:3, 3] = d[3:]
    return T


def se3_log(T):
    return np.concatenate([_so3_log(T[:3, :3]), T[:3, 3]])


def inverse(T):
    out = np.eye(4)
    out[:3, :3] = T[:3, :3].T
    out[:3, 3] = -T[:3, :3].T @ T[:3, 3]
    return out


def _adjoint(T):
    R, t = T[:3, :3], T[:3, 3]
    A = np.zeros((6, 6))
    A[:3, :3] = R
    A[3:, 3:] = R
    A[3:, :3] = _hat(t) @ R
    return A


def residual(poses, edge):
    i, j, Z = edge[:3]
    return se3_log(inverse(Z) @ inverse(poses[i]) @ poses[j])


def optimise(poses: list[np.ndarray], edges: list[tuple[int, int, np.ndarray]], rot_weight: float = 1.0,
             iterations: int = 20, tol: float = 1e-10) -> list[np.ndarray]:
    """Poses that best agree with the edges in the least-squares sense; poses[0] stays as it is."""
    n = len(poses)
    X = [np.array(p, dtype=np.float64) for p in poses]
    if n < 2 or not edges:
        return X
    W = np.diag([rot_weight**2] * 3 + [1.0] * 3)
    for _ in range(iterations):
        H = np.zeros((6 * n, 6 * n))
        b = np.zeros(6 * n)
        for e in edges:
            i, j = e[0], e[1]
            r = residual(X, e)
            Jj = np.eye(6)
            Ji = -_adjoint(inverse(X[j]) @ X[i])
            for a, Ja in ((i, Ji), (j, Jj)):
                b[6 * a:6 * a + 6] += Ja.T @ W @ r
                for c, Jc in ((i, Ji), (j, Jj)):
                    H[6 * a:6 * a + 6, 6 * c:6 * c + 6] += Ja.T @ W @ Jc
        # X_0 is fixed: solve for the others only (a node without edges gets a zero step).
        Hr = H[6:, 6:] + np.eye(6 * (n - 1)) * 1e-12
        d = np.linalg.solve(Hr, -b[6:])
        for k in range(1, n):
            X[k] = X[k] @ se3_exp(d[6 * (k - 1):6 * k])
        if float(np.max(np.abs(d))) < tol:
            break
    return X
