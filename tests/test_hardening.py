"""Hostile inputs: no call may abort the interpreter, misread numbers, ignore arguments or hang.

One table per cause; each row is a call that used to abort, misread or hang.
"""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from helpers import TESTS, UNDER_ASAN, cloud, needs_bad_alloc, run_python, subprocess_env
from ombrix.cpu.pybind import geometry, utility
from ombrix.cpu.pybind.pipelines import registration as reg

# "At once": far below the seconds a walk over the sequence would take (longer under the sanitizer build).
AT_ONCE = 0.5 if UNDER_ASAN else 0.05

HUGE = np.broadcast_to(np.zeros(3), (10**12, 3))  # 24 TB of zeros, zero bytes of memory
HUGE_I = np.broadcast_to(np.zeros(3, np.int32), (10**12, 3))


def _mesh():
    return geometry.TriangleMesh()


# ---- oversized sequences: the length is checked before anything is allocated ----

WRONG_LENGTH = [
    ("translate", lambda n: geometry.PointCloud().translate(range(n))),
    ("rotation_xyz", lambda n: geometry.get_rotation_matrix_from_xyz(range(n))),
    ("quaternion", lambda n: geometry.get_rotation_matrix_from_quaternion(range(n))),
    ("scale_center", lambda n: geometry.PointCloud().scale(2.0, range(n))),
    ("voxel_color", lambda n: geometry.Voxel([0, 0, 0], range(n))),
    ("voxel_grid_index_set", lambda n: setattr(geometry.Voxel(), "grid_index", range(n))),
    ("vector_append", lambda n: utility.Vector3dVector().append(range(n))),
    ("vector_insert", lambda n: utility.Vector3iVector().insert(0, range(n))),
]


@pytest.mark.parametrize("name,call", WRONG_LENGTH, ids=[c[0] for c in WRONG_LENGTH])
@pytest.mark.parametrize("n", [5 * 10**7, 10**12, 2**62])
def test_wrong_length_fails_at_once(name, call, n):
    t = time.perf_counter()
    with pytest.raises(TypeError):
        call(n)
    assert time.perf_counter() - t < AT_ONCE


@pytest.mark.parametrize("n", [10**12, 2**62])
def test_wrong_length_value_matches_nothing_at_once(n):
    v = utility.Vector3dVector(np.zeros((2, 3)))
    t = time.perf_counter()
    assert v.count(range(n)) == 0
    with pytest.raises(TypeError, match="value not found"):
        v.remove(range(n))
    assert geometry.Voxel(range(n)).grid_index.tolist() == [0, 0, 0]
    assert time.perf_counter() - t < AT_ONCE


def test_bad_item_still_reported_before_wrong_length():
    with pytest.raises(TypeError, match="cannot be converted to float"):
        geometry.PointCloud().translate([1.0, "x"])
    with pytest.raises(TypeError):
        geometry.Voxel(["a", 1])
    with pytest.raises(TypeError):
        utility.Vector3dVector().count([1, 2, "z", 4])


# ---- allocations that cannot be made raise MemoryError, never abort ----

HUGE_CALLS = [
    ("points_setter", lambda: setattr(geometry.PointCloud(), "points", HUGE)),
    ("normals_setter", lambda: setattr(geometry.PointCloud(), "normals", HUGE)),
    ("mesh_vertices", lambda: setattr(_mesh(), "vertices", HUGE)),
    ("mesh_triangles", lambda: setattr(_mesh(), "triangles", HUGE_I)),
    ("Vector3dVector", lambda: utility.Vector3dVector(HUGE)),
    ("Vector3iVector", lambda: utility.Vector3iVector(HUGE_I)),
    ("extend", lambda: utility.Vector3dVector().extend(HUGE)),
    ("IntVector", lambda: utility.IntVector(range(2**62))),
    ("DoubleVector", lambda: utility.DoubleVector(range(10**12))),
    ("feature_data", lambda: setattr(reg.Feature(), "data", np.broadcast_to(np.zeros(1), (2**20, 2**26)))),
    ("kdtree_matrix", lambda: geometry.KDTreeFlann(np.broadcast_to(np.zeros(1), (2**20, 2**26)))),
    ("IntVector_extend", lambda: utility.IntVector().extend(range(10**12))),  # was: iterated 10**12 items
    ("DoubleVector_extend", lambda: utility.DoubleVector([1.0]).extend(range(2**62))),
]


