"""`ombrix register` in a subprocess: JSON shape, exit status 3 for unreliable results, non-finite points,
progress and interruption, the snapshot; `downsample` never writes a non-finite point; the demo's paths."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import ombrix
from helpers import TESTS, bunny_views, cloud, pose_error, rigid, seen_from, subprocess_env
from synthetic_scans import room_pair

KEYS = {"source", "target", "voxel_size", "status", "reason", "fitness", "inlier_rmse", "transformation", "attempts",
        "timings", "snapshot"}


def run(*args, cwd=None, **kw):
    return subprocess.run([sys.executable, "-m", "ombrix", *map(str, args)], capture_output=True, text=True,
                          env=subprocess_env(TESTS), cwd=cwd, timeout=300, **kw)


@pytest.fixture
def bunny_pair(tmp_path):
    src, tgt = bunny_views(0.8)
    truth = rigid((0.3, -0.5, 0.2), [0.05, -0.02, 0.1])
    s = seen_from(src, truth)
    s[[3, 50, 70]] = np.nan  # non-finite points a scanner leaves
    s[9, 2] = np.inf
    paths = tmp_path / "source.pcd", tmp_path / "target.ply"
    ombrix.save(paths[0], cloud(s))
    ombrix.save(paths[1], cloud(tgt))
    return paths, truth


def test_json_report_of_a_true_pair(bunny_pair, tmp_path):
    (src, tgt), truth = bunny_pair
    png = tmp_path / "pic" / "snap.png"
    proc = run("register", src, tgt, "--json", "--snapshot", png, "--output", tmp_path / "out")
    assert proc.returncode == 0, proc.stderr
    rep = json.loads(proc.stdout)
    assert KEYS <= set(rep)
    assert rep["source"] == str(src) and rep["target"] == str(tgt) and rep["status"] == "reliable"
    t = np.array(rep["transformation"])
    assert t.shape == (4, 4) and pose_error(t, truth)[0] < 1.0
    assert 0 < rep["fitness"] <= 1 and rep["inlier_rmse"] < rep["voxel_size"]
    assert rep["voxel_size"] in [a["voxel_size"] for a in rep["attempts"]] and rep["timings"]["total"] > 0
    assert rep["dropped_non_finite"] == [4, 0]
    assert "dropped 4 non-finite points" in proc.stderr
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert rep["snapshot"] is None and "matplotlib" in proc.stderr
    else:
        assert rep["snapshot"] == os.path.realpath(png) and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    aligned = np.asarray(ombrix.load(rep["output"][0]).points)
    assert np.isfinite(aligned).all() and len(aligned) == rep["source_points"]


def test_human_output_says_the_scale_and_why(bunny_pair):
    (src, tgt), _ = bunny_pair
    proc = run("register", src, tgt)
    assert proc.returncode == 0, proc.stderr
    first = proc.stdout.splitlines()[0]
    assert first.startswith("voxel size ") and "spacing" in first
    assert "reliable: fitness" in proc.stdout
    assert "[ombrix] attempt" not in proc.stderr and "non-finite" in proc.stderr  # stderr is a pipe here


def test_unreliable_result_exits_3_with_one_line_reason_and_still_writes(tmp_path):
    bunny = np.asarray(ombrix.load(TESTS / "data" / "bunny_view0.pcd").points)
    rng = np.random.default_rng(3)
    other = rng.random((400, 3)) * [0.15, 0.12, 0.02]
    other[:, 2] += np.round(rng.random(400) * 3) * 0.03
    ombrix.save(tmp_path / "a.ply", cloud(other))
    proc = run("register", tmp_path / "a.ply", TESTS / "data" / "bunny_view0.pcd", "--json", "--output",
               tmp_path / "out")
    assert proc.returncode == 3
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("ombrix: unreliable result: ") and "Traceback" not in proc.stderr
    rep = json.loads(proc.stdout)
    assert rep["status"] == "unreliable" and rep["reason"] in lines[0]
    assert (tmp_path / "out" / "source_aligned.ply").stat().st_size > 0


def test_min_fitness_moves_the_threshold(bunny_pair):
    (src, tgt), _ = bunny_pair
    proc = run("register", src, tgt, "--min-fitness", "1", "--json", "--quiet")
    assert proc.returncode == 3 and "of the smaller cloud matches (at least 100% needed)" in proc.stderr
    for bad in ("2", "0", "x"):
        proc = run("register", src, tgt, "--min-fitness", bad)
        assert proc.returncode == 2 and proc.stderr.startswith("ombrix: error: ")


def test_unrelated_rooms_exit_3_with_progress_when_asked(tmp_path):
    src, tgt, truth = room_pair(0, width=160, height=120, other_room=True)
    assert truth is None
    ombrix.save(tmp_path / "s.pcd", cloud(src))
    ombrix.save(tmp_path / "t.pcd", cloud(tgt))
    proc = run("register", tmp_path / "s.pcd", tmp_path / "t.pcd", "--progress", "--json")
    assert proc.returncode == 3, proc.stderr
    rep = json.loads(proc.stdout)
    assert rep["status"] == "unreliable" and len(rep["attempts"]) > 1
    lines = proc.stderr.splitlines()
    # Off a terminal, --progress writes one line per stage once the run passes a second.
    stages = [ln for ln in lines if ln.startswith("[ombrix] attempt ")]
    assert stages and all("%" in ln for ln in stages), proc.stderr
    assert lines[-1] == "ombrix: unreliable result: " + rep["reason"]


def test_quiet_means_nothing_on_stderr(bunny_pair):
    (src, tgt), _ = bunny_pair
    proc = run("register", src, tgt, "--quiet", "--progress")
    assert proc.returncode == 0 and proc.stderr == ""


def test_ctrl_c_stops_at_once_with_130(tmp_path):
    src, tgt, _ = room_pair(30, width=640, height=480)
    ombrix.save(tmp_path / "s.pcd", cloud(src))
    ombrix.save(tmp_path / "t.pcd", cloud(tgt))
    # A fine voxel keeps ~100k points: minutes of work if left alone.
    proc = subprocess.Popen([sys.executable, "-m", "ombrix", "register", str(tmp_path / "s.pcd"),
                             str(tmp_path / "t.pcd"), "--voxel-size", "0.01"], env=subprocess_env(TESTS),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2.5)
    assert proc.poll() is None
    t0 = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert time.monotonic() - t0 < 5.0
    assert proc.returncode == 130
    assert err.strip().splitlines()[-1] == "ombrix: interrupted" and "Traceback" not in err


def test_downsample_drops_non_finite_points(tmp_path):
    pts = np.random.default_rng(0).random((200, 3))
    pts[::7] = np.nan
    pts[5, 0] = -np.inf
    ombrix.save(tmp_path / "in.pcd", cloud(pts))
    proc = run("downsample", tmp_path / "in.pcd", tmp_path / "out.ply", "--voxel-size", "0.3")
    assert proc.returncode == 0, proc.stderr
    assert "dropped 30 non-finite points" in proc.stderr
    out = np.asarray(ombrix.load(tmp_path / "out.ply").points)
    assert len(out) > 0 and np.isfinite(out).all()
    ombrix.save(tmp_path / "nan.pcd", cloud(np.full((4, 3), np.nan)))
    proc = run("downsample", tmp_path / "nan.pcd", tmp_path / "o2.ply", "--voxel-size", "0.3")
    assert proc.returncode == 1 and "no finite points" in proc.stderr and not (tmp_path / "o2.ply").exists()


def test_demo_writes_into_the_current_directory_and_prints_real_paths(tmp_path):
    proc = run("demo", "--points", "8000", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    want = os.path.realpath(tmp_path / "ombrix-demo" / "source_aligned.ply")
    assert f"wrote {want}" in proc.stdout and os.path.getsize(want) > 0
    # The unaligned source too: with the target it is the pair the README's `register` step uses.
    source = os.path.realpath(tmp_path / "ombrix-demo" / "source.ply")
    assert f"wrote {source}" in proc.stdout
    proc = run("register", "ombrix-demo/source.ply", "ombrix-demo/target.ply", "--json", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr


def test_cli_default_threshold_is_the_library_one():
    from ombrix import cli, reliability

    assert cli.DEFAULT_MIN_FITNESS == reliability.DEFAULT_MIN_FITNESS
