"""Pickling of every data class: exact round trips at every protocol, subclasses with their
attributes, protocol-5 out-of-band buffers over the object's own memory, versioned state."""

import copy
import pickle

import numpy as np
import pytest

import ombrix
from ombrix.cpu.pybind import geometry as g
from ombrix.cpu.pybind import io
from ombrix.cpu.pybind import utility as u

r = ombrix.cpu.pybind.pipelines.registration
rng = np.random.default_rng(7)
# Values whose bits a text round trip would lose: subnormals, -0.0, long mantissas, NaN with payload.
AWKWARD = np.array([[5e-324, -0.0, 0.1], [1 / 3, np.nan, -np.inf], [1e308, 2.0**-1074 * 3, np.pi]])


def cloud(n=50, normals=True, colors=True, awkward=True):
    c = g.PointCloud()
    first = AWKWARD if awkward else rng.normal(size=(3, 3))
    c.points = u.Vector3dVector(np.vstack([first, rng.normal(size=(n, 3))]))
    if normals:
        c.normals = u.Vector3dVector(rng.normal(size=(n + 3, 3)))
    if colors:
        c.colors = u.Vector3dVector(rng.random((n + 3, 3)))
    return c


def mesh():
    m = g.TriangleMesh()
    m.vertices = u.Vector3dVector(rng.normal(size=(6, 3)))
    m.triangles = u.Vector3iVector(np.array([[0, 1, 2], [3, 4, 5], [1, 2, 3]], dtype=np.int32))
    m.compute_vertex_normals()
    m.vertex_colors = u.Vector3dVector(rng.random((6, 3)))
    return m


def box():
    b = g.AxisAlignedBoundingBox(np.array([-1.0, -2.0, 0.1]), np.array([1 / 3, 2.0, 5.0]))
    b.color = np.array([0.25, 0.5, 1 / 7])
    return b


def voxel():
    v = g.Voxel()
    v.grid_index = np.array([3, -4, 2**31 - 1], dtype=np.int32)
    v.color = np.array([0.1, 0.2, 1 / 3])
    return v


def result():
    res = r.RegistrationResult()
    res.transformation = np.vstack([rng.normal(size=(3, 4)), [0, 0, 0, 1]])
    res.correspondence_set = u.Vector2iVector(rng.integers(0, 100, size=(7, 2)).astype(np.int32))
    res.fitness = 1 / 3
    res.inlier_rmse = 5e-324
    return res


def feature():
    f = r.Feature()
    f.data = rng.normal(size=(33, 20))
    return f


def arr(x):
    """Bytes and shape of an array-like, for bit-exact comparison (NaN payloads included)."""
    a = np.ascontiguousarray(np.asarray(x))
    return (a.dtype.str, a.shape, a.tobytes())


def props(*names):
    return lambda o: tuple(arr(getattr(o, n)) if not isinstance(getattr(o, n), (int, float)) else
                           (type(getattr(o, n)), float.hex(float(getattr(o, n)))) for n in names)


def flann_probe(t):
    out = []
    for q in (np.zeros(3), np.array([0.5, -0.2, 1.0])):
        k, idx, d2 = t.search_knn_vector_3d(q, 5)
        out.append((k, list(idx), arr(d2)))
    return out


def voxel_probe(vg):
    return ([(arr(v.grid_index), arr(v.color)) for v in vg.get_voxels()], arr(vg.origin), float.hex(vg.voxel_size))


