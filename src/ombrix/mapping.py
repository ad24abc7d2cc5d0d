"""``ombrix.build_map``: register a sequence of scans into one map.

Tasks (run by :mod:`ombrix.executors` on a local process pool, a ``concurrent.futures`` executor or Dask):
- one per scan: read (a path is read by the worker), drop non-finite points;
- one per pair: ``ombrix.register(scan j, scan i)`` (features + RANSAC + ICP, with its reliability checks),
  seeded from the pair (i, j) alone, so a pair's result never depends on where or when it ran.

The client chains the poses: scan j is placed by its registration onto scan j-1. An unreliable pair is retried
against earlier placed scans (nearest first, up to ``MAX_BACK``); a scan that no reliable registration places is
reported unplaced (pose all NaN) and left out of the map, never chained on a guess. With ``loop_closure`` the
placed scans whose map-frame centres lie within one scan size of an earlier, non-neighbouring scan are
registered to it too, and all reliable registrations are reconciled by a pose graph solved by least squares
(:mod:`ombrix.posegraph`, docs/MAPPING.md).
"""
from __future__ import annotations

import os
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Callable, Sequence

import numpy as np

from ombrix import posegraph
from ombrix.executors import Runner

Progress = Callable[[str, float], None]
MAX_BACK = 3  # earlier scans tried when a pair is unreliable
LOOP_MIN_GAP = 3  # loop-closure pairs skip this many neighbours
_REGISTER_LOCK = threading.Lock()  # register seeds the process-wide RNG: one at a time per process


@dataclass
class PairReport:
    """One registration of scan `source` onto scan `target` (transformation maps source into target)."""
    source: int
    target: int
    kind: str  # "sequential", "retry" or "loop"
    status: str  # "reliable" / "unreliable" (ombrix.register's verdict)
    reason: str
    fitness: float
    inlier_rmse: float
    voxel_size: float
    transformation: np.ndarray
    seconds: float = 0.0

    @property
    def reliable(self) -> bool:
        return self.status == "reliable"

    def to_dict(self) -> dict:
        return {"source": self.source, "target": self.target, "kind": self.kind, "status": self.status,
                "reason": self.reason, "fitness": self.fitness, "inlier_rmse": self.inlier_rmse,
                "voxel_size": self.voxel_size, "transformation": np.asarray(self.transformation).tolist(),
                "seconds": self.seconds}


@dataclass
class MapResult:
    """poses: one 4x4 array per scan (scan frame -> map frame = the first scan's frame; all NaN when unplaced).
    pairs: every registration made, in the order it was decided on. cloud: the merged map (finite points,
    down-sampled at `voxel_size`). unplaced: indices of scans no reliable registration placed."""
    poses: list[np.ndarray]
    pairs: list[PairReport]
    cloud: object
    voxel_size: float
    unplaced: list[int] = field(default_factory=list)
    loop_closure: bool = False
    timings: dict[str, float] = field(default_factory=dict)

    def to_dict(self, names: Sequence[str] | None = None) -> dict:
        return {
            "frame": "scan 0",
            "voxel_size": self.voxel_size,
            "scans": list(names) if names is not None else list(range(len(self.poses))),
            "poses": [None if not np.isfinite(p).all() else np.asarray(p).tolist() for p in self.poses],
            "unplaced": list(self.unplaced),
            "loop_closure": self.loop_closure,
            "pairs": [p.to_dict() for p in self.pairs],
            "timings": dict(self.timings),
        }


def pair_seed(i: int, j: int) -> int:
    """The RANSAC seed of the registration of scan j onto scan i: a function of the pair only."""
    return (i * 1_000_003 + j * 7_919 + 12_345) % (2**31 - 1)


# ---- tasks (module level: every executor pickles them by name)

def prepare_scan(scan):
    """Read (a path) and keep the finite points."""
    from ombrix.auto_register import as_cloud, finite_points

    return finite_points(as_cloud(scan))[0]


