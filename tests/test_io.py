import math
import os
import shutil
import struct
import subprocess
import threading
import time

import numpy as np
import pytest

from helpers import ROOT, UNDER_ASAN, arr, cloud, run_python
from ombrix.cpu.pybind import geometry, io

PointCloud = geometry.PointCloud
TriangleMesh = geometry.TriangleMesh


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def ply(header_lines, body=b"", eol="\n"):
    head = eol.join(["ply", *header_lines, "end_header"]) + eol
    return head.encode() + (body if isinstance(body, bytes) else body.encode())


def xyz_bytes(text):
    return io.read_point_cloud_from_bytes(text if isinstance(text, bytes) else text.encode(), format="mem::xyz")


def color_bytes(c):
    c = np.nan_to_num(np.clip(np.asarray(c, dtype=np.float64), 0, 1), nan=0.0)
    return np.floor(c * 255 + 0.5)


# ---- module surface ----


def test_function_order_and_signatures():
    names = [n for n in io.__all__ if callable(getattr(io, n)) and not isinstance(getattr(io, n), type)]
    assert names == [
        "read_file_geometry_type",
        "read_point_cloud",
        "read_point_cloud_from_bytes",
        "write_point_cloud",
        "write_point_cloud_to_bytes",
        "read_triangle_mesh",
        "write_triangle_mesh",
    ]
    assert io.write_point_cloud.__text_signature__ == (
        '(filename, pointcloud, format="auto", write_ascii=False, compressed=False, print_progress=False)'
    )
    assert io.write_triangle_mesh.__text_signature__ == (
        "(filename, mesh, write_ascii=False, compressed=False, write_vertex_normals=True, "
        "write_vertex_colors=False, write_triangle_uvs=False, print_progress=False)"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda p: io.read_point_cloud(p, format=1),
        lambda p: io.read_point_cloud(p, remove_nan_points=1),
        lambda p: io.read_point_cloud(p, print_progress=None),
        lambda p: io.write_point_cloud(p, TriangleMesh()),
        lambda p: io.write_point_cloud(p, PointCloud(), compressed="no"),
        lambda p: io.write_triangle_mesh(p, PointCloud()),
        lambda p: io.write_triangle_mesh(p, TriangleMesh(), write_triangle_uvs=0),
        lambda p: io.read_triangle_mesh(p, enable_post_processing=1),
        lambda p: io.read_point_cloud_from_bytes(bytearray(b"1 2 3"), format="mem::xyz"),
        lambda p: io.read_point_cloud_from_bytes(memoryview(b"1 2 3")),
        lambda p: io.write_point_cloud_to_bytes(PointCloud(), write_ascii=1),
        lambda p: io.read_point_cloud(b"/tmp/x.xyz"),
        lambda p: io.read_file_geometry_type(3),
    ],
)
def test_argument_type_errors(tmp_path, call):
    with pytest.raises(TypeError):
        call(str(tmp_path / "a.ply"))
    assert list(tmp_path.iterdir()) == []


def test_path_like_objects(tmp_path):
    c = cloud([[1, 2, 3]])
    p = tmp_path / "a.ply"
    assert io.write_point_cloud(p, c) is True
    assert len(io.read_point_cloud(p).points) == 1
    assert io.read_file_geometry_type(p) == io.CONTAINS_POINTS
    m = TriangleMesh()
    m.vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    m.triangles = [[0, 1, 2]]
    assert io.write_triangle_mesh(tmp_path / "m.ply", m) is True
    assert len(io.read_triangle_mesh(tmp_path / "m.ply").triangles) == 1

    class BytesPath:
        def __fspath__(self):
            return b"/tmp/a.ply"

    with pytest.raises(TypeError):
        io.read_point_cloud(BytesPath())
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object"):
        io.write_point_cloud(5, c)

    # Names that cannot exist still select the format and never raise.
    assert io.read_file_geometry_type("\ud800.xyz") == io.CONTAINS_POINTS
    assert len(io.read_point_cloud("\ud800.ply").points) == 0
    assert io.write_point_cloud(str(tmp_path / "\ud800.ply"), c) is True  # any bytes name a file on Linux
    undecodable = os.fsdecode(b"\xff.xyz")  # surrogate-escaped bytes round-trip to the same file
    assert io.write_point_cloud(os.path.join(tmp_path, undecodable), c) is True
    assert os.path.exists(os.path.join(os.fsencode(tmp_path), b"\xff.xyz"))
    assert len(io.read_point_cloud(os.path.join(tmp_path, undecodable)).points) == 1

    class Broken:
        def __fspath__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        io.read_triangle_mesh(Broken())


# ---- format selection ----


