"""API-wide fuzzing: every public callable of the extension, called with hostile arguments in a child process.

    python tests/fuzz_api.py [--seconds S] [--seed N] [--hang S]     (default: a quick run of about a minute)
    python tests/fuzz_api.py --long                                   (ten minutes, a seed from the clock)

The child walks ombrix.cpu.pybind (modules, classes, their methods, slots and properties), so a new entry point is
fuzzed without being listed here, and calls them round-robin with arguments drawn from a pool of hostile values
(huge sequences and broadcast arrays, byte-swapped float64, wrong dtypes and shapes, NaN/inf, None, tuples,
negative and huge integers, zero-extent arrays, odd paths). Any Python exception is an acceptable answer except
SystemError (a C-level bug). The parent fails on a crash (abort, segfault), a SystemError, or a hang: a call still
running `--hang` seconds after a SIGALRM asked it to stop (every long call must notice a signal). On failure the
last call started is printed with its seed and position, so the run can be repeated. Exit status 0 when clean."""
import argparse
import math
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import types

import numpy as np


# ------------------------------------------------------------------------------------------------ argument pool

def _pool(tmp):
    """name -> factory of a fresh hostile value (fresh because calls may mutate their arguments)."""
    from ombrix.cpu.pybind import geometry, utility
    from ombrix.cpu.pybind.pipelines import registration as reg

    rng = np.random.default_rng(0)
    small = rng.random((8, 3))
    p = {
        "None": lambda: None,
        "0": lambda: 0,
        "1": lambda: 1,
        "3": lambda: 3,
        "-1": lambda: -1,
        "2**31": lambda: 2**31,
        "2**63": lambda: 2**63,
        "-2**63": lambda: -2**63,
        "10**30": lambda: 10**30,
        "True": lambda: True,
        "0.5": lambda: 0.5,
        "-0.0": lambda: -0.0,
        "1e308": lambda: 1e308,
        "nan": lambda: math.nan,
        "inf": lambda: math.inf,
        "-inf": lambda: -math.inf,
        "str": lambda: "x",
        "empty_str": lambda: "",
        "bytes": lambda: b"1 2 3\n4 5 6\n",
        "long_str": lambda: "9" * 100000,
        "tuple3": lambda: (1.0, 2.0, 3.0),
        "tuple_of_tuples": lambda: ((1, 2, 3), (4, 5, 6)),
        "one_tuple": lambda: ((0, 1, 2),),
        "empty_tuple": lambda: (),
        "list3": lambda: [1, 2, 3],
        "list4": lambda: [0.0, 0.0, 0.0, 1.0],
        "nested_list": lambda: [[1, 2, 3], [4, 5, 6]],
        "ragged": lambda: [[1, 2, 3], [4, 5]],
        "range_5e7": lambda: range(5 * 10**7),
        "range_1e12": lambda: range(10**12),
        "range_2**62": lambda: range(2**62),
        "generator": lambda: (i for i in range(3)),
        "dict": lambda: {"a": 1},
        "object": lambda: object(),
        "callable": lambda: (lambda *a, **k: None),
        "slice": lambda: slice(None, None, -(2**62)),
        "f8_3": lambda: np.array([1.0, 2.0, 3.0]),
        "f8_be_3": lambda: np.array([1.0, 2.0, 3.0], ">f8"),
        "f8_4x4": lambda: np.eye(4),
        "f8_be_4x4": lambda: np.eye(4).astype(">f8"),
        "f8_3x3": lambda: np.eye(3),
        "f8_3x1": lambda: np.ones((3, 1)),
        "f8_nx3": lambda: small.copy(),
        "f8_be_nx3": lambda: small.astype(">f8"),
        "f8_fortran": lambda: np.asfortranarray(small),
        "f8_strided": lambda: np.zeros((16, 6))[::2, ::2],
        "f8_nan_nx3": lambda: np.full((5, 3), np.nan),
        "f8_inf_nx3": lambda: np.full((5, 3), np.inf),
        "f8_huge_nx3": lambda: np.full((5, 3), 1e300),
        "f8_0x3": lambda: np.zeros((0, 3)),
        "f8_0": lambda: np.zeros(0),
        "f8_0x2**40": lambda: np.empty((0, 2**40)),
        "f8_2**40x0": lambda: np.empty((2**40, 0)),
        "f8_33xn": lambda: rng.random((33, 8)),
        "f8_3d": lambda: np.zeros((2, 3, 3)),
        "f8_scalar": lambda: np.float64(2.0),
        "f8_readonly": lambda: _readonly(small.copy()),
        "f4_nx3": lambda: small.astype(np.float32),
        "i4_nx3": lambda: np.arange(24, dtype=np.int32).reshape(8, 3) % 8,
        "i4_be_nx3": lambda: (np.arange(24, dtype=np.int32).reshape(8, 3) % 8).astype(">i4"),
        "i8_nx2": lambda: np.arange(16, dtype=np.int64).reshape(8, 2) % 8,
        "i4_neg": lambda: np.full((4, 3), -1, np.int32),
        "i4_big": lambda: np.full((4, 3), 2**31 - 1, np.int32),
        "i8_vec": lambda: np.array([0, 3, 7, -1, 2**40], np.int64),
        "bool_nx3": lambda: np.ones((4, 3), bool),
        "object_arr": lambda: np.array([object(), None, 1], dtype=object),
        "complex_nx3": lambda: np.ones((4, 3), complex),
        "str_arr": lambda: np.array(["a", "b", "c"]),
        "huge_bcast_nx3": lambda: np.broadcast_to(np.zeros(3), (10**12, 3)),
        "huge_bcast_i4": lambda: np.broadcast_to(np.zeros(3, np.int32), (10**12, 3)),
        "huge_bcast_1d": lambda: np.broadcast_to(np.zeros(1), (10**12,)),
        "huge_bcast_2col": lambda: np.broadcast_to(np.zeros(2, np.int32), (2**40, 2)),
        "path_tmp_ply": lambda: os.path.join(tmp, "f.ply"),
        "path_tmp_xyz": lambda: os.path.join(tmp, "f.xyz"),
        "path_tmp_pcd": lambda: os.path.join(tmp, "f.pcd"),
        "path_tmp_obj": lambda: os.path.join(tmp, "f.obj"),
        "path_dir": lambda: tmp,
        "path_fifo": lambda: os.path.join(tmp, "fifo.ply"),
        "path_dev_zero": lambda: "/dev/zero",
        "path_dev_null": lambda: "/dev/null",
        "path_missing": lambda: os.path.join(tmp, "no", "such.ply"),
        "path_nul": lambda: "a\0b.ply",
        "path_bytes": lambda: os.fsencode(os.path.join(tmp, "g.xyz")),
        "fmt_auto": lambda: "auto",
        "fmt_xyz": lambda: "xyz",
        "fmt_mem": lambda: "mem::xyz",
        "cloud": lambda: _cloud(geometry, small),
        "cloud_normals": lambda: _cloud(geometry, small, normals=True),
        "cloud_empty": lambda: geometry.PointCloud(),
        "cloud_nan": lambda: _cloud(geometry, np.full((6, 3), np.nan), normals=True),
        "mesh": lambda: _mesh(geometry, small),
        "mesh_empty": lambda: geometry.TriangleMesh(),
        "feature": lambda: _feature(reg, rng.random((33, 8))),
        "feature_empty": lambda: reg.Feature(),
        "feature_zero_huge": lambda: _feature(reg, np.empty((0, 2**40))),
        "kdtree": lambda: geometry.KDTreeFlann(_cloud(geometry, small)),
        "kd_knn": lambda: geometry.KDTreeSearchParamKNN(3),
        "kd_hybrid": lambda: geometry.KDTreeSearchParamHybrid(0.5, 4),
        "kd_radius": lambda: geometry.KDTreeSearchParamRadius(0.5),
        "vec3d": lambda: utility.Vector3dVector(small),
        "vec2i": lambda: utility.Vector2iVector(np.arange(16, dtype=np.int32).reshape(8, 2) % 8),
        "intvec": lambda: utility.IntVector([0, 1, 2]),
        "p2point": lambda: reg.TransformationEstimationPointToPoint(),
        "p2plane": lambda: reg.TransformationEstimationPointToPlane(),
        "checker_edge": lambda: reg.CorrespondenceCheckerBasedOnEdgeLength(0.9),
        "checkers": lambda: [reg.CorrespondenceCheckerBasedOnDistance(0.1), reg.CorrespondenceCheckerBasedOnNormal(0.5)],
        "ransac_crit": lambda: reg.RANSACConvergenceCriteria(1000, 0.999),
        "ransac_crit_huge": lambda: reg.RANSACConvergenceCriteria(2**31 - 1, 1.0),
        "icp_crit": lambda: reg.ICPConvergenceCriteria(1e-6, 1e-6, 30),
        "voxel": lambda: geometry.Voxel([1, 2, 3]),
        "aabb": lambda: geometry.AxisAlignedBoundingBox([0, 0, 0], [1, 1, 1]),
        "result": lambda: reg.RegistrationResult(),
    }
    if not os.path.exists(os.path.join(tmp, "fifo.ply")):
        os.mkfifo(os.path.join(tmp, "fifo.ply"))
    return p


