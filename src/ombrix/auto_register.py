"""`ombrix.register`: align two scans without knowing their scale, and say whether to trust the result.

One attempt at voxel size v: down-sample both clouds, estimate normals (radius 2v), FPFH features (radius 5v),
RANSAC on feature matches (distance 1.5v; several hypotheses on small clouds), point-to-plane ICP on the
down-sampled clouds (distance v), then point-to-plane ICP on the full-resolution clouds (distance v, thinned to
FINE_MAX_POINTS), robust symmetric point-to-patch ICP (`ombrix.symmetric_icp`, half a voxel) and the checks of
`ombrix.reliability`.
The first attempt uses the voxel size chosen by `ombrix.scale`; while no attempt is reliable, others follow at
coarser then finer sizes. The best verified attempt is reported.
"""
from __future__ import annotations

import math
import os
import time
from dataclasses import asdict, dataclass, field
from typing import Callable, Union

import numpy as np

from ombrix import reliability, scale, symmetric_icp
from ombrix.cpu.pybind import geometry, utility
from ombrix.cpu.pybind.pipelines import registration as reg

Progress = Callable[[str, float], None]
CloudLike = Union[geometry.PointCloud, geometry.TriangleMesh, str, "os.PathLike[str]"]

# Share of an attempt's time each stage takes (for progress fractions; measured on room-sized scans).
_STAGES = [("down-sampling", 0.02), ("normals", 0.08), ("FPFH features", 0.25), ("RANSAC", 0.35),
           ("ICP", 0.05), ("full-resolution refinement", 0.15), ("verification", 0.10)]
# Refinement and checks thin a cloud above this many points.
FINE_MAX_POINTS = 25_000
# A half-turn alternative that passes every check and matches at least this fraction of what the result matches
# makes the result ambiguous.
AMBIGUOUS_FITNESS = 0.9
# RANSAC hypotheses per attempt: SMALL_CLOUD_POINTS // (down-sampled points), between 1 and MAX_HYPOTHESES; the
# k-th uses seed + k * HYPOTHESIS_SEED_STEP.
SMALL_CLOUD_POINTS = 2000
MAX_HYPOTHESES = 6
HYPOTHESIS_SEED_STEP = 7919


@dataclass
class Attempt:
    """One try at one voxel size."""
    voxel_size: float
    status: str
    reason: str
    fitness: float
    inlier_rmse: float
    plane_rmse: float
    inliers: int
    points: tuple[int, int]          # down-sampled source and target
    ransac_fitness: float
    seconds: float
    hypotheses: int = 1              # RANSAC runs tried (small clouds get several)


@dataclass
class RegistrationReport:
    """What `ombrix.register` found.

    transformation: 4x4 array mapping source coordinates onto the target.
    fitness: fraction of the smaller cloud (full resolution) within one voxel of the other after alignment.
    inlier_rmse: RMS distance of those points to their nearest neighbours.
    voxel_size: the voxel size of the reported attempt.
    status: "reliable" when every check passed, else "unreliable".
    reason: one line: why the result is (un)reliable.
    attempts: every attempt, in order (voxel size, status, reason, fitness, ...).
    timings: seconds per stage, summed over attempts, and "total".
    scale_reason: how the first voxel size was chosen (or that it was given).
    source_points, target_points: finite points used; dropped_non_finite: points dropped on read (source, target).
    """
    transformation: np.ndarray
    fitness: float
    inlier_rmse: float
    voxel_size: float
    status: str
    reason: str
    attempts: list[Attempt] = field(default_factory=list)
    timings: dict[str, float] = field(default_factory=dict)
    scale_reason: str = ""
    source_points: int = 0
    target_points: int = 0
    dropped_non_finite: tuple[int, int] = (0, 0)

    @property
    def reliable(self) -> bool:
        return self.status == "reliable"

    def to_dict(self) -> dict:
        """Plain JSON-ready values."""
        return {
            "voxel_size": self.voxel_size, "status": self.status, "reason": self.reason,
            "fitness": self.fitness, "inlier_rmse": self.inlier_rmse,
            "transformation": np.asarray(self.transformation).tolist(),
            "attempts": [asdict(a) | {"points": list(a.points)} for a in self.attempts],
            "timings": dict(self.timings), "scale_reason": self.scale_reason,
            "source_points": self.source_points, "target_points": self.target_points,
            "dropped_non_finite": list(self.dropped_non_finite),
        }


