"""Chunked reading of PLY and PCD point clouds: the points of a file, a block of rows at a time.

The values are those the whole-file readers give (same conversions: every PLY colour property is divided by
255, a PCD ``rgb``/``rgba`` field is a packed 0x00RRGGBB colour, a missing normal or colour component is 0),
so a computation over the chunks sees the same numbers as one over ``ombrix.load``.

Layouts that cannot be walked row by row -- PCD ``binary_compressed``, a PLY vertex element with list
properties, or binary elements with lists before the vertices -- raise :class:`NotStreamable`; callers then
fall back to a whole-file read.
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import BinaryIO, Iterator

import numpy as np

ROWS = 1 << 18  # rows per chunk: 6 MiB of float64 positions


class NotStreamable(Exception):
    """The file's layout needs a whole-file read."""


class BadFile(Exception):
    """The header cannot be read (the whole-file reader gives the precise reason)."""


@dataclass
class Chunk:
    points: np.ndarray  # (n, 3) float64
    normals: np.ndarray | None = None
    colors: np.ndarray | None = None


@dataclass
class _Layout:
    count: int
    body_offset: int
    binary: bool
    dtype: np.dtype | None = None  # binary rows
    columns: dict = field(default_factory=dict)  # ascii: name -> token column
    ncols: int = 0  # ascii tokens per row
    skip_rows: int = 0  # ascii: lines of earlier elements
    has_normals: bool = False
    has_colors: bool = False
    kind: str = "ply"
    f32_columns: frozenset = frozenset()  # ascii pcd: columns of 4-byte floats (read as float32, as the reader does)
    color_type: str = "F"  # pcd packed colour field type


_PLY_TYPES = {
    "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
    "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
    "float": "f4", "float32": "f4", "double": "f8", "float64": "f8",
}
_NAMES = (("x", "y", "z"), ("nx", "ny", "nz"), ("red", "green", "blue"))
_PCD_NAMES = (("x", "y", "z"), ("normal_x", "normal_y", "normal_z"))


def _header_lines(f: BinaryIO, end_marker, limit=1 << 20):
    lines = []
    total = 0
    while True:
        line = f.readline(limit)
        total += len(line)
        if not line or total > limit:
            raise BadFile("header not terminated")
        lines.append(line)
        if end_marker(line):
            return lines, total


def _ply_layout(f: BinaryIO) -> _Layout:
    if f.read(3) not in (b"ply",):
        raise BadFile("not a PLY file")
    f.seek(0)
    lines, offset = _header_lines(f, lambda l: l.strip() == b"end_header")
    fmt = None
    elements = []  # [name, count, [(name, type, is_list)]]
    for raw in lines[1:-1]:
        tok = raw.decode("latin-1").split()
        if not tok:
            continue
        if tok[0] == "format":
            fmt = tok[1] if len(tok) > 1 else None
        elif tok[0] == "element" and len(tok) >= 3:
            elements.append([tok[1], int(tok[2]), []])
        elif tok[0] == "property" and elements:
            if len(tok) >= 5 and tok[1] == "list":
                elements[-1][2].append((tok[4], tok[3], True))
            elif len(tok) >= 3:
                if tok[1] not in _PLY_TYPES:
                    raise BadFile(f"unknown property type {tok[1]}")
                elements[-1][2].append((tok[2], tok[1], False))
    if fmt not in ("ascii", "binary_little_endian", "binary_big_endian"):
        raise BadFile("unknown PLY format")
    vi = next((i for i, e in enumerate(elements) if e[0] == "vertex"), None)
    if vi is None:
        raise BadFile("no vertex element")
    _, count, props = elements[vi]
    names = [p[0] for p in props]
    if "x" not in names or any(p[2] for p in props):
        raise NotStreamable("vertex element without x or with list properties")
    has_normals, has_colors = "nx" in names, "red" in names
    lay = _Layout(count=count, body_offset=offset, binary=fmt != "ascii", has_normals=has_normals,
                  has_colors=has_colors)
    if lay.binary:
        end = "<" if fmt == "binary_little_endian" else ">"
        skip = 0
        for name, n, eprops in elements[:vi]:
            if any(p[2] for p in eprops):
                raise NotStreamable("list properties before the vertices")
            skip += n * sum(np.dtype(_PLY_TYPES[p[1]]).itemsize for p in eprops)
        lay.body_offset += skip
        lay.dtype = np.dtype([(f"p{k}", end + _PLY_TYPES[t]) for k, (_, t, _) in enumerate(props)])
        lay.columns = {n: f"p{k}" for k, n in enumerate(names)}
    else:
        lay.skip_rows = sum(e[1] for e in elements[:vi])
        lay.columns = {n: k for k, n in enumerate(names)}
        lay.ncols = len(names)
    return lay