def _readonly(a):
    a.setflags(write=False)
    return a


def _cloud(geometry, pts, normals=False):
    pc = geometry.PointCloud()
    pc.points = pts
    if normals:
        pc.normals = np.tile([0.0, 0.0, 1.0], (len(pts), 1))
    return pc


def _mesh(geometry, pts):
    m = geometry.TriangleMesh()
    m.vertices = pts
    m.triangles = np.array([[0, 1, 2], [2, 3, 4], [5, 6, 7]], np.int32)
    return m


def _feature(reg, data):
    f = reg.Feature()
    f.data = data
    return f


# ------------------------------------------------------------------------------------------------ entry points

# Dunder members that are not entry points of the extension (inherited object machinery, or ones that would
# only test Python itself).
_SKIP = {"__class__", "__doc__", "__module__", "__new__", "__init_subclass__", "__subclasshook__", "__getattribute__",
         "__setattr__", "__delattr__", "__dir__", "__format__", "__sizeof__", "__reduce_ex__", "__text_signature__",
         "__qualname__", "__name__", "__dict__", "__weakref__", "__slots__", "__abstractmethods__"}


def entry_points():
    """(label, kind, owner, name) for every public callable: module functions, classes (constructors), class
    methods/slots/static methods (called on a fresh instance or the class) and properties (read and written)."""
    from ombrix.cpu import pybind

    out, seen = [], set()

    def walk(mod, prefix):
        for name in sorted(vars(mod)):
            if name.startswith("__"):
                continue
            obj = getattr(mod, name)
            if isinstance(obj, types.ModuleType):
                # The extension's submodules (no file of their own), not modules it merely imports.
                if id(obj) not in seen and getattr(obj, "__file__", None) in (None, pybind.__file__):
                    seen.add(id(obj))
                    walk(obj, prefix + name + ".")
            elif isinstance(obj, type):
                if id(obj) in seen:
                    continue
                seen.add(id(obj))
                out.append((prefix + name + "()", "class", obj, None))
                for m in sorted(vars(obj)):
                    if m in _SKIP:
                        continue
                    attr = vars(obj)[m]
                    label = prefix + name + "." + m
                    if isinstance(attr, (staticmethod, classmethod)) or type(attr).__name__ == "classmethod_descriptor":
                        out.append((label, "static", obj, m))
                    elif type(attr).__name__ in ("getset_descriptor", "member_descriptor", "property"):
                        out.append((label, "property", obj, m))
                    elif callable(attr) or type(attr).__name__ in ("method_descriptor", "wrapper_descriptor"):
                        out.append((label, "method", obj, m))
            elif callable(obj):
                out.append((prefix + name, "function", mod, name))

    walk(pybind, "")
    return out