@needs_bad_alloc
@pytest.mark.parametrize("name,call", HUGE_CALLS, ids=[c[0] for c in HUGE_CALLS])
def test_impossible_allocation_is_memory_error(name, call):
    with pytest.raises(MemoryError):
        call()


# ---- huge sequences that can only be 1-D are refused before NumPy converts them (found by tests/fuzz_api.py:
# each took seconds to minutes under the GIL, deaf to Ctrl-C) ----

FLAT_SEQUENCES = [
    ("points_setter", TypeError, lambda r: setattr(geometry.PointCloud(), "points", r)),
    ("correspondence_set", TypeError, lambda r: setattr(reg.RegistrationResult(), "correspondence_set", r)),
    ("Vector3dVector", TypeError, lambda r: utility.Vector3dVector(r)),
    ("from_points", ValueError, lambda r: geometry.KDTreeFlann.from_points(r)),
    ("query_knn", ValueError, lambda r: geometry.KDTreeFlann.from_points(np.zeros((4, 3))).query_knn(r, 1)),
]


@pytest.mark.parametrize("name,error,call", FLAT_SEQUENCES, ids=[c[0] for c in FLAT_SEQUENCES])
def test_flat_sequence_refused_at_once(name, error, call):
    t = time.perf_counter()
    with pytest.raises(error):
        call(range(5 * 10**7))
    with pytest.raises(error):
        call([1.0, 2.0, 3.0])  # same answer as before for a small one
    assert time.perf_counter() - t < AT_ONCE


def test_vector_equality_with_other_length_is_immediate():
    t = time.perf_counter()
    assert not (utility.DoubleVector([1.0]) == range(10**12))
    assert utility.IntVector([1, 2]) != range(2**62)
    assert utility.IntVector([0, 1]) == range(2)
    assert time.perf_counter() - t < AT_ONCE


@needs_bad_alloc
def test_guard_leaves_object_usable_after_memory_error():
    p = cloud([[1, 2, 3]])
    with pytest.raises(MemoryError):
        p.points = HUGE
    assert np.asarray(p.points).tolist() == [[1, 2, 3]]
    p.points = np.ones((2, 3))  # no borrow left behind
    assert len(p.points) == 2


# ---- byte order: a non-native float64 array is read by value ----

def _be(a):
    return np.asarray(a, dtype=np.float64).astype(">f8")


def _rot():
    return geometry.get_rotation_matrix_from_xyz([0.1, 0.2, 0.3])


def _t4():
    t = np.eye(4)
    t[:3, :3] = _rot()
    t[:3, 3] = [1, 2, 3]
    return t


