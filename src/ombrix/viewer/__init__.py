"""Interactive views of clouds and meshes as one self-contained HTML page (WebGL2, works offline).

>>> import ombrix
>>> html = ombrix.viewer.render(cloud, mesh, names=["scan", "model"])   # the page as text
>>> ombrix.view(cloud, output="scan.html")                              # written, opened in a browser

The registration and mapping products build their pages here too (``registration_page``, ``map_page``),
and notebooks show geometries through ``notebook_html`` (``_repr_html_``).
"""
from __future__ import annotations

import os
import sys
from typing import Any, Optional, Sequence

import numpy as np

from ombrix.viewer.page import render_page
from ombrix.viewer.scene import COLOR_MODES, DEFAULT_MAX_POINTS, PALETTE, Layer, build_scene

__all__ = ["Layer", "render", "write", "view", "open_in_browser", "registration_page", "map_page", "pose_glyphs",
           "notebook_html", "remember_clouds", "write_registration_view", "write_map_view", "COLOR_MODES", "DEFAULT_MAX_POINTS", "NOTEBOOK_MAX_POINTS"]

NOTEBOOK_MAX_POINTS = 500_000  # a notebook keeps its outputs: smaller pages there


def render(*items: Any, names: Optional[Sequence[str]] = None, title: Optional[str] = None,
           max_points: int = DEFAULT_MAX_POINTS, color: Optional[str] = None,
           info: Optional[Sequence[tuple]] = None, notes: Sequence[str] = (), state: Optional[str] = None,
           up: Optional[str] = None) -> str:
    """The HTML page showing ``items`` (PointCloud, TriangleMesh, (n, 3) arrays or Layer objects).

    color: "height", "normal", "rgb" (the file's colours) or "file" (one colour per input, with a legend);
    None picks "file" for several inputs, "rgb" for one with colours, else "height".
    Above ``max_points`` the page shows a random subset and says so.
    info: (key, value) rows shown in a table beside the legend.
    up: the world's up axis, "x", "y", "z", "-x", "-y" or "-z"; None takes z, or -y for data in a depth
    camera's frame (everything in front of the origin along +z).
    """
    if names is not None and len(names) != len(items):
        raise ValueError(f"{len(names)} names for {len(items)} items")
    title = title or (", ".join(names) if names else "ombrix view")
    scene, blocks = build_scene(items, names, title=title, max_points=max_points, color=color, info=info,
                                notes=notes, state=state, up=up)
    return render_page(scene, blocks)


def write(path, page: str) -> str:
    """Writes a page (UTF-8) atomically beside its final name; returns the path."""
    path = os.fspath(path)
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(page)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path


def _can_open_browser() -> bool:
    # On Linux without a display, webbrowser may pick a console browser that takes over the terminal.
    if sys.platform in ("darwin", "win32") or os.environ.get("BROWSER"):
        return True
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def open_in_browser(path) -> bool:
    """Opens a written page in the default browser when there is one; False when it could not."""
    if not _can_open_browser():
        return False
    import pathlib
    import webbrowser

    try:
        return bool(webbrowser.open(pathlib.Path(path).resolve().as_uri()))
    except webbrowser.Error:
        return False


def view(*items: Any, output="view.html", open_browser: bool = True, **options: Any) -> str:
    """Writes the page for ``items`` to ``output`` and opens it in a browser; returns the path.

    Takes the options of ``render`` (names, title, max_points, color, info).
    """
    path = write(output, render(*items, **options))
    if open_browser:
        open_in_browser(path)
    return path


# --- registration ----------------------------------------------------------------------------------

def _field(report: Any, *keys: str):
    for k in keys:
        if isinstance(report, dict) and report.get(k) is not None:
            return report[k]
        v = getattr(report, k, None)
        if v is not None and not callable(v):
            return v
    return None


def _fmt(v) -> str:
    if isinstance(v, (float, np.floating)):
        return f"{float(v):.6g}"
    return str(v)


