"""Loading and saving with reasons: ``ombrix.load`` and ``ombrix.save``.

The ``io`` module keeps its quiet convention (an empty geometry or ``False`` on
any problem); these functions use the same format table and readers but say
what went wrong.
"""
from __future__ import annotations

import errno
import os
import stat
from typing import NamedTuple, Union

from ombrix.cpu.pybind import geometry as _geometry
from ombrix.cpu.pybind import io as _io

Geometry = Union[_geometry.PointCloud, _geometry.TriangleMesh]


class FileFormatError(ValueError):
    """The file's content cannot be read as the format it claims to be (or the format is unknown)."""


class FileFormat(NamedTuple):
    """One row of the format table."""

    name: str
    extensions: tuple
    holds: tuple  # of "points", "normals", "colors", "triangles"
    reads_clouds: bool  # io.read_point_cloud reads it
    reads_meshes: bool  # io.read_triangle_mesh reads it
    writes_clouds: bool
    writes_meshes: bool


def formats() -> tuple:
    """The file formats, as the io functions, load/save and the command-line tool know them."""
    return tuple(FileFormat(*row) for row in _io._formats())


def extensions() -> list:
    """Every known file extension, with its dot (".ply", ...)."""
    return ["." + e for f in formats() for e in f.extensions]


def _format_key(path: str, format: str) -> str:
    if format != "auto":
        return format
    ext = os.path.splitext(path)[1]
    return ext.lower() if ext else "(none)"


def _unknown_format(path: str, format: str) -> FileFormatError:
    known = ", ".join(f.name for f in formats())
    if format != "auto":
        return FileFormatError(f"unknown format {format!r} (known: {known})")
    return FileFormatError(f"unsupported file type {_format_key(path, format)} for {path} (known: {known})")


def _check_readable(path: str) -> None:
    """Raises the OSError of a file that cannot be read; a FIFO or device is refused without blocking."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(mode):
        raise FileFormatError(f"{path} is not a regular file")


def load(path, *, format: str = "auto", remove_non_finite: bool = False) -> Geometry:
    """Reads a point cloud or a triangle mesh, whichever the file holds (a file with faces is a mesh).

    ``format`` is a format name ("ply", "pcd", "xyz", "obj", "stl", "off") or "auto" for the
    file's extension. ``remove_non_finite`` drops cloud points with a NaN or infinite coordinate
    (organised PCD scans mark missing returns with NaN).

    Raises FileNotFoundError, IsADirectoryError or PermissionError for the file itself, and
    FileFormatError (a ValueError) with the reason when its content cannot be read.
    """
    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(path).__name__}")
    if format != "auto" and not any(f.name == format for f in formats()):
        raise _unknown_format(path, format)
    _check_readable(path)
    geom, reason, file_problem = _io._load(path, format, bool(remove_non_finite))
    if geom is not None:
        return geom
    if reason is None:
        raise _unknown_format(path, format)
    if file_problem:
        raise OSError(errno.EIO, f"cannot read {path}: {reason}")
    fmt = format if format != "auto" else _format_key(path, format).lstrip(".")
    raise FileFormatError(f"{path}: {fmt.upper()} content cannot be read: {reason}")


def save(path, geometry: Geometry, *, format: str = "auto", ascii: bool = False, compressed: bool = False,
         float64: bool = False) -> None:
    """Writes a point cloud or a triangle mesh; the file's extension (or ``format``) picks the format.

    ``ascii`` chooses the text encoding of PLY, PCD and STL (OBJ, OFF and XYZ are text only);
    ``compressed`` writes PCD as binary_compressed. PCD stores coordinates and normals as float32,
    the format's custom; ``float64=True`` stores them as float64 for an exact round trip.

    Raises FileFormatError (a ValueError) when the format is unknown or cannot hold the geometry
    (a mesh as PCD, a cloud as STL), and OSError with the reason when the file cannot be written.
    """
    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(path).__name__}")
    if not isinstance(geometry, (_geometry.PointCloud, _geometry.TriangleMesh)):
        raise TypeError(f"geometry must be a PointCloud or a TriangleMesh, not {type(geometry).__name__}")
    ok, reason, err = _io._save(path, geometry, format, bool(ascii), bool(compressed), bool(float64))
    if ok:
        return
    if reason is None:
        raise _unknown_format(path, format)
    if err:
        raise OSError(err, f"cannot write {path}: {reason}", path)
    raise FileFormatError(f"cannot save to {path}: {reason}")