BYTE_ORDER = [
    ("translate", lambda a: cloud([[1, 2, 3]]).translate(a([1.0, 2.0, 3.0])).points),
    ("rotate", lambda a: cloud([[1, 2, 3]]).rotate(a(_rot()), a([0.0, 0.0, 0.0])).points),
    ("transform", lambda a: cloud([[1, 2, 3]]).transform(a(_t4())).points),
    ("rotation_xyz", lambda a: geometry.get_rotation_matrix_from_xyz(a([0.1, 0.2, 0.3]))),
    ("axis_angle", lambda a: geometry.get_rotation_matrix_from_axis_angle(a([0.1, 0.2, 0.3]))),
    ("quaternion", lambda a: geometry.get_rotation_matrix_from_quaternion(a([1.0, 2.0, 3.0, 4.0]))),
    ("quaternion_2x2_fortran", lambda a: geometry.get_rotation_matrix_from_quaternion(
        np.asfortranarray(a([[1.0, 2.0], [3.0, 4.0]])))),
    ("bounds", lambda a: geometry.AxisAlignedBoundingBox(a([0.0, 1.0, 2.0]), a([3.0, 4.0, 5.0])).get_extent()),
    ("feature_data", lambda a: _feature(a([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])).data),
    ("kdtree_matrix", lambda a: geometry.KDTreeFlann(a([[0.0, 1.0, 5.0], [0.0, 1.0, 5.0]])).search_knn_vector_xd(
        a([1.1, 1.0]), 2)[1]),
    ("evaluate_init", lambda a: reg.evaluate_registration(cloud([[0, 0, 0]]), cloud([[1, 2, 3]]), 0.5,
                                                          a(_t4() @ np.eye(4))).fitness),
    ("icp_init", lambda a: reg.registration_icp(cloud([[0, 0, 0], [1, 0, 0], [0, 1, 0]]),
                                                cloud([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), 0.5,
                                                a(np.eye(4))).transformation),
    ("points_setter", lambda a: _set_points(a([[1.0, 2.0, 3.0]]))),
]


def _feature(data):
    f = reg.Feature()
    f.data = data
    return f


def _set_points(a):
    p = geometry.PointCloud()
    p.points = a
    return p.points


@pytest.mark.parametrize("name,call", BYTE_ORDER, ids=[c[0] for c in BYTE_ORDER])
def test_byte_swapped_float64_read_by_value(name, call):
    native = np.asarray(call(lambda x: np.asarray(x, dtype=np.float64)))
    swapped = np.asarray(call(_be))
    assert np.array_equal(native, swapped, equal_nan=False), (native, swapped)


def test_byte_swapped_non_contiguous_still_refused():
    with pytest.raises(TypeError, match="not contiguous"):
        geometry.PointCloud().translate(_be(np.arange(6.0))[::2])


# ---- __array__ honours copy ----

ARRAY_OWNERS = [
    ("points_view", lambda: cloud([[1, 2, 3], [4, 5, 6]]).points),
    ("free_vector", lambda: utility.Vector3dVector(np.arange(6.0).reshape(2, 3))),
    ("triangles_view", lambda: _mesh_with_triangles().triangles),
]


def _mesh_with_triangles():
    m = geometry.TriangleMesh()
    m.vertices = np.zeros((3, 3))
    m.triangles = np.array([[0, 1, 2]], np.int32)
    return m


@pytest.mark.parametrize("name,make", ARRAY_OWNERS, ids=[c[0] for c in ARRAY_OWNERS])
def test_numpy_array_copies_and_asarray_shares(name, make):
    v = make()
    before = np.asarray(v).copy()
    x = np.array(v)
    x[0, 0] = 42
    assert np.array_equal(np.asarray(v), before)
    y = np.asarray(v)
    y[0, 0] = 42
    assert np.asarray(v)[0, 0] == 42
    z = np.array(v, copy=False)  # no copy needed: allowed, and shared
    z[0, 1] = 43
    assert np.asarray(v)[0, 1] == 43
    same = v.__array__(y.dtype, False)
    assert np.shares_memory(same, y)
    other = np.float32 if y.dtype == np.float64 else np.int64
    with pytest.raises(ValueError):
        v.__array__(other, False)


@pytest.mark.parametrize("make", [lambda: utility.DoubleVector([1.0, 2.0]), lambda: utility.IntVector([1, 2])])
def test_scalar_containers_refuse_copy_false(make):
    v = make()
    x = np.array(v)
    x[0] = 9
    assert list(v) == [1, 2]
    with pytest.raises(ValueError):
        np.array(v, copy=False)


# ---- a tuple argument is one argument ----

TUPLE_ARGS = [
    ("Vector3dVector", lambda: np.asarray(utility.Vector3dVector(((1, 2, 3), (4, 5, 6)))), [[1, 2, 3], [4, 5, 6]]),
    ("Vector3dVector_one_row", lambda: np.asarray(utility.Vector3dVector(((1, 2, 3),))), [[1, 2, 3]]),
    ("Vector2iVector", lambda: np.asarray(utility.Vector2iVector(((1, 2),))), [[1, 2]]),
    ("correspondence_set", lambda: _corr(((5, 6),)), [[5, 6]]),
    ("triangles", lambda: _tri(((0, 1, 2),)), [[0, 1, 2]]),
    ("points", lambda: _pts(((1, 2, 3),)), [[1, 2, 3]]),
]


def _corr(v):
    r = reg.RegistrationResult()
    r.correspondence_set = v
    return np.asarray(r.correspondence_set)


def _tri(v):
    m = geometry.TriangleMesh()
    m.triangles = v
    return np.asarray(m.triangles)


def _pts(v):
    p = geometry.PointCloud()
    p.points = v
    return np.asarray(p.points)


@pytest.mark.parametrize("name,call,expected", TUPLE_ARGS, ids=[c[0] for c in TUPLE_ARGS])
def test_tuple_is_one_argument(name, call, expected):
    assert np.asarray(call()).tolist() == expected


def test_tuple_path_argument_is_refused_as_a_value(tmp_path):
    from ombrix.cpu.pybind import io

    with pytest.raises(TypeError):
        io.read_point_cloud((str(tmp_path / "a.ply"), "x"))


# ---- __init__ on an existing object re-initialises it ----

def test_point_cloud_reinit_and_subclass_super_init():
    src = cloud([[1, 2, 3], [4, 5, 6]], normals=[[0, 0, 1], [0, 0, 1]])
    p = cloud([[9, 9, 9]])
    shared = np.asarray(p.points)
    p.__init__(src)
    assert np.asarray(p.points).tolist() == [[1, 2, 3], [4, 5, 6]] and p.has_normals()
    assert shared.tolist() == [[9, 9, 9]]  # the old buffer stays valid for the array taken earlier
    p.__init__()
    assert len(p.points) == 0 and not p.has_normals()
    p.__init__(p)
    with pytest.raises(TypeError):
        p.__init__(src, src)
    with pytest.raises(TypeError):
        p.__init__(3)

    calls = []

    class Tagged(geometry.PointCloud):
        def __init__(self, other=None):
            super().__init__(other)
            calls.append(len(self.points))

    t = Tagged(src)
    assert calls == [2] and len(t.points) == 2
    t.__init__(cloud([[0, 0, 0]]))
    assert calls == [2, 1] and np.asarray(t.points).tolist() == [[0, 0, 0]]


@pytest.mark.parametrize("cls,data,other", [
    (utility.Vector3dVector, [[1, 2, 3]], [[4, 5, 6], [7, 8, 9]]),
    (utility.Vector2iVector, [[1, 2]], [[3, 4]]),
    (utility.IntVector, [1, 2], [3]),
    (utility.DoubleVector, [1.5], [2.5, 3.5]),
])
def test_vector_reinit(cls, data, other):
    v = cls(data)
    v.__init__(other)
    assert np.asarray(v).tolist() == other
    v.__init__()
    assert len(v) == 0
    with pytest.raises((TypeError, ValueError)):
        v.__init__("abc")
    assert len(v) == 0  # a failed re-initialisation changes nothing


def test_view_reinit_replaces_the_attribute():
    p = cloud([[1, 2, 3]])
    v = p.points
    v.__init__([[4, 5, 6], [7, 8, 9]])
    assert np.asarray(p.points).tolist() == [[4, 5, 6], [7, 8, 9]]


# ---- sub-interpreters are refused on every supported Python ----

def test_sub_interpreter_import_refused():
    code = """
import ombrix.cpu.pybind
try:
    import _xxsubinterpreters as interpreters
except ImportError:
    print("SKIP"); raise SystemExit
i = interpreters.create()
try:
    interpreters.run_string(i, "import ombrix.cpu.pybind")
    print("IMPORTED")
except Exception as e:
    print(type(e).__name__, e)
"""
    out = run_python(code).decode()
    if out.strip() == "SKIP":
        pytest.skip("no _xxsubinterpreters on this Python")
    assert "IMPORTED" not in out and "ImportError" in out and "sub-interpreters" in out


def test_reimport_in_same_interpreter_gives_same_module():
    out = run_python("""
import sys, importlib
import ombrix.cpu.pybind as a
del sys.modules['ombrix.cpu.pybind']
import ombrix.cpu.pybind as b
print(a is b)
""")
    assert out.strip() == b"True"


# ---- zero-extent features are instant ----

@pytest.mark.parametrize("shape", [(0, 2**40), (2**40, 0), (0, 0)])
def test_zero_extent_feature(shape):
    t = time.perf_counter()
    f = reg.Feature()
    f.data = np.zeros(shape)
    assert f.data.shape == shape
    assert f"dimension = {shape[0]} and num = {shape[1]}" in repr(f)
    assert time.perf_counter() - t < 0.5


# ---- quaternion element count ----

@pytest.mark.parametrize("shape", [(3, 1), (1, 3), (5,), (2, 3), (1, 5)])
def test_quaternion_wrong_element_count(shape):
    with pytest.raises(TypeError, match="expected 4-vector"):
        geometry.get_rotation_matrix_from_quaternion(np.ones(shape))


@pytest.mark.parametrize("shape", [(4, 1), (2, 2), (1, 1, 4)])
def test_quaternion_any_shape_of_four(shape):
    q = np.zeros(shape)
    q.flat[0] = 1.0
    assert np.array_equal(geometry.get_rotation_matrix_from_quaternion(q), np.eye(3))


# ---- writers replace a file atomically and never block ----

def _mesh_n(n):
    m = geometry.TriangleMesh()
    m.vertices = np.arange(3.0 * n).reshape(-1, 3)
    m.triangles = np.zeros((n, 3), np.int32)
    return m


# The child writes a small file, then the same writer again with 100000 rows under a 4 KiB file-size limit.
WRITER_CHILD = """
import os, resource, sys
import numpy as np
from helpers import cloud
from ombrix.cpu.pybind import geometry, io
name, path = sys.argv[1], sys.argv[2]

def mesh_n(n):
    m = geometry.TriangleMesh()
    m.vertices = np.arange(3.0 * n).reshape(-1, 3)
    m.triangles = np.zeros((n, 3), np.int32)
    return m

write = {
    "ply_cloud": lambda n: io.write_point_cloud(path, cloud(np.arange(3.0 * n))),
    "ply_ascii": lambda n: io.write_point_cloud(path, cloud(np.arange(3.0 * n)), write_ascii=True),
    "xyz": lambda n: io.write_point_cloud(path, cloud(np.arange(3.0 * n))),
    "mesh": lambda n: io.write_triangle_mesh(path, mesh_n(n)),
}[name]
assert write(10)
good = open(path, "rb").read()
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
ok = write(100000)
print(ok, open(path, "rb").read() == good, sorted(os.listdir(os.path.dirname(path))))
"""


@pytest.mark.parametrize("name,fname", [("ply_cloud", "a.ply"), ("ply_ascii", "a.ply"), ("xyz", "a.xyz"),
                                        ("mesh", "m.ply")])
def test_failed_write_keeps_old_file(tmp_path, name, fname):
    target = tmp_path / fname
    out = subprocess.run([sys.executable, "-c", WRITER_CHILD, name, str(target)],
                         env=subprocess_env(TESTS), capture_output=True, timeout=120, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"False True {[fname]!r}"


def test_write_refuses_fifo_and_directory_at_once(tmp_path):
    from ombrix.cpu.pybind import io

    os.mkfifo(tmp_path / "fifo.ply")
    (tmp_path / "dir.ply").mkdir()
    t = time.perf_counter()
    for target in ("fifo.ply", "dir.ply"):
        assert io.write_point_cloud(str(tmp_path / target), cloud([[1, 2, 3]])) is False
        assert io.write_triangle_mesh(str(tmp_path / target), _mesh_n(1)) is False
    assert time.perf_counter() - t < 1.0
    assert sorted(os.listdir(tmp_path)) == ["dir.ply", "fifo.ply"]


def test_write_replaces_keeps_mode_and_follows_symlink(tmp_path):
    from ombrix.cpu.pybind import io

    real = tmp_path / "real.xyz"
    real.write_text("junk that is longer than the new contents\n" * 10)
    real.chmod(0o640)
    link = tmp_path / "link.xyz"
    link.symlink_to(real)
    assert io.write_point_cloud(str(link), cloud([[1, 2, 3]]))
    assert link.is_symlink() and [float(x) for x in real.read_text().split()] == [1, 2, 3]
    assert real.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.xyz", "real.xyz"]