def test_extension_decides_and_explicit_names_are_case_sensitive(tmp_path):
    p = write(tmp_path / "scan.XYZ", "1 2 3\n")
    assert len(io.read_point_cloud(p).points) == 1
    assert len(io.read_point_cloud(p, format="XYZ").points) == 0
    assert len(io.read_point_cloud(p, format="xyz").points) == 1
    q = write(tmp_path / "other.bin", "1 2 3\n")
    assert len(io.read_point_cloud(q, format="xyz").points) == 1
    for name in ("noext", "a.txt", "end."):
        assert len(io.read_point_cloud(write(tmp_path / name, "1 2 3\n")).points) == 0
    (tmp_path / "run.1").mkdir()
    assert len(io.read_point_cloud(write(tmp_path / "run.1" / "points", "1 2 3\n")).points) == 0
    dot = write(tmp_path / ".ply", ply(["format ascii 1.0", "element vertex 1", "property float x"], "4\n"))
    assert arr(io.read_point_cloud(dot).points).tolist() == [[4, 0, 0]]


def test_unreadable_files_give_empty_results(tmp_path):
    (tmp_path / "dir.ply").mkdir()
    (tmp_path / "dir.xyz").mkdir()
    for name in ("missing.ply", "missing.xyz", "dir.ply", "dir.xyz"):
        assert len(io.read_point_cloud(tmp_path / name).points) == 0
    assert len(io.read_triangle_mesh(tmp_path / "dir.ply").vertices) == 0
    assert io.read_file_geometry_type(tmp_path / "dir.ply") == io.CONTENTS_UNKNOWN
    bad = write(tmp_path / "bad.xyz", b"1 2 3\n\xff\xfe 4 5 6\n")
    assert len(io.read_point_cloud(bad).points) == 0  # files must be valid UTF-8
    assert len(io.read_point_cloud(str(tmp_path / "a\0b.xyz")).points) == 0
    if hasattr(os, "mkfifo"):
        os.mkfifo(tmp_path / "fifo.xyz")
        assert len(io.read_point_cloud(tmp_path / "fifo.xyz").points) == 0  # returns at once


def test_writers_report_failure(tmp_path):
    c = cloud([[1, 2, 3]])
    assert io.write_point_cloud(tmp_path / "no" / "such.ply", c) is False
    assert io.write_point_cloud(tmp_path / "a.txt", c) is False
    assert io.write_point_cloud(tmp_path / "a.ply", c, format="PLY") is False
    assert io.write_point_cloud(str(tmp_path / "a\0.xyz"), c) is False
    assert io.write_point_cloud(tmp_path / "empty.ply", PointCloud()) is False
    assert not (tmp_path / "empty.ply").exists()
    assert io.write_point_cloud(tmp_path / "empty.xyz", PointCloud()) is True
    assert (tmp_path / "empty.xyz").read_bytes() == b""
    assert io.write_triangle_mesh(tmp_path / "m.ply", TriangleMesh()) is False
    m = TriangleMesh()
    m.vertices = [[0, 0, 0]]
    assert io.write_triangle_mesh(tmp_path / "m.xyz", m) is False
    assert not (tmp_path / "m.ply").exists() and not (tmp_path / "m.xyz").exists()
    assert list(tmp_path.iterdir()) == [tmp_path / "empty.xyz"]


def test_read_file_geometry_type(tmp_path):
    assert io.read_file_geometry_type(tmp_path / "missing.xyz") == io.CONTAINS_POINTS
    assert io.read_file_geometry_type(tmp_path / "missing.ply") == io.CONTENTS_UNKNOWN
    assert io.read_file_geometry_type(tmp_path / "x.obj") == io.CONTENTS_UNKNOWN
    cases = [
        (["element vertex 0", "property float x"], io.CONTENTS_UNKNOWN),
        (["element vertex 2", "property float x"], io.CONTAINS_POINTS),
        (["element vertex 2", "property float x", "element face 1", "property list uchar int vertex_index"],
         io.CONTAINS_TRIANGLES),
        (["element vertex 2", "element face 0", "property list uchar int vertex_indices"], io.CONTAINS_POINTS),
        (["element face 3", "property int vertex_indices"], io.CONTAINS_TRIANGLES),
        (["element vertex 2", "element face 3", "property int other"], io.CONTAINS_POINTS),
    ]
    for lines, want in cases:
        p = write(tmp_path / "h.ply", ply(["format binary_little_endian 1.0", *lines]))  # no body needed
        got = io.read_file_geometry_type(p)
        assert got == want and repr(got) == repr(want), lines
    assert io.read_file_geometry_type(write(tmp_path / "b.ply", b"ply\nformat ascii 1.0\n")) == io.CONTENTS_UNKNOWN


