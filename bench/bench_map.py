"""Many scans and big files: build_map frames per second at 1 and 2 worker processes, and downsample_file's
peak memory beside the file size.

Run against a release build:  python bench/bench_map.py [--points N ...] [--skip-map] [--skip-file]
- build_map: the synthetic room sequence of the tests (20 scans of 2500 points, NaN holes, noise), no loop
  closure, on the local process pool with 1 and 2 workers, interleaved, median of the runs.
- downsample_file: a generated binary PLY (double x y z, points uniform in a 100 m cube) down-sampled at 2 m
  (125,000 voxels),
  each run in a child process whose maximum resident size (VmHWM, what /usr/bin/time -v reports) is printed
  beside the file size; the peer is the whole-file path in the same run (ombrix.load + voxel_down_sample + ombrix.save).
  Default sizes 1e6 and 4e6; the 2e7 file (480 MB on disk) only when asked: --points 2e7.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
import _common  # noqa: E402,F401  (selects a developer build)

import numpy as np  # noqa: E402

import ombrix  # noqa: E402
from room_sequence import sequence  # noqa: E402


def bench_map(runs):
    scans, _ = sequence(n=20, points=2500, scale=0.4)
    clouds = []
    for s in scans:
        c = ombrix.geometry.PointCloud()
        c.points = ombrix.utility.Vector3dVector(s)
        clouds.append(c)
    times = {1: [], 2: []}
    poses = {}
    for _ in range(runs):
        for w in (1, 2):
            t0 = time.perf_counter()
            res = ombrix.build_map(clouds, workers=w)
            times[w].append(time.perf_counter() - t0)
            poses[w] = b"".join(p.tobytes() for p in res.poses)
    print(f"build_map, {len(clouds)} scans of ~2500 points, median of {runs} (pool start-up included)")
    print(f"{'workers':>8} {'median s':>10} {'frames/s':>9}")
    for w in (1, 2):
        med = statistics.median(times[w])
        print(f"{w:>8} {med:>10.2f} {len(clouds) / med:>9.2f}")
    print(f"same poses at 1 and 2 workers: {poses[1] == poses[2]}")
    print(f"CPUs available: {len(os.sched_getaffinity(0))}")


def write_ply(path, n, chunk=1_000_000):
    rng = np.random.default_rng(0)
    with open(path, "wb") as f:
        f.write(f"ply\nformat binary_little_endian 1.0\nelement vertex {n}\nproperty double x\nproperty double y\n"
                f"property double z\nend_header\n".encode())
        left = n
        while left:
            k = min(chunk, left)
            f.write((rng.random((k, 3)) * 100.0).tobytes())
            left -= k


# The child reports its own peak resident size (VmHWM: the high-water mark of its address space, which starts
# afresh at exec; wait4's ru_maxrss would also count the pages of the benchmark process it was forked from).
PEAK = "; print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))"
STREAMED = "import sys, ombrix; print(ombrix.downsample_file(sys.argv[1], sys.argv[2], float(sys.argv[3])))" + PEAK
WHOLE = ("import sys, ombrix; c = ombrix.load(sys.argv[1]).remove_non_finite_points(); "
         "d = c.voxel_down_sample(float(sys.argv[3])); ombrix.save(sys.argv[2], d); print(len(d.points))" + PEAK)
BASE = "import ombrix" + PEAK


def child(code, *args):
    """(seconds, peak resident MiB, first output line) of a child interpreter."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(p) for p in sys.path if p])
    t0 = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read().decode().split()
    dt = time.perf_counter() - t0
    if proc.wait():
        raise SystemExit(f"child failed ({proc.returncode})")
    return dt, int(out[-1]) / 1024.0, out[0]


def bench_file(sizes, voxel=2.0):
    print(f"\ndownsample_file vs whole-file (load + voxel_down_sample + save), voxel {voxel} m, peak RSS of the child")
    print(f"{'points':>10} {'file MiB':>9} {'path':>8} {'out pts':>9} {'seconds':>8} {'Mpts/s':>7} {'peak MiB':>9}")
    base = child(BASE)[1]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as tmp:
        for n in sizes:
            src, dst = Path(tmp) / "big.ply", Path(tmp) / "out.ply"
            write_ply(src, n)
            mib = src.stat().st_size / 2**20
            for name, code in (("chunked", STREAMED), ("whole", WHOLE)):
                dt, peak, out = child(code, src, dst, voxel)
                print(f"{n:>10} {mib:>9.0f} {name:>8} {out:>9} {dt:>8.2f} {n / dt / 1e6:>7.2f} {peak:>9.0f}")
            src.unlink()
    print(f"(an interpreter with ombrix imported: {base:.0f} MiB)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", nargs="*", default=["1e6", "4e6"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--skip-map", action="store_true")
    ap.add_argument("--skip-file", action="store_true")
    a = ap.parse_args()
    if not a.skip_map:
        bench_map(a.runs)
    if not a.skip_file:
        bench_file([int(float(p)) for p in a.points])


if __name__ == "__main__":
    main()
