"""The defaults a registration signature shows are the ones the call uses.

Record constructors leave an omitted argument at the core record's own
default, so comparing a default-constructed object with its declared text
signature catches a declaration and a core record that drift apart. For
functions, an omitted argument and the declared default passed explicitly
must give the same result."""
import inspect

import numpy as np
import pytest

from ombrix.cpu.pybind import geometry, utility
from ombrix.cpu.pybind.pipelines import registration as reg


def literal_defaults(obj):
    """{parameter: value} of every parameter whose declared default is a value (inspect parses the text
    signature's literals; None and "..." stand for "not given" and are left out)."""
    return {name: p.default for name, p in inspect.signature(obj).parameters.items()
            if p.default is not inspect.Parameter.empty and p.default is not None and p.default is not ...}


RECORDS_WITH_DEFAULTS = sorted(
    name for name, cls in vars(reg).items()
    if isinstance(cls, type) and cls.__text_signature__ and literal_defaults(cls))


def test_the_records_with_defaults_are_found():
    assert set(RECORDS_WITH_DEFAULTS) == {
        "ICPConvergenceCriteria", "RANSACConvergenceCriteria", "TransformationEstimationPointToPoint",
        "CorrespondenceCheckerBasedOnEdgeLength"}


@pytest.mark.parametrize("name", RECORDS_WITH_DEFAULTS)
def test_declared_defaults_equal_the_core_record(name):
    cls = getattr(reg, name)
    made = cls()
    for param, declared in literal_defaults(cls).items():
        actual = getattr(made, param)
        assert type(actual) is type(declared) and actual == declared, (name, param, actual, declared)


@pytest.mark.parametrize("name", RECORDS_WITH_DEFAULTS)
def test_explicit_defaults_make_the_same_record(name):
    cls = getattr(reg, name)
    defaults = literal_defaults(cls)
    assert repr(cls(**defaults)) == repr(cls())


def features(seed, n=40):
    f = reg.Feature()
    f.data = np.random.default_rng(seed).random((33, n))
    return f


def cloud(points):
    c = geometry.PointCloud()
    c.points = utility.Vector3dVector(points)
    return c


def test_function_defaults_are_used_when_omitted():
    src, tgt = features(1), features(2)
    omitted = np.asarray(reg.correspondences_from_features(src, tgt))
    explicit = np.asarray(reg.correspondences_from_features(
        src, tgt, **literal_defaults(reg.correspondences_from_features)))
    assert np.array_equal(omitted, explicit) and len(omitted) == 40

    points = np.random.default_rng(3).random((50, 3))
    source, target = cloud(points), cloud(points + 0.01)
    corres = utility.Vector2iVector(np.array([[i, i] for i in range(50)], dtype=np.int32))
    declared = literal_defaults(reg.registration_ransac_based_on_correspondence)
    assert declared == {"ransac_n": 3}
    criteria = reg.RANSACConvergenceCriteria(200)
    utility.random.seed(5)
    a = reg.registration_ransac_based_on_correspondence(source, target, corres, 0.05, criteria=criteria)
    utility.random.seed(5)
    b = reg.registration_ransac_based_on_correspondence(source, target, corres, 0.05, criteria=criteria, **declared)
    assert a.fitness > 0 and np.array_equal(a.transformation, b.transformation)
    assert (a.fitness, a.inlier_rmse) == (b.fitness, b.inlier_rmse)