# ---- XYZ ----


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1 2 3 4 x\n5 6 7\n", [[1, 2, 3], [5, 6, 7]]),
        ("1 2 abc\n1 2\n3 4 5\n", [[3, 4, 5]]),
        ("1 2 3\r\n4 5 6\r\n", [[1, 2, 3], [4, 5, 6]]),
        ("1 2 3\n4 5 6", [[1, 2, 3], [4, 5, 6]]),
        ("1\x0b2 3 4\n", [[1, 3, 4]]),
        ("\t 1\f2   3 \r\n\n", [[1, 2, 3]]),
        ("- 1 2\n7x 1.5mm 2.0,\n", [[7, 1.5, 2]]),
        ("+1e2 .5 5.\n1e400 -1e400 1e-400\n", [[100, 0.5, 5], [math.inf, -math.inf, 0]]),
        ("Inf -INFINITY 0\n", [[math.inf, -math.inf, 0]]),
        ("1,2,3\n", []),
    ],
)
def test_xyz_reader(text, expected):
    assert arr(xyz_bytes(text).points).tolist() == expected


def test_xyz_nan_spellings():
    got = arr(xyz_bytes("NAN nan(ind) -nan(ind)\n-NaN(snan) nanx 1\n").points)
    assert np.isnan(got[:, :2]).all() and got[1, 2] == 1
    assert np.signbit(got[0]).tolist() == [False, False, True]
    assert np.signbit(got[1]).tolist() == [True, False, False]
    assert bits(got[0])[1] == 0x7FF8000000000000 and bits(got[0])[2] == 0xFFF8000000000000


def test_xyz_writer_text_and_byte_api(tmp_path):
    c = cloud([[1, -0.0, 2.5], [2.0**-11, -1e-12, 1e20], [math.nan, -math.nan, -math.inf]])
    expected = (
        b"1.0000000000 -0.0000000000 2.5000000000\n"
        b"0.0004882812 -0.0000000000 100000000000000000000.0000000000\n"
        b"nan -nan -inf\n"
    )
    assert io.write_point_cloud_to_bytes(c, format="mem::xyz") == expected
    assert io.write_point_cloud(tmp_path / "c.xyz", c, write_ascii=True) is True
    assert (tmp_path / "c.xyz").read_bytes() == expected
    for fmt in ("auto", "xyz", "MEM::XYZ"):
        with pytest.raises(ValueError) as e:
            io.write_point_cloud_to_bytes(c, format=fmt)
        assert str(e.value) == "unsupported byte format: " + fmt


def test_read_from_bytes_formats_and_decoding():
    assert len(io.read_point_cloud_from_bytes(b"1 2 3\n").points) == 0
    assert len(io.read_point_cloud_from_bytes(b"1 2 3\n", format="xyz").points) == 0
    assert arr(xyz_bytes(b"1 2 3\n").points).tolist() == [[1, 2, 3]]
    # Invalid UTF-8 becomes U+FFFD: a token of it alone does not convert,
    # after a number it is cut off by the prefix search.
    got = io.read_point_cloud_from_bytes(b"\xff 1 2\n7 8 9\xff\n", format="mem::xyz")
    assert arr(got.points).tolist() == [[7, 8, 9]]

    class B(bytes):
        pass

    assert len(io.read_point_cloud_from_bytes(B(b"1 2 3"), "mem::xyz").points) == 1


def test_xyz_round_trip(tmp_path):
    rng = np.random.default_rng(3)
    pts = rng.normal(scale=[1, 1e3, 1e-3], size=(500, 3))
    pts[0] = [math.nan, math.inf, -math.inf]
    pts[1] = [-math.nan, 0.0, -0.0]
    c = cloud(pts)
    assert io.write_point_cloud(tmp_path / "p.xyz", c) is True
    back = arr(io.read_point_cloud(tmp_path / "p.xyz").points)
    assert back.shape == pts.shape
    assert np.array_equal(np.signbit(back[:2]), np.signbit(pts[:2]))
    assert np.array_equal(back[:2], pts[:2], equal_nan=True)
    expected = np.array([[float(f"{v:.10f}") for v in row] for row in pts[2:]])
    assert np.array_equal(back[2:], expected)


def test_postprocess_flags(tmp_path):
    pts = [[0, 0, 0], [math.nan, 1, 1], [1, math.inf, 1], [2, 2, -math.inf], [3, 3, 3]]
    nrm = [[float(i), 0, 0] for i in range(5)]
    col = [[i / 10, 0, 0] for i in range(5)]
    p = tmp_path / "c.ply"
    io.write_point_cloud(p, cloud(pts, nrm, col))
    for nan, inf, keep in [(False, False, [0, 1, 2, 3, 4]), (True, False, [0, 2, 3, 4]), (False, True, [0, 1, 4]),
                           (True, True, [0, 4])]:
        c = io.read_point_cloud(p, remove_nan_points=nan, remove_infinite_points=inf)
        assert np.array_equal(arr(c.points), np.asarray(pts)[keep], equal_nan=True)
        assert arr(c.normals)[:, 0].tolist() == [float(i) for i in keep]
        assert np.array_equal(arr(c.colors)[:, 0] * 255, color_bytes(np.asarray(col)[keep, 0]))
    c = xyz_bytes("nan 1 2\n3 4 5\ninf 0 0\n")
    c2 = io.read_point_cloud_from_bytes(b"nan 1 2\n3 4 5\ninf 0 0\n", "mem::xyz", True, True)
    assert len(c.points) == 3 and arr(c2.points).tolist() == [[3, 4, 5]]


