"""A before/after picture of a registration, drawn with matplotlib.

The view looks along the direction that shows the most: for a scan in its sensor's frame (the origin outside its
bounding box, as for a depth camera) the sensor's own view, otherwise the smallest principal axis of the target
(a wall seen face-on rather than edge-on); the sensor's view is drawn in perspective, as its image. Both panels use the same limits, so sizes compare; each cloud has one
hue, darker where nearer; the title carries fitness, inlier RMSE and status.
"""
from __future__ import annotations

import numpy as np

MAX_POINTS = 20_000


def view_basis(target: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, str]:
    """(right, up, forward) unit vectors and a word on how the direction was chosen."""
    lo, hi = target.min(axis=0), target.max(axis=0)
    if np.any(lo > 0) or np.any(hi < 0):
        # Sensor frame: look from the origin towards the data (a depth camera's +z, a scanner's mean ray).
        forward = np.median(target, axis=0)
        forward /= np.linalg.norm(forward)
        how = "sensor view"
    else:
        c = target - target.mean(axis=0)
        _, vecs = np.linalg.eigh(c.T @ c)
        forward = vecs[:, 0]
        how = "along the smallest principal axis"
    # Keep "up" close to the data's second axis (or -y for cameras, whose y points down).
    helper = np.array([0.0, -1.0, 0.0]) if how == "sensor view" else None
    if helper is None or abs(helper @ forward) > 0.9:
        c = target - target.mean(axis=0)
        _, vecs = np.linalg.eigh(c.T @ c)
        helper = vecs[:, 1] if abs(vecs[:, 1] @ forward) < 0.9 else vecs[:, 2]
    # Right-handed screen: right x up = towards the viewer (-forward), so nothing is mirrored.
    right = np.cross(forward, helper)
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    return right, up, forward, how


def _sample(a: np.ndarray, rng) -> np.ndarray:
    return a if len(a) <= MAX_POINTS else a[rng.choice(len(a), MAX_POINTS, replace=False)]


def render(path: str, source: np.ndarray, target: np.ndarray, aligned: np.ndarray, title: str) -> str | None:
    """Writes the PNG; returns None, or a one-line reason when matplotlib is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "snapshot skipped: matplotlib is not installed (pip install 'ombrix[plot]')"
    rng = np.random.default_rng(0)
    source, target, aligned = (_sample(a[np.isfinite(a).all(axis=1)], rng) for a in (source, target, aligned))
    right, up, forward, how = view_basis(target)

    def project(a):
        depth = a @ forward
        if how == "sensor view":
            # As the sensor saw it: perspective from the origin (points behind it are left out).
            a, depth = a[depth > 1e-9], depth[depth > 1e-9]
            return np.stack([(a @ right) / depth, (a @ up) / depth], axis=1), depth
        return np.stack([a @ right, a @ up], axis=1), depth

    panels = [("before", project(source)), ("after", project(aligned))]
    tp, tdepth = project(target)
    everything = np.vstack([tp] + [p for _, (p, _) in panels])
    lo, hi = np.percentile(everything, 0.5, axis=0), np.percentile(everything, 99.5, axis=0)
    pad = 0.03 * (hi - lo).max()
    lo, hi = lo - pad, hi + pad
    aspect = (hi[1] - lo[1]) / max(hi[0] - lo[0], 1e-12)
    width = 10.0
    height = min(max(width / 2 * aspect, 2.5), 8.0) + 0.6
    fig, axes = plt.subplots(1, 2, figsize=(width, height), sharex=True, sharey=True)
    # Marker area (points^2) from the panel's area per drawn point: a dense scan fills its image instead of
    # showing as sparse specks; small objects get large dots.
    panel_area = (width / 2 * 72.0) * ((height - 0.6) * 72.0)
    size = max(0.3, min(6.0, 0.5 * panel_area / max(len(tp) + len(panels[0][1][0]), 1)))
    # Each cloud keeps its own hue; within it, nearer points are darker, so a scan seen face-on (a room from its
    # sensor, where the points cover the whole image) still shows its shapes.
    near, far = np.percentile(tdepth, [2, 98]) if len(tdepth) else (0.0, 1.0)

    def shade(cmap, depth):
        t = np.clip((depth - near) / max(far - near, 1e-12), 0.0, 1.0)
        return matplotlib.colormaps[cmap](0.95 - 0.6 * t)

    for ax, (name, (sp, sdepth)) in zip(axes, panels):
        ax.scatter(tp[:, 0], tp[:, 1], s=size, c=shade("Blues", tdepth), linewidths=0, label="target",
                   rasterized=True)
        ax.scatter(sp[:, 0], sp[:, 1], s=size, c=shade("Oranges", sdepth), linewidths=0, alpha=0.7,
                   label="source", rasterized=True)
        ax.set_xlim(lo[0], hi[0])
        ax.set_ylim(lo[1], hi[1])
        ax.set_aspect("equal")
        ax.set_title(name, fontsize=10)
        ax.set_xticks([])
        ax.set_yticks([])
    legend = axes[0].legend(loc="upper left", fontsize=8, markerscale=max(1.0, 4.0 / size), frameon=False)
    handles = getattr(legend, "legend_handles", None) or getattr(legend, "legendHandles", [])
    for handle, cmap in zip(handles, ("Blues", "Oranges")):  # the hue, not the shade of the first point drawn
        handle.set_color(matplotlib.colormaps[cmap](0.7))
    fig.suptitle(f"{title}  ({how})", fontsize=10)
    fig.tight_layout(pad=0.3)
    fig.savefig(path, dpi=110, bbox_inches="tight", pad_inches=0.05)
    plt.close(fig)
    return None
