"""KDTreeFlann: build time, query throughput and per-call overhead.

Run against a release build (scripts/dev-build.sh): python bench/bench_kdtree.py [--quick] [--batch]
Prints size, median seconds over several runs, and throughput. Single-point
queries are issued one Python call each, so those figures include the binding
overhead (measured on its own at the end). The batch section compares
query_knn / query_radius / query_hybrid with the per-point loop and with the
batch queries of scipy's cKDTree, pykdtree and small_gicp when importable, all
with the same thread count.
"""
import importlib
import os
import sys

import numpy as np

from _common import cloud, median_time  # before ombrix: selects a developer build

from ombrix.cpu.pybind import geometry

QUICK = "--quick" in sys.argv


def query_rate(fn, queries, runs=3):
    def run():
        for q in queries:
            fn(q)

    t = median_time(run, runs=runs)
    return len(queries) / t, t / len(queries)


def bench_3d():
    print("3-D points uniform in the unit cube")
    sizes = (10**4, 10**5) if QUICK else (10**4, 10**5, 10**6)
    for n in sizes:
        rng = np.random.default_rng(n)
        pts = rng.random((n, 3))
        pc = cloud(pts)
        runs = 5 if n < 10**6 else 3
        t_build = median_time(lambda: geometry.KDTreeFlann(pc), runs=runs)
        tree = geometry.KDTreeFlann(pc)
        queries = [q for q in rng.random((2000, 3))]
        # A radius holding about 30 points on average.
        radius = (30 / n * 3 / (4 * np.pi)) ** (1 / 3)
        print(f"  n={n:>9,}  build {t_build:8.4f} s  ({n / t_build / 1e6:6.2f} M points/s)")
        for label, fn in (
            ("knn k=1 ", lambda q: tree.search_knn_vector_3d(q, 1)),
            ("knn k=30", lambda q: tree.search_knn_vector_3d(q, 30)),
            (f"radius r={radius:.4f}", lambda q: tree.search_radius_vector_3d(q, radius)),
            ("hybrid r, max_nn=30", lambda q: tree.search_hybrid_vector_3d(q, radius, 30)),
        ):
            rate, per = query_rate(fn, queries)
            print(f"      {label:<22} {rate / 1e3:8.1f} k queries/s  ({per * 1e6:7.2f} us per query)")


def bench_33d():
    print("33-D features (FPFH-like: non-negative, summing to 300 per point)")
    sizes = (10**4,) if QUICK else (10**4, 10**5)
    for n in sizes:
        rng = np.random.default_rng(n + 33)
        f = rng.dirichlet(np.ones(33), size=n) * 300.0
        data = np.ascontiguousarray(f.T)
        runs = 5 if n < 10**5 else 3
        t_build = median_time(lambda: geometry.KDTreeFlann(data), runs=runs)
        tree = geometry.KDTreeFlann(data)
        queries = [np.ascontiguousarray(q) for q in rng.dirichlet(np.ones(33), size=300) * 300.0]
        print(f"  n={n:>9,}  build {t_build:8.4f} s  ({n / t_build / 1e6:6.2f} M points/s)")
        for label, fn in (
            ("knn k=1 ", lambda q: tree.search_knn_vector_xd(q, 1)),
            ("knn k=30", lambda q: tree.search_knn_vector_xd(q, 30)),
        ):
            rate, per = query_rate(fn, queries)
            print(f"      {label:<22} {rate / 1e3:8.2f} k queries/s  ({per * 1e6:9.2f} us per query)")


def bench_call_overhead():
    print("cost of one search_knn_vector_3d call (k=1, 16-point tree)")
    tree = geometry.KDTreeFlann(cloud(np.random.default_rng(0).random((16, 3))))
    for label, q in (("float64 array", np.array([0.5, 0.5, 0.5])), ("list", [0.5, 0.5, 0.5]),
                     ("tuple", (0.5, 0.5, 0.5))):
        f = tree.search_knn_vector_3d
        t = median_time(lambda: f(q, 1), runs=7, inner=20000)
        print(f"  query as {label:<14} {t * 1e6:6.2f} us per call")


def optional(module):
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def batch_peers(pts, threads):
    """(label, build(), knn(tree, q, k), radius(tree, q, r) or None) of each importable peer."""
    peers = []
    spatial = optional("scipy.spatial")
    if spatial is not None:
        peers.append(("scipy cKDTree", lambda: spatial.cKDTree(pts),
                      lambda t, q, k: t.query(q, k, workers=threads),
                      lambda t, q, r: t.query_ball_point(q, r, workers=threads, return_sorted=True)))
    pyk = optional("pykdtree.kdtree")
    if pyk is not None:  # threads: OMP_NUM_THREADS, set before its first import
        peers.append(("pykdtree", lambda: pyk.KDTree(pts), lambda t, q, k: t.query(q, k), None))
    sg = optional("small_gicp")
    if sg is not None:
        peers.append(("small_gicp", lambda: sg.KdTree(pts, threads),
                      lambda t, q, k: t.batch_knn_search(q, k, threads), None))
    return peers


def bench_batch():
    from ombrix.cpu.pybind import utility

    threads = utility.get_num_threads() if hasattr(utility, "get_num_threads") else os.cpu_count()
    os.environ.setdefault("OMP_NUM_THREADS", str(threads))
    print(f"batch queries vs the per-point loop and peers ({threads} threads), every point queried")
    sizes = (10**5,) if QUICK else (10**5, 271_000)
    for n in sizes:
        rng = np.random.default_rng(n + 7)
        pts = rng.random((n, 3))
        radius = (30 / n * 3 / (4 * np.pi)) ** (1 / 3)
        tree = geometry.KDTreeFlann.from_points(pts)
        loop_q = [q for q in pts[:20000]]
        print(f"  n={n:>9,}  queries={n:,}  radius {radius:.4f} (about 30 neighbours)")

        def row(label, seconds, count=n):
            print(f"      {label:<34} {count / seconds / 1e6:7.3f} M queries/s  ({seconds * 1e3 / count * n:8.1f} ms for all)")

        for k in (1, 30):
            row(f"ombrix query_knn k={k}", median_time(lambda: tree.query_knn(pts, k), runs=3))
            row(f"ombrix loop search_knn_vector_3d", median_time(
                lambda: [tree.search_knn_vector_3d(q, k) for q in loop_q], runs=3), len(loop_q))
            for label, build, knn, _ in batch_peers(pts, threads):
                peer = build()
                row(f"{label} k={k}", median_time(lambda: knn(peer, pts, k), runs=3))
        row("ombrix query_radius", median_time(lambda: tree.query_radius(pts, radius), runs=3))
        row("ombrix loop search_radius_vector_3d", median_time(
            lambda: [tree.search_radius_vector_3d(q, radius) for q in loop_q], runs=3), len(loop_q))
        for label, build, _, rad in batch_peers(pts, threads):
            if rad is not None:
                peer = build()
                row(f"{label} radius (sorted lists)", median_time(lambda: rad(peer, pts, radius), runs=3))
        row("ombrix query_hybrid max_nn=30", median_time(lambda: tree.query_hybrid(pts, radius, 30), runs=3))
        row("ombrix loop search_hybrid_vector_3d", median_time(
            lambda: [tree.search_hybrid_vector_3d(q, radius, 30) for q in loop_q], runs=3), len(loop_q))


if __name__ == "__main__":
    if "--batch" in sys.argv:
        bench_batch()
        sys.exit()
    bench_3d()
    bench_33d()
    bench_call_overhead()
    bench_batch()