def as_cloud(data: CloudLike) -> geometry.PointCloud:
    """A PointCloud from a cloud, a mesh (its vertices) or a file path (read with ombrix.load)."""
    if isinstance(data, (str, os.PathLike)):
        from ombrix.fileio import load

        data = load(data)
    if isinstance(data, geometry.TriangleMesh):
        pcd = geometry.PointCloud()
        pcd.points = data.vertices
        return pcd
    if not isinstance(data, geometry.PointCloud):
        raise TypeError(f"expected a PointCloud, TriangleMesh or path, got {type(data).__name__}")
    return data


def finite_points(cloud: geometry.PointCloud) -> tuple[geometry.PointCloud, int]:
    """The cloud without points that have a NaN or infinite coordinate, and how many were dropped."""
    pts = np.asarray(cloud.points)
    bad = int(len(pts) - np.isfinite(pts).all(axis=1).sum())
    # Only the coordinates matter here: normals and colours of the input are not used.
    out = geometry.PointCloud()
    out.points = pts[np.isfinite(pts).all(axis=1)] if bad else pts
    return out, bad


def _orient(cloud: geometry.PointCloud) -> None:
    """Turns normals towards the sensor when the cloud is in sensor coordinates (origin outside its box).

    FPFH compares normal directions, so both clouds need the same convention; a scan in its sensor's frame
    has a known one. Elsewhere the sign from the normal estimation stays.
    """
    pts = np.asarray(cloud.points)
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    if np.any(lo > 0) or np.any(hi < 0):
        cloud.orient_normals_towards_camera_location(np.zeros(3))


def _fine(cloud: geometry.PointCloud, spacing: float) -> tuple[geometry.PointCloud, float]:
    """The cloud used for refinement and checks: all points up to FINE_MAX_POINTS, else thinned to about that
    many (a voxel of a few point spacings keeps the surface's detail far below the working voxel size)."""
    if len(cloud.points) <= FINE_MAX_POINTS:
        return cloud, spacing
    v = scale.voxel_for_count(cloud, scale.measure(cloud), FINE_MAX_POINTS)
    return cloud.voxel_down_sample(v), max(v, spacing)


class _Clock:
    """Stage timings and progress fractions within one attempt."""

    def __init__(self, timings: dict[str, float], progress: Progress | None, label: str):
        self.timings, self.progress, self.label, self.done = timings, progress, label, 0.0
        self.weights = dict(_STAGES)

    def run(self, stage: str, fn, share: float = 1.0):
        if self.progress:
            self.progress(f"{self.label}: {stage}", self.done)
        t0 = time.perf_counter()
        out = fn()
        self.timings[stage] = self.timings.get(stage, 0.0) + time.perf_counter() - t0
        self.done = min(1.0, self.done + share * self.weights.get(stage, 0.0))
        self.last = stage
        if self.progress:
            self.progress(f"{self.label}: {stage}", self.done)
        return out

    def finish(self):
        """The attempt is over (hypotheses left untried count as done)."""
        if self.progress and self.done < 1.0:
            self.done = 1.0
            self.progress(f"{self.label}: {self.last}", self.done)


