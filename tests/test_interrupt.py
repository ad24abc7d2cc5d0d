"""Ctrl-C stops every long GIL-free call: a SIGINT sent to a child interpreter in the middle of the call raises
KeyboardInterrupt well within a second, and the call's inputs (clouds, features, files) are byte for byte as
before. The calls themselves are in interrupt_cases.py."""
import signal
import subprocess
import sys
import time

import pytest

from helpers import TESTS, UNDER_ASAN, subprocess_env

# Seconds between the child's "go" (just before the call) and the signal.
DELAY = 0.3
# Seconds from the signal to the KeyboardInterrupt; the sanitizer build runs every loop several times slower.
LIMIT = 3.0 if UNDER_ASAN else 1.0


def interrupt(case, scale, delay=DELAY):
    """Runs CASE in a child, sends SIGINT `delay` s into the call; returns (seconds to react, lines printed after)
    or None when the call finished before the signal."""
    env = subprocess_env()
    env["OMBRIX_NUM_THREADS"] = "2"
    p = subprocess.Popen([sys.executable, str(TESTS / "interrupt_cases.py"), case, str(scale)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if p.stdout.readline().strip() != "go":
            p.wait(timeout=120)
            raise AssertionError(p.stderr.read())
        time.sleep(delay)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        first = p.stdout.readline().strip()
        reacted = time.monotonic() - sent
        p.wait(timeout=120)
        out, err = p.stdout.read(), p.stderr.read()  # not communicate(): it would skip readline's buffer
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()
    if first.startswith("finished"):
        return None
    assert p.returncode == 0, err
    return reacted, [first] + out.split()


def check(case, scale, delay=DELAY):
    # A fast machine may finish a call before the signal: grow it until the signal lands inside.
    for _ in range(4):
        r = interrupt(case, scale, delay)
        if r is not None:
            break
        scale *= 3
    assert r is not None, f"{case} always finished within {delay} s"
    reacted, lines = r
    assert lines == ["interrupted", "unchanged"]
    assert reacted < LIMIT, f"{case}: KeyboardInterrupt {reacted:.2f} s after SIGINT"


def test_ransac_stops_on_sigint():
    # Unbounded iterations: without the signal it would run for hours.
    check("ransac", 1.0, delay=0.5)


# Scales give calls of one to a few seconds on one loaded core.
@pytest.mark.parametrize("case,scale", [
    ("ransac_correspondence", 0.3),
    ("normals", 0.5),
    ("orient_tangent_plane", 0.5),
    ("voxel_down_sample", 0.5),
    ("kdtree_build", 0.5),
    ("kdtree_matrix", 0.5),
    ("kdtree_batch", 0.2),
    ("statistical_outlier", 0.1),
    ("radius_outlier", 0.1),
    ("duplicates", 0.5),
    ("farthest_point", 0.15),
    ("voxel_grid", 0.1),
    ("information_matrix", 0.1),
    ("fpfh", 0.3),
    ("feature_matching", 0.2),
    ("icp", 0.2),
    ("evaluate", 0.3),
    ("write_ply", 0.3),
    ("read_ply", 0.5),
    ("read_xyz", 0.5),
    ("read_bytes", 0.5),
    ("write_bytes", 0.5),
    ("write_mesh", 0.5),
    ("read_mesh", 0.5),
])
def test_long_calls_stop_on_sigint(case, scale):
    check(case, scale)
