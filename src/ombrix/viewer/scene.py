"""From geometries to the scene a viewer page draws: layers, display down-sampling, camera, binary blocks.

Coordinates are shifted to the scene's centre before they become float32, so a scan in large world
coordinates (UTM, a building survey) keeps its detail on screen.
"""
from __future__ import annotations

import base64
from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np

COLOR_MODES = ("height", "normal", "rgb", "file")
DEFAULT_MAX_POINTS = 2_000_000
BACKGROUND = (0.086, 0.094, 0.114)  # #16181d
# Distinct colours for several inputs, legible on the dark background (the familiar ten-colour cycle).
PALETTE = ((31, 119, 180), (255, 127, 14), (44, 160, 44), (214, 39, 40), (148, 103, 189), (140, 86, 75),
           (227, 119, 194), (23, 190, 207), (188, 189, 34), (127, 127, 127))


@dataclass
class Layer:
    """One thing the viewer draws, toggled by its own legend entry.

    kind: "points" (round sprites), "mesh" (shaded triangles) or "lines" (segment pairs, per-vertex colours).
    colors are floats in [0, 1] per vertex, normals unit vectors per vertex (either may be None).
    color is the layer's own colour (RGB bytes) for the "file" colour mode; None takes the next palette entry.
    group puts the layer in a state switched by buttons on the page ("before" / "after").
    """

    name: str
    positions: np.ndarray
    kind: str = "points"
    colors: Optional[np.ndarray] = None
    normals: Optional[np.ndarray] = None
    triangles: Optional[np.ndarray] = None
    color: Optional[Sequence[int]] = None
    group: Optional[str] = None
    visible: bool = True


def _rows(a, dtype=np.float64) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(a, dtype=dtype).reshape(-1, 3))


def vertex_normals(vertices: np.ndarray, triangles: np.ndarray) -> np.ndarray:
    """Area-weighted vertex normals of a triangle mesh (zero for a vertex in no triangle)."""
    v = vertices[triangles]
    face = np.cross(v[:, 1] - v[:, 0], v[:, 2] - v[:, 0])
    idx = triangles.T.ravel()  # corner k of every face, k = 0, 1, 2
    out = np.stack([np.bincount(idx, weights=np.tile(face[:, c], 3), minlength=len(vertices)) for c in range(3)],
                   axis=1)
    length = np.linalg.norm(out, axis=1, keepdims=True)
    return np.divide(out, length, out=np.zeros_like(out), where=length > 0)


def layer_from(item: Any, name: str) -> Layer:
    """A layer from a PointCloud, a TriangleMesh, an (n, 3) array or a Layer."""
    from ombrix.cpu.pybind import geometry

    if isinstance(item, Layer):
        return item
    if isinstance(item, geometry.PointCloud):
        return Layer(name, _rows(item.points),
                     colors=_rows(item.colors) if item.has_colors() else None,
                     normals=_rows(item.normals) if item.has_normals() else None)
    if isinstance(item, geometry.TriangleMesh):
        vertices = _rows(item.vertices)
        triangles = np.asarray(item.triangles, dtype=np.int64).reshape(-1, 3)
        if len(triangles) == 0:
            return Layer(name, vertices, colors=_rows(item.vertex_colors) if item.has_vertex_colors() else None)
        normals = _rows(item.vertex_normals) if item.has_vertex_normals() else None
        if normals is None:
            normals = vertex_normals(vertices, triangles)
        return Layer(name, vertices, kind="mesh", triangles=triangles, normals=normals,
                     colors=_rows(item.vertex_colors) if item.has_vertex_colors() else None)
    arr = np.asarray(item, dtype=np.float64)
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise TypeError(f"cannot show {type(item).__name__}: give a PointCloud, a TriangleMesh or an (n, 3) array")
    return Layer(name, _rows(arr))


def _b64(a: np.ndarray) -> str:
    return base64.b64encode(np.ascontiguousarray(a).tobytes()).decode("ascii")


def _keep_rows(layer: Layer, keep: np.ndarray) -> Layer:
    pick = (lambda a: None if a is None else a[keep])
    return Layer(layer.name, layer.positions[keep], "points", pick(layer.colors), pick(layer.normals), None,
                 layer.color, layer.group, layer.visible)


