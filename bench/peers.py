"""ombrix side by side with the fastest peers, stage by stage, at 1 and 2 threads.

    python bench/peers.py            full run (5 repetitions, scaling up to 4e6 points)
    python bench/peers.py --quick    3 repetitions, no warm-up, FPFH on one frame, scaling to 1e6 (under a minute)
    python bench/peers.py --frame A.ply --frame-b B.pcd --threads 1,2 --reps 5

Peers (optional extra `bench`: small-gicp, pykdtree, scipy, plyfile) run in the same process on the same
inputs; PCL runs in bench/pcl_peer (a small C++ driver built on first use when the PCL headers are
present, timed inside the driver). Each thread count runs in a fresh interpreter with OMP_NUM_THREADS and
OMBRIX_NUM_THREADS set, plus each library's own thread argument. Repetitions are interleaved (ours, peer
1, peer 2, ours, ...); the table shows medians and ratio = ours / fastest peer (below 1: ours faster). A
stage whose peer is not installed says so in the table.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_FRAME_A = "/work/shared/data/kinect_frame_a.ply"
DEFAULT_FRAME_B = "/work/shared/data/kinect_frame_b.pcd"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="3 repetitions, smaller scaling sizes")
    p.add_argument("--reps", type=int, default=None)
    p.add_argument("--threads", default="1,2")
    p.add_argument("--frame", default=os.environ.get("OMBRIX_BENCH_FRAME", DEFAULT_FRAME_A),
                   help="a depth frame (any format ombrix reads); a synthetic one when missing")
    p.add_argument("--frame-b", default=os.environ.get("OMBRIX_BENCH_FRAME_B", DEFAULT_FRAME_B))
    p.add_argument("--only", default="", help="comma-separated stage keys to run")
    p.add_argument("--json", default="", help="also write the results here")
    p.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    return p.parse_args(argv)


# ----------------------------------------------------------------------------- child: one thread count

def child_main(args):
    threads = args.child
    sys.path.insert(0, str(HERE))
    import _common  # noqa: F401  (puts the developer build first)
    import numpy as np
    from ombrix.cpu.pybind import geometry, io, utility
    from ombrix.cpu.pybind.pipelines import registration as reg

    utility.set_num_threads(threads)
    reps = args.reps or (3 if args.quick else 5)
    only = set(filter(None, args.only.split(",")))
    peers = load_peers()
    pcl = PclDriver.start()

    def finite(pc):
        a = np.asarray(pc.points)
        return np.ascontiguousarray(a[np.isfinite(a).all(axis=1)])

    frame_a = read_frame(io, geometry, args.frame, 1)
    frame_b = read_frame(io, geometry, args.frame_b, 2)
    fa, fb = finite(frame_a), finite(frame_b)
    rng = np.random.default_rng(0)
    uniform = rng.random((1_000_000, 3))
    tmp = Path(tempfile.mkdtemp(prefix="ombrix-peers-"))

    def pc_of(arr, normals=None):
        pc = geometry.PointCloud()
        pc.points = arr
        if normals is not None:
            pc.normals = normals
        return pc

    # Down-sampled frames with normals: FPFH, ICP and the second normals stage.
    da = pc_of(fa).voxel_down_sample(0.01)
    db = pc_of(fb).voxel_down_sample(0.01)
    for pc in (da, db):
        pc.estimate_normals(geometry.KDTreeSearchParamHybrid(0.02, 30))
    da_p, db_p = np.asarray(da.points).copy(), np.asarray(db.points).copy()
    da_n, db_n = np.asarray(da.normals).copy(), np.asarray(db.normals).copy()

    stages = []

    def stage(key, title, ours, peer_fns):
        if only and key not in only:
            return
        stages.append((key, title, ours, peer_fns))

    sg, pyk, sci, plyf = peers["small_gicp"], peers["pykdtree"], peers["scipy"], peers["plyfile"]

    # 1. voxel down-sampling
    pc_u = pc_of(uniform)
    stage("voxel_random", "voxel down-sampling, 1e6 random, voxel 0.005",
          lambda: pc_u.voxel_down_sample(0.005),
          {"small_gicp": sg and (lambda: sg.voxelgrid_sampling(uniform, 0.005, num_threads=threads)),
           "PCL VoxelGrid": pcl.job("voxel", pcl.file(tmp, "uniform", uniform), threads, 0.005)})
    pc_fa = pc_of(fa)
    stage("voxel_frame", f"voxel down-sampling, frame ({len(fa)} pts), voxel 0.01",
          lambda: pc_fa.voxel_down_sample(0.01),
          {"small_gicp": sg and (lambda: sg.voxelgrid_sampling(fa, 0.01, num_threads=threads)),
           "PCL VoxelGrid": pcl.job("voxel", pcl.file(tmp, "frame", fa), threads, 0.01)})
    # 2. k-d tree build and kNN batch
    KD = geometry.KDTreeFlann
    stage("kdtree_build", f"k-d tree build, frame ({len(fa)} pts)",
          lambda: KD.from_points(fa),
          {"pykdtree": pyk and (lambda: pyk.KDTree(fa)),
           "small_gicp": sg and (lambda: sg.KdTree(fa, num_threads=threads)),
           "scipy cKDTree": sci and (lambda: sci.cKDTree(fa, balanced_tree=False, compact_nodes=False)),
           "PCL KdTreeFLANN": pcl.job("kdtree", pcl.file(tmp, "frame", fa), threads, 0)})
    our_tree = KD.from_points(fa)
    sg_tree = sg and sg.KdTree(fa, num_threads=threads)
    pyk_tree = pyk and pyk.KDTree(fa)
    sci_tree = sci and sci.cKDTree(fa)
    stage("knn1", f"kNN k=1 for all {len(fa)} frame points (batch)",
          lambda: our_tree.query_knn(fa, 1),
          {"small_gicp": sg and (lambda: sg_tree.batch_knn_search(fa, 1, num_threads=threads)),
           "pykdtree": pyk and (lambda: pyk_tree.query(fa, k=1)),
           "scipy cKDTree": sci and (lambda: sci_tree.query(fa, k=1, workers=threads))})
    # 3. normals
    KNN, HYB = geometry.KDTreeSearchParamKNN, geometry.KDTreeSearchParamHybrid
    stage("normals_knn", "normals KNN-30, frame",
          lambda: pc_fa.estimate_normals(KNN(30)),
          {"small_gicp": sg and (lambda: sg.estimate_normals(sg.PointCloud(fa), num_neighbors=30, num_threads=threads)),
           "PCL NormalEstimationOMP k=30": pcl.job("normals_k", pcl.file(tmp, "frame", fa), threads, 30)})
    pc_da = pc_of(da_p)
    stage("normals_hybrid", f"normals hybrid r=0.02/30, down-sampled frame ({len(da_p)} pts)",
          lambda: pc_da.estimate_normals(HYB(0.02, 30)),
          {"PCL NormalEstimationOMP r=0.02": pcl.job("normals_r", pcl.file(tmp, "down_a", da_p), threads, 0.02)})
    # 4. FPFH on both down-sampled frames
    pa, pb = pc_of(da_p, da_n), pc_of(db_p, db_n)
    # --quick: frame a twice (the file of frame a is already written, so the same data goes to PCL)
    fp_b, fp_db = (pa, "down_a_n") if args.quick else (pb, "down_b_n")
    stage("fpfh", f"FPFH r=0.05, 2 x ~{len(da_p) // 1000}k points" + (" (frame a twice)" if args.quick else ""),
          lambda: (reg.compute_fpfh_feature(pa, geometry.KDTreeSearchParamRadius(0.05)),
                   reg.compute_fpfh_feature(fp_b, geometry.KDTreeSearchParamRadius(0.05))),
          {"PCL FPFHEstimationOMP": pcl.job2("fpfh", pcl.file(tmp, "down_a_n", da_p, da_n),
                                             pcl.file(tmp, fp_db, db_p, db_n), threads, 0.05)})
    # 5. ICP, 30 iterations (no early stop), down-sampled frames, target tree built inside
    crit = reg.ICPConvergenceCriteria(0.0, 0.0, 30)
    if sg:
        sg_src = sg.PointCloud(db_p)
        sg_tgt = sg.PointCloud(da_p)
        sg.estimate_normals(sg_tgt, num_neighbors=30, num_threads=threads)
    for kind, est, sg_type in (("icp_p2p", reg.TransformationEstimationPointToPoint(), "ICP"),
                               ("icp_p2l", reg.TransformationEstimationPointToPlane(), "PLANE_ICP")):
        stage(kind, f"ICP {sg_type.lower()}, {len(db_p)} -> {len(da_p)} points, 30 iterations",
              lambda est=est: reg.registration_icp(pb, pa, 0.05, np.eye(4), est, crit),
              {"small_gicp": sg and (lambda t=sg_type: sg.align(
                  sg_tgt, sg_src, registration_type=t, max_correspondence_distance=0.05, num_threads=threads,
                  max_iterations=30, rotation_epsilon=0.0, translation_epsilon=0.0))})
    # 6. PLY read
    ply = Path(args.frame) if str(args.frame).endswith(".ply") and Path(args.frame).exists() else tmp / "frame.ply"
    if not ply.exists():
        io.write_point_cloud(str(ply), frame_a)

    def plyfile_read():  # the same output as ours: float64 points, and colours in [0, 1] when the file has them
        v = plyf.PlyData.read(str(ply), mmap=True)["vertex"].data
        pts = np.column_stack([v["x"], v["y"], v["z"]]).astype(np.float64)
        if "red" in v.dtype.names:
            return pts, np.column_stack([v["red"], v["green"], v["blue"]]).astype(np.float64) / 255.0
        return pts

    stage("ply_read", f"PLY read, binary, {len(np.asarray(frame_a.points))} points",
          lambda: io.read_point_cloud(str(ply)),
          {"plyfile (mmap)": plyf and plyfile_read})

    rows = []
    for key, title, ours, peer_fns in stages:
        avail = {n: f for n, f in peer_fns.items() if f}
        missing = [n for n, f in peer_fns.items() if not f]
        times = {"ours": []}
        times.update({n: [] for n in avail})
        if not args.quick:  # warm-up: first-touch allocations, pool start
            ours()
            for f in avail.values():
                f()
        for _ in range(reps):
            for name, fn in [("ours", ours)] + list(avail.items()):
                if isinstance(fn, PclJob):
                    times[name].append(fn.run())
                else:
                    t0 = time.perf_counter()
                    fn()
                    times[name].append(time.perf_counter() - t0)
        med = {n: statistics.median(v) for n, v in times.items()}
        rows.append({"key": key, "title": title, "threads": threads, "median": med, "missing": missing})
        print(json.dumps(rows[-1]), flush=True)

    # Cost per point against size (ours only): flat is the goal.
    sizes = [100_000, 1_000_000] if args.quick else [100_000, 1_000_000, 4_000_000]
    for size in sizes:
        if only and "scaling" not in only:
            break
        pts = np.random.default_rng(1).random((size, 3))
        pc = pc_of(pts)
        vox = 0.005 * (1_000_000 / size) ** (1 / 3)  # about one point per voxel at every size
        grid = pc_of(surface_grid(size))
        sreps = 1 if args.quick else 3
        med = {
            "voxel": _median(lambda: pc.voxel_down_sample(vox), sreps, not args.quick),
            "tree": _median(lambda: KD.from_points(pts), sreps, not args.quick),
            "normals": _median(lambda: grid.estimate_normals(KNN(30)), sreps, not args.quick),
        }
        print(json.dumps({"key": "scaling", "threads": threads, "size": size, "median": med}), flush=True)
    pcl.close()


def surface_grid(n):
    import numpy as np
    side = int(n ** 0.5)
    u, v = np.meshgrid(np.linspace(0, 1, side), np.linspace(0, 1, n // side), indexing="ij")
    z = 0.1 * np.sin(6 * u) * np.cos(4 * v)
    return np.column_stack([u.ravel(), v.ravel(), z.ravel()])


def _median(fn, reps, warm=True):
    if warm:
        fn()
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t0)
    return statistics.median(ts)


def read_frame(io, geometry, path, seed):
    """The frame at `path`, or a synthetic 640x480 depth frame with 10 % NaN points when it is missing."""
    import numpy as np
    if path and Path(path).exists():
        pc = io.read_point_cloud(str(path), remove_nan_points=False)
        if len(np.asarray(pc.points)):
            return pc
    rng = np.random.default_rng(seed)
    u, v = np.meshgrid(np.arange(640), np.arange(480))
    z = 1.0 + 0.3 * np.sin(u / 90.0) * np.cos(v / 70.0) + 0.001 * rng.normal(size=u.shape) + 0.002 * seed
    pts = np.column_stack([((u - 320) / 525.0 * z).ravel(), ((v - 240) / 525.0 * z).ravel(), z.ravel()])
    pts[rng.random(len(pts)) < 0.1] = np.nan
    pc = geometry.PointCloud()
    pc.points = pts
    return pc


def load_peers():
    peers = {}
    for mod in ("small_gicp", "pykdtree.kdtree", "scipy.spatial", "plyfile"):
        try:
            m = __import__(mod, fromlist=["_"])
        except ImportError:
            m = None
        peers[mod.split(".")[0]] = m
    return peers


class PclJob:
    def __init__(self, driver, words):
        self.driver, self.words = driver, words

    def run(self):
        return self.driver.ask(self.words)

    def __call__(self):
        return self.run()


class PclDriver:
    """bench/pcl_peer.cpp, built once into build/bench and kept running; one line per timed call."""

    def __init__(self, proc):
        self.proc = proc

    @staticmethod
    def binary():
        src = HERE / "pcl_peer.cpp"
        out = HERE.parent / "build" / "bench" / "pcl_peer"
        inc = sorted(Path("/usr/include").glob("pcl-1.*"))
        if not inc or not src.exists():
            return None
        if out.exists() and out.stat().st_mtime >= src.stat().st_mtime:
            return out
        out.parent.mkdir(parents=True, exist_ok=True)
        cmd = ["g++", "-O2", "-std=c++17", "-fopenmp", f"-I{inc[-1]}", "-I/usr/include/eigen3", str(src), "-o", str(out),
               "-lpcl_common", "-lpcl_kdtree", "-lpcl_search", "-lpcl_filters", "-lpcl_features", "-lflann_cpp"]
        print("building", out, file=sys.stderr, flush=True)
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print("PCL driver did not build:\n" + r.stderr[-2000:], file=sys.stderr)
            return None
        return out

    @classmethod
    def start(cls):
        exe = cls.binary()
        if exe is None:
            return cls(None)
        return cls(subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))

    def file(self, tmp, name, pts, normals=None):
        import numpy as np
        path = tmp / f"{name}.bin"
        if not path.exists():
            cols = pts if normals is None else np.column_stack([pts, normals])
            np.ascontiguousarray(cols, dtype=np.float32).tofile(path)
        return f"{path}:{6 if normals is not None else 3}"

    def job(self, stage, path, threads, param):
        return PclJob(self, [stage, path, "-", str(threads), repr(param)]) if self.proc else None

    def job2(self, stage, path_a, path_b, threads, param):
        return PclJob(self, [stage, path_a, path_b, str(threads), repr(param)]) if self.proc else None

    def ask(self, words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        if self.proc:
            self.proc.stdin.close()
            self.proc.wait()


# ----------------------------------------------------------------------------- parent: tables

def fmt_ms(s):
    return f"{s * 1e3:9.1f}"


def main(argv):
    args = parse_args(argv)
    if args.child:
        return child_main(args)
    results = []
    for t in [int(x) for x in args.threads.split(",")]:
        env = dict(os.environ, OMP_NUM_THREADS=str(t), OMBRIX_NUM_THREADS=str(t))
        cmd = [sys.executable, str(Path(__file__).resolve()), "--child", str(t), "--frame", args.frame,
               "--frame-b", args.frame_b, "--only", args.only]
        if args.quick:
            cmd.append("--quick")
        if args.reps:
            cmd += ["--reps", str(args.reps)]
        out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, check=True).stdout
        results += [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    print_tables(results)
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


def print_tables(results):
    print(f"\n{'stage':60} {'thr':>3} {'ours ms':>9}  {'fastest peer':28} {'peer ms':>9} {'ratio':>6}  others")
    for r in results:
        if r["key"] == "scaling":
            continue
        med = dict(r["median"])
        ours = med.pop("ours")
        if med:
            best = min(med, key=med.get)
            others = ", ".join(f"{n} {v * 1e3:.1f}" for n, v in med.items() if n != best)
            line = f"{fmt_ms(ours)}  {best:28} {fmt_ms(med[best])} {ours / med[best]:6.2f}  {others}"
        else:
            line = f"{fmt_ms(ours)}  {'(no peer installed)':28} {'':9} {'':6}"
        if r["missing"]:
            line += ("; " if med else "  ") + "missing: " + ", ".join(r["missing"])
        print(f"{r['title'][:60]:60} {r['threads']:3d} {line}")
    scaling = [r for r in results if r["key"] == "scaling"]
    if scaling:
        print(f"\ncost per point (ours, ns/point)\n{'size':>9} {'thr':>3} {'voxel':>8} {'tree':>8} {'normals':>8}")
        for r in scaling:
            m = r["median"]
            print(f"{r['size']:9d} {r['threads']:3d} " + " ".join(f"{m[k] / r['size'] * 1e9:8.1f}"
                                                          for k in ("voxel", "tree", "normals")))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
