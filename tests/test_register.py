"""ombrix.register: automatic scale, verified results, honest failure, on the real bunny scan and synthetic pairs."""
import numpy as np
import pytest

import ombrix
from ombrix import geometry
from helpers import BUNNY, bunny_views, cloud, pose_error, rigid, seen_from


@pytest.mark.parametrize("keep, angles", [(0.8, (0.3, -0.5, 0.2)), (0.7, (-0.6, 0.1, 0.3))])
def test_bunny_parts_are_recovered_without_a_voxel_size(keep, angles):
    src, tgt = bunny_views(keep)
    truth = rigid(angles, [0.05, -0.02, 0.1])
    rep = ombrix.register(cloud(seen_from(src, truth)), cloud(tgt))
    assert rep.status == "reliable" and rep.reliable, rep.reason
    rot, shift = pose_error(rep.transformation, truth)
    assert rot < 1.0 and shift < 0.02 * 0.15
    assert 0.5 < rep.fitness <= 1.0 and rep.inlier_rmse < rep.voxel_size
    # The scale came from the data: a small multiple of the bunny's ~6 mm point spacing.
    assert 0.006 < rep.voxel_size < 0.02 and "spacing" in rep.scale_reason


def test_unrelated_shapes_are_unreliable_and_say_why():
    bunny = np.asarray(ombrix.load(BUNNY).points)
    rng = np.random.default_rng(3)
    # A box-shaped stack of slabs at the bunny's size and density: no part of it matches the bunny's surface.
    other = rng.random((400, 3)) * [0.15, 0.12, 0.02]
    other[:, 2] += np.round(rng.random(400) * 3) * 0.03
    rep = ombrix.register(cloud(other), cloud(bunny))
    assert rep.status == "unreliable" and not rep.reliable
    assert rep.reason and rep.reason != "all checks passed"
    assert len(rep.attempts) > 1  # other scales were tried before giving up
    assert all(a.status == "unreliable" for a in rep.attempts)


def test_non_finite_points_are_dropped_and_counted(tmp_path):
    src, tgt = bunny_views(0.8)
    truth = rigid((0.2, 0.3, -0.1), [0.01, 0.02, 0.03])
    s = seen_from(src, truth)
    holes = np.full((25, 3), np.nan)
    holes[::5, 1] = np.inf
    path = tmp_path / "source.ply"
    ombrix.save(path, cloud(np.vstack([s[:100], holes, s[100:]])))
    rep = ombrix.register(str(path), cloud(np.vstack([tgt, holes[:7]])))     # a path and a cloud
    assert rep.dropped_non_finite == (25, 7)
    assert (rep.source_points, rep.target_points) == (len(s), len(tgt))
    assert rep.reliable and pose_error(rep.transformation, truth)[0] < 1.0


def test_report_fields_and_reproducibility():
    src, tgt = bunny_views(0.8)
    truth = rigid((0.1, 0.2, 0.3), [0.0, 0.01, 0.0])
    seen = []
    a = ombrix.register(cloud(seen_from(src, truth)), cloud(tgt), seed=5, progress=lambda s, f: seen.append((s, f)))
    b = ombrix.register(cloud(seen_from(src, truth)), cloud(tgt), seed=5)
    assert np.array_equal(a.transformation, b.transformation) and a.fitness == b.fitness
    assert a.transformation.shape == (4, 4)
    d = a.to_dict()
    for key in ("transformation", "fitness", "inlier_rmse", "voxel_size", "status", "reason", "attempts", "timings"):
        assert key in d
    assert d["timings"]["total"] >= sum(v for k, v in d["timings"].items() if k != "total") * 0.99
    assert d["attempts"][0]["voxel_size"] == a.voxel_size
    # Progress: every stage reported, fractions within [0, 1] and never decreasing within an attempt.
    assert seen[-1] == ("done", 1.0)
    fr = [f for s, f in seen if s.startswith("attempt 1")]
    assert fr == sorted(fr) and 0.0 <= fr[0] and fr[-1] == pytest.approx(1.0)
    assert {s.split(": ")[1] for s, _ in seen if s.startswith("attempt 1")} >= {"FPFH features", "RANSAC", "ICP"}


def test_given_voxel_size_is_tried_alone_and_bad_input_raises():
    src, tgt = bunny_views(0.8)
    rep = ombrix.register(cloud(src), cloud(tgt), 0.5)   # far too coarse for a 0.15 m object
    assert rep.voxel_size == 0.5 and len(rep.attempts) == 1 and rep.status == "unreliable"
    assert "too coarse" in rep.reason
    assert "given" in rep.scale_reason
    with pytest.raises(ValueError, match="finite points"):
        ombrix.register(cloud(np.full((10, 3), np.nan)), cloud(tgt))
    with pytest.raises(ValueError, match="voxel_size"):
        ombrix.register(cloud(src), cloud(tgt), -1.0)
    with pytest.raises(TypeError):
        ombrix.register(np.zeros((10, 3)), cloud(tgt))


def test_symmetric_refinement_converges_on_sparse_curved_views():
    """The last stage: from 2 degrees and 3 mm off, on two 300-point views of a curved object 38 degrees apart,
    symmetric ICP lands within 0.75 degrees of the truth; stopping early returns the start unchanged."""
    from ombrix.scale import measure
    from ombrix.symmetric_icp import refine
    from synthetic_scans import object_pair

    src, tgt, truth = object_pair(38, 300, seed=338)
    s, t = cloud(src), cloud(tgt)
    for c in (s, t):
        c.estimate_normals(geometry.KDTreeSearchParamKNN(12))
    tree = geometry.KDTreeFlann.from_points(tgt)
    start = rigid((0.02, -0.02, 0.02), [0.003, 0.0, -0.002]) @ truth
    assert pose_error(start, truth)[0] > 1.9
    spacing = max(measure(s).spacing, measure(t).spacing)
    out = refine(s, t, tree, spacing, start)
    assert pose_error(out, truth)[0] < 0.75
    assert np.array_equal(refine(s, t, tree, spacing, start, iterations=0), start)


def test_refinement_is_not_pulled_by_parts_one_scan_sees():
    """Two noiseless frames of a furnished room 1 degree apart: each sees walls, furniture sides and floor the
    other does not (field of view, occlusion, range limit), and those parts find some surface within the pairing
    distance. Started at the truth, the weighted refinement stays there; unweighted such pairs pulled it most of a
    degree away."""
    from ombrix.scale import measure
    from ombrix.symmetric_icp import refine
    from synthetic_scans import room_pair

    src, tgt, truth = room_pair(1, (1, 0, 0), width=320, height=240, noise=0.0)
    s, t = (cloud(p[np.isfinite(p).all(axis=1)]) for p in (src, tgt))
    s, t = s.voxel_down_sample(0.03), t.voxel_down_sample(0.03)
    for c in (s, t):
        c.estimate_normals(geometry.KDTreeSearchParamKNN(12))
    tree = geometry.KDTreeFlann.from_points(np.asarray(t.points))
    out = refine(s, t, tree, 2.0 * max(measure(s).spacing, measure(t).spacing), truth)
    assert pose_error(out, truth)[0] < 0.05
