"""The registration picture: the sensor's view of a scan keeps its depth visible (nearer points darker)."""
import numpy as np
import pytest

from ombrix import snapshot

plt_image = pytest.importorskip("matplotlib.image")


def test_sensor_view_shades_by_depth(tmp_path):
    # A wall seen from a camera at the origin: its left half at 1 m, its right half at 3 m, scaled so both
    # halves fill the same part of the image.
    rng = np.random.default_rng(0)
    uv = rng.uniform(-0.5, 0.5, size=(4000, 2))
    depth = np.where(uv[:, 0] < 0, 1.0, 3.0)
    wall = np.column_stack([uv * depth[:, None], depth])
    path = tmp_path / "s.png"
    assert snapshot.render(str(path), wall, wall, wall, "reliable") is None
    img = plt_image.imread(str(path))[..., :3]
    h, w, _ = img.shape
    panel = img[int(0.1 * h):int(0.9 * h), int(0.05 * w):int(0.45 * w)]  # inside the "before" panel
    drawn = panel.sum(axis=2) < 2.7  # not the white background
    cols = np.nonzero(drawn.any(axis=0))[0]
    left, right = panel[:, cols[0]:cols[0] + len(cols) // 3], panel[:, cols[-1] - len(cols) // 3:cols[-1]]

    def brightness(region):
        ink = region[region.sum(axis=2) < 2.7]
        return ink.sum(axis=1).mean()

    assert brightness(left) < brightness(right) - 0.3  # near half clearly darker