def _attempt(source, target, fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing, tolerance, voxel, seed, min_fitness, timings, progress, label):
    t_start = time.perf_counter()
    clock = _Clock(timings, progress, label)
    src, tgt = clock.run("down-sampling", lambda: (source.voxel_down_sample(voxel), target.voxel_down_sample(voxel)))
    n_src, n_tgt = len(src.points), len(tgt.points)

    def normals():
        for pcd in (src, tgt):
            pcd.estimate_normals(geometry.KDTreeSearchParamHybrid(radius=2.0 * voxel, max_nn=30))
            _orient(pcd)

    clock.run("normals", normals)
    param = geometry.KDTreeSearchParamHybrid(radius=5.0 * voxel, max_nn=100)
    fs, ft = clock.run("FPFH features", lambda: (reg.compute_fpfh_feature(src, param),
                                                 reg.compute_fpfh_feature(tgt, param)))
    # RANSAC on a few hundred points takes milliseconds but lands on a wrong pose now and then: small clouds get
    # several hypotheses (fixed seeds derived from `seed`), each refined and verified, the first reliable kept.
    hypotheses = max(1, min(MAX_HYPOTHESES, SMALL_CLOUD_POINTS // max(n_src, n_tgt, 1)))
    best = None
    for h in range(hypotheses):
        result = _hypothesis(src, tgt, fs, ft, fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing, tolerance, voxel,
                             seed + HYPOTHESIS_SEED_STEP * h, min_fitness, clock, 1.0 / hypotheses)
        if best is None or result[0].score() > best[0].score():
            best = result
        if result[0].reliable:
            break
    clock.finish()
    verdict, final, ransac_fitness = best
    if min(n_src, n_tgt) < reliability.MIN_WORKING_POINTS:
        # At a voxel near the object's size the tolerance swallows any pose: no shape was compared at all.
        verdict.failures.insert(0, f"voxel size {voxel:.3g} leaves {n_src} and {n_tgt} points: too coarse")
    attempt = Attempt(voxel, "reliable" if verdict.reliable else "unreliable", verdict.reason, verdict.fitness,
                      verdict.inlier_rmse, verdict.plane_rmse, verdict.inliers, (n_src, n_tgt),
                      ransac_fitness, time.perf_counter() - t_start, h + 1)
    return attempt, verdict, final


def _hypothesis(src, tgt, fs, ft, fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing, tolerance, voxel, seed,
                min_fitness, clock, share):
    """RANSAC with one seed, ICP on the down-sampled clouds, refinement and verification: (verdict, pose, RANSAC
    fitness)."""
    distance = 1.5 * voxel

    def ransac():
        utility.random.seed(seed)
        return reg.registration_ransac_based_on_feature_matching(
            src, tgt, fs, ft, False, distance, reg.TransformationEstimationPointToPoint(False), 3,
            [reg.CorrespondenceCheckerBasedOnEdgeLength(0.9), reg.CorrespondenceCheckerBasedOnDistance(distance)],
            reg.RANSACConvergenceCriteria(100000, 0.999))

    def icp(start):
        return np.asarray(reg.registration_icp(src, tgt, voxel, start, reg.TransformationEstimationPointToPlane(),
                                               reg.ICPConvergenceCriteria(1e-6, 1e-6, 50)).transformation)

    coarse = clock.run("RANSAC", ransac, share)
    before = clock.run("ICP", lambda: icp(coarse.transformation), share)

    def refine():
        # Point-to-plane at one voxel pulls the down-sampled pose in; the robust symmetric point-to-patch objective
        # at half a voxel (never below the point spacing) then removes the bias that curvature between sparse
        # samples and parts seen by one scan only leave on it.
        t = np.asarray(reg.registration_icp(fine_src, fine_tgt, voxel, before,
                                            reg.TransformationEstimationPointToPlane(),
                                            reg.ICPConvergenceCriteria(1e-7, 1e-7, 30)).transformation)
        return symmetric_icp.refine(fine_src, fine_tgt, fine_tree, max(0.5 * voxel, fine_spacing), t,
                                    prepared=fine_surfaces)

    final = clock.run("full-resolution refinement", refine, share)

    def verify():
        # Agreement of the two resolutions at the final pose: the down-sampled ICP started there must stay
        # (how far the refinement moved from RANSAC's pose says only how lucky RANSAC was).
        return reliability.verify(fine_src, fine_tgt, fine_tree, final, icp(final), tolerance, min_fitness)

    return clock.run("verification", verify, share), final, float(coarse.fitness)


def _half_turns(points: np.ndarray) -> list[tuple[str, np.ndarray]]:
    """The three half-turns about the principal axes of `points` through their centroid (largest axis first)."""
    c = points.mean(axis=0)
    _, vectors = np.linalg.eigh(np.cov((points - c).T))
    out = []
    for name, k in (("largest", 2), ("middle", 1), ("smallest", 0)):
        h = np.eye(4)
        h[:3, :3] = 2.0 * np.outer(vectors[:, k], vectors[:, k]) - np.eye(3)
        h[:3, 3] = c - h[:3, :3] @ c
        out.append((name, h))
    return out


def _half_turn_fits(fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing, tolerance, voxel, pose, verdict,
                    min_fitness) -> str:
    """Why the reliable `pose` is ambiguous, or "".

    A shape with a two-fold symmetry (an ellipsoidal cap, a box-like part) fits itself turned half a turn about
    one of its principal axes, and every check passes there too; nothing in the data then says which pose is
    true. The overlap (the target points matched at `pose`) is turned half a turn about each of its principal
    axes, the turned pose refined as the result was and checked; a turn that passes with about the same
    matched fraction makes the result ambiguous. Turns that leave the overlap far from the target are skipped
    before refining (in a scene, all of them).
    """
    src = np.asarray(fine_src.points)
    moved = src @ pose[:3, :3].T + pose[:3, 3]
    idx, d2 = fine_tree.query_knn(moved, 1)
    near = np.asarray(d2)[:, 0] <= tolerance * tolerance
    overlap = np.asarray(fine_tgt.points)[np.asarray(idx)[near, 0]]
    if len(overlap) < 6:
        return ""
    for name, h in _half_turns(overlap):
        turned = h @ pose
        moved = src[near] @ turned[:3, :3].T + turned[:3, 3]
        _, d2 = fine_tree.query_knn(moved, 1)
        if (np.asarray(d2)[:, 0] <= 4.0 * tolerance * tolerance).mean() < 0.5 * AMBIGUOUS_FITNESS:
            continue
        t = np.asarray(reg.registration_icp(fine_src, fine_tgt, voxel, turned,
                                            reg.TransformationEstimationPointToPlane(),
                                            reg.ICPConvergenceCriteria(1e-7, 1e-7, 30)).transformation)
        t = symmetric_icp.refine(fine_src, fine_tgt, fine_tree, max(0.5 * voxel, fine_spacing), t,
                                 prepared=fine_surfaces)
        if reliability.rotation_degrees(t[:3, :3] @ pose[:3, :3].T) < 90.0:
            continue  # refinement went back to the result
        other = reliability.verify(fine_src, fine_tgt, fine_tree, t, t, tolerance, min_fitness)
        if other.reliable and other.fitness >= AMBIGUOUS_FITNESS * verdict.fitness:
            return (f"ambiguous: the pose turned half a turn about the overlap's {name} principal axis fits as well "
                    f"(matches {other.fitness:.1%} against {verdict.fitness:.1%}); the shape looks symmetric")
    return ""


def register(source: CloudLike, target: CloudLike, voxel_size: float | None = None, *, seed: int = 0,
             progress: Progress | None = None, min_fitness: float = reliability.DEFAULT_MIN_FITNESS,
             max_attempts: int = 4) -> RegistrationReport:
    """Aligns `source` onto `target` and reports whether the alignment can be trusted.

    source, target: PointCloud, TriangleMesh (its vertices) or a path read with `ombrix.load`. Points with a
    NaN or infinite coordinate are dropped (counted in `dropped_non_finite`).
    voxel_size: the working scale; None chooses it from the data and retries other scales while the result is
    unreliable. A given size is tried alone.
    seed: seeds RANSAC; the same inputs and seed give the same report.
    progress: called as progress(stage, fraction) at the start and end of every stage; fraction is the share
    of the current attempt done so far (0 to 1).
    min_fitness: the fraction of the smaller cloud that must match for a reliable result.
    Raises ValueError when a cloud has fewer than 3 finite points; KeyboardInterrupt stops at once.
    """
    t0 = time.perf_counter()
    timings: dict[str, float] = {}
    src_in, tgt_in = as_cloud(source), as_cloud(target)
    src, dropped_s = finite_points(src_in)
    tgt, dropped_t = finite_points(tgt_in)
    for name, c in (("source", src), ("target", tgt)):
        if len(c.points) < 3:
            raise ValueError(f"the {name} has {len(c.points)} finite points; registration needs at least 3")
    if voxel_size is not None and not (voxel_size > 0 and math.isfinite(voxel_size)):
        raise ValueError(f"voxel_size must be a positive number, got {voxel_size!r}")

    if progress:
        progress("choosing the scale", 0.0)
    ts = time.perf_counter()
    choice = scale.choose_voxel(src, tgt)
    timings["choosing the scale"] = time.perf_counter() - ts
    if voxel_size is None:
        voxels = [choice.voxel_size] + scale.retry_scales(
            choice.voxel_size, scale.MIN_SPACINGS * 0.5 * max(choice.source.spacing, choice.target.spacing))
        voxels = voxels[:max(1, max_attempts)]
        scale_reason = choice.reason
    else:
        voxels = [float(voxel_size)]
        scale_reason = f"voxel size {voxel_size:.4g}: given"

    def prepare():
        fs, sp_s = _fine(src, choice.source.spacing)
        ft, sp_t = _fine(tgt, choice.target.spacing)
        # Copies: the normals estimated here must not reach the clouds the attempts down-sample.
        fs, ft = (geometry.PointCloud(c) if c is orig else c for c, orig in ((fs, src), (ft, tgt)))
        for c in (fs, ft):
            c.estimate_normals(geometry.KDTreeSearchParamKNN(12))
        tree = geometry.KDTreeFlann.from_points(np.asarray(ft.points))
        return fs, ft, tree, symmetric_icp.surfaces(fs, ft, tree), max(sp_s, sp_t)

    if progress:
        progress("full-resolution normals", 0.0)
    ts = time.perf_counter()
    fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing = prepare()
    timings["full-resolution normals"] = time.perf_counter() - ts

    attempts: list[Attempt] = []
    best: tuple[Attempt, reliability.Verdict, np.ndarray] | None = None
    for i, v in enumerate(voxels):
        label = f"attempt {i + 1} (voxel {v:.3g})"
        attempt, verdict, t = _attempt(src, tgt, fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing, voxels[0], v, seed,
                                       min_fitness, timings,
                                       progress, label)
        attempts.append(attempt)
        if best is None or verdict.score() > best[1].score():
            best = (attempt, verdict, t)
        if verdict.reliable:
            break
    assert best is not None, "there is always a first voxel size to try"
    attempt, verdict, t = best
    if verdict.reliable:
        if progress:
            progress("symmetry check", 1.0)
        ts = time.perf_counter()
        why = _half_turn_fits(fine_src, fine_tgt, fine_tree, fine_surfaces, fine_spacing, voxels[0],
                              attempt.voxel_size, t, verdict, min_fitness)
        timings["symmetry check"] = time.perf_counter() - ts
        if why:
            verdict.failures.append(why)
            attempt.status, attempt.reason = "unreliable", verdict.reason
    timings["total"] = time.perf_counter() - t0
    if progress:
        progress("done", 1.0)
    report = RegistrationReport(t, verdict.fitness, verdict.inlier_rmse, attempt.voxel_size, attempt.status,
                                verdict.reason, attempts, timings, scale_reason, len(src.points), len(tgt.points),
                                (dropped_s, dropped_t))
    from ombrix.viewer import remember_clouds

    remember_clouds(report, src, tgt)  # a notebook draws the report with them
    return report
