"""The shipped type stubs agree with the runtime module (mypy's stubtest), and the package type-checks with them."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SRC, subprocess_env

pytest.importorskip("mypy")


def package_root():
    import ombrix

    return Path(ombrix.__file__).resolve().parents[1]  # the directory holding the ombrix package


def mypy_env():
    # An installed package is found through site-packages (it ships py.typed);
    # a developer tree is named explicitly.
    root = package_root()
    return subprocess_env() | ({"MYPYPATH": str(root)} if root == SRC else {})


def test_stubs_match_runtime(tmp_path):
    root = package_root()
    assert (root / "ombrix" / "py.typed").exists()
    assert (root / "ombrix" / "cpu" / "pybind" / "geometry.pyi").exists()
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "ombrix.cpu.pybind"], cwd=tmp_path,
                          env=mypy_env(), capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubs_type_check_a_typical_script(tmp_path):
    script = tmp_path / "use.py"
    script.write_text(
        "import numpy as np\n"
        "from ombrix.cpu.pybind import geometry, io\n"
        "from ombrix.cpu.pybind.pipelines import registration as reg\n"
        "pcd = geometry.PointCloud()\n"
        "pcd.points = np.zeros((3, 3))\n"
        "n: int = len(pcd.points)\n"
        "box: geometry.AxisAlignedBoundingBox = pcd.get_axis_aligned_bounding_box()\n"
        "ok: bool = io.write_point_cloud('x.ply', pcd)\n"
        "res: reg.RegistrationResult = reg.evaluate_registration(pcd, pcd, 0.1)\n"
        "f: float = res.fitness\n"
        "bad: str = pcd.has_points()\n"
        # Types that come from the declarations' documentation.
        "tree = geometry.KDTreeFlann(pcd)\n"
        "k, idx, d2 = tree.search_knn_vector_3d([0.0, 0.0, 0.0], 3)\n"
        "first: int = idx[0] + k\n"
        "found: np.ndarray = tree.query_knn(np.zeros((2, 3)), 1)[0]\n"
        "hybrid = geometry.KDTreeSearchParamHybrid(radius=0.1, max_nn=30)\n"
        "r: float = hybrid.radius\n"
        "hybrid.radius = 0.2\n"
        "reg.registration_icp(pcd, pcd, 0.1, criteria=reg.RANSACConvergenceCriteria())\n"
        "kept, where = pcd.remove_radius_outlier(nb_points=2, radius=0.1)\n"
        "also: geometry.PointCloud = kept\n"
    )
    proc = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir=/dev/null",
                           str(script)], cwd=tmp_path, env=mypy_env(), capture_output=True, text=True, timeout=600)
    out = proc.stdout
    # Exactly the deliberate errors: a bool assigned to a str, an assignment to a read-only property and the
    # RANSAC criteria handed to ICP.
    errors = [line.split(":")[1] for line in out.splitlines() if ": error:" in line]
    assert errors == ["11", "18", "19"], out


def test_package_type_checks_cleanly(tmp_path):
    # The product layer's own modules against the shipped stubs: no error at all (pyproject.toml only lets the
    # imports of the optional extras go unresolved when they are not installed).
    config = Path(__file__).resolve().parents[1] / "pyproject.toml"
    proc = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir=/dev/null",
                           "--config-file", str(config), "-p", "ombrix"],
                          cwd=tmp_path, env=mypy_env(), capture_output=True, text=True, timeout=600)
    out = proc.stdout + proc.stderr
    checked = re.search(r"Success: no issues found in (\d+) source files", proc.stdout)
    assert proc.returncode == 0 and checked, out
    assert int(checked[1]) > 1, out  # the package's modules, not just its __init__


def test_stubs_are_current_and_carry_the_docstrings():
    # The shipped stubs are exactly what scripts/gen_stubs.py writes from this build, docstrings included.
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
    try:
        import gen_stubs
    finally:
        sys.path.pop(0)
    out = package_root() / "ombrix" / "cpu" / "pybind"
    for path, text in gen_stubs.stubs(out).items():
        assert path.read_text() == text, f"{path.name} is stale: run scripts/gen_stubs.py"
    from ombrix.cpu.pybind import io

    summary = io.read_point_cloud.__doc__.strip().splitlines()[0]
    assert summary and summary in (out / "io.pyi").read_text()


def stub_properties():
    """{(module, class): {property: has a setter}} of every property the shipped stubs declare."""
    import ast

    out = {}
    for path in (package_root() / "ombrix" / "cpu" / "pybind").rglob("*.pyi"):
        module = path.parent.name if path.stem == "__init__" else path.stem
        for cls in ast.parse(path.read_text()).body:
            if not isinstance(cls, ast.ClassDef):
                continue
            for fn in cls.body:
                decorators = [ast.unparse(d) for d in getattr(fn, "decorator_list", [])]
                if "property" in decorators:
                    out.setdefault((module, cls.name), {})[fn.name] = False
                elif f"{getattr(fn, 'name', '')}.setter" in decorators:
                    out[module, cls.name][fn.name] = True
    return out


def test_stubs_declare_a_setter_exactly_where_assignment_works():
    # Each property is probed on a real instance: assigning its own value back succeeds, or fails with the
    # AttributeError of a property without a setter; the stub must declare a setter exactly for the former.
    import inspect

    from ombrix.cpu.pybind import geometry, io, utility
    from ombrix.cpu.pybind.pipelines import registration as reg

    instances = [
        geometry.PointCloud(), geometry.TriangleMesh(), geometry.AxisAlignedBoundingBox(), geometry.Voxel(),
        geometry.VoxelGrid(), geometry.KDTreeSearchParamKNN(), geometry.KDTreeSearchParamRadius(radius=0.1),
        geometry.KDTreeSearchParamHybrid(radius=0.1, max_nn=5), geometry.Geometry.PointCloud,
        utility.VerbosityLevel.Info, io.FileGeometry.CONTAINS_POINTS, reg.Feature(), reg.RegistrationResult(),
        reg.ICPConvergenceCriteria(), reg.RANSACConvergenceCriteria(), reg.TransformationEstimationPointToPoint(),
        reg.CorrespondenceCheckerBasedOnEdgeLength(), reg.CorrespondenceCheckerBasedOnDistance(0.1),
        reg.CorrespondenceCheckerBasedOnNormal(0.5),
    ]
    modules = {"geometry": geometry, "utility": utility, "io": io, "registration": reg}
    declared = stub_properties()
    assert ("geometry", "KDTreeSearchParamHybrid") in declared  # the walk reads the real stubs
    for (module, cls_name), props in declared.items():
        cls = getattr(modules[module], cls_name)
        obj = next((o for o in instances if isinstance(o, cls)), None)
        assert obj is not None, f"no instance to probe {cls_name}'s properties with"
        for name, has_setter in props.items():
            descr = inspect.getattr_static(obj, name)
            try:
                descr.__set__(obj, descr.__get__(obj, type(obj)))
                writable = True
            except AttributeError as e:
                assert "not writable" in str(e), e
                writable = False
            assert has_setter == writable, f"{cls_name}.{name}: setter in the stub {has_setter}, at run time {writable}"
