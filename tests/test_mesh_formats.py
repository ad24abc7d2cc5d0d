"""OBJ, STL and OFF meshes (and PLY beside them): round trips, polygons, files written by trimesh, reasons."""
import struct

import numpy as np
import pytest

from helpers import arr, same_bits
import ombrix
from ombrix.cpu.pybind import geometry, io

MESH_FORMATS = ["ply", "obj", "stl", "off"]


def make_mesh(normals=True, colors=True):
    # A tetrahedron plus a quad's worth of vertices; coordinates exact in float32, listed in
    # the order in which the triangles first use them (so STL's corner merge gives them back).
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.5], [-0.25, 2.5, 0.125], [3, -1, 0.5]])
    t = np.array([[0, 1, 2], [0, 1, 3], [1, 2, 3], [2, 3, 4], [4, 5, 0]], dtype=np.int32)
    m = geometry.TriangleMesh()
    m.vertices = v
    m.triangles = t
    if normals:
        n = np.random.default_rng(0).normal(size=v.shape)
        m.vertex_normals = n / np.linalg.norm(n, axis=1, keepdims=True)
    if colors:
        m.vertex_colors = np.random.default_rng(1).uniform(size=v.shape)
    return m


HOLDS = {"ply": (True, True), "obj": (True, True), "stl": (False, False), "off": (True, True)}


@pytest.mark.parametrize("fmt", MESH_FORMATS)
@pytest.mark.parametrize("ascii", [False, True])
def test_round_trip(tmp_path, fmt, ascii):
    m = make_mesh()
    path = tmp_path / f"m.{fmt}"
    ombrix.save(path, m, ascii=ascii)
    back = ombrix.load(path)
    assert isinstance(back, geometry.TriangleMesh)
    assert same_bits(back.vertices, m.vertices) and np.array_equal(arr(back.triangles), arr(m.triangles))
    has_normals, has_colors = HOLDS[fmt]
    # io.write_triangle_mesh writes normals by default and colours on request; ombrix.save writes both.
    assert back.has_vertex_normals() == has_normals and back.has_vertex_colors() == has_colors
    if has_normals and not (fmt == "ply" and ascii):  # ASCII PLY keeps six significant digits
        assert same_bits(back.vertex_normals, m.vertex_normals)
    if has_colors and fmt != "ply":  # PLY stores colours as bytes
        assert same_bits(back.vertex_colors, m.vertex_colors)
    assert io.write_triangle_mesh(tmp_path / f"io.{fmt}", m, write_ascii=ascii)
    again = io.read_triangle_mesh(tmp_path / f"io.{fmt}")
    assert same_bits(again.vertices, m.vertices) and np.array_equal(arr(again.triangles), arr(m.triangles))
    assert io.read_file_geometry_type(path) == io.CONTAINS_TRIANGLES


def test_stl_stores_float32_and_facet_normals(tmp_path):
    m = make_mesh(normals=False, colors=False)
    m.vertices = arr(m.vertices) + 0.1  # not exact in float32
    ombrix.save(tmp_path / "m.stl", m)
    back = ombrix.load(tmp_path / "m.stl")
    assert same_bits(back.vertices, arr(m.vertices).astype(np.float32))
    m.compute_triangle_normals()
    assert np.allclose(arr(back.triangle_normals), arr(m.triangle_normals), atol=1e-6)
    ombrix.save(tmp_path / "a.stl", m, ascii=True)  # decimal text: exact
    assert same_bits(ombrix.load(tmp_path / "a.stl").vertices, m.vertices)


def quad_files():
    # The same convex quadrilateral (counter-clockwise seen from +z) in each format.
    return {
        "ply": b"ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
               b"element face 1\nproperty list uchar int vertex_indices\nend_header\n"
               b"0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n",
        "obj": b"# quad\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n",
        "off": b"OFF\n# quad\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n",
    }


@pytest.mark.parametrize("fmt", ["obj", "off"])
def test_polygons_are_triangulated_as_in_ply(tmp_path, fmt):
    files = quad_files()
    (tmp_path / "q.ply").write_bytes(files["ply"])
    (tmp_path / f"q.{fmt}").write_bytes(files[fmt])
    ref = io.read_triangle_mesh(tmp_path / "q.ply")
    got = io.read_triangle_mesh(tmp_path / f"q.{fmt}")
    assert arr(got.triangles).tolist() == arr(ref.triangles).tolist() == [[0, 1, 2], [0, 2, 3]]
    assert same_bits(got.vertices, ref.vertices)