def _pcd_layout(f: BinaryIO) -> _Layout:
    lines, offset = _header_lines(f, lambda l: l.split()[:1] == [b"DATA"])
    head = {}
    for raw in lines:
        tok = raw.decode("latin-1").split()
        if tok and not tok[0].startswith("#"):
            head[tok[0].upper()] = tok[1:]
    try:
        fields = head["FIELDS"]
        sizes = [int(s) for s in head.get("SIZE", ["4"] * len(fields))]
        types = head.get("TYPE", ["F"] * len(fields))
        counts = [int(c) for c in head.get("COUNT", ["1"] * len(fields))]
        points = int(head["POINTS"][0]) if "POINTS" in head else int(head["WIDTH"][0]) * int(
            head.get("HEIGHT", ["1"])[0])
        data = head["DATA"][0].lower()
    except (KeyError, ValueError, IndexError):
        raise BadFile("incomplete PCD header") from None
    if not (len(fields) == len(sizes) == len(types) == len(counts)):
        raise BadFile("PCD header fields disagree")
    if data == "binary_compressed":
        raise NotStreamable("binary_compressed")
    if data not in ("ascii", "binary") or any(n not in fields for n in "xyz"):
        raise BadFile("unusable PCD header")
    lay = _Layout(count=points, body_offset=offset, binary=data == "binary", kind="pcd")
    lay.has_normals = "normal_x" in fields
    color = next((fn for fn in fields if fn in ("rgb", "rgba")), None)
    lay.has_colors = color is not None
    kinds = {"F": "f", "I": "i", "U": "u"}
    if lay.binary:
        dt = []
        for k, (fn, s, t, c) in enumerate(zip(fields, sizes, types, counts)):
            if t not in kinds:
                raise BadFile(f"unknown PCD type {t}")
            base = "<" + kinds[t] + str(s)
            dt.append((f"f{k}", base, (c,)) if c > 1 else (f"f{k}", base))
        lay.dtype = np.dtype(dt)
        firsts: dict[str, tuple[str, bool]] = {}  # name -> (row field, several values per point)
        for k, fn in enumerate(fields):
            firsts.setdefault(fn, (f"f{k}", counts[k] > 1))
        lay.columns = firsts
    else:
        col = 0
        f32: set[int] = set()
        for k, fn in enumerate(fields):
            lay.columns.setdefault(fn, col)
            if types[k] == "F" and sizes[k] == 4:
                f32.update(range(col, col + counts[k]))
            col += counts[k]
        lay.ncols = col
        lay.f32_columns = frozenset(f32)
    if color is not None:
        lay.color_type = types[fields.index(color)]
    return lay


def _unpack_rgb(packed: np.ndarray) -> np.ndarray:
    u = packed.astype(np.uint32)
    return np.stack([((u >> 16) & 0xFF), ((u >> 8) & 0xFF), (u & 0xFF)], axis=1).astype(np.float64) / 255.0


def _binary_chunks(f: BinaryIO, lay: _Layout, rows: int) -> Iterator[np.ndarray]:
    f.seek(lay.body_offset)
    assert lay.dtype is not None, "a binary layout has its row dtype"
    left = lay.count
    size = lay.dtype.itemsize
    while left > 0:
        n = min(rows, left)
        buf = f.read(n * size)
        if len(buf) < n * size:
            raise BadFile("file ends before its declared points")
        yield np.frombuffer(buf, dtype=lay.dtype)
        left -= n


def _ascii_chunks(f: BinaryIO, lay: _Layout, rows: int) -> Iterator[np.ndarray]:
    f.seek(lay.body_offset)
    skipped = 0
    while skipped < lay.skip_rows:
        line = f.readline()
        if not line:
            raise BadFile("file ends before its vertices")
        if line.strip():
            skipped += 1
    left = lay.count
    while left > 0:
        lines: list[bytes] = []
        while len(lines) < min(rows, left):
            line = f.readline()
            if not line:
                raise BadFile("file ends before its declared points")
            if line.strip():
                lines.append(line)
        tokens = b" ".join(lines).split()
        if len(tokens) != len(lines) * lay.ncols:
            raise BadFile("a row has the wrong number of values")
        yield np.array(tokens, dtype=object).reshape(len(lines), lay.ncols)
        left -= len(lines)


