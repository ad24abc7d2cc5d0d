"""Every public module, class, method, property and function of
ombrix.cpu.pybind carries real documentation: more than its signature line,
and a word on each of its parameters."""
import inspect
import re
import types
from pathlib import Path

import pytest

import ombrix.cpu.pybind as pb

# Docstrings whose exact text is part of the interface: checked for presence,
# not for naming each parameter.
PINNED = {"__array__"}

MODULES = ["utility", "utility.random", "io", "pipelines", "geometry", "pipelines.registration"]
# The source folder of each module's bindings (python/module is the frame: always checked).
FOLDERS = {"utility": "utility", "io": "io", "geometry": "geometry", "pipelines.registration": "registration"}
PYTHON = Path(__file__).resolve().parents[1] / "python"
# Hand-kept parser tables, signatures and GIL releases that a declaration replaces.
OLD_STYLE = re.compile(r"\b(parse_args|parse_tuple_args|OMBRIX_METHOD|OMBRIX_NOARGS|OMBRIX_STATIC)\(|ReleaseGil nogil")
# CPython's own slot wrappers and members carry CPython's documentation.
FOREIGN = (types.WrapperDescriptorType, types.MethodWrapperType, types.MemberDescriptorType)


def module(name):
    m = pb
    for part in name.split("."):
        m = getattr(m, part)
    return m


def members(name):
    """(dotted name, object, parameter names or None) of every documented member of one module."""
    mod = module(name)
    yield name, mod, None
    for attr, obj in vars(mod).items():
        if attr.startswith("_") or isinstance(obj, types.ModuleType):
            continue
        where = f"{name}.{attr}"
        if isinstance(obj, type):
            if obj.__module__ != mod.__name__ and not obj.__module__.endswith("." + name):
                continue
            yield where, obj, params(obj)
            for mname, member in vars(obj).items():
                if mname in ("__new__", "__doc__", "__module__") or isinstance(member, FOREIGN):
                    continue
                if isinstance(member, staticmethod):
                    member = member.__func__
                if callable(member) or isinstance(member, types.GetSetDescriptorType):
                    yield f"{where}.{mname}", member, params(member)
        elif callable(obj):
            yield where, obj, params(obj)


def params(obj):
    sig = getattr(obj, "__text_signature__", None)
    if not sig:
        return None
    return [p.lstrip("$").split("=")[0].strip() for p in sig.strip("()").split(",") if p.strip()
            and not p.strip().startswith("$")]


def checked_members():
    for name in MODULES:
        yield from members(name)


def test_the_walk_sees_every_module():
    names = [n for n, _, _ in checked_members()]
    # Functions, classes, methods and properties of every checked module are walked.
    for expected in ("io.read_point_cloud", "utility.Vector3dVector.append", "utility.random.seed",
                     "utility.VerbosityContextManager.__exit__", "io.FileGeometry.name", "utility.IntVector",
                     "geometry.PointCloud.estimate_normals", "geometry.KDTreeFlann.query_knn",
                     "geometry.VoxelGrid.create_from_point_cloud", "geometry.PointCloud.points",
                     "pipelines.registration.registration_icp", "pipelines.registration.ICPConvergenceCriteria",
                     "pipelines.registration.RegistrationResult.transformation"):
        assert expected in names


@pytest.mark.parametrize("name, obj, names", list(checked_members()), ids=lambda v: v if isinstance(v, str) else "")
def test_documented(name, obj, names):
    doc = inspect.cleandoc(obj.__doc__ or "")
    assert len(doc.split()) >= 4, f"{name} has no documentation beyond its signature"
    if names and name.rsplit(".", 1)[-1] not in PINNED:
        missing = [p for p in names if p not in doc]
        assert not missing, f"{name}: parameters {missing} are not documented"


def test_documented_modules_are_written_from_declarations():
    folders = ["module"] + list(FOLDERS.values())
    found = []
    for folder in folders:
        for path in sorted((PYTHON / folder).glob("*.[ch]*")):
            found += [f"{path.relative_to(PYTHON)}:{i}: {line.strip()}"
                      for i, line in enumerate(path.read_text().splitlines(), 1) if OLD_STYLE.search(line)]
    assert not found, "\n".join(found)
    assert (PYTHON / "utility" / "random_mod.cpp").exists()  # the walk looks at the real sources


def test_top_module_docstring_is_empty_by_contract():
    # The top module's docstring is empty by contract; its submodules carry the documentation.
    assert pb.__doc__ == ""
