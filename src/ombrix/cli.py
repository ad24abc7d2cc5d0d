"""The `ombrix` command-line tool: demo, register, info, downsample, view."""
from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np


class CliError(Exception):
    """A user-facing failure: printed as one line, exit status 1."""


class UsageError(CliError):
    """Bad command-line arguments: exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage dump
        raise UsageError(message)


def _progress(quiet: bool):
    def say(msg: str) -> None:
        if not quiet:
            print(f"[ombrix] {msg}", file=sys.stderr, flush=True)

    return say


def _positive(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not v > 0 or v != v or v == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number: {text!r}")
    return v


def _fraction(text: str) -> float:
    v = _positive(text)
    if v > 1:
        raise argparse.ArgumentTypeError(f"must be a fraction in (0, 1]: {text!r}")
    return v


DEFAULT_MIN_FITNESS = 0.2  # ombrix.reliability.DEFAULT_MIN_FITNESS (kept here so --help needs no extension)


def _input_file(path: str) -> str:
    """Checks that `path` is a readable file of a known format; returns its lower-case extension."""
    from ombrix.fileio import extensions

    if not os.path.exists(path):
        raise CliError(f"no such file: {path}")
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise CliError(f"cannot read file: {path}")
    ext = os.path.splitext(path)[1].lower()
    if ext not in extensions():
        raise CliError(f"unsupported file type {ext or '(none)'} for {path}: use {', '.join(extensions())}")
    return ext


def _load(path: str):
    """Every file the tool reads comes through here: ombrix.load, its reason as a one-line error."""
    from ombrix.fileio import FileFormatError, load

    _input_file(path)
    try:
        return load(path)
    except FileFormatError as e:
        raise CliError(str(e)) from None
    except OSError as e:
        raise CliError(f"cannot read file: {path} ({e.strerror or e})") from None


def _save(path: str, geometry) -> None:
    """Every file the tool writes goes through here: ombrix.save, its reason as a one-line error."""
    from ombrix.fileio import FileFormatError, save

    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    try:
        save(path, geometry)
    except (FileFormatError, OSError) as e:
        raise CliError(f"cannot write {path}: {e.strerror if isinstance(e, OSError) and e.strerror else e}") from None


def _read_cloud(path: str):
    """A point cloud from any known file; a mesh gives its vertices (with their normals and colours)."""
    from ombrix.cpu.pybind import geometry

    g = _load(path)
    if isinstance(g, geometry.TriangleMesh):
        pcd = geometry.PointCloud()
        pcd.points = g.vertices
        if g.has_vertex_normals():
            pcd.normals = g.vertex_normals
        if g.has_vertex_colors():
            pcd.colors = g.vertex_colors
        g = pcd
    if len(g.points) == 0:
        raise CliError(f"no points could be read from {path} (the file holds none)")
    return g


def _write_cloud(path: str, pcd) -> None:
    _save(path, pcd)


def _snapshot(path: str, source: np.ndarray, target: np.ndarray, aligned: np.ndarray, title: str = "") -> str:
    from ombrix.snapshot import render

    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    skipped = render(path, source, target, aligned, title)
    return skipped or f"snapshot written to {path}"


def _report(result, source, target, truth=None, elapsed=0.0) -> dict:
    from ombrix.pipeline import transformation_error

    out = {
        "transformation": result.transformation.tolist(),
        "ransac_fitness": result.ransac_fitness,
        "icp_fitness": result.icp_fitness,
        "icp_inlier_rmse": result.icp_inlier_rmse,
        "source_points": len(source.points),
        "target_points": len(target.points),
        "steps": [{"name": s.name, "seconds": s.seconds, "detail": s.detail} for s in result.steps],
        "seconds": elapsed,
    }
    if truth is not None:
        rot_err, trans_err = transformation_error(result.transformation, truth)
        out["truth"] = truth.tolist()
        out["rotation_error_degrees"] = rot_err
        out["translation_error"] = trans_err
    return out


def _print_report(rep: dict) -> None:
    for s in rep["steps"]:
        print(f"  {s['name']:<28s} {s['seconds'] * 1000:9.1f} ms   {s['detail']}")
    print("recovered transformation:")
    for row in rep["transformation"]:
        print("  " + "  ".join(f"{v:+.6f}" for v in row))
    if "truth" in rep:
        print("true transformation:")
        for row in rep["truth"]:
            print("  " + "  ".join(f"{v:+.6f}" for v in row))
        print(f"error: rotation {rep['rotation_error_degrees']:.4f} deg, translation {rep['translation_error']:.6f}")
    print(f"fitness {rep['icp_fitness']:.4f}, inlier RMSE {rep['icp_inlier_rmse']:.6f}, total {rep['seconds']:.2f} s")


def _finish_registration(args, source, target, truth, say, write_source: bool = False) -> int:
    from ombrix.cpu.pybind import geometry
    from ombrix.pipeline import register_clouds

    t0 = time.perf_counter()
    result = register_clouds(source, target, args.voxel_size, seed=args.seed, progress=say)
    elapsed = time.perf_counter() - t0
    rep = _report(result, source, target, truth, elapsed)

    src_points = np.asarray(source.points).copy()
    aligned = geometry.PointCloud(source)
    aligned.transform(result.transformation)
    if args.output:
        _write_cloud(os.path.join(args.output, "source_aligned.ply"), aligned)
        _write_cloud(os.path.join(args.output, "target.ply"), target)
        rep["output"] = [os.path.realpath(os.path.join(args.output, n)) for n in ("source_aligned.ply", "target.ply")]
        if write_source:
            # The demo's unaligned source too, so the README's `register` step runs on a real pair without scans.
            _write_cloud(os.path.join(args.output, "source.ply"), source)
            rep["output"].append(os.path.realpath(os.path.join(args.output, "source.ply")))
    if args.snapshot:
        rep["snapshot"] = _snapshot(args.snapshot, src_points, np.asarray(target.points),
                                    np.asarray(aligned.points),
                                    f"fitness {result.icp_fitness:.3f}, inlier RMSE {result.icp_inlier_rmse:.3g}")
    if getattr(args, "view", None):
        rep["view"] = _registration_view(args, source, target, rep)
    if args.json:
        print(json.dumps(rep, indent=2))
    else:
        _print_report(rep)
        for p in rep.get("output", []):
            print(f"wrote {p}")
        if "snapshot" in rep:
            print(rep["snapshot"])
        if "view" in rep:
            print(f"view written to {rep['view']}")
    return 0


def cmd_demo(args) -> int:
    from ombrix.cpu.pybind import geometry
    from ombrix.demo_data import make_scan_pair

    say = _progress(args.json)
    say(f"generating two partial scans of a procedural object ({args.points} surface samples)")
    src, tgt, truth = make_scan_pair(n=args.points, seed=args.seed)
    source, target = geometry.PointCloud(), geometry.PointCloud()
    source.points, target.points = src, tgt
    if not args.json:
        print(f"source: {len(src)} points, target: {len(tgt)} points, voxel size {args.voxel_size}")
    return _finish_registration(args, source, target, truth, say, write_source=True)


def _read_finite_cloud(path: str, say):
    """A cloud read by the tool for registration: points with NaN or infinite coordinates are dropped and counted."""
    from ombrix.auto_register import finite_points

    cloud, dropped = finite_points(_read_cloud(path))
    if dropped:
        say(f"{path}: dropped {dropped} non-finite points, {len(cloud.points)} left")
    if len(cloud.points) < 3:
        raise CliError(f"{path} has {len(cloud.points)} finite points; registration needs at least 3")
    return cloud, dropped


def _progress_line(args):
    from ombrix.progress import ProgressLine

    show = not args.quiet and (args.progress or sys.stderr.isatty())
    return ProgressLine(sys.stderr, enabled=show)


def _register_outputs(args, source, target, report) -> dict:
    """Writes what the user asked for besides the report (aligned clouds, picture); returns their JSON entries.

    Further outputs of `register` (other views of the result) belong here, each adding its own key.
    """
    from ombrix.cpu.pybind import geometry

    out: dict = {"output": None, "snapshot": None}
    aligned = geometry.PointCloud(source)
    aligned.transform(report.transformation)
    if args.output:
        paths = [os.path.join(args.output, n) for n in ("source_aligned.ply", "target.ply")]
        _write_cloud(paths[0], aligned)
        _write_cloud(paths[1], target)
        out["output"] = [os.path.realpath(p) for p in paths]
    if getattr(args, "view", None):
        out["view"] = _registration_view(args, source, target, report)
    if args.snapshot:
        title = f"{report.status}: fitness {report.fitness:.3f}, inlier RMSE {report.inlier_rmse:.3g}"
        note = _snapshot(args.snapshot, np.asarray(source.points), np.asarray(target.points),
                         np.asarray(aligned.points), title)
        if note.startswith("snapshot written"):
            out["snapshot"] = os.path.realpath(args.snapshot)
        else:
            print(f"ombrix: {note}", file=sys.stderr)
    return out


def _print_registration(args, report, extra) -> None:
    print(report.scale_reason)
    for a in report.attempts:
        print(f"  attempt at voxel {a.voxel_size:.4g}: {a.status}, fitness {a.fitness:.4f}, "
              f"inlier RMSE {a.inlier_rmse:.4g}, {a.points[0]} and {a.points[1]} points, {a.seconds:.2f} s")
    print("transformation (source -> target):")
    for row in report.transformation:
        print("  " + "  ".join(f"{v:+.6f}" for v in row))
    print(f"{report.status}: fitness {report.fitness:.4f}, inlier RMSE {report.inlier_rmse:.6f}, "
          f"voxel size {report.voxel_size:.4g}, total {report.timings.get('total', 0.0):.2f} s")
    for p in extra.get("output") or []:
        print(f"wrote {p}")
    if extra.get("snapshot"):
        print(f"snapshot written to {extra['snapshot']}")
    if extra.get("view"):
        print(f"view written to {extra['view']}")


def cmd_register(args) -> int:
    from ombrix.auto_register import register

    say = _progress(args.quiet)
    source, dropped_s = _read_finite_cloud(args.source, say)
    target, dropped_t = _read_finite_cloud(args.target, say)
    line = _progress_line(args)
    try:
        report = register(source, target, args.voxel_size, seed=args.seed, progress=line,
                          min_fitness=args.min_fitness)
    finally:
        line.close()
    report.dropped_non_finite = (dropped_s, dropped_t)
    extra = _register_outputs(args, source, target, report)
    if args.json:
        rep = {"source": args.source, "target": args.target} | report.to_dict() | extra
        print(json.dumps(rep, indent=2))
    else:
        _print_registration(args, report, extra)
    if not report.reliable:
        print(f"ombrix: unreliable result: {report.reason}", file=sys.stderr)
        return 3
    return 0


def cmd_info(args) -> int:
    from ombrix.cpu.pybind import geometry

    g = _load(args.file)
    ext = os.path.splitext(args.file)[1].lower()
    info: dict = {"file": args.file, "format": ext[1:], "bytes": os.path.getsize(args.file)}
    if isinstance(g, geometry.TriangleMesh):
        pts = np.asarray(g.vertices)
        info.update(kind="triangle mesh", vertices=len(pts), triangles=len(g.triangles),
                    attributes=[n for n, ok in (("vertex_normals", g.has_vertex_normals()),
                                                ("vertex_colors", g.has_vertex_colors())) if ok])
    else:
        pts = np.asarray(g.points)
        info.update(kind="point cloud", points=len(pts),
                    attributes=[n for n, ok in (("normals", g.has_normals()), ("colors", g.has_colors())) if ok])
    if len(pts) == 0:
        raise CliError(f"no geometry could be read from {args.file}")
    info["min_bound"] = np.nanmin(pts, axis=0).tolist()
    info["max_bound"] = np.nanmax(pts, axis=0).tolist()
    if args.json:
        print(json.dumps(info, indent=2))
    else:
        for k, v in info.items():
            print(f"{k:>10s}: {', '.join(v) if isinstance(v, list) and v and isinstance(v[0], str) else v}")
    return 0


def _downsample_streamed(args, say):
    """PLY and PCD are read in chunks (memory bounded by the output); None when the layout needs a whole read."""
    from ombrix import chunked
    from ombrix.downsample import downsample_chunks

    if _input_file(args.input) not in (".ply", ".pcd"):
        return None
    t0 = time.perf_counter()
    try:
        down, n, finite = downsample_chunks(args.input, args.voxel_size)
    except (chunked.NotStreamable, chunked.BadFile):
        return None
    except OSError as e:
        raise CliError(f"cannot read file: {args.input} ({e.strerror or e})") from None
    if n == 0:
        raise CliError(f"no points could be read from {args.input} (the file holds none)")
    if finite < n:
        say(f"dropped {n - finite} non-finite points")
    if finite == 0:
        raise CliError(f"no finite points in {args.input}")
    dt = time.perf_counter() - t0
    say(f"down-sampled {n} points in chunks with voxel size {args.voxel_size}")
    _write_cloud(args.output, down)
    print(f"{n} -> {len(down.points)} points in {dt * 1000:.1f} ms; wrote {args.output}")
    return 0


def cmd_downsample(args) -> int:
    say = _progress(False)
    streamed = _downsample_streamed(args, say)
    if streamed is not None:
        return streamed
    pcd = _read_cloud(args.input)
    # A point with a NaN or infinite coordinate would poison its voxel's average: dropped first, and counted.
    finite = pcd.remove_non_finite_points()
    if len(finite.points) < len(pcd.points):
        say(f"dropped {len(pcd.points) - len(finite.points)} non-finite points")
        pcd = finite
        if len(pcd.points) == 0:
            raise CliError(f"no finite points in {args.input}")
    say(f"down-sampling {len(pcd.points)} points with voxel size {args.voxel_size}")
    t0 = time.perf_counter()
    down = pcd.voxel_down_sample(args.voxel_size)
    dt = time.perf_counter() - t0
    _write_cloud(args.output, down)
    print(f"{len(pcd.points)} -> {len(down.points)} points in {dt * 1000:.1f} ms; wrote {args.output}")
    return 0


def _positive_int(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be a positive integer: {text!r}")
    return v


def _registration_view(args, source, target, report) -> str:
    """`--view HTML` of register and demo: source before and after, target, and the report, in one page."""
    from ombrix import viewer

    names = [os.path.basename(getattr(args, k, "") or k) for k in ("source", "target")]
    try:
        return viewer.write_registration_view(args.view, source, target, report, names=names)
    except OSError as e:
        raise CliError(f"cannot write {args.view}: {e.strerror or e}") from None


def cmd_view(args) -> int:
    from ombrix import viewer

    items = [_load(path) for path in args.files]
    for path, g in zip(args.files, items):
        if len(g.points if hasattr(g, "points") else g.vertices) == 0:
            raise CliError(f"no geometry could be read from {path}")
    names = [os.path.basename(p) for p in args.files]
    if len(set(names)) < len(names):
        names = list(args.files)
    page = viewer.render(*items, names=names, title=args.title or ", ".join(names), max_points=args.max_points,
                         color=args.color, up=args.up)
    try:
        viewer.write(args.output, page)
    except OSError as e:
        raise CliError(f"cannot write {args.output}: {e.strerror or e}") from None
    print(f"wrote {args.output} ({len(page) / 1e6:.1f} MB)")
    if not args.no_open:
        if viewer.open_in_browser(args.output):
            print("opened in the default browser")
        else:
            print(f"no browser to open here: open {os.path.abspath(args.output)} in one")
    return 0


def _map_executor(args):
    """The executor of `map`: a Dask client for --scheduler, else None (the local process pool)."""
    if not args.scheduler:
        return None
    try:
        from distributed import Client
    except ImportError:
        raise CliError("--scheduler needs dask.distributed (pip install 'dask[distributed]')") from None
    try:
        return Client(args.scheduler, timeout=args.connect_timeout)
    except (OSError, TimeoutError) as e:
        raise CliError(f"cannot reach the Dask scheduler at {args.scheduler}: {e}") from None


def run_map(args, say):
    """The MapResult of `map` (also the hook for anything that shows or checks a map afterwards)."""
    from ombrix.mapping import build_map

    for path in args.scans:
        _input_file(path)
    client = _map_executor(args)
    last = [-1.0]

    def progress(stage, fraction):
        if fraction - last[0] >= 0.05 or fraction >= 1.0:
            last[0] = fraction
            say(f"{stage}: {fraction:.0%}")

    try:
        return build_map([os.path.abspath(p) for p in args.scans], voxel_size=args.voxel_size,
                         loop_closure=args.loop_closure, executor=client, progress=progress, workers=args.workers)
    finally:
        if client is not None:
            client.close()


def _write_text(path: str, text: str) -> None:
    """A text file replaced atomically (temporary file beside it, fsync, rename), like every other writer."""
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def cmd_map(args) -> int:
    say = _progress(False)
    result = run_map(args, say)
    _save(args.output, result.cloud)
    _write_text(args.poses, json.dumps(result.to_dict(args.scans), indent=1) + "\n")
    reliable = sum(p.reliable for p in result.pairs)
    print(f"{len(args.scans)} scans, {len(args.scans) - len(result.unplaced)} placed; {reliable} of "
          f"{len(result.pairs)} registrations reliable; map of {len(result.cloud.points)} points "
          f"(voxel {result.voxel_size:.4g}) -> {args.output}; poses -> {args.poses}")
    if result.unplaced:
        print(f"unplaced (no reliable registration): {', '.join(args.scans[k] for k in result.unplaced)}")
    if getattr(args, "view", None):
        from ombrix import viewer

        try:
            viewer.write_map_view(args.view, result)
        except OSError as e:
            raise CliError(f"cannot write {args.view}: {e.strerror or e}") from None
        print(f"view written to {args.view}")
    return 0 if not result.unplaced else 3


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="ombrix", description="3-D point-cloud processing and registration.")
    p.add_argument("--version", action="store_true", help="print the version and exit")
    sub = p.add_subparsers(dest="command", parser_class=_Parser)

    def registration_options(q, voxel_default):
        q.add_argument("--voxel-size", type=_positive, default=voxel_default,
                       help="down-sampling voxel size" + (" (default: chosen from the data)" if voxel_default is None
                                                          else f" (default {voxel_default})"))
        q.add_argument("--seed", type=int, default=0, help="random seed for RANSAC (and the demo data)")
        q.add_argument("--json", action="store_true", help="print machine-readable JSON results")
        q.add_argument("--snapshot", metavar="PNG", help="render before/after views (needs matplotlib)")
        q.add_argument("--view", metavar="HTML", help="write an interactive before/after view (one HTML file)")

    d = sub.add_parser("demo", help="register two synthetic partial scans with a known motion")
    registration_options(d, 0.05)
    d.add_argument("--points", type=int, default=40000, help="surface samples of the synthetic object")
    d.add_argument("--output", default="ombrix-demo",
                   help="folder for the aligned clouds (PLY), created in the current directory by default")
    d.set_defaults(func=cmd_demo)

    r = sub.add_parser("register", help="align SOURCE onto TARGET (point-cloud or mesh files); exit status 3 when "
                                        "the result is unreliable")
    r.add_argument("source")
    r.add_argument("target")
    registration_options(r, None)
    r.add_argument("--output", help="folder for the aligned clouds (PLY)")
    r.add_argument("--min-fitness", type=_fraction, default=DEFAULT_MIN_FITNESS,
                   help="fraction of the smaller cloud that must match for a reliable result "
                        f"(default {DEFAULT_MIN_FITNESS})")
    r.add_argument("--quiet", action="store_true", help="no progress or notes on stderr")
    r.add_argument("--progress", action="store_true", help="show progress even when stderr is not a terminal")
    r.set_defaults(func=cmd_register)

    i = sub.add_parser("info", help="format, counts, attributes and bounds of a file")
    i.add_argument("file")
    i.add_argument("--json", action="store_true")
    i.set_defaults(func=cmd_info)

    s = sub.add_parser("downsample", help="voxel down-sample a point cloud file")
    s.add_argument("input")
    s.add_argument("output")
    s.add_argument("--voxel-size", type=_positive, required=True)
    s.set_defaults(func=cmd_downsample)

    v = sub.add_parser("view", help="write an interactive 3-D view (one self-contained HTML file) and open it")
    v.add_argument("files", nargs="+", metavar="FILE")
    v.add_argument("--output", default="view.html", help="the HTML file to write (default view.html)")
    v.add_argument("--max-points", type=_positive_int, default=2_000_000,
                   help="above this many points, show a random subset (default 2000000)")
    v.add_argument("--color", choices=["height", "normal", "rgb", "file"],
                   help="height, normals, the file's colours (rgb) or one colour per file (default: by file for "
                        "several inputs, else the file's colours when present, else height)")
    v.add_argument("--up", choices=["x", "y", "z", "-x", "-y", "-z"],
                   help="the world's up axis (default z; -y for data in a depth camera's frame)")
    v.add_argument("--title", help="page title (default: the file names)")
    v.add_argument("--no-open", action="store_true", help="do not open the page in a browser")
    v.set_defaults(func=cmd_view)
    m = sub.add_parser("map", help="register a sequence of scans into one map (local processes or Dask)")
    m.add_argument("scans", nargs="+", metavar="SCAN")
    m.add_argument("--output", required=True, help="the merged map (point-cloud file)")
    m.add_argument("--poses", required=True, help="JSON file of the poses (scan -> frame of the first scan)")
    m.add_argument("--voxel-size", type=_positive, default=None, help="registration and map resolution")
    m.add_argument("--loop-closure", action="store_true", help="register overlapping non-neighbours too")
    m.add_argument("--scheduler", metavar="ADDRESS", help="run on a Dask scheduler, e.g. tcp://HOST:8786")
    m.add_argument("--connect-timeout", type=_positive, default=10.0, help=argparse.SUPPRESS)
    m.add_argument("--workers", type=int, default=None, help="local worker processes (default: one per CPU)")
    m.add_argument("--view", metavar="HTML", help="write an interactive view of the map with the scan poses")
    m.set_defaults(func=cmd_map)
    return p


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.version:
            from ombrix import __version__

            print(__version__)
            return 0
        if not args.command:
            parser.print_help()
            return 2
        return args.func(args)
    except CliError as e:
        print(f"ombrix: error: {e}", file=sys.stderr)
        return 2 if isinstance(e, UsageError) else 1
    except KeyboardInterrupt:
        print("ombrix: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # a bug or a refused operation: still one line, no traceback
        print(f"ombrix: error: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