_PROTOTYPES = ("cloud_normals", "mesh", "feature", "kdtree", "vec3d", "vec2i", "intvec", "voxel", "aabb", "result",
               "kd_hybrid", "ransac_crit", "icp_crit", "checker_edge", "p2point")
_proto_of = {}


def _instance(cls, pool):
    """A fresh populated instance where the pool has one (so methods see data), else cls() (None when refused)."""
    if not _proto_of:
        _proto_of.update({type(pool[k]()): k for k in _PROTOTYPES})
    if cls in _proto_of:
        return pool[_proto_of[cls]]()
    try:
        return cls()
    except Exception:
        return None


# ------------------------------------------------------------------------------------------------ child

class _Alarm(Exception):
    pass


def _on_alarm(signum, frame):
    raise _Alarm()


def child(seconds, seed, log_path, call_limit):
    import resource

    # Huge but valid requests must fail with MemoryError, not take the machine.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    from ombrix.cpu.pybind import utility

    tmp = tempfile.mkdtemp(prefix="ombrix-fuzz-")
    os.chdir(tmp)
    pool = _pool(tmp)
    names = sorted(pool)
    eps = entry_points()
    rnd = random.Random(seed)
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
    os.write(log, b"START %d entry points\n" % len(eps))
    signal.signal(signal.SIGALRM, _on_alarm)
    threads = utility.get_num_threads()
    end = time.monotonic() + seconds
    calls = rounds = 0
    while time.monotonic() < end or rounds == 0:
        for i, (label, kind, owner, name) in enumerate(eps):
            nargs = rnd.choice([0, 1, 1, 2, 2, 3, 4])
            arg_names = [rnd.choice(names) for _ in range(nargs)]
            kw = None
            if nargs and rnd.random() < 0.15:
                kw = rnd.choice(["radius", "knn", "max_nn", "filename", "points", "k", "data", "other",
                                 "voxel_size", "format", "transformation", "copy", "dtype"])
            desc = "%s(%s%s)" % (label, ", ".join(arg_names), ", %s=" % kw if kw else "")
            os.write(log, ("CALL seed=%d round=%d index=%d %s\n" % (seed, rounds, i, desc)).encode())
            try:
                args = [pool[a]() for a in arg_names]
                kwargs = {kw: args.pop()} if kw else {}
                signal.setitimer(signal.ITIMER_REAL, call_limit)
                try:
                    _call(kind, owner, name, args, kwargs, pool)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            except SystemError as e:
                os.write(log, ("SYSTEMERROR %s: %s\n" % (desc, e)).encode())
                os._exit(3)
            except (Exception, _Alarm):
                pass
            finally:
                utility.set_num_threads(threads)
            calls += 1
        rounds += 1
    os.write(log, b"DONE %d calls, %d rounds\n" % (calls, rounds))
    os._exit(0)


