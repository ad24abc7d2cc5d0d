"""ombrix.register with no voxel size on synthetic scans shaped like the real cases, and on the real scans.

    python bench/bench_register.py            the full table (a few minutes)
    python bench/bench_register.py --quick    fewer cases (about a minute)
    python bench/bench_register.py --seeds 2 3 4 --only object    other object scans

Cases (tests/synthetic_scans.py): a small object (0.15 m, 200-400 points, views 30-45 degrees apart); an
organised 640 x 480 room frame with NaN holes (windows, range limit) after 0.5-3 and 30-40 degrees of camera
motion; two different rooms (must come out unreliable). Each row: status, rotation error (degrees), translation
error at the source's centroid (as a fraction of the object size), attempts, RANSAC hypotheses, seconds. A true pair passes when it is
reliable and within 1 degree and 2%; the unrelated pair passes when it is unreliable.

Peer: no installed peer chooses its own scale and says whether to trust the result, so the comparison is of the
last stage: from the pose our coarse stages reach, small_gicp's point-to-plane ICP (same clouds, same distance,
its own threads = ours) against ours, interleaved, medians; ratio = ours / peer.
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
import _common  # noqa: E402,F401  (selects a developer build)

import ombrix  # noqa: E402
from ombrix.pipelines import registration as reg  # noqa: E402
from synthetic_scans import motion_errors as errors, object_pair, room_pair  # noqa: E402


def cloud(points):
    pc = ombrix.geometry.PointCloud()
    pc.points = np.ascontiguousarray(points)
    return pc


def cases(quick, seeds=None):
    objs = [(d, n) for d in (30, 38, 45) for n in (200, 300, 400)]
    seeds = seeds or ((0,) if quick else (0, 1))
    for d, n in (objs[::4] if quick else objs):
        for s in seeds:
            yield f"object {d:>2} deg {n} pts seed {s}", 0.15, lambda d=d, n=n, s=s: object_pair(d, n, seed=d + n + 1000 * s)
    rooms = [(0.5, (0, 0, 1)), (1, (1, 0, 0)), (3, (1, 1, 1)), (30, (0, 0, 1)), (35, (0.2, 0.1, 1)), (40, (0, 0, 1))]
    for d, ax in (rooms[::2] if quick else rooms):
        yield f"room {d:>4} deg 640x480", 7.0, lambda d=d, ax=ax: room_pair(d, ax)
    yield "two unrelated rooms 640x480", None, lambda: room_pair(0, other_room=True)


def peer_refinement(src, tgt, init, distance, reps=5):
    """(ours, small_gicp) median seconds and rotation difference for point-to-plane ICP from `init`."""
    try:
        import small_gicp
    except ImportError:
        return None
    s, t = cloud(src[np.isfinite(src).all(axis=1)]), cloud(tgt[np.isfinite(tgt).all(axis=1)])
    t.estimate_normals(ombrix.geometry.KDTreeSearchParamKNN(12))
    sp, tp = np.asarray(s.points), np.asarray(t.points)
    threads = ombrix.utility.get_num_threads()
    ours_t, peer_t, out = [], [], {}
    for _ in range(reps):
        t0 = time.perf_counter()
        out["ours"] = np.asarray(reg.registration_icp(s, t, distance, init, reg.TransformationEstimationPointToPlane(),
                                                      reg.ICPConvergenceCriteria(1e-7, 1e-7, 30)).transformation)
        ours_t.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        # small_gicp down-samples inside align; a resolution below the spacing keeps every point.
        res = small_gicp.align(tp, sp, init, registration_type="PLANE_ICP", downsampling_resolution=distance * 1e-3,
                               max_correspondence_distance=distance, num_threads=threads, max_iterations=30)
        peer_t.append(time.perf_counter() - t0)
        out["peer"] = np.asarray(res.T_target_source)
    return statistics.median(ours_t), statistics.median(peer_t), out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--seeds", type=int, nargs="+", help="object scan seeds (default 0 1)")
    p.add_argument("--only", help="run only the cases whose name starts with this")
    args = p.parse_args()
    print(f"{'case':<34} {'status':<10} {'rot deg':>8} {'trans %':>8} {'voxel':>8} {'att':>3} {'hyp':>3} {'s':>6}  pass")
    passed = total = 0
    refine_rows = []
    for name, size, make in cases(args.quick, args.seeds):
        if args.only and not name.startswith(args.only):
            continue
        src, tgt, truth = make()
        t0 = time.perf_counter()
        rep = ombrix.register(cloud(src), cloud(tgt))
        dt = time.perf_counter() - t0
        total += 1
        if truth is None:
            ok = not rep.reliable
            rot = trans = float("nan")
        else:
            rot, shift = errors(rep.transformation, truth, src)
            trans = 100 * shift / size
            ok = rep.reliable and rot < 1.0 and trans < 2.0
            if size > 1 and rep.reliable:
                refine_rows.append((name, src, tgt, rep))
        passed += ok
        print(f"{name:<34} {rep.status:<10} {rot:8.3f} {trans:8.3f} {rep.voxel_size:8.4f} {len(rep.attempts):3d} "
              f"{sum(a.hypotheses for a in rep.attempts):3d} "
              f"{dt:6.2f}  {'yes' if ok else 'NO: ' + rep.reason}", flush=True)
    print(f"\n{passed} of {total} cases pass")
    if args.only:
        return

    print("\nreal scans (tests/data; no truth: status and the recovered motion)")
    data = HERE.parent / "tests" / "data"
    shared = Path("/work/shared/data")
    pairs = [("bunny view with itself moved 40 deg", data / "bunny_view0.pcd", None)]
    if (shared / "kinect_frame_b.pcd").exists():
        pairs.append(("kinect frame a -> b", data / "kinect_frame_a.pcd", shared / "kinect_frame_b.pcd"))
    for name, a, b in pairs:
        if b is None:
            pts = np.asarray(ombrix.load(a).points)
            truth = np.eye(4)
            truth[:3, :3] = np.asarray(ombrix.geometry.get_rotation_matrix_from_xyz(np.radians([40.0, 0.0, 10.0])))
            truth[:3, 3] = [0.05, 0.0, 0.02]
            inv = np.linalg.inv(truth)
            s, t = cloud(pts @ inv[:3, :3].T + inv[:3, 3]), cloud(pts)
        else:
            s, t, truth = a, b, None
        t0 = time.perf_counter()
        rep = ombrix.register(s, t)
        dt = time.perf_counter() - t0
        motion = errors(rep.transformation, np.eye(4), np.zeros((1, 3)))
        extra = f", error {errors(rep.transformation, truth, pts)[0]:.3f} deg" if truth is not None else ""
        print(f"  {name}: {rep.status} ({rep.reason}); motion {motion[0]:.3f} deg, {motion[1]:.4f} m{extra}; "
              f"fitness {rep.fitness:.3f}, voxel {rep.voxel_size:.4g}, dropped {rep.dropped_non_finite}, {dt:.2f} s")

    print("\nlast stage against small_gicp (point-to-plane ICP, one voxel, from our down-sampled pose)")
    for name, src, tgt, rep in refine_rows[:2]:
        out = peer_refinement(src, tgt, rep.transformation, rep.voxel_size)
        if out is None:
            print("  small_gicp is not installed")
            break
        ours, peer, res = out
        diff = errors(res["ours"], res["peer"], src)[0]
        print(f"  {name}: ours {ours * 1000:.1f} ms, small_gicp {peer * 1000:.1f} ms, ratio {ours / peer:.2f}; "
              f"poses differ by {diff:.3f} deg")


if __name__ == "__main__":
    main()
