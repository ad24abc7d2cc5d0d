"""ombrix.load / ombrix.save: geometry by content, exceptions with reasons, and the one format table."""
import errno
import os

import numpy as np
import pytest

import ombrix
from helpers import cloud
from ombrix.cpu.pybind import geometry, io
from ombrix.fileio import formats


def test_format_table():
    rows = {f.name: f for f in formats()}
    assert list(rows) == ["xyz", "ply", "pcd", "obj", "stl", "off"]
    assert rows["pcd"].extensions == ("pcd",) and "triangles" not in rows["pcd"].holds
    assert rows["stl"].holds == ("points", "triangles")
    # io.read_point_cloud reads the cloud formats, io.read_triangle_mesh the mesh formats.
    assert [n for n, f in rows.items() if f.reads_clouds] == ["xyz", "ply", "pcd"]
    assert [n for n, f in rows.items() if f.reads_meshes] == ["ply", "obj", "stl", "off"]
    assert issubclass(ombrix.FileFormatError, ValueError)
    assert "_load" not in io.__all__ and "_formats" not in io.__all__


def test_load_decides_by_content(tmp_path):
    (tmp_path / "cloud.obj").write_text("v 0 0 0\nv 1 2 3\n")
    (tmp_path / "mesh.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    ply_cloud = b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nelement face 0\n" \
                b"property list uchar int vertex_indices\nend_header\n5\n"
    (tmp_path / "cloud.ply").write_bytes(ply_cloud)
    c = ombrix.load(tmp_path / "cloud.obj")
    assert isinstance(c, geometry.PointCloud) and np.asarray(c.points).tolist() == [[0, 0, 0], [1, 2, 3]]
    m = ombrix.load(str(tmp_path / "mesh.obj"))
    assert isinstance(m, geometry.TriangleMesh) and np.asarray(m.triangles).tolist() == [[0, 1, 2]]
    c = ombrix.load(tmp_path / "cloud.ply")
    assert isinstance(c, geometry.PointCloud) and np.asarray(c.points).tolist() == [[5, 0, 0]]
    # An explicit format overrides the extension.
    os.rename(tmp_path / "mesh.obj", tmp_path / "mesh.txt")
    assert isinstance(ombrix.load(tmp_path / "mesh.txt", format="obj"), geometry.TriangleMesh)


def test_remove_non_finite(tmp_path):
    c = cloud([[1, 2, 3], [np.nan, 0, 0], [0, np.inf, 0], [4, 5, 6]], colors=np.full((4, 3), 0.5))
    ombrix.save(tmp_path / "c.ply", c)
    got = ombrix.load(tmp_path / "c.ply", remove_non_finite=True)
    assert np.asarray(got.points).tolist() == [[1, 2, 3], [4, 5, 6]] and len(got.colors) == 2
    assert len(ombrix.load(tmp_path / "c.ply").points) == 4


def test_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        ombrix.load(tmp_path / "missing.pcd")
    (tmp_path / "dir.ply").mkdir()
    with pytest.raises(IsADirectoryError):
        ombrix.load(tmp_path / "dir.ply")
    if hasattr(os, "mkfifo"):
        os.mkfifo(tmp_path / "fifo.pcd")
        with pytest.raises(ombrix.FileFormatError, match="not a regular file"):
            ombrix.load(tmp_path / "fifo.pcd")  # at once, without waiting for a writer
    locked = tmp_path / "locked.pcd"
    locked.write_text("x")
    locked.chmod(0)
    if os.access(locked, os.R_OK):  # running as root: permissions are not enforced
        pytest.skip("permission checks do not apply to this user")
    with pytest.raises(PermissionError):
        ombrix.load(locked)


def test_format_errors(tmp_path):
    (tmp_path / "a.txt").write_text("1 2 3\n")
    with pytest.raises(ombrix.FileFormatError, match=r"unsupported file type \.txt .*known: xyz, ply, pcd, obj"):
        ombrix.load(tmp_path / "a.txt")
    with pytest.raises(ombrix.FileFormatError, match="unknown format 'PLY'"):
        ombrix.load(tmp_path / "a.txt", format="PLY")
    (tmp_path / "bad.ply").write_bytes(b"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nend_header\n1\n")
    with pytest.raises(ombrix.FileFormatError, match="bad.ply: PLY content cannot be read: the body"):
        ombrix.load(tmp_path / "bad.ply")
    (tmp_path / "bad.xyz").write_bytes(b"1 2 3\n\xff\n")
    with pytest.raises(ombrix.FileFormatError, match="not valid UTF-8"):
        ombrix.load(tmp_path / "bad.xyz")


def test_save_errors(tmp_path):
    c = cloud([[1, 2, 3]])
    with pytest.raises(OSError) as e:
        ombrix.save(tmp_path / "no" / "such" / "c.ply", c)
    assert e.value.errno == errno.ENOENT and "cannot write" in str(e.value)
    with pytest.raises(ombrix.FileFormatError, match="stl files hold no point clouds"):
        ombrix.save(tmp_path / "c.stl", c)
    with pytest.raises(ombrix.FileFormatError, match="pcd files hold no triangle meshes"):
        ombrix.save(tmp_path / "m.pcd", geometry.TriangleMesh())
    with pytest.raises(ombrix.FileFormatError, match="the cloud has no points"):
        ombrix.save(tmp_path / "e.pcd", geometry.PointCloud())
    with pytest.raises(ombrix.FileFormatError, match="the mesh has no vertices"):
        ombrix.save(tmp_path / "e.obj", geometry.TriangleMesh())
    with pytest.raises(ombrix.FileFormatError, match="unsupported file type .txt"):
        ombrix.save(tmp_path / "c.txt", c)
    with pytest.raises(TypeError):
        ombrix.save(tmp_path / "c.ply", "not a geometry")
    assert sorted(p.name for p in tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["a.pcd", "a.obj", "a.stl", "a.off"])
def test_io_functions_use_the_table(tmp_path, name):
    m = geometry.TriangleMesh()
    m.vertices = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
    m.triangles = np.array([[0, 1, 2]], dtype=np.int32)
    c = cloud([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    path = tmp_path / name
    is_cloud_format = name.endswith(".pcd")
    assert io.write_point_cloud(path, c) is is_cloud_format
    assert io.write_triangle_mesh(path, m) is (not is_cloud_format)
    assert len(io.read_point_cloud(path).points) == (3 if is_cloud_format else 0)
    assert len(io.read_triangle_mesh(path).triangles) == (0 if is_cloud_format else 1)
    want = io.CONTAINS_POINTS if is_cloud_format else io.CONTAINS_TRIANGLES
    assert io.read_file_geometry_type(path) == want
    assert io.read_file_geometry_type(tmp_path / ("missing" + name)) == io.CONTENTS_UNKNOWN