# ---- PLY writing ----


def test_ascii_ply_text(tmp_path):
    c = cloud([[0.1, 1234567, 0.0001], [-0.0, 1e-5, 100000]], [[0, 0, 1], [math.nan, math.inf, -math.inf]],
              [[1.0, 0.5, -0.2], [math.nan, 2, 0.25]])
    p = tmp_path / "a.ply"
    assert io.write_point_cloud(p, c, write_ascii=True) is True
    assert p.read_bytes() == (
        b"ply\nformat ascii 1.0\ncomment Created by ombrix\nelement vertex 2\n"
        b"property double x\nproperty double y\nproperty double z\n"
        b"property double nx\nproperty double ny\nproperty double nz\n"
        b"property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
        b"0.1 1.23457e+06 0.0001 0 0 1 255 128 0\n"
        b"-0 1e-05 100000 nan inf -inf 0 255 64\n"
    )


def test_binary_ply_layout_and_partial_attributes(tmp_path):
    c = cloud([[1, 2, 3], [4, 5, 6]], normals=[[0, 0, 1]], colors=[[1, 0, 0], [0, 1, 0]])
    p = tmp_path / "b.ply"
    assert io.write_point_cloud(p, c) is True
    head = (
        b"ply\nformat binary_little_endian 1.0\ncomment Created by ombrix\nelement vertex 2\n"
        b"property double x\nproperty double y\nproperty double z\n"
        b"property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n"
    )
    body = struct.pack("<3d3B", 1, 2, 3, 255, 0, 0) + struct.pack("<3d3B", 4, 5, 6, 0, 255, 0)
    assert p.read_bytes() == head + body


def test_mesh_ply_layout(tmp_path):
    m = TriangleMesh()
    m.vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    m.triangles = [[0, 1, -1]]
    m.vertex_normals = [[0, 0, 1]] * 3
    p = tmp_path / "m.ply"
    assert io.write_triangle_mesh(p, m, write_ascii=True, write_vertex_normals=False) is True
    assert p.read_bytes() == (
        b"ply\nformat ascii 1.0\ncomment Created by ombrix\nelement vertex 3\n"
        b"property double x\nproperty double y\nproperty double z\n"
        b"element face 1\nproperty list uchar uint vertex_indices\nend_header\n"
        b"0 0 0\n1 0 0\n0 1 0\n3 0 1 4294967295\n"
    )
    m.triangles = np.zeros((0, 3), dtype=np.int32)
    assert io.write_triangle_mesh(p, m, write_ascii=True) is True
    assert b"property double nz\nelement face 0\nproperty list uchar uint vertex_indices\n" in p.read_bytes()
    assert len(io.read_triangle_mesh(p).vertex_normals) == 3


@pytest.mark.parametrize("ascii", [False, True])
def test_point_cloud_ply_round_trip(tmp_path, ascii):
    rng = np.random.default_rng(5)
    pts = rng.normal(size=(300, 3)) * 1000
    nrm = rng.normal(size=(300, 3))
    col = rng.uniform(-0.1, 1.1, size=(300, 3))
    c = cloud(pts, nrm, col)
    p = tmp_path / "r.ply"
    assert io.write_point_cloud(p, c, write_ascii=ascii) is True
    back = io.read_point_cloud(p)
    if ascii:
        np.testing.assert_allclose(arr(back.points), pts, rtol=5e-6)
        np.testing.assert_allclose(arr(back.normals), nrm, rtol=5e-6, atol=1e-300)
    else:
        assert np.array_equal(bits(arr(back.points)), bits(pts))
        assert np.array_equal(bits(arr(back.normals)), bits(nrm))
    assert np.array_equal(arr(back.colors) * 255, color_bytes(col))
    assert np.array_equal(np.round(arr(back.colors) * 255), color_bytes(col))


@pytest.mark.parametrize("ascii", [False, True])
def test_mesh_ply_round_trip(tmp_path, ascii):
    rng = np.random.default_rng(9)
    m = TriangleMesh()
    m.vertices = rng.uniform(-1, 1, size=(50, 3))
    m.triangles = rng.integers(0, 50, size=(80, 3), dtype=np.int32)
    m.compute_vertex_normals()
    m.vertex_colors = rng.uniform(0, 1, size=(50, 3))
    p = tmp_path / "m.ply"
    assert io.write_triangle_mesh(p, m, write_ascii=ascii, write_vertex_colors=True) is True
    assert io.read_file_geometry_type(p) == io.CONTAINS_TRIANGLES
    back = io.read_triangle_mesh(p)
    assert np.array_equal(arr(back.triangles), arr(m.triangles))
    if ascii:
        np.testing.assert_allclose(arr(back.vertices), arr(m.vertices), rtol=5e-6, atol=1e-300)
    else:
        assert np.array_equal(bits(arr(back.vertices)), bits(arr(m.vertices)))
        assert np.array_equal(bits(arr(back.vertex_normals)), bits(arr(m.vertex_normals)))
    assert np.array_equal(arr(back.vertex_colors) * 255, color_bytes(arr(m.vertex_colors)))
    assert len(back.triangle_normals) == 0
    io.write_triangle_mesh(p, m, write_ascii=ascii, write_vertex_normals=False)
    back = io.read_triangle_mesh(p)
    assert len(back.vertex_normals) == 0 and len(back.vertex_colors) == 0 and len(back.triangles) == 80