def register_pair(source, target, i: int, j: int, kind: str, voxel_size):
    """Registers scan j (`source`) onto scan i (`target`)."""
    from ombrix.auto_register import register

    t0 = time.perf_counter()
    with _REGISTER_LOCK:
        rep = register(source, target, voxel_size, seed=pair_seed(i, j))
    return PairReport(j, i, kind, rep.status, rep.reason, float(rep.fitness), float(rep.inlier_rmse),
                      float(rep.voxel_size), np.asarray(rep.transformation, dtype=np.float64),
                      time.perf_counter() - t0)


# ---- the client side

class _Tracker:
    def __init__(self, progress: Progress | None):
        self.progress, self.done, self.total, self.last = progress, 0, 0, 0.0

    def add(self, n):
        self.total += n

    def tick(self, stage):
        self.done += 1
        # tasks found later (retries, loop closures) must not move the fraction back
        self.last = max(self.last, min(0.99, self.done / max(1, self.total)))
        if self.progress:
            self.progress(stage, self.last)


def _centre_and_size(cloud, pose):
    pts = np.asarray(cloud.points)
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    c = pose[:3, :3] @ ((lo + hi) / 2) + pose[:3, 3]
    return c, float(np.max(hi - lo))


def build_map(scans: Sequence, *, voxel_size: float | None = None, loop_closure: bool = False, executor=None,
              progress: Progress | None = None, workers: int | None = None) -> MapResult:
    """Registers the scans in sequence into the frame of the first and merges them.

    scans: paths (read by the workers: they must see the same files) or PointClouds (pickled to the workers).
    voxel_size: registration scale and map resolution; None lets ``ombrix.register`` choose per pair and uses
    the median chosen size for the map.
    loop_closure: also register non-neighbouring scans that overlap and reconcile all registrations by least
    squares (docs/MAPPING.md).
    executor: None for a local process pool (one worker per CPU, or `workers`), any
    ``concurrent.futures.Executor``, or a ``dask.distributed.Client``. The result is the same bit for bit.
    progress: called as progress(stage, fraction) as tasks finish.
    """
    scans = list(scans)
    if len(scans) < 1:
        raise ValueError("build_map needs at least one scan")
    if voxel_size is not None:
        voxel_size = float(voxel_size)
        if not (voxel_size > 0 and np.isfinite(voxel_size)):
            raise ValueError(f"voxel_size must be a positive number, got {voxel_size!r}")
    t0 = time.perf_counter()
    n = len(scans)
    track = _Tracker(progress)
    timings: dict[str, float] = {}
    with Runner(executor, workers) as run:
        call_id = uuid.uuid4().hex[:12]
        keyed = lambda s: f"ombrix-{s}-{call_id}"  # noqa: E731  (unique Dask keys per call)
        track.add(n + max(0, n - 1))
        prepared = [run.submit(prepare_scan, os.fspath(s) if isinstance(s, (str, os.PathLike)) else s,
                               key=keyed(f"scan-{k}")) for k, s in enumerate(scans)]
        for _ in run.wait(prepared):
            track.tick("reading scans")
        timings["reading"] = time.perf_counter() - t0

        def pair(i, j, kind):
            return run.submit(register_pair, prepared[j], prepared[i], i, j, kind, voxel_size,
                              key=keyed(f"pair-{i}-{j}-{kind}"))

        t1 = time.perf_counter()
        sequential = {j: pair(j - 1, j, "sequential") for j in range(1, n)}
        results = {}
        for fut, rep in run.wait(list(sequential.values())):
            results[(rep.target, rep.source)] = rep
            track.tick("registering neighbours")

        poses = [np.full((4, 4), np.nan) for _ in range(n)]
        poses[0] = np.eye(4)
        pairs: list[PairReport] = []
        edges = []  # (i, j, T) of the reliable registrations that place scans
        for j in range(1, n):
            rep = results[(j - 1, j)]
            pairs.append(rep)
            # (anchor, registration) that places scan j: its neighbour, else the nearest earlier placed scan
            placing: tuple[int, PairReport] | None = (
                (j - 1, rep) if rep.reliable and np.isfinite(poses[j - 1]).all() else None)
            if placing is None:  # retry against earlier placed scans, nearest first
                earlier = [i for i in range(j - 2, -1, -1) if np.isfinite(poses[i]).all()][:MAX_BACK]
                track.add(len(earlier))
                retries = [pair(i, j, "retry") for i in earlier]
                got = {}
                for fut, r in run.wait(retries):
                    got[r.target] = r
                    track.tick("retrying unreliable pairs")
                for i in earlier:
                    pairs.append(got[i])
                    if placing is None and got[i].reliable:
                        placing = (i, got[i])
            if placing is not None:
                anchor, chosen = placing
                poses[j] = poses[anchor] @ chosen.transformation
                edges.append((anchor, j, chosen.transformation))
        timings["registering"] = time.perf_counter() - t1
        unplaced = [k for k in range(n) if not np.isfinite(poses[k]).all()]

        clouds = None
        if loop_closure and n > LOOP_MIN_GAP:
            t2 = time.perf_counter()
            clouds = [run.value(p) for p in prepared]
            boxes = [_centre_and_size(clouds[k], poses[k]) if k not in unplaced else None for k in range(n)]
            candidates = []
            for j in range(LOOP_MIN_GAP, n):
                box_j = boxes[j]
                if box_j is None:
                    continue
                near = []
                for i, box_i in enumerate(boxes[:j - LOOP_MIN_GAP + 1]):
                    if box_i is not None and all(e[:2] != (i, j) for e in edges):
                        d = float(np.linalg.norm(box_j[0] - box_i[0]))
                        if d < 0.5 * (box_i[1] + box_j[1]) / 2:
                            near.append((d, i))
                if near:
                    candidates.append((min(near)[1], j))
            track.add(len(candidates))
            loops = [pair(i, j, "loop") for i, j in candidates]
            got = {}
            for fut, r in run.wait(loops):
                got[(r.target, r.source)] = r
                track.tick("loop closures")
            for i, j in candidates:
                pairs.append(got[(i, j)])
                if got[(i, j)].reliable:
                    edges.append((i, j, got[(i, j)].transformation))
            placed = [k for k in range(n) if k not in unplaced]
            if any(j - i != 1 for i, j, _ in edges):
                index = {k: m for m, k in enumerate(placed)}
                sizes = [b[1] for b in boxes if b is not None]
                solved = posegraph.optimise([poses[k] for k in placed],
                                            [(index[i], index[j], T) for i, j, T in edges],
                                            rot_weight=float(np.median(sizes)) / 2)
                for k, P in zip(placed, solved):
                    poses[k] = P
            timings["loop closure"] = time.perf_counter() - t2

        t3 = time.perf_counter()
        if clouds is None:
            clouds = [run.value(p) for p in prepared]
    map_voxel = voxel_size
    if map_voxel is None:
        sizes = [p.voxel_size for p in pairs if p.reliable]
        map_voxel = float(np.median(sizes)) if sizes else 0.0
    cloud = _merge(clouds, poses, unplaced, map_voxel)
    timings["merging"] = time.perf_counter() - t3
    timings["total"] = time.perf_counter() - t0
    if progress:
        progress("done", 1.0)
    return MapResult(poses, pairs, cloud, map_voxel, unplaced, loop_closure, timings)


def _merge(clouds, poses, unplaced, voxel):
    from ombrix.cpu.pybind import geometry, utility

    parts = []
    for k, c in enumerate(clouds):
        if k in unplaced or len(c.points) == 0:
            continue
        P = poses[k]
        parts.append(np.asarray(c.points) @ P[:3, :3].T + P[:3, 3])
    out = geometry.PointCloud()
    if parts:
        out.points = utility.Vector3dVector(np.vstack(parts))
        if voxel > 0:
            out = out.voxel_down_sample(voxel)
    return out