def report_rows(report: Any) -> list:
    """The rows a registration page shows: status, fitness, RMSE, voxel size and what else the report has."""
    if report is None:
        return []
    rows = []
    for label, keys in (("status", ("status",)), ("reason", ("reason",)),
                        ("fitness", ("fitness", "icp_fitness")), ("inlier RMSE", ("inlier_rmse", "icp_inlier_rmse")),
                        ("voxel size", ("voxel_size",)), ("attempts", ("attempts",)),
                        ("rotation error", ("rotation_error_degrees",)), ("seconds", ("seconds",))):
        v = _field(report, *keys)
        if v is None:
            continue
        if label == "attempts" and not isinstance(v, (int, np.integer)):
            v = len(v)
        if label == "rotation error":
            v = f"{float(v):.4g} deg"
        rows.append((label, _fmt(v)))
    return rows


def registration_page(source: Any, target: Any, transformation, report: Any = None, *,
                      names: Sequence[str] = ("source", "target"), title: Optional[str] = None,
                      max_points: int = DEFAULT_MAX_POINTS, up: Optional[str] = None) -> str:
    """Source before, source after (moved by ``transformation``) and target, with a before/after switch.

    ``report`` (a dict or an object with status, fitness, inlier_rmse, voxel_size ...) is shown beside.
    """
    from ombrix.viewer.scene import layer_from

    T = np.asarray(transformation, dtype=np.float64).reshape(4, 4)
    src = layer_from(source, names[0])
    tgt = layer_from(target, names[1])
    moved = src.positions @ T[:3, :3].T + T[:3, 3]
    moved_normals = None if src.normals is None else src.normals @ T[:3, :3].T
    before = Layer(f"{names[0]} (before)", src.positions, src.kind, src.colors, src.normals, src.triangles,
                   PALETTE[1], "before")
    after = Layer(f"{names[0]} (after)", moved, src.kind, src.colors, moved_normals, src.triangles,
                  PALETTE[2], "after")
    target_layer = Layer(names[1], tgt.positions, tgt.kind, tgt.colors, tgt.normals, tgt.triangles, PALETTE[0])
    rows = report_rows(report)
    rows.append(("transformation", "\n".join(" ".join(f"{v:+.4f}" for v in row) for row in T)))
    return render(before, after, target_layer, names=[before.name, after.name, target_layer.name],
                  title=title or f"registration: {names[0]} onto {names[1]}", max_points=max_points, color="file",
                  info=rows, state="after", up=up)


def write_registration_view(path, source: Any, target: Any, report: Any, *,
                            names: Sequence[str] = ("source", "target"), max_points: int = DEFAULT_MAX_POINTS) -> str:
    """The command-line tools' `--view`: writes the registration page of `report` to `path`."""
    transformation = _field(report, "transformation")
    return write(path, registration_page(source, target, transformation, report, names=names,
                                         max_points=max_points))


# --- mapping ---------------------------------------------------------------------------------------

def pose_glyphs(poses: Sequence, size: float, name: str = "scan poses") -> Layer:
    """Small axes (x red, y green, z blue) at each pose and the path joining them, as a lines layer.

    A pose with a non-finite entry (a scan that could not be placed) is left out.
    """
    poses = [np.asarray(p, dtype=np.float64).reshape(4, 4) for p in poses]
    poses = [T for T in poses if np.isfinite(T).all()]
    seg, col = [], []
    axis_colours = ((0.91, 0.33, 0.31), (0.36, 0.76, 0.42), (0.31, 0.56, 0.91))
    for T in poses:
        o = T[:3, 3]
        for k in range(3):
            seg += [o, o + size * T[:3, k]]
            col += [axis_colours[k]] * 2
    for a, b in zip(poses, poses[1:]):
        seg += [a[:3, 3], b[:3, 3]]
        col += [(0.85, 0.85, 0.85)] * 2
    return Layer(name, np.array(seg, dtype=np.float64).reshape(-1, 3), "lines",
                 colors=np.array(col, dtype=np.float64).reshape(-1, 3), color=(217, 217, 217))