def _number_columns(tok: np.ndarray, cols, f32=frozenset()) -> np.ndarray:
    out = np.zeros((tok.shape[0], 3))
    for c, col in enumerate(cols):
        if col is not None:
            v = np.array([float(t) for t in tok[:, col]], dtype=np.float64)
            # a 4-byte float field holds float32 values (decimal -> double -> float32: the same value
            # except for decimal strings within a double rounding error of a float32 tie)
            out[:, c] = v.astype(np.float32) if col in f32 else v
    return out


def _ascii_pcd_colors(tok: np.ndarray, col: int, ftype: str) -> np.ndarray:
    packed = np.empty(tok.shape[0], dtype=np.uint32)
    for i, t in enumerate(tok[:, col]):
        if t.isdigit():
            packed[i] = int(t)
        elif ftype == "F":
            packed[i] = np.float32(float(t)).view(np.uint32)
        else:
            packed[i] = int(float(t))
    return _unpack_rgb(packed)


def _field(rows: np.ndarray, column) -> np.ndarray:
    name, multi = column
    v = rows[name]
    return (v[:, 0] if multi else v).astype(np.float64)


def _decode_binary(rows: np.ndarray, lay: _Layout) -> Chunk:
    n = rows.shape[0]
    if lay.kind == "ply":
        def ply_trio(names, colour=False):
            out = np.zeros((n, 3))
            for c, nm in enumerate(names):
                if nm in lay.columns:
                    v = rows[lay.columns[nm]].astype(np.float64)
                    out[:, c] = v / 255.0 if colour else v
            return out

        return Chunk(ply_trio(_NAMES[0]), ply_trio(_NAMES[1]) if lay.has_normals else None,
                     ply_trio(_NAMES[2], True) if lay.has_colors else None)

    def pcd_trio(names):
        out = np.zeros((n, 3))
        for c, nm in enumerate(names):
            if nm in lay.columns:
                out[:, c] = _field(rows, lay.columns[nm])
        return out

    colors = None
    if lay.has_colors:
        cname = "rgb" if "rgb" in lay.columns else "rgba"
        name, multi = lay.columns[cname]
        raw = rows[name][:, 0] if multi else rows[name]
        colors = _unpack_rgb(np.ascontiguousarray(raw).view(np.uint32))
    return Chunk(pcd_trio(_PCD_NAMES[0]), pcd_trio(_PCD_NAMES[1]) if lay.has_normals else None, colors)


def _decode_ascii(tok: np.ndarray, lay: _Layout) -> Chunk:
    def cols(names):
        return [lay.columns.get(nm) for nm in names]

    if lay.kind == "ply":
        colors = _number_columns(tok, cols(_NAMES[2])) / 255.0 if lay.has_colors else None
        return Chunk(_number_columns(tok, cols(_NAMES[0])),
                     _number_columns(tok, cols(_NAMES[1])) if lay.has_normals else None, colors)
    colors = None
    if lay.has_colors:
        cname = "rgb" if "rgb" in lay.columns else "rgba"
        colors = _ascii_pcd_colors(tok, lay.columns[cname], lay.color_type)
    f32 = lay.f32_columns
    return Chunk(_number_columns(tok, cols(_PCD_NAMES[0]), f32),
                 _number_columns(tok, cols(_PCD_NAMES[1]), f32) if lay.has_normals else None, colors)


def layout(path: str | os.PathLike) -> _Layout:
    ext = os.path.splitext(str(path))[1].lower()
    with open(path, "rb") as f:
        if ext == ".ply":
            return _ply_layout(f)
        if ext == ".pcd":
            return _pcd_layout(f)
    raise NotStreamable(f"{ext or 'no extension'}: only PLY and PCD are read in chunks")


def read_chunks(path: str | os.PathLike, rows: int = ROWS) -> Iterator[Chunk]:
    """Yields the file's points (with normals and colours when it has them) in file order, `rows` at a time."""
    lay = layout(path)
    with open(path, "rb") as f:
        if lay.binary:
            for block in _binary_chunks(f, lay, rows):
                yield _decode_binary(block, lay)
        else:
            for tok in _ascii_chunks(f, lay, rows):
                yield _decode_ascii(tok, lay)