# ---- PLY files written by other programs ----


TYPES = [("char", "b"), ("uchar", "B"), ("int16", "h"), ("ushort", "H"), ("int", "i"), ("uint32", "I"),
         ("float32", "f"), ("double", "d")]


@pytest.mark.parametrize("endian", ["<", ">"])
def test_binary_ply_all_types_and_extra_elements(tmp_path, endian):
    name = "binary_little_endian" if endian == "<" else "binary_big_endian"
    props = [f"property {t} p{i}" for i, (t, _) in enumerate(TYPES)]
    lines = [
        f"format {name} 1.0",
        "comment made elsewhere",
        "obj_info scanner 7",
        "element vertex 2",
        "property float x",
        "property uint8 y",
        "property int16 z",
        "property float nx",
        "property float nz",
        "property float red",
        "property float green",
        "property float blue",
        "property double intensity",
        "element camera 1",
        *props,
        "property list uchar float ratios",
        "element face 0",
        "property list uchar int vertex_indices",
    ]
    rows = struct.pack(endian + "fBhff3fd", 1.5, 200, -300, 0.5, -1, 1.0, 0.5, 0.0, 9) + struct.pack(
        endian + "fBhff3fd", -2.25, 0, 32767, 0, 0, 0.25, 0, 1, 9
    )
    camera = struct.pack(endian + "".join(c for _, c in TYPES), -1, 2, -3, 4, -5, 6, 7.5, 8.5)
    camera += struct.pack(endian + "B2f", 2, 0.5, 0.25)
    p = write(tmp_path / "v.ply", ply(lines, rows + camera + b"trailing bytes are ignored", eol="\r\n"))
    c = io.read_point_cloud(p)
    assert arr(c.points).tolist() == [[1.5, 200, -300], [-2.25, 0, 32767]]
    assert arr(c.normals).tolist() == [[0.5, 0, -1], [0, 0, 0]]  # no ny: second component stays 0
    assert arr(c.colors).tolist() == [[1 / 255, 0.5 / 255, 0], [0.25 / 255, 0, 1 / 255]]
    m = io.read_triangle_mesh(p)
    assert arr(m.vertices).tolist() == arr(c.points).tolist() and len(m.triangles) == 0
    # One byte short anywhere in the declared data makes the file unreadable.
    q = write(tmp_path / "short.ply", ply(lines, (rows + camera)[:-1], eol="\r\n"))
    assert len(io.read_point_cloud(q).points) == 0 and len(io.read_triangle_mesh(q).vertices) == 0


BINARY_LAYOUTS = [
    # (vertex properties in file order, as (name, type code)); x y z and red green blue side by side, split
    # apart, or with a property repeated (the later value wins)
    [("x", "T"), ("y", "T"), ("z", "T"), ("red", "T"), ("green", "T"), ("blue", "T")],
    [("x", "T"), ("red", "T"), ("y", "T"), ("green", "T"), ("z", "T"), ("blue", "T")],
    [("x", "T"), ("y", "T"), ("z", "T"), ("nx", "T"), ("ny", "T"), ("nz", "T"), ("red", "T"), ("green", "T"),
     ("blue", "T"), ("x", "T")],
    [("blue", "T"), ("red", "T"), ("green", "T"), ("z", "T"), ("y", "T"), ("x", "T"), ("alpha", "T")],
]