def map_page(cloud: Any, poses: Sequence, *, info: Optional[Sequence[tuple]] = None, title: str = "map",
             max_points: int = DEFAULT_MAX_POINTS, color: Optional[str] = None, up: Optional[str] = None) -> str:
    """The merged map with each scan's pose drawn as small axes."""
    from ombrix.viewer.scene import layer_from

    base = layer_from(cloud, "map")
    extent = np.ptp(base.positions, axis=0) if len(base.positions) else np.ones(3)
    size = 0.06 * float(np.linalg.norm(extent)) or 0.1
    placed = sum(1 for p in poses if np.isfinite(np.asarray(p, dtype=np.float64)).all())
    rows = [("scans", str(len(poses)) if placed == len(poses) else f"{len(poses)} ({placed} placed)")]
    rows += list(info or [])
    return render(base, pose_glyphs(poses, size), names=["map", "scan poses"], title=title, max_points=max_points,
                  color=color or ("rgb" if base.colors is not None else "height"), info=rows, up=up)


def write_map_view(path, result: Any, *, max_points: int = DEFAULT_MAX_POINTS) -> str:
    """The command-line tools' `--view` for a map: `result` has `cloud`, `poses` and (optionally) `pairs`,
    each pair with a `status`."""
    pairs = list(_field(result, "pairs") or [])
    info = []
    if _field(result, "voxel_size") is not None:
        info.append(("voxel size", _fmt(_field(result, "voxel_size"))))
    unplaced = list(_field(result, "unplaced") or [])
    if unplaced:
        info.append(("unplaced scans", ", ".join(str(i) for i in unplaced)))
    if pairs:
        reliable = sum(1 for p in pairs if _field(p, "status") == "reliable")
        info.append(("reliable pairs", f"{reliable} of {len(pairs)}"))
    return write(path, map_page(_field(result, "cloud"), _field(result, "poses"), info=info, max_points=max_points))


# --- notebooks -------------------------------------------------------------------------------------

def notebook_html(item: Any = None, *, page: Optional[str] = None, height: int = 480,
                  max_points: int = NOTEBOOK_MAX_POINTS) -> Optional[str]:
    """The view as an <iframe srcdoc=...> for a notebook output cell (None for an empty geometry).

    An iframe keeps the page's script and style apart from the notebook's own and runs in
    notebook front ends that do not execute scripts in HTML output.
    """
    import html

    if page is None:
        from ombrix.viewer.scene import layer_from

        layer = layer_from(item, type(item).__name__)
        if len(layer.positions) == 0:
            return None
        page = render(layer, names=[layer.name], max_points=max_points)
    return (f'<iframe srcdoc="{html.escape(page, quote=True)}" sandbox="allow-scripts" '
            f'style="width:100%;height:{int(height)}px;border:none"></iframe>')


def _geometry_repr_html(self) -> Optional[str]:
    """The notebook display of the geometry: an interactive 3-D view in an iframe (None when it is empty)."""
    return notebook_html(self)


# The clouds a registration report was computed from, kept beside it (not in it: the report stays a small,
# picklable record) for as long as the report lives, so a notebook can draw it.
_REPORT_CLOUDS: dict = {}


def remember_clouds(report: Any, source: Any, target: Any) -> None:
    """Keeps `source` and `target` for the notebook view of `report` until the report is collected."""
    import weakref

    key = id(report)
    _REPORT_CLOUDS[key] = (source, target)
    weakref.finalize(report, _REPORT_CLOUDS.pop, key, None)


def _report_repr_html(self) -> Optional[str]:
    clouds = _REPORT_CLOUDS.get(id(self))
    if clouds is None:
        return None  # built by hand: the text repr is all there is
    page = registration_page(clouds[0], clouds[1], self.transformation, self,
                             max_points=NOTEBOOK_MAX_POINTS)
    return notebook_html(page=page)


def attach_notebook_display() -> None:
    """Gives PointCloud, TriangleMesh and RegistrationReport a ``_repr_html_`` (text ``repr`` unchanged).

    The classes are heap types of the extension that accept new attributes, so the notebook display
    lives here in the product layer instead of calling back into Python from C++.
    """
    from ombrix.cpu.pybind import geometry

    from ombrix.auto_register import RegistrationReport

    # setattr: none of the classes declares a _repr_html_, so a typed attribute assignment would not check.
    setattr(geometry.PointCloud, "_repr_html_", _geometry_repr_html)
    setattr(geometry.TriangleMesh, "_repr_html_", _geometry_repr_html)
    setattr(RegistrationReport, "_repr_html_", _report_repr_html)