UP_AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0),
           "-x": (-1.0, 0.0, 0.0), "-y": (0.0, -1.0, 0.0), "-z": (0.0, 0.0, -1.0)}


def _guess_up(samples: np.ndarray, centre: np.ndarray) -> str:
    """z, except for data in a depth camera's frame (all in front of the origin along +z): there -y."""
    if len(samples) and (samples[:, 2] + centre[2]).min() > 0 and abs(centre[2]) > 2 * np.hypot(*centre[:2]):
        return "-y"
    return "z"


def _default_view(samples: np.ndarray, centre: np.ndarray, up: np.ndarray) -> list:
    """A camera direction from the data, looking obliquely from above (``up`` is the world's up).

    Roughly level data (a floor, terrain, a room) is seen from 50 degrees above its widest side;
    otherwise the view faces the data's thinnest principal axis (a facade, a range scan) from 25 degrees
    above. Of the two sides, the one nearer the origin (where a scanner usually stands) is taken.
    """
    if len(samples) < 3:
        side, elevation = np.array([0.3, -1.0, 0.2]), 35.0
    else:
        d = samples - samples.mean(axis=0)
        _, vecs = np.linalg.eigh(d.T @ d)  # ascending: thinnest axis first
        thin, mid = vecs[:, 0], vecs[:, 1]
        side, elevation = (mid, 50.0) if abs(thin @ up) > 0.7 else (thin, 25.0)
    h = side - (side @ up) * up
    if np.linalg.norm(h) < 1e-9:
        h = np.cross(up, [1.0, 0.0, 0.0]) if abs(up[0]) < 0.9 else np.cross(up, [0.0, 1.0, 0.0])
    h = h / np.linalg.norm(h)
    if np.dot(h, -centre) < 0:
        h = -h
    e = np.radians(elevation)
    return (np.cos(e) * h + np.sin(e) * up).tolist()


