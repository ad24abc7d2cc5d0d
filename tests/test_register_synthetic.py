"""ombrix.register without a voxel size on synthetic scans shaped like the real cases (tests/synthetic_scans.py):
every true pair is recovered to within 1 degree and 2% of the object's size, and is reported reliable.
The fuller table (more angles, point counts, full-size frames) is bench/bench_register.py."""

import numpy as np
import pytest

import ombrix
from helpers import cloud
from synthetic_scans import motion_errors as errors, object_pair, room_pair, symmetric_object_pair


# 45/200: the first RANSAC hypothesis of the first attempt lands 58 degrees off; a later one is kept.
@pytest.mark.parametrize("degrees, points", [(30, 300), (45, 400), (45, 200)])
def test_small_object_views(degrees, points):
    src, tgt, truth = object_pair(degrees, points, seed=degrees + points)
    assert 0.9 * points < len(src) < 1.1 * points
    rep = ombrix.register(cloud(src), cloud(tgt))
    assert rep.reliable, rep.reason
    rot, shift = errors(rep.transformation, truth, src)
    assert rot < 1.0 and shift < 0.02 * 0.15


def test_symmetric_object_is_ambiguous():
    """Two views of an ellipsoid along its axis of two-fold symmetry: the pose and its half-turn fit alike, every
    other check passes for both, so the result must not be called reliable."""
    src, tgt, truth = symmetric_object_pair(30)
    rep = ombrix.register(cloud(src), cloud(tgt))
    assert rep.status == "unreliable" and "ambiguous" in rep.reason and "half a turn" in rep.reason
    rot = errors(rep.transformation, truth, src)[0]
    assert min(rot, 180.0 - rot) < 2.0       # one of the two poses, reported with the reason
    assert rep.attempts[-1].status == "unreliable" and rep.fitness > 0.9


@pytest.mark.parametrize("degrees, axis, width, height", [(3, (1, 1, 1), 640, 480), (30, (0, 0, 1), 320, 240)])
def test_organised_room_frames_with_holes(degrees, axis, width, height):
    src, tgt, truth = room_pair(degrees, axis, width=width, height=height)
    assert len(src) == width * height and np.isnan(src).any() and np.isnan(tgt).any()
    rep = ombrix.register(cloud(src), cloud(tgt))
    assert rep.reliable, rep.reason
    assert rep.dropped_non_finite == (int(np.isnan(src).any(axis=1).sum()), int(np.isnan(tgt).any(axis=1).sum()))
    rot, shift = errors(rep.transformation, truth, src)
    assert rot < 1.0 and shift < 0.02 * 7.0   # the room is 6 x 4.5 x 2.8 m

# Two unrelated rooms: tests/test_register_cli.py (exit status 3, with progress).