@pytest.mark.parametrize("layout", range(len(BINARY_LAYOUTS)))
@pytest.mark.parametrize("type_name,code", TYPES)
@pytest.mark.parametrize("endian", ["<", ">"])
def test_binary_ply_columns_match_numpy(tmp_path, layout, type_name, code, endian):
    """Every binary vertex column, of every type, either byte order and several layouts, reads back as NumPy's
    float64 conversion of the stored values (colours divided by 255)."""
    props = BINARY_LAYOUTS[layout]
    n = 600  # more than one decoding block
    rng = np.random.default_rng(len(props) * 31 + len(code))
    dt = np.dtype([(f"f{i}", endian + code) for i in range(len(props))])
    rec = np.zeros(n, dtype=dt)
    for i in range(len(props)):
        if code in "fd":
            rec[f"f{i}"] = rng.normal(size=n) * 100
        else:
            info = np.iinfo(np.dtype(code))
            rec[f"f{i}"] = rng.integers(info.min, info.max, size=n, endpoint=True)
    name = "binary_little_endian" if endian == "<" else "binary_big_endian"
    lines = [f"format {name} 1.0", f"element vertex {n}", *(f"property {type_name} {p}" for p, _ in props)]
    c = io.read_point_cloud(write(tmp_path / "t.ply", ply(lines, rec.tobytes())))

    def column(prop):
        last = max(i for i, (p, _) in enumerate(props) if p == prop)
        return rec[f"f{last}"].astype(np.float64)

    assert arr(c.points).tobytes() == np.column_stack([column(a) for a in "xyz"]).tobytes()
    if any(p == "nx" for p, _ in props):
        assert arr(c.normals).tobytes() == np.column_stack([column(a) for a in ("nx", "ny", "nz")]).tobytes()
    colours = np.column_stack([column(a) for a in ("red", "green", "blue")]) / 255.0
    assert arr(c.colors).tobytes() == colours.tobytes()


def test_ascii_ply_layouts_agree(tmp_path):
    lines = ["format ascii 1.0", "element vertex 3", "property float x", "property float y", "property float z",
             "element face 1", "property list uchar int vertex_indices"]
    a = io.read_triangle_mesh(write(tmp_path / "a.ply", ply(lines, "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")))
    b = io.read_triangle_mesh(write(tmp_path / "b.ply", ply(lines, "0 0 0 1 0 0 0 1 0 3 0 1 2")))
    c = io.read_triangle_mesh(write(tmp_path / "c.ply", ply(lines, "\n".join("0 0 0 1 0 0 0 1 0 3 0 1 2".split()),
                                                            eol="\r\n")))
    for m in (b, c):
        assert arr(m.vertices).tolist() == arr(a.vertices).tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
        assert arr(m.triangles).tolist() == arr(a.triangles).tolist() == [[0, 1, 2]]


@pytest.mark.parametrize(
    "header, x",
    [
        (["format ascii 2.0"], 5),
        (["format ascii"], 5),
        (["format binary 1.0"], None),
        (["format"], None),
        (["format ascii 1.0", "comment \xe9"], 5),
        ([], None),
        (["format ascii 1.0", "element vertex -1"], None),
        (["format ascii 1.0", "element vertex 1.0"], None),
        (["format ascii 1.0", "element vertex +"], None),
        (["format ascii 1.0", "element vertex"], None),
        (["format ascii 1.0", "element vertex 99999999999999999999"], None),
        (["format ascii 1.0", "element vertex +1 extra"], 5),
        (["format ascii 1.0", "property float w", "element vertex 1"], None),
        (["format ascii 1.0", "element vertex 1", "property int64 w"], None),
        (["format ascii 1.0", "element vertex 1", "property Float w"], None),
        (["format ascii 1.0", "element vertex 1", "property float"], None),
        (["format ascii 1.0", "element vertex 1", "property list uchar w"], None),
        (["format ascii 1.0", "element vertex 1", "unknown keyword", "", "property float w extra"], 6),
    ],
)
def test_ply_header_rules(tmp_path, header, x):
    lines = list(header)
    if not any(line.startswith("element vertex") for line in lines):
        lines.append("element vertex 1")
    lines += ["property float x"]
    p = write(tmp_path / "h.ply", ply(lines, "5 6\n"))
    got = arr(io.read_point_cloud(p).points).tolist()
    assert got == ([[x, 0, 0]] if x is not None else [])


@pytest.mark.parametrize(
    "data",
    [
        b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header",  # no line feed after end_header
        b"ply\nformat ascii 1.0\ncomment \xff\xfe\nelement vertex 1\nproperty float x\nend_header\n1\n",
        b"plyx\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n",
        b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n\xff\n",
        b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1,5\n",
        b"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nend_header\n1\n",
        b"ply\nformat ascii 1.0\nelement point 1\nproperty float x\nend_header\n1\n",
        b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float y\nend_header\n1\n",
        b"ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nend_header\n",
    ],
)
def test_unreadable_ply(tmp_path, data):
    p = write(tmp_path / "u.ply", data)
    assert len(io.read_point_cloud(p).points) == 0
    assert len(io.read_triangle_mesh(p).vertices) == 0


def test_ply_tolerated_variants(tmp_path):
    # White space around the first line, CR line ends, nan spellings in ASCII bodies.
    p = write(tmp_path / "v.ply", b" ply \t\r\r\nformat ascii 1.0\r\nelement vertex 1\r\nproperty float x\r\n"
                                  b"property float y\r\nend_header\r\n-NaN +1e3 extra tokens are ignored")
    got = arr(io.read_point_cloud(p).points)
    assert np.isnan(got[0, 0]) and np.signbit(got[0, 0]) and got[0, 1:].tolist() == [1000, 0]