def build_scene(items: Sequence[Any], names: Optional[Sequence[str]] = None, *, title: str = "ombrix view",
                max_points: int = DEFAULT_MAX_POINTS, color: Optional[str] = None,
                info: Optional[Sequence[tuple]] = None, notes: Sequence[str] = (), state: Optional[str] = None,
                up: Optional[str] = None, seed: int = 0) -> tuple[dict, list]:
    """The scene description (JSON-ready) and its binary blocks [(id, base64 text)].

    Above ``max_points`` (points and mesh vertices of all layers together) each layer keeps its share
    of a random subset, and the page says so; a mesh that must be thinned is shown as points.
    """
    if up is not None and up not in UP_AXES:
        raise ValueError(f"unknown up axis {up!r}: use one of {', '.join(UP_AXES)}")
    if color is not None and color not in COLOR_MODES:
        raise ValueError(f"unknown colour mode {color!r}: use one of {', '.join(COLOR_MODES)}")
    max_points = int(max_points)
    if max_points < 1:
        raise ValueError("max_points must be at least 1")
    names = list(names) if names is not None else [f"input {i + 1}" for i in range(len(items))]
    layers = [layer_from(item, name) for item, name in zip(items, names)]
    if not layers:
        raise ValueError("nothing to show")
    notes = list(notes)
    rng = np.random.default_rng(seed)

    # Non-finite points (holes of organised scans) cannot be drawn.
    for i, L in enumerate(layers):
        finite = np.isfinite(L.positions).all(axis=1)
        if finite.all():
            continue
        if L.kind == "mesh" and L.triangles is not None:
            tri_ok = finite[L.triangles].all(axis=1)
            pos = np.where(finite[:, None], L.positions, 0.0)
            layers[i] = Layer(L.name, pos, "mesh", L.colors, L.normals, L.triangles[tri_ok], L.color, L.group,
                              L.visible)
        else:
            layers[i] = _keep_rows(L, finite)
            layers[i].kind = L.kind
        notes.append(f"{L.name}: {int((~finite).sum()):,} non-finite points are not shown.")

    # Display budget.
    counted = [len(L.positions) if L.kind != "lines" else 0 for L in layers]
    total = sum(counted)
    shown = list(counted)
    if total > max_points:
        for i, L in enumerate(layers):
            if counted[i] == 0:
                continue
            k = max(1, counted[i] * max_points // total)
            if k < counted[i]:
                keep = np.sort(rng.choice(counted[i], size=k, replace=False))
                if L.kind == "mesh":
                    notes.append(f"{L.name}: the mesh is shown as {k:,} of its vertices.")
                layers[i] = _keep_rows(L, keep)
                shown[i] = k
        notes.append(f"Showing {sum(shown):,} of {total:,} points: a random down-sample for display "
                     f"(max points {max_points:,}).")

    allpos = [L.positions for L in layers if len(L.positions)]
    if allpos:
        lo = np.min([p.min(axis=0) for p in allpos], axis=0)
        hi = np.max([p.max(axis=0) for p in allpos], axis=0)
    else:
        lo = hi = np.zeros(3)
    centre = (lo + hi) / 2
    radius = float(np.linalg.norm(hi - lo) / 2) or 1.0

    drawable = [L for L in layers if L.kind != "lines" and len(L.positions)]
    sample = np.concatenate([L.positions[rng.integers(0, len(L.positions), size=min(20000, len(L.positions)))]
                             for L in drawable]) - centre if drawable else np.zeros((0, 3))
    up_axis = np.array(UP_AXES[up or _guess_up(sample, centre)])
    eye = _default_view(sample, centre, up_axis)
    if len(sample):
        heights = np.percentile(sample @ up_axis, [1, 99])
        height_range = [float(heights[0]), float(heights[1])]
    else:
        height_range = [0.0, 1.0]

    inputs = [L for L in layers if L.kind != "lines"]
    if color is None:
        if len(inputs) > 1:
            color = "file"
        elif inputs and inputs[0].colors is not None:
            color = "rgb"
        else:
            color = "height"
    for L in inputs:
        if color == "rgb" and L.colors is None:
            notes.append(f"{L.name} has no colours: drawn by height.")
        if color == "normal" and L.normals is None:
            notes.append(f"{L.name} has no normals: drawn by height.")

    blocks: list = []

    def block(a: Optional[np.ndarray]) -> Optional[str]:
        if a is None:
            return None
        bid = f"ombrix-b{len(blocks)}"
        blocks.append((bid, _b64(a)))
        return bid

    palette = iter(PALETTE * (len(layers) // len(PALETTE) + 1))
    out_layers = []
    for i, L in enumerate(layers):
        rgb = tuple(L.color) if L.color is not None else next(palette)
        n = len(L.positions)
        if L.kind == "lines":
            label = L.name
        elif shown[i] < counted[i]:
            label = f"{L.name} — {shown[i]:,} of {counted[i]:,} points"
        else:
            label = f"{L.name} — {n:,} " + ("vertices" if L.kind == "mesh" else "points")
        out_layers.append({
            "name": L.name,
            "label": label,
            "kind": L.kind,
            "color": [c / 255 for c in rgb],
            "group": L.group,
            "visible": bool(L.visible),
            "positions": block((L.positions - centre).astype("<f4")),
            "colors": block(None if L.colors is None else
                            np.rint(np.clip(np.nan_to_num(L.colors), 0, 1) * 255).astype(np.uint8)),
            "normals": block(None if L.normals is None or L.kind == "lines" else
                             np.rint(np.clip(np.nan_to_num(L.normals), -1, 1) * 127).astype(np.int8)),
            "triangles": block(None if L.triangles is None else L.triangles.astype("<u4")),
        })

    drawn = sum(shown)
    point_size = 5.0 if drawn < 5_000 else 3.0 if drawn < 50_000 else 2.0 if drawn < 500_000 else 1.5
    scene = {
        "title": title,
        "layers": out_layers,
        "color": color,
        "pointSize": point_size,
        "background": list(BACKGROUND),
        "up": up_axis.tolist(),
        "heightRange": height_range,
        "view": {"eye": eye, "up": up_axis.tolist(), "target": [0.0, 0.0, 0.0], "radius": radius},
        "centre": centre.tolist(),
        "units": "",
        "notes": notes,
        "info": [[str(k), str(v)] for k, v in (info or [])],
        "state": state,
        "shown": drawn,
        "total": total,
    }
    return scene, blocks
