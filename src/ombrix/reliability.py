"""Deciding whether a registration result can be trusted.

The down-sampled clouds must keep at least MIN_WORKING_POINTS points (else the voxel is too coarse for the data).
Every other check looks at the final alignment of the full-resolution clouds, so none depends on how lucky RANSAC was:

- inliers: enough points of the smaller cloud lie near the other cloud, in absolute number and as a fraction;
- plane RMSE: the inliers' distances along the surface normal are small against the voxel size (a wrong pose
  leaves them spread over the whole matching distance; sampling offsets along the surface do not count), and
  not much larger than the target's own points lie off each other's tangent planes (noise and curvature between
  samples: a rounded object turned the wrong way fits within a voxel, but not this closely);
- constrained: the matched surfaces pin down all six degrees of freedom (a floor matched to a floor, or two
  parallel walls, leaves the pose free to slide, however good the fit);
- agreement: the two resolutions agree: ICP on the down-sampled clouds, started at the final (full-resolution)
  pose, moves the matched points by less than a voxel.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from ombrix.cpu.pybind import geometry

MIN_INLIERS = 50
MIN_WORKING_POINTS = 30      # down-sampled points each cloud must keep
DEFAULT_MIN_FITNESS = 0.2
MIN_OVERLAP_MATCH = 0.75
MAX_PLANE_RMSE = 0.25          # x voxel size
MAX_OWN_RATIO = 2.5            # x the target's own neighbour-to-tangent-plane RMS
MIN_CONSTRAINT = 2e-3          # smallest / largest eigenvalue of the scaled point-to-plane normal matrix
MAX_SHIFT = 1.0                # x voxel size, how far down-sampled ICP moves the matched points from the final pose


@dataclass
class Verdict:
    fitness: float              # fraction of the smaller cloud within the matching distance
    inliers: int
    inlier_rmse: float          # point-to-point, of the inliers
    plane_rmse: float           # point-to-plane, of the inliers
    constraint: float
    overlap_match: float
    shift: float
    turn_degrees: float
    failures: list[str] = field(default_factory=list)

    @property
    def reliable(self) -> bool:
        return not self.failures

    @property
    def reason(self) -> str:
        if not self.failures:
            return "all checks passed"
        return "; ".join(self.failures)

    def score(self) -> tuple:
        """Orders results: reliable first, then the larger matched fraction (fewest failed checks on a tie)."""
        return (self.reliable, round(self.fitness, 3), -len(self.failures))


def rotation_degrees(r: np.ndarray) -> float:
    c = max(-1.0, min(1.0, (float(np.trace(r)) - 1.0) / 2.0))
    return math.degrees(math.acos(c))


def _transform(points: np.ndarray, t: np.ndarray) -> np.ndarray:
    return points @ t[:3, :3].T + t[:3, 3]


def verify(source: geometry.PointCloud, target: geometry.PointCloud, target_tree: geometry.KDTreeFlann,
           transformation: np.ndarray, coarse_pose: np.ndarray, voxel: float,
           min_fitness: float) -> Verdict:
    """Checks `transformation` (source -> target) on full-resolution clouds; target must carry normals.
    `coarse_pose` is where ICP on the down-sampled clouds goes from `transformation`.

    The smaller cloud asks: with the source smaller, each moved source point looks for its nearest target
    point; with the target smaller, the same pairs are counted from the target side (each target point's
    nearest moved source point), so the fitness is a fraction of the smaller cloud either way.
    """
    src = _transform(np.asarray(source.points), transformation)
    tgt = np.asarray(target.points)
    normals = np.asarray(target.normals)
    if len(src) <= len(tgt):
        idx, d2 = target_tree.query_knn(src, 1)
        idx, d2 = np.asarray(idx)[:, 0], np.asarray(d2)[:, 0]
        near = d2 <= voxel * voxel
        p, q, n = src[near], tgt[idx[near]], normals[idx[near]]
        smaller = len(src)
    else:
        tree = geometry.KDTreeFlann.from_points(src)
        idx, d2 = tree.query_knn(tgt, 1)
        idx, d2 = np.asarray(idx)[:, 0], np.asarray(d2)[:, 0]
        near = d2 <= voxel * voxel
        p, q, n = src[idx[near]], tgt[near], normals[near]
        smaller = len(tgt)
    # The overlap: points of the smaller cloud within three tolerances of the other. In a true alignment
    # nearly all of it matches; unrelated scenes forced together (floor on floor, wall on wall) leave their
    # furniture near, but not on, the other's surfaces.
    overlap = int((d2 <= 9.0 * voxel * voxel).sum())
    inliers = int(near.sum())
    fitness = inliers / smaller if smaller else 0.0
    rmse = float(np.sqrt(d2[near].mean())) if inliers else 0.0
    plane = ((p - q) * n).sum(axis=1)
    plane_rmse = float(np.sqrt((plane * plane).mean())) if inliers else 0.0
    constraint = _constraint(q, n)
    own = _own_plane_rmse(tgt, normals, target_tree)

    change = transformation @ np.linalg.inv(coarse_pose)
    turn = rotation_degrees(change[:3, :3])
    centre = q.mean(axis=0) if inliers else tgt.mean(axis=0)
    shift = float(np.linalg.norm(_transform(centre[None], change)[0] - centre))

    fails = []
    if inliers < MIN_INLIERS:
        fails.append(f"only {inliers} points match (at least {MIN_INLIERS} needed)")
    if fitness < min_fitness:
        fails.append(f"only {fitness:.1%} of the smaller cloud matches (at least {min_fitness:.0%} needed)")
    if overlap and inliers < MIN_OVERLAP_MATCH * overlap:
        fails.append(f"only {inliers / overlap:.0%} of the overlap matches (at least {MIN_OVERLAP_MATCH:.0%} needed)")
    if inliers and plane_rmse > MAX_PLANE_RMSE * voxel:
        fails.append(f"matched points lie {plane_rmse:.3g} off the surface "
                     f"(more than {MAX_PLANE_RMSE} x voxel size {voxel:.3g})")
    if inliers and own > 0 and plane_rmse > MAX_OWN_RATIO * own:
        fails.append(f"matched points lie {plane_rmse / own:.2g} times farther off the surface than the target's own "
                     f"points do (at most {MAX_OWN_RATIO} allowed)")
    if inliers >= 6 and constraint < MIN_CONSTRAINT:
        fails.append("the matched surfaces do not fix the pose (flat or sliding overlap)")
    # The down-sampled fit may differ by up to a voxel (it is only that good);
    # a rotation counts by how far it moves the matched points (their RMS radius), not by its angle.
    radius = math.sqrt(float(((q - centre) ** 2).sum(axis=1).mean())) if inliers else 0.0
    moved = shift + math.radians(turn) * radius
    if moved > MAX_SHIFT * voxel:
        fails.append(f"the down-sampled and full-resolution fits disagree (by {moved:.3g} at the matched "
                     f"points, {turn:.2g} deg)")
    return Verdict(fitness, inliers, rmse, plane_rmse, constraint, inliers / overlap if overlap else 0.0, shift, turn, fails)


def _own_plane_rmse(points: np.ndarray, normals: np.ndarray, tree: geometry.KDTreeFlann) -> float:
    """How far a cloud's points lie off each other's tangent planes: each point's nearest neighbour's distance
    along the point's normal, RMS. It holds the noise and the curvature between samples, which a true alignment
    of two scans of the same surface shows too."""
    idx, _ = tree.query_knn(points, 2)
    j = np.asarray(idx)[:, 1]
    off = ((points[j] - points) * normals).sum(axis=1)
    return float(np.sqrt((off * off).mean()))


def _constraint(q: np.ndarray, n: np.ndarray) -> float:
    """How well point-to-plane pairs fix a rigid pose: the spread of the 6x6 normal matrix's eigenvalues.

    Rows are [(q - c) x n / r, n] with c the centroid and r the RMS radius of the points, so rotations and
    translations weigh alike; a flat or cylindrical overlap leaves an eigenvalue near zero.
    """
    if len(q) < 6:
        return 0.0
    c = q.mean(axis=0)
    r = math.sqrt(float(((q - c) ** 2).sum(axis=1).mean())) or 1.0
    rows = np.hstack([np.cross((q - c) / r, n), n])
    h = rows.T @ rows / len(q)
    w = np.linalg.eigvalsh(h)
    return float(w[0] / w[-1]) if w[-1] > 0 else 0.0
