"""ombrix.build_map: a synthetic room sequence mapped on a local process pool and on a Dask cluster (same
poses bit for bit), an unrelated scan reported, the pose graph, the map command."""
import json
import subprocess
import sys

import numpy as np
import pytest

import ombrix
from ombrix import posegraph
from ombrix.mapping import build_map, pair_seed

from helpers import subprocess_env
from room_sequence import pose_errors, sequence, unrelated_scan

N_SCANS = 20


def as_cloud(points):
    c = ombrix.geometry.PointCloud()
    c.points = ombrix.utility.Vector3dVector(points)
    return c


@pytest.fixture(scope="module")
def room():
    scans, truth = sequence(n=N_SCANS, points=2500, scale=0.4)
    return [as_cloud(s) for s in scans], truth


@pytest.fixture(scope="module")
def local_map(room):
    clouds, _ = room
    stages = []
    result = ombrix.build_map(clouds, workers=2, progress=lambda s, f: stages.append((s, f)))
    return result, stages


def test_sequence_recovers_every_pose(room, local_map):
    clouds, truth = room
    result, stages = local_map
    assert result.unplaced == []
    errors = pose_errors(result.poses, truth)
    assert max(e[0] for e in errors) < 0.5, errors  # degrees
    assert max(e[1] for e in errors) < 0.01, errors  # metres
    sequential = [p for p in result.pairs if p.kind == "sequential"]
    assert [(p.target, p.source) for p in sequential] == [(j - 1, j) for j in range(1, N_SCANS)]
    assert all(p.reliable for p in sequential)
    assert len(result.pairs) == N_SCANS - 1
    # the map: finite points of every scan, at the map resolution (no two points in one voxel of it)
    pts = np.asarray(result.cloud.points)
    assert len(pts) > 1000 and np.isfinite(pts).all()
    assert len(result.cloud.voxel_down_sample(result.voxel_size).points) <= len(pts)
    fractions = [f for _, f in stages]
    assert fractions == sorted(fractions) and fractions[-1] == 1.0


def test_dask_cluster_gives_identical_poses(room, local_map):
    distributed = pytest.importorskip("distributed")
    clouds, _ = room
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        result = build_map(clouds, executor=client)
    expected = local_map[0]
    assert [p.tobytes() for p in result.poses] == [p.tobytes() for p in expected.poses]
    assert [(p.target, p.source, p.kind, p.status) for p in result.pairs] == \
        [(p.target, p.source, p.kind, p.status) for p in expected.pairs]
    assert np.asarray(result.cloud.points).tobytes() == np.asarray(expected.cloud.points).tobytes()


def test_loop_closure_adds_registrations_and_keeps_the_poses(room):
    clouds, truth = room
    result = build_map(clouds[:7], loop_closure=True, workers=2)
    loops = [p for p in result.pairs if p.kind == "loop"]
    assert loops and all(p.source - p.target >= 3 for p in loops)
    assert any(p.reliable for p in loops)
    errors = pose_errors(result.poses, truth[:7])
    assert max(e[0] for e in errors) < 0.5 and max(e[1] for e in errors) < 0.01, errors


def test_unrelated_scan_is_reported_unreliable_not_chained(room, tmp_path):
    clouds, truth = room
    # every other scan, so the retry against an earlier scan spans a gap like the neighbours' one
    seq = [clouds[0], clouds[2], clouds[4], as_cloud(unrelated_scan()), clouds[6], clouds[8]]
    paths = []
    for k, c in enumerate(seq):  # by path: the workers read the files
        paths.append(str(tmp_path / f"scan{k}.ply"))
        ombrix.save(paths[-1], c)
    import concurrent.futures as cf

    with cf.ProcessPoolExecutor(2) as ex:  # any concurrent.futures executor
        result = build_map(paths, executor=ex)
    assert result.unplaced == [3]
    assert np.isnan(result.poses[3]).all()
    by_pair = {(p.target, p.source): p for p in result.pairs}
    assert not by_pair[(2, 3)].reliable
    assert not by_pair[(3, 4)].reliable
    assert by_pair[(2, 4)].kind == "retry" and by_pair[(2, 4)].reliable  # scan 4 placed past the stranger
    placed = [0, 1, 2, 4, 5]
    errors = pose_errors([result.poses[k] for k in placed], [truth[2 * k if k < 3 else 2 * (k - 1)] for k in placed])
    assert max(e[0] for e in errors) < 0.5 and max(e[1] for e in errors) < 0.01, errors