# ---- meshes from PLY ----


def mesh_file(tmp_path, faces, vertices=((0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)), face_prop="vertex_indices",
              faces_first=False):
    v_lines = [f"element vertex {len(vertices)}", "property float x", "property float y", "property float z"]
    f_lines = [f"element face {len(faces)}", f"property list uchar int {face_prop}"]
    v_body = "".join(" ".join(map(str, v)) + "\n" for v in vertices)
    f_body = "".join(" ".join(map(str, [len(f), *f])) + "\n" for f in faces)
    lines = ["format ascii 1.0", *(f_lines + v_lines if faces_first else v_lines + f_lines)]
    body = f_body + v_body if faces_first else v_body + f_body
    return write(tmp_path / "f.ply", ply(lines, body))


@pytest.mark.parametrize(
    "faces, kwargs, expected",
    [
        ([[0, 1, 2, 3]], {}, [[0, 1, 2], [0, 2, 3]]),
        ([[0, 1, 2], [], [0, 2, 3]], {}, [[0, 1, 2], [0, 2, 3]]),
        ([[0, 1, 2, 3]], {"face_prop": "vertex_index"}, [[0, 1, 2], [0, 2, 3]]),
        ([[0, 1, 2, 3]], {"face_prop": "corners"}, []),
        ([[3, 2, 1]], {"faces_first": True}, [[3, 2, 1]]),
        # L shape (counter-clockwise): the first corner of every search is an ear.
        ([[0, 1, 2, 3, 4, 5]], {"vertices": ((0, 0, 0), (2, 0, 0), (2, 1, 0), (1, 1, 0), (1, 2, 0), (0, 2, 0))},
         [[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 5]]),
        # Concave: the reflex corner at position 1 is skipped.
        ([[0, 1, 2, 3]], {"vertices": ((0, 0, 0), (1, 1, 0), (2, 0, 0), (1, 3, 0))}, [[1, 2, 3], [0, 1, 3]]),
    ],
)
def test_mesh_faces(tmp_path, faces, kwargs, expected):
    m = io.read_triangle_mesh(mesh_file(tmp_path, faces, **kwargs))
    assert arr(m.triangles).tolist() == expected
    assert len(m.vertices) == len(kwargs.get("vertices", range(4)))


@pytest.mark.parametrize(
    "faces, vertices",
    [
        ([[0, -1, 2]], None),
        ([[0, 1, 4]], None),
        ([[0, 1]], None),
        ([[0, 1, 2, 3]], ((0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0))),
        ([[0, 1.5, 2]], None),
        ([[0, 1, "nan"]], None),
        ([[0, 1, 4294967296]], None),
    ],
)
def test_mesh_face_failures(tmp_path, faces, vertices):
    kwargs = {"vertices": vertices} if vertices else {}
    m = io.read_triangle_mesh(mesh_file(tmp_path, faces, **kwargs))
    assert len(m.vertices) == 0 and len(m.triangles) == 0


def test_mesh_reader_keeps_attributes_and_negative_zero(tmp_path):
    lines = ["format ascii 1.0", "element vertex 3", "property double x", "property double y", "property double z",
             "property float nx", "property float ny", "property float nz", "property uchar red",
             "property uchar green", "property uchar blue", "element face 1", "property list int uint vertex_indices"]
    body = "0 0 0 0 0 1 255 0 0\n1 0 0 0 0 1 0 255 0\n0 1 0 0 0 1 0 0 51\n3 -0 1 2.0\n"
    m = io.read_triangle_mesh(write(tmp_path / "a.ply", ply(lines, body)))
    assert arr(m.triangles).tolist() == [[0, 1, 2]]
    assert arr(m.vertex_normals).tolist() == [[0, 0, 1]] * 3
    assert arr(m.vertex_colors).tolist() == [[1, 0, 0], [0, 1, 0], [0, 0, 0.2]]
    assert io.read_point_cloud(tmp_path / "a.ply").has_colors()


# ---- hostile input ----


def test_declared_counts_beyond_the_body_fail_without_allocating(tmp_path):
    huge = 10**12
    files = {
        "bin.ply": ply(["format binary_little_endian 1.0", f"element vertex {huge}", "property double x",
                        "property double nx", "property double red"], b"\0" * 64),
        "asc.ply": ply(["format ascii 1.0", f"element vertex {huge}", "property float x"], "1 2 3\n"),
        "later.ply": ply(["format binary_big_endian 1.0", "element vertex 1", "property float x",
                          f"element junk {2**64 - 1}", "property uchar a"], b"\0" * 8),
        "list.ply": ply(["format binary_little_endian 1.0", "element vertex 1", "property float x",
                         "element face 1", "property list uint int vertex_indices"],
                        struct.pack("<fI", 1, 0xFFFFFFFF) + b"\0" * 16),
        "alist.ply": ply(["format ascii 1.0", "element vertex 1", "property float x", "element face 1",
                          "property list uchar int vertex_indices"], "1\n1e300 0 0 0\n"),
    }
    for name, data in files.items():
        write(tmp_path / name, data)
    code = f"""
import resource, time
from ombrix.cpu.pybind import io
names = {sorted(files)!r}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
sizes = [(len(io.read_point_cloud({str(tmp_path)!r} + '/' + n).points),
          len(io.read_triangle_mesh({str(tmp_path)!r} + '/' + n).vertices)) for n in names]
print(sizes, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, time.perf_counter() - t)
"""
    sizes, grown_kb, seconds = run_python(code).decode().rsplit(" ", 2)
    assert sizes.replace(" ", "") == "[(0,0),(0,0),(0,0),(0,0),(0,0)]"
    assert int(grown_kb) < 50_000 and float(seconds) < 5