def test_obj_corner_forms_negative_indices_and_colours(tmp_path):
    text = ("mtllib x.mtl\no thing\nv 0 0 0 1 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nvt 0 0\nvn 0 0 1\nvn 0 0 -1\n"
            "g side\nusemtl red\ns off\nf 1/1/2 2//2 -1/1\nf -3//1 -2 -1\nl 1 2\n")
    (tmp_path / "a.obj").write_text(text)
    m = io.read_triangle_mesh(tmp_path / "a.obj")
    assert arr(m.triangles).tolist() == [[0, 1, 2], [0, 1, 2]]
    assert arr(m.vertex_colors).tolist() == [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert arr(m.vertex_normals).tolist() == [[0, 0, 1], [0, 0, -1], [0, 0, 0]]  # a later corner wins


def test_stl_corners_merge_by_exact_bits(tmp_path):
    tri = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    facets = [tri, [(1, 0, 0), (0, 1, 0), (1, 1, 0)], [(-0.0, 0, 0), (1, 0, 0), (0, 0, 1)]]
    body = b"".join(struct.pack("<3f", 0, 0, 1) + b"".join(struct.pack("<3f", *c) for c in f) + b"\0\0"
                    for f in facets)
    (tmp_path / "b.stl").write_bytes(b"solid but binary".ljust(80, b" ") + struct.pack("<I", 3) + body)
    m = io.read_triangle_mesh(tmp_path / "b.stl")
    # -0.0 differs from 0.0 in its bits: a vertex of its own.
    assert arr(m.vertices).tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 0, 0], [0, 0, 1]]
    assert arr(m.triangles).tolist() == [[0, 1, 2], [1, 2, 3], [4, 1, 5]]
    assert np.signbit(arr(m.vertices)[4, 0])


trimesh = pytest.importorskip("trimesh")


def trimesh_reference(path):
    return trimesh.load(path, process=False, force="mesh")


@pytest.mark.parametrize("fmt", ["obj", "stl", "stl_ascii", "off", "ply"])
def test_files_written_by_trimesh(tmp_path, fmt):
    src = trimesh.creation.icosphere(subdivisions=2)
    src.vertices = src.vertices * [1.0, 2.0, 0.5] + 0.125
    ext = fmt.split("_")[0]
    path = tmp_path / f"t.{ext}"
    data = src.export(file_type="stl_ascii" if fmt == "stl_ascii" else ext)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    ref = trimesh_reference(path)
    got = ombrix.load(path)
    assert isinstance(got, geometry.TriangleMesh)
    gv, gt = arr(got.vertices), arr(got.triangles)
    if ext == "stl":
        # trimesh keeps every facet corner; ours merged them: the same corners, triangle by triangle.
        assert np.array_equal(gv[gt], np.asarray(ref.vertices)[np.asarray(ref.faces)])
        assert len(gv) == len(np.unique(np.asarray(ref.vertices), axis=0)) == len(src.vertices)
    else:
        assert np.array_equal(gv, np.asarray(ref.vertices)) and np.array_equal(gt, np.asarray(ref.faces))
    if got.has_vertex_normals():  # the file had "vn" lines, which trimesh reads too
        assert np.allclose(arr(got.vertex_normals), np.asarray(ref.vertex_normals), atol=1e-6)


MESH_ERRORS = [
    ("obj", b"v 0 0 0\nv 1 0 0\nf 1 2\n", "line 3: a face needs at least 3 corners, this one has 2"),
    ("obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "line 4: vertex 4 does not exist (3 vertices)"),
    ("obj", b"v 0 0 0\nf 1 2 -3\n", "line 2: bad vertex reference '-3'"),
    ("obj", b"v 0 0 zero\n", "line 1: 'zero' is not a number"),
    ("obj", b"v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nf 1 2 3 4\n", "line 5: the polygon cannot be split"),
    ("off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n", "vertex 2 of 3: unexpected end of file"),
    ("off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n", "face 0: vertex 7 does not exist (3 vertices)"),
    ("off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n4 0 1 2\n", "face 0 of 1: declares 4 corners, the line has 3"),
    ("off", b"4OFF\n", "not an OFF file: it starts with '4OFF'"),
    ("stl", b"\0" * 80 + struct.pack("<I", 2) + b"\0" * 60,
     "binary STL declares 2 triangles (184 bytes), the file has 144 bytes"),
    ("stl", b"solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\n",
     "line 6: a facet needs 3 vertices, this one has 2"),
    ("stl", b"solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n", "ASCII STL ends inside a facet"),
    ("stl", b"solid x\nfacet normal 0 0 1\nendfacet\n", "line 3: 'endfacet' without a complete loop"),
    ("stl", b"hello", "not an STL file"),
]


@pytest.mark.parametrize("fmt, data, reason", MESH_ERRORS, ids=[r for _, _, r in MESH_ERRORS])
def test_errors_have_reasons(tmp_path, fmt, data, reason):
    p = tmp_path / f"bad.{fmt}"
    p.write_bytes(data)
    with pytest.raises(ombrix.FileFormatError, match="bad") as e:
        ombrix.load(p)
    assert reason in str(e.value)
    assert len(io.read_triangle_mesh(p).vertices) == 0  # the io convention: empty, no exception
    assert io.read_file_geometry_type(p) == io.CONTENTS_UNKNOWN


def test_writers_refuse_triangles_naming_missing_vertices(tmp_path):
    m = make_mesh()
    m.triangles = np.array([[0, 1, 9]], dtype=np.int32)
    for fmt in ("obj", "stl", "off"):
        with pytest.raises(ombrix.FileFormatError, match="triangle 0 refers to vertex 9 of 6"):
            ombrix.save(tmp_path / f"m.{fmt}", m)
        assert io.write_triangle_mesh(tmp_path / f"m.{fmt}", m) is False
        assert not (tmp_path / f"m.{fmt}").exists()