CASES = [
    ("PointCloud", cloud, props("points", "normals", "colors")),
    ("PointCloud points only", lambda: cloud(normals=False, colors=False), props("points", "normals", "colors")),
    ("PointCloud empty", g.PointCloud, props("points")),
    ("TriangleMesh", mesh, props("vertices", "vertex_normals", "vertex_colors", "triangles", "triangle_normals")),
    ("AxisAlignedBoundingBox", box, props("min_bound", "max_bound", "color")),
    ("Voxel", voxel, props("grid_index", "color")),
    ("VoxelGrid", lambda: g.VoxelGrid.create_from_point_cloud(cloud(400, awkward=False), 0.37), voxel_probe),
    ("VoxelGrid empty", g.VoxelGrid, voxel_probe),
    ("KDTreeSearchParamKNN", lambda: g.KDTreeSearchParamKNN(17), props("knn")),
    ("KDTreeSearchParamRadius", lambda: g.KDTreeSearchParamRadius(1 / 3), props("radius")),
    ("KDTreeSearchParamHybrid", lambda: g.KDTreeSearchParamHybrid(0.1, 9), props("radius", "max_nn")),
    ("KDTreeFlann", lambda: g.KDTreeFlann(cloud(300)), flann_probe),
    ("KDTreeFlann empty", g.KDTreeFlann, lambda t: t.search_knn_vector_3d(np.zeros(3), 1)[0]),
    ("Vector3dVector", lambda: u.Vector3dVector(AWKWARD), arr),
    ("Vector2dVector", lambda: u.Vector2dVector(AWKWARD[:, :2]), arr),
    ("Vector3iVector", lambda: u.Vector3iVector(np.array([[1, -2, 3]], dtype=np.int32)), arr),
    ("Vector2iVector", lambda: u.Vector2iVector(np.array([[1, 2], [3, -4]], dtype=np.int32)), arr),
    ("Vector4iVector", lambda: u.Vector4iVector(np.arange(8, dtype=np.int32).reshape(2, 4)), arr),
    ("IntVector", lambda: u.IntVector([-(2**31), 0, 2**31 - 1]), arr),
    ("DoubleVector", lambda: u.DoubleVector(AWKWARD.ravel()), arr),
    ("Matrix3dVector", u.Matrix3dVector, len),
    ("Matrix4dVector", u.Matrix4dVector, len),
    ("Feature", feature, props("data")),
    ("Feature empty", r.Feature, props("data")),
    ("ICPConvergenceCriteria", lambda: r.ICPConvergenceCriteria(1e-9, 1 / 3, 77),
     props("relative_fitness", "relative_rmse", "max_iteration")),
    ("RANSACConvergenceCriteria", lambda: r.RANSACConvergenceCriteria(12345, 0.1 + 0.2),
     props("max_iteration", "confidence")),
    ("RegistrationResult", result, props("transformation", "correspondence_set", "fitness", "inlier_rmse")),
    ("TransformationEstimationPointToPoint", lambda: r.TransformationEstimationPointToPoint(True),
     props("with_scaling")),
    ("TransformationEstimationPointToPlane", r.TransformationEstimationPointToPlane, repr),
    ("CorrespondenceCheckerBasedOnDistance", lambda: r.CorrespondenceCheckerBasedOnDistance(1 / 3),
     props("distance_threshold")),
    ("CorrespondenceCheckerBasedOnEdgeLength", lambda: r.CorrespondenceCheckerBasedOnEdgeLength(0.1 + 0.2),
     props("similarity_threshold")),
    ("CorrespondenceCheckerBasedOnNormal", lambda: r.CorrespondenceCheckerBasedOnNormal(0.7),
     props("normal_angle_threshold")),
    ("GeometryType", lambda: g.PointCloud().get_geometry_type(), lambda e: (repr(e), int(e), hash(e))),
    ("GeometryType box", lambda: box().get_geometry_type(), lambda e: (repr(e), int(e), hash(e))),
    ("FileGeometry", lambda: io.CONTAINS_TRIANGLES, lambda e: (repr(e), int(e), hash(e))),
    ("VerbosityLevel", lambda: u.VerbosityLevel.Debug, lambda e: (repr(e), int(e), hash(e))),
]


def test_every_data_class_is_in_the_table():
    listed = {type(make()) for _, make, _ in CASES}
    for mod in (g, u, io, r):
        for name in dir(mod):
            c = getattr(mod, name)
            if not isinstance(c, type):
                continue
            if name.endswith("ContextManager"):
                continue  # scoped settings, not data
            abstract = c in (g.Geometry, g.Geometry2D, g.Geometry3D, g.MeshBase, g.KDTreeSearchParam,
                             r.TransformationEstimation, r.CorrespondenceChecker)
            assert abstract or c in listed, name