def test_huge_polygon_is_bounded_in_time(tmp_path):
    n = 60_000
    ang = np.linspace(0, 2 * np.pi, n, endpoint=False)
    verts = np.stack([np.cos(ang), np.sin(ang), np.zeros(n)], axis=1)
    lines = ["format binary_little_endian 1.0", f"element vertex {n}", "property double x", "property double y",
             "property double z", "element face 2", "property list uint int vertex_indices"]
    body = verts.astype("<f8").tobytes() + struct.pack("<I", 4) + struct.pack("<4i", 0, 1, 2, 3)
    body += struct.pack("<I", n) + np.arange(n, dtype="<i4").tobytes()
    p = write(tmp_path / "big.ply", ply(lines, body))
    t = time.perf_counter()
    m = io.read_triangle_mesh(p)
    # About 3 s in a release build; the sanitizer build runs this loop some 15 times slower.
    assert time.perf_counter() - t < (150 if UNDER_ASAN else 30)
    assert len(m.vertices) == 0  # given up: the ear search would take too long


def test_fuzz_targets(tmp_path):
    if shutil.which("clang++") is None:
        pytest.skip("clang++ not available")
    # The targets carry their own sanitizer runtime: a preloaded one (scripts/asan-test.sh) must not reach them.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    probe = write(tmp_path / "probe.cpp", 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }')
    if subprocess.run(["clang++", "-fsanitize=fuzzer", str(probe), "-o", str(tmp_path / "probe")],
                      capture_output=True, env=env).returncode != 0:
        pytest.skip("clang++ cannot link libFuzzer here")
    out = subprocess.run([str(ROOT / "fuzz" / "run.sh"), "10"], capture_output=True, timeout=900, env=env)
    log = out.stdout.decode(errors="replace") + out.stderr.decode(errors="replace")
    assert out.returncode == 0, log[-4000:]
    assert log.count("Done ") == 6, log[-4000:]  # ply xyz pcd obj stl off


# ---- threads ----


def test_write_point_cloud_keeps_cloud_borrowed(tmp_path):
    """Another thread's write method is refused while the cloud is being written."""
    reads_ok = 0
    for size in (1_000_000, 3_000_000, 8_000_000):
        c = cloud(np.random.default_rng(1).random((size, 3)))
        result = {}
        started = threading.Event()

        def work():
            started.set()
            result["ok"] = io.write_point_cloud(tmp_path / "big.ply", c, write_ascii=True)

        t = threading.Thread(target=work)
        t.start()
        started.wait()
        errors = []
        while t.is_alive() and not errors:
            try:
                c.normalize_normals()  # a write method that changes nothing
            except RuntimeError as e:
                errors.append(str(e))
                reads_ok += len(c.points) == size and c.has_points()  # shared borrows still work
        t.join()
        assert result["ok"] is True
        if errors:
            assert errors == ["Already borrowed"] and reads_ok == 1
            c.normalize_normals()  # released afterwards
            back = io.read_point_cloud(tmp_path / "big.ply")
            assert len(back.points) == size
            return
    pytest.fail("the write finished before the main thread could try to change the cloud")


@pytest.mark.parametrize("op", ["read", "write"])
def test_point_cloud_file_calls_release_the_gil(tmp_path, op):
    """The main thread keeps running Python code while another thread reads or writes a cloud."""
    c = cloud(np.random.default_rng(2).random((1_000_000, 3)))
    p = tmp_path / "g.xyz"
    assert io.write_point_cloud(p, c) is True
    span = {}

    def work():
        span["start"] = time.perf_counter()
        if op == "read":
            span["n"] = len(io.read_point_cloud(p).points)
        else:
            span["n"] = len(c.points) if io.write_point_cloud(p, c) else -1
        span["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=work)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    assert span["n"] == 1_000_000
    inside = [span["start"], *(x for x in ticks if span["start"] < x < span["end"]), span["end"]]
    # Holding the GIL through the call would stop the loop for nearly all of it.
    longest_stall = max(b - a for a, b in zip(inside, inside[1:]))
    assert longest_stall < 0.5 * (span["end"] - span["start"])
