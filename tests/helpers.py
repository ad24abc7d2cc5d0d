"""What several test files share: where the build is, child interpreters, and small builders and comparisons.

Test files import from here and from the named reference models beside it (prime_map_model, estimator_model,
ransac_probe, synthetic_scans, room_sequence), never from one another. Importing this module puts a developer
build first on sys.path (conftest.py imports it before any test module is collected)."""
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
TESTS = Path(__file__).resolve().parent
# A developer build (scripts/dev-build.sh) links the extension into src/;
# otherwise the installed package is used.
if not os.environ.get("OMBRIX_NO_SRC") and list((SRC / "ombrix" / "cpu").glob("pybind*.so")):
    if str(SRC) not in sys.path:
        sys.path.insert(0, str(SRC))

USING_DEV_BUILD = str(SRC) in sys.path

# scripts/asan-test.sh preloads the sanitizer runtime. Its operator new aborts on an allocation it cannot make
# instead of throwing std::bad_alloc, so tests of impossible allocations are skipped there (with this reason).
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
needs_bad_alloc = pytest.mark.skipif(UNDER_ASAN, reason="under AddressSanitizer operator new aborts instead of "
                                     "throwing std::bad_alloc (the plain run covers this test)")


# ---- child interpreters ----

def subprocess_env(*extra_paths):
    """Environment for a child interpreter that imports the same ombrix as this one.

    The source tree goes on its path only when it holds a developer build: without
    the extension, src/ombrix/cpu/pybind/ (the stubs) would be taken for the module.
    """
    e = dict(os.environ)
    paths = [str(p) for p in extra_paths] + ([str(SRC)] if USING_DEV_BUILD else [])
    if e.get("PYTHONPATH"):
        paths.append(e["PYTHONPATH"])
    if paths:
        e["PYTHONPATH"] = os.pathsep.join(paths)
    return e


def run_python(code, threads=None, env=None):
    """Runs `code` in a fresh interpreter (optionally with OMBRIX_NUM_THREADS) and returns its stdout bytes.
    The child can import this module and the reference models (tests/ is on its path)."""
    e = subprocess_env(TESTS)
    if threads is not None:
        e["OMBRIX_NUM_THREADS"] = str(threads)
    if env:
        e.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, timeout=600)
    if out.returncode != 0:
        raise AssertionError(out.stderr.decode())
    return out.stdout


# ---- builders ----

def cloud(points, normals=None, colors=None):
    """A PointCloud from (n, 3)-shaped data (any nesting that reshapes to rows of three)."""
    from ombrix.cpu.pybind import geometry

    pc = geometry.PointCloud()
    pc.points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    if normals is not None:
        pc.normals = np.asarray(normals, dtype=np.float64).reshape(-1, 3)
    if colors is not None:
        pc.colors = np.asarray(colors, dtype=np.float64).reshape(-1, 3)
    return pc


def pairs(p):
    """A Vector2iVector of (source, target) index pairs."""
    from ombrix.cpu.pybind import utility

    return utility.Vector2iVector(np.asarray(p, dtype=np.int32).reshape(-1, 2))


def rigid(angles, shift):
    """A 4x4 rigid motion from the library's XYZ rotation and a shift."""
    from ombrix.cpu.pybind import geometry

    t = np.eye(4)
    t[:3, :3] = np.asarray(geometry.get_rotation_matrix_from_xyz(np.asarray(angles, dtype=float)))
    t[:3, 3] = shift
    return t


BUNNY = TESTS / "data" / "bunny_view0.pcd"


def bunny_views(keep):
    """Two overlapping parts of the real bunny scan: the left and right `keep` fractions along x."""
    import ombrix

    pts = np.asarray(ombrix.load(BUNNY).points)
    lo, hi = np.quantile(pts[:, 0], [1 - keep, keep])
    return pts[pts[:, 0] <= hi], pts[pts[:, 0] >= lo]


def seen_from(points, t):
    """Points expressed in a frame that `t` maps back onto the original one."""
    inv = np.linalg.inv(t)
    return points @ inv[:3, :3].T + inv[:3, 3]


def pose_error(estimate, truth):
    """(rotation error in degrees, translation error) of an estimated 4x4 motion."""
    r = estimate[:3, :3] @ truth[:3, :3].T
    return (math.degrees(math.acos(max(-1.0, min(1.0, (np.trace(r) - 1) / 2)))),
            float(np.linalg.norm(estimate[:3, 3] - truth[:3, 3])))


# ---- comparisons ----

def arr(view):
    """A NumPy copy of a container or view (stays valid when the owner changes)."""
    return np.asarray(view).copy()


def same_bits(a, b):
    """Equal shapes and equal float64 bytes (NaN payloads and signed zeros included)."""
    a, b = np.ascontiguousarray(a, dtype=np.float64), np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def stable_normalize(v, fallback):
    """The library's normalisation of one 3-vector, written out with NumPy float64 scalars: scaled by the largest
    finite magnitude first; a vector whose result is NaN becomes `fallback`."""
    with np.errstate(all="ignore"):
        x, y, z = (np.float64(c) for c in v)
        finite = [abs(c) for c in (x, y, z) if not math.isnan(c)]
        h = max(finite) if finite else np.float64("nan")
        s = ((x / h) * (x / h) + (y / h) * (y / h)) + (z / h) * (z / h)
        if s > 0:
            d = np.sqrt(s) * h
            x, y, z = x / d, y / d, z / d
        if math.isnan(x):
            return list(fallback)
        return [float(x), float(y), float(z)]


def normals_of(pc):
    """A copy of a cloud's normals as an (n, 3) array."""
    return np.asarray(pc.normals).copy()