def _call(kind, owner, name, args, kwargs, pool):
    if kind == "function":
        getattr(owner, name)(*args, **kwargs)
    elif kind == "class":
        owner(*args, **kwargs)
    elif kind == "static":
        getattr(owner, name)(*args, **kwargs)
    elif kind == "property":
        obj = _instance(owner, pool)
        if obj is None:
            return
        if args:
            setattr(obj, name, args[0])
        v = getattr(obj, name)
        repr(v)
        np.asarray(v) if hasattr(v, "__array__") else None
    else:
        obj = _instance(owner, pool)
        if obj is None:
            return
        r = getattr(obj, name)(*args, **kwargs)
        repr(r)
        repr(obj)


# ------------------------------------------------------------------------------------------------ parent

def run(seconds, seed, hang, call_limit=1.0):
    """Runs the child; returns (ok, message)."""
    fd, log_path = tempfile.mkstemp(prefix="ombrix-fuzz-", suffix=".log")
    os.close(fd)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--seconds", str(seconds), "--seed", str(seed),
           "--log", log_path, "--call-limit", str(call_limit)]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    last_size, last_change, deadline = -1, time.monotonic(), time.monotonic() + seconds + 600
    hung = False
    while p.poll() is None:
        time.sleep(0.2)
        size = os.path.getsize(log_path)
        now = time.monotonic()
        if size != last_size:
            last_size, last_change = size, now
        elif now - last_change > hang + call_limit or now > deadline:
            hung = True
            p.kill()
            p.wait()
    err = p.stderr.read().decode(errors="replace")
    lines = open(log_path, errors="replace").read().splitlines()
    os.unlink(log_path)
    last = next((ln for ln in reversed(lines) if ln.startswith("CALL")), "(none)")
    if hung:
        return False, "hang: no progress for %.0f s after the alarm; last call: %s" % (hang, last)
    if p.returncode == 3:
        return False, lines[-1]
    if p.returncode != 0:
        sig = -p.returncode if p.returncode < 0 else None
        what = "killed by %s" % signal.Signals(sig).name if sig else "exit status %d" % p.returncode
        return False, "%s; last call: %s\n%s" % (what, last, err[-3000:])
    return True, lines[-1] if lines else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=None)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--hang", type=float, default=20.0, help="seconds a call may ignore the alarm")
    ap.add_argument("--call-limit", type=float, default=1.0, help="seconds before a call gets SIGALRM")
    ap.add_argument("--long", action="store_true", help="ten minutes with a seed from the clock")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--log", help=argparse.SUPPRESS)
    a = ap.parse_args()
    seconds = a.seconds if a.seconds is not None else (600.0 if a.long else 45.0)
    seed = a.seed if a.seed is not None else (int(time.time()) if a.long else 0)
    if a.child:
        child(seconds, seed, a.log, a.call_limit)
        return
    ok, msg = run(seconds, seed, a.hang, a.call_limit)
    print(("clean: " if ok else "FAILED: ") + msg)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