@pytest.mark.parametrize("name,make,probe", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_round_trip_is_exact(name, make, probe, protocol):
    o = make()
    back = pickle.loads(pickle.dumps(o, protocol=protocol))
    assert type(back) is type(o)
    assert probe(back) == probe(o)


@pytest.mark.parametrize("name,make,probe", CASES, ids=[c[0] for c in CASES])
def test_copy_and_deepcopy_keep_working(name, make, probe):
    o = make()
    assert probe(copy.copy(o)) == probe(o)
    assert probe(copy.deepcopy(o)) == probe(o)


class TaggedCloud(g.PointCloud):
    pass


class ScanCloud(TaggedCloud):
    @property
    def points(self):  # a subclass overriding a property does not change what is pickled
        return "shadowed"


@pytest.mark.parametrize("cls", [TaggedCloud, ScanCloud])
def test_subclass_and_its_attributes_survive(cls):
    o = cls()
    g.PointCloud.points.__set__(o, u.Vector3dVector(AWKWARD))
    o.colors = u.Vector3dVector(np.ones((3, 3)) / 3)
    o.scan_id = 42
    o.meta = {"frame": "map", "ts": 1.5}
    back = pickle.loads(pickle.dumps(o, protocol=5))
    assert type(back) is cls
    assert back.scan_id == 42 and back.meta == {"frame": "map", "ts": 1.5}
    assert arr(g.PointCloud.points.__get__(back)) == arr(AWKWARD)
    assert props("colors")(back) == props("colors")(o)


def test_protocol5_hands_out_the_clouds_own_memory():
    c = cloud(100_000)
    buffers = []
    data = pickle.dumps(c, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 2000  # the arrays travel outside the stream
    raw = [np.frombuffer(b.raw(), dtype=np.float64) for b in buffers]
    assert sorted(a.size for a in raw) == [3 * 100_003] * 3
    owners = [np.asarray(c.points), np.asarray(c.normals), np.asarray(c.colors)]
    for a in raw:  # no copy was made: each buffer is one of the cloud's attributes
        assert sum(np.shares_memory(a, o) for o in owners) == 1
    back = pickle.loads(data, buffers=buffers)
    assert props("points", "normals", "colors")(back) == props("points", "normals", "colors")(c)
    # the loaded cloud owns its data: changing the buffers afterwards leaves it alone
    np.asarray(c.points)[:] = 0.0
    assert not np.array_equal(np.asarray(back.points)[3:], np.asarray(c.points)[3:])


def test_feature_and_tree_go_out_of_band_too():
    for o in (feature(), g.KDTreeFlann(cloud(1000))):
        buffers = []
        pickle.dumps(o, protocol=5, buffer_callback=buffers.append)
        assert len(buffers) == 1 and buffers[0].raw().nbytes >= 8 * 33 * 20 - 1


@pytest.mark.parametrize("make", [cloud, r.RegistrationResult, lambda: g.KDTreeSearchParamKNN(3), u.IntVector])
def test_state_carries_a_version_and_unknown_versions_are_refused(make):
    o = make()
    fn, args, state = o.__reduce_ex__(5)[:3]
    assert state[0] == 1
    fresh = fn(*args)
    fresh.__setstate__(state)  # the current version is read
    for bad in [(2,) + state[1:], (10**30,) + state[1:]]:
        with pytest.raises(ValueError, match="version"):
            fn(*args).__setstate__(bad)
    with pytest.raises(ValueError, match="state"):
        fn(*args).__setstate__((1, ("too", "many", "fields", "here", "x", "y", "z", "w"), None))
    with pytest.raises(ValueError, match="tuple"):
        fn(*args).__setstate__("not a state")


def test_voxel_grid_state_is_checked_before_allocating():
    vg = g.VoxelGrid.create_from_point_cloud(cloud(50, awkward=False), 0.5)
    fn, args, state = vg.__reduce_ex__(5)[:3]
    payload = list(state[1])
    payload[2] = 2**60  # bucket count
    with pytest.raises(ValueError, match="bucket"):
        fn(*args).__setstate__((1, tuple(payload), None))
    payload = list(state[1])
    payload[4] = np.vstack([payload[4], payload[4][:1]])  # a duplicate key
    payload[5] = np.vstack([payload[5], payload[5][:1]])
    payload[6] = np.vstack([payload[6], payload[6][:1]])
    with pytest.raises(ValueError, match="duplicate"):
        fn(*args).__setstate__((1, tuple(payload), None))


def test_unpickled_objects_work():
    src = cloud(500, normals=False, colors=False, awkward=False)
    dst = pickle.loads(pickle.dumps(src))
    dst.estimate_normals(pickle.loads(pickle.dumps(g.KDTreeSearchParamHybrid(0.5, 20))))
    assert dst.has_normals()
    res = r.registration_icp(src, dst, 0.1, np.eye(4), pickle.loads(pickle.dumps(
        r.TransformationEstimationPointToPoint())), pickle.loads(pickle.dumps(r.ICPConvergenceCriteria())))
    assert res.fitness == 1.0
    assert pickle.loads(pickle.dumps(res)).fitness == 1.0