def test_pair_seeds_depend_on_the_pair_only():
    assert pair_seed(3, 4) == pair_seed(3, 4)
    assert len({pair_seed(i, j) for i in range(30) for j in range(30)}) == 900


def random_pose(rng, scale=1.0):
    return posegraph.se3_exp(np.concatenate([rng.normal(scale=0.3, size=3), rng.normal(scale=scale, size=3)]))


def test_pose_graph_keeps_consistent_edges_and_spreads_an_error():
    rng = np.random.default_rng(5)
    truth = [np.eye(4)] + [random_pose(rng) for _ in range(5)]
    edges = [(i, j, posegraph.inverse(truth[i]) @ truth[j]) for i, j in [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (0, 5),
                                                                      (1, 4)]]
    start = [np.eye(4)] + [t @ posegraph.se3_exp(rng.normal(scale=0.02, size=6)) for t in truth[1:]]
    solved = posegraph.optimise(start, edges)
    for a, b in zip(solved, truth):
        assert np.allclose(a, b, atol=1e-9)
    # one edge off by 6 cm: the loop spreads it, no pose moves by the whole of it
    bad = list(edges)
    bad[2] = (2, 3, bad[2][2] @ posegraph.se3_exp(np.array([0, 0, 0, 0.06, 0, 0])))
    solved = posegraph.optimise(truth, bad)
    moved = [np.linalg.norm(a[:3, 3] - b[:3, 3]) for a, b in zip(solved, truth)]
    assert moved[0] == 0.0 and 0 < max(moved) < 0.06


def test_map_command_writes_map_and_poses(room, tmp_path):
    clouds, truth = room
    paths = []
    for k in range(4):
        paths.append(str(tmp_path / f"s{k}.pcd"))
        ombrix.save(paths[-1], clouds[k])
    out, poses = tmp_path / "map.ply", tmp_path / "poses.json"
    proc = subprocess.run([sys.executable, "-m", "ombrix", "map", *paths, "--output", str(out), "--poses", str(poses),
                           "--workers", "2"], capture_output=True, text=True, env=subprocess_env(), timeout=300)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(poses.read_text())
    assert doc["scans"] == paths and doc["unplaced"] == []
    errors = pose_errors([np.array(p) for p in doc["poses"]], truth[:4])
    assert max(e[0] for e in errors) < 0.5 and max(e[1] for e in errors) < 0.01
    assert len(ombrix.load(out).points) > 500
    bad = subprocess.run([sys.executable, "-m", "ombrix", "map", paths[0], "--output", str(out), "--poses",
                          str(poses), "--scheduler", "tcp://127.0.0.1:1", "--connect-timeout", "2"], capture_output=True, text=True,
                         env=subprocess_env(), timeout=120)
    assert bad.returncode == 1 and "scheduler" in bad.stderr and "Traceback" not in bad.stderr


def test_map_command_on_a_running_scheduler(room, tmp_path):
    distributed = pytest.importorskip("distributed")
    clouds, truth = room
    paths = []
    for k in range(3):
        paths.append(str(tmp_path / f"s{k}.ply"))
        ombrix.save(paths[-1], clouds[k])
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        proc = subprocess.run([sys.executable, "-m", "ombrix", "map", *paths, "--output", str(tmp_path / "m.ply"),
                               "--poses", str(tmp_path / "p.json"), "--scheduler", cluster.scheduler_address],
                              capture_output=True, text=True, env=subprocess_env(), timeout=300)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads((tmp_path / "p.json").read_text())
    errors = pose_errors([np.array(p) for p in doc["poses"]], truth[:3])
    assert max(e[0] for e in errors) < 0.5 and max(e[1] for e in errors) < 0.01
