"""The viewer page without a browser: what it embeds (exact coordinates, no references outside the file),
display down-sampling, the registration and map pages, notebook display and the `view` command."""
import base64
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from helpers import TESTS, cloud, subprocess_env


def scene_of(page: str):
    """The scene JSON and the decoded binary blocks of a page."""
    m = re.search(r'<script type="application/json" id="ombrix-scene">(.*?)</script>', page, re.S)
    scene = json.loads(m.group(1))
    blocks = {bid: base64.b64decode(text) for bid, text in
              re.findall(r'<script type="application/octet-stream" id="(ombrix-b\d+)">([^<]*)</script>', page)}
    return scene, blocks


def positions(scene, blocks, i):
    return np.frombuffer(blocks[scene["layers"][i]["positions"]], dtype="<f4").reshape(-1, 3)


def test_page_is_self_contained_and_holds_the_points_exactly():
    import ombrix

    rng = np.random.default_rng(3)
    pts = rng.normal(size=(500, 3)) + [1e5, 2e5, 10.0]  # far from the origin: the page shifts to the centre
    cols = rng.random((500, 3))
    page = ombrix.viewer.render(cloud(pts, colors=cols), names=["scan"])
    # Nothing outside the file: no URLs in src/href attributes, no module imports, no fetches.
    assert not re.search(r'(src|href)\s*=\s*"(?!data:,")', page)
    assert "http://" not in page and "https://" not in page and "fetch(" not in page and "import(" not in page
    scene, blocks = scene_of(page)
    centre = np.array(scene["centre"])
    assert np.array_equal(centre, (pts.min(axis=0) + pts.max(axis=0)) / 2)
    got = positions(scene, blocks, 0)
    assert np.array_equal(got, (pts - centre).astype(np.float32))
    assert np.abs(got.astype(np.float64) + centre - pts).max() < 1e-5  # float32 detail kept near the centre
    colours = np.frombuffer(blocks[scene["layers"][0]["colors"]], dtype=np.uint8).reshape(-1, 3)
    assert np.array_equal(colours, np.rint(cols * 255).astype(np.uint8))
    assert scene["color"] == "rgb" and scene["notes"] == []


def test_several_inputs_get_distinct_colours_and_a_legend_label_each():
    import ombrix

    page = ombrix.viewer.render(cloud(np.eye(3)), cloud(np.eye(3) * 2), np.zeros((4, 3)), names=["a", "b", "c"])
    scene, _ = scene_of(page)
    assert scene["color"] == "file"
    assert [L["label"] for L in scene["layers"]] == ["a — 3 points", "b — 3 points", "c — 4 points"]
    assert len({tuple(L["color"]) for L in scene["layers"]}) == 3


def test_above_max_points_a_subset_is_shown_and_the_page_says_so():
    import ombrix

    a = np.random.default_rng(0).random((3000, 3))
    b = np.random.default_rng(1).random((1000, 3)) + 5
    page = ombrix.viewer.render(cloud(a), cloud(b), names=["a", "b"], max_points=400)
    scene, blocks = scene_of(page)
    centre = np.array(scene["centre"])
    shown_a, shown_b = (positions(scene, blocks, i).astype(np.float64) + centre for i in (0, 1))
    assert (len(shown_a), len(shown_b)) == (300, 100)  # each input keeps its share
    # Every shown point is one of the input's points (rows of the float32 image), none twice.
    image_a = {r.tobytes() for r in (a - centre).astype(np.float32)}
    assert all(r.tobytes() in image_a for r in positions(scene, blocks, 0))
    assert len({r.tobytes() for r in positions(scene, blocks, 0)}) == 300
    assert any("Showing 400 of 4,000 points" in n for n in scene["notes"])
    assert scene["layers"][0]["label"] == "a — 300 of 3,000 points"


def test_non_finite_points_are_left_out_and_counted():
    import ombrix

    pts = np.array([[0, 0, 0], [np.nan, 0, 0], [1, 1, 1], [np.inf, 1, 2]], dtype=float)
    scene, blocks = scene_of(ombrix.viewer.render(cloud(pts), names=["scan"]))
    assert len(positions(scene, blocks, 0)) == 2
    assert "scan: 2 non-finite points are not shown." in scene["notes"]


def test_mesh_layer_without_triangles_drops_non_finite_vertices_like_a_cloud():
    # A Layer built by hand may say "mesh" and carry no faces; its non-finite vertices go as a cloud's do.
    import ombrix

    pts = np.array([[0, 0, 0], [np.nan, 0, 0], [1, 1, 1]], dtype=float)
    scene, blocks = scene_of(ombrix.viewer.render(ombrix.viewer.Layer("hand", pts, "mesh")))
    L = scene["layers"][0]
    assert (L["kind"], L["triangles"]) == ("mesh", None)
    assert positions(scene, blocks, 0).tolist() == [[-0.5, -0.5, -0.5], [0.5, 0.5, 0.5]]
    assert "hand: 1 non-finite points are not shown." in scene["notes"]


def test_mesh_is_drawn_as_shaded_triangles():
    import ombrix

    mesh = ombrix.geometry.TriangleMesh()
    mesh.vertices = ombrix.utility.Vector3dVector(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]))
    mesh.triangles = ombrix.utility.Vector3iVector(np.array([[0, 1, 2], [0, 1, 3]], dtype=np.int32))
    scene, blocks = scene_of(ombrix.viewer.render(mesh, names=["tet"]))
    L = scene["layers"][0]
    assert L["kind"] == "mesh"
    assert np.frombuffer(blocks[L["triangles"]], dtype="<u4").tolist() == [0, 1, 2, 0, 1, 3]
    normals = np.frombuffer(blocks[L["normals"]], dtype=np.int8).reshape(-1, 3)
    # Vertex 2 lies only in the z = 0 face (normal +z), vertex 3 only in the y = 0 face (normal -y).
    assert normals[2].tolist() == [0, 0, 127] and normals[3].tolist() == [0, -127, 0]


def test_registration_page_has_before_after_target_and_the_report():
    import ombrix

    src = np.random.default_rng(0).random((200, 3))
    T = np.eye(4)
    T[:3, 3] = [1, 2, 3]
    report = {"status": "reliable", "fitness": 0.875, "inlier_rmse": 0.0125, "voxel_size": 0.05}
    scene, blocks = scene_of(ombrix.viewer.registration_page(cloud(src), cloud(src + [1, 2, 3]), T, report))
    assert [(L["name"], L["group"]) for L in scene["layers"]] == [
        ("source (before)", "before"), ("source (after)", "after"), ("target", None)]
    centre = np.array(scene["centre"])
    after = positions(scene, blocks, 1).astype(np.float64) + centre
    target = positions(scene, blocks, 2).astype(np.float64) + centre
    assert np.abs(after - target).max() < 1e-5
    info = dict(scene["info"])
    assert (info["status"], info["fitness"], info["inlier RMSE"], info["voxel size"]) == (
        "reliable", "0.875", "0.0125", "0.05")
    assert scene["state"] == "after"


def test_map_page_draws_axes_at_each_pose():
    import ombrix

    poses = [np.eye(4), np.eye(4)]
    poses[1][:3, 3] = [2, 0, 0]
    scene, blocks = scene_of(ombrix.viewer.map_page(cloud(np.random.default_rng(0).random((100, 3)) * 2), poses))
    lines = scene["layers"][1]
    assert lines["kind"] == "lines"
    seg = positions(scene, blocks, 1).astype(np.float64) + np.array(scene["centre"])
    size = 0.06 * np.linalg.norm(np.ptp(np.random.default_rng(0).random((100, 3)) * 2, axis=0))
    assert len(seg) == 2 * (3 * 2 + 1)  # three axes per pose and one path segment
    near = (lambda a, b: np.abs(a - b).max() < 1e-6)
    assert near(seg[0], 0) and near(seg[1], [size, 0, 0]) and near(seg[6], [2, 0, 0]) and near(seg[-1], [2, 0, 0])
    assert dict(scene["info"])["scans"] == "2"


def test_notebook_display_keeps_the_text_repr():
    import ombrix

    pc = cloud(np.random.default_rng(0).random((50, 3)))
    text = repr(pc)
    html = pc._repr_html_()
    assert html.startswith("<iframe srcdoc=\"") and "ombrix-scene" in html
    assert repr(pc) == text and "<" not in text
    assert ombrix.geometry.PointCloud()._repr_html_() is None  # nothing to draw: the text repr is shown
    mesh = ombrix.geometry.TriangleMesh()
    mesh.vertices = ombrix.utility.Vector3dVector(np.eye(3))
    mesh.triangles = ombrix.utility.Vector3iVector(np.array([[0, 1, 2]], dtype=np.int32))
    assert "ombrix-scene" in mesh._repr_html_()


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "ombrix", *args], capture_output=True, text=True,
                          env=subprocess_env(), cwd=cwd, timeout=300)


def test_view_command_writes_one_page(tmp_path):
    out = tmp_path / "sub" / "v.html"
    p = run_cli("view", str(TESTS / "data" / "bunny_view0.pcd"), str(TESTS / "data" / "bunny_view0.ply"),
                "--output", str(out), "--no-open", "--max-points", "500")
    assert p.returncode == 0, p.stderr
    assert f"wrote {out}" in p.stdout
    scene, blocks = scene_of(out.read_text())
    assert [L["name"] for L in scene["layers"]] == ["bunny_view0.pcd", "bunny_view0.ply"]
    assert scene["color"] == "file" and scene["total"] == 794 and scene["shown"] == 500


@pytest.mark.parametrize("args, code, fragment", [
    (["view", "/no/such.ply", "--no-open"], 1, "no such file"),
    (["view", "x.ply", "--color", "blue", "--no-open"], 2, "invalid choice"),
    (["view", "x.ply", "--max-points", "0", "--no-open"], 2, "positive integer"),
])
def test_view_command_errors(tmp_path, args, code, fragment):
    p = run_cli(*args, cwd=tmp_path)
    assert p.returncode == code and fragment in p.stderr and "Traceback" not in p.stderr, p.stderr


def test_registration_report_displays_with_its_clouds_and_stays_a_small_record():
    import gc
    import pickle

    import ombrix
    from ombrix import viewer

    pts = np.asarray(ombrix.load(TESTS / "data" / "bunny_view0.pcd").points)
    T = np.eye(4)
    T[:3, 3] = [0.02, 0.0, 0.01]
    rep = ombrix.register(cloud(pts - T[:3, 3]), cloud(pts), seed=0)
    text = repr(rep)
    html = rep._repr_html_()
    assert repr(rep) == text and html.startswith("<iframe srcdoc=")
    import html as htmlmod

    scene, blocks = scene_of(htmlmod.unescape(html[len('<iframe srcdoc="'):html.index('" sandbox')]))
    assert [L["name"] for L in scene["layers"]] == ["source (before)", "source (after)", "target"]
    info = dict(scene["info"])
    assert info["status"] == rep.status and info["fitness"] == f"{rep.fitness:.6g}"
    assert info["voxel size"] == f"{rep.voxel_size:.6g}"
    assert pickle.loads(pickle.dumps(rep)).status == rep.status  # the clouds live beside the report
    by_hand = ombrix.RegistrationReport(np.eye(4), 1.0, 0.0, 0.1, "reliable", "given")
    assert by_hand._repr_html_() is None
    count = len(viewer._REPORT_CLOUDS)
    del rep
    gc.collect()
    assert len(viewer._REPORT_CLOUDS) == count - 1


def test_ipython_display_offers_html_beside_the_text():
    IPython = pytest.importorskip("IPython", reason="IPython is not installed")
    from IPython.core.formatters import DisplayFormatter

    pc = cloud(np.random.default_rng(0).random((20, 3)))
    data, _ = DisplayFormatter().format(pc)
    assert data["text/plain"] == repr(pc)
    assert data["text/html"].startswith("<iframe srcdoc=") and IPython


def test_hooks_for_the_registration_and_map_commands(tmp_path):
    from types import SimpleNamespace

    import ombrix

    pts = np.random.default_rng(0).random((100, 3))
    normals = np.tile([0.0, 0.6, 0.8], (100, 1))
    report = SimpleNamespace(transformation=np.eye(4), status="unreliable", fitness=0.1, inlier_rmse=0.5,
                             voxel_size=0.02)
    path = ombrix.viewer.write_registration_view(tmp_path / "r.html", cloud(pts, normals=normals), cloud(pts), report)
    scene, blocks = scene_of(open(path, encoding="utf-8").read())
    assert dict(scene["info"])["status"] == "unreliable"
    got = np.frombuffer(blocks[scene["layers"][0]["normals"]], dtype=np.int8).reshape(-1, 3)
    assert np.array_equal(got, np.tile([0, 76, 102], (100, 1)))  # rint(0.6 * 127), rint(0.8 * 127)
    unplaced = np.full((4, 4), np.nan)
    result = SimpleNamespace(cloud=cloud(pts), poses=[np.eye(4), unplaced, np.eye(4)], voxel_size=0.05, unplaced=[1],
                             pairs=[SimpleNamespace(status="reliable"), SimpleNamespace(status="unreliable")])
    path = ombrix.viewer.write_map_view(tmp_path / "m.html", result)
    scene, blocks = scene_of(open(path, encoding="utf-8").read())
    assert dict(scene["info"]) == {"scans": "3 (2 placed)", "voxel size": "0.05", "unplaced scans": "1",
                                   "reliable pairs": "1 of 2"}
    assert len(positions(scene, blocks, 1)) == 2 * (3 * 2 + 1)  # axes at the two placed poses, one path segment
    assert scene["notes"] == []


def test_demo_and_register_write_a_view(tmp_path):
    import ombrix

    out = tmp_path / "demo.html"
    p = run_cli("demo", "--points", "6000", "--output", str(tmp_path / "d"), "--view", str(out), "--json")
    assert p.returncode == 0, p.stderr
    rep = json.loads(p.stdout)
    assert rep["view"] == str(out)
    scene, blocks = scene_of(out.read_text(encoding="utf-8"))
    assert [L["name"] for L in scene["layers"]] == ["source (before)", "source (after)", "target"]
    assert dict(scene["info"])["fitness"] == f"{rep['icp_fitness']:.6g}"
    # The aligned source in the page is the written aligned cloud (float32 near the scene centre).
    aligned = np.asarray(ombrix.load(tmp_path / "d" / "source_aligned.ply").points)
    got = positions(scene, blocks, 1).astype(np.float64) + np.array(scene["centre"])
    assert np.abs(got - aligned).max() < 1e-5
    p = run_cli("register", str(tmp_path / "d" / "source_aligned.ply"), str(tmp_path / "d" / "target.ply"),
                "--view", str(tmp_path / "r.html"))
    assert p.returncode == 0, p.stderr
    assert f"view written to {tmp_path / 'r.html'}" in p.stdout
    scene, _ = scene_of((tmp_path / "r.html").read_text(encoding="utf-8"))
    assert scene["title"] == "registration: source_aligned.ply onto target.ply"
    info = dict(scene["info"])
    assert info["status"] == "reliable" and float(info["voxel size"]) > 0 and "fitness" in info


def test_map_command_writes_a_view_with_the_poses(tmp_path):
    import ombrix
    from room_sequence import sequence

    scans, _ = sequence(n=20, points=2500, scale=0.4)  # the first three scans of the mapping tests' room
    scans = scans[:3]
    paths = []
    for k, s in enumerate(scans):
        paths.append(str(tmp_path / f"s{k}.pcd"))
        ombrix.save(paths[-1], cloud(s))
    view = tmp_path / "map.html"
    p = run_cli("map", *paths, "--output", str(tmp_path / "map.ply"), "--poses", str(tmp_path / "poses.json"),
                "--workers", "1", "--view", str(view))
    assert p.returncode == 0, p.stderr
    assert f"view written to {view}" in p.stdout
    scene, blocks = scene_of(view.read_text(encoding="utf-8"))
    assert [L["name"] for L in scene["layers"]] == ["map", "scan poses"]
    assert scene["total"] == len(ombrix.load(tmp_path / "map.ply").points)
    seg = positions(scene, blocks, 1).astype(np.float64) + np.array(scene["centre"])
    poses = [np.array(q) for q in json.loads((tmp_path / "poses.json").read_text())["poses"]]
    assert len(seg) == 2 * (3 * 3 + 2)
    for k, T in enumerate(poses):  # each pose's axes start at its origin
        assert np.abs(seg[6 * k] - T[:3, 3]).max() < 1e-5
    assert dict(scene["info"])["reliable pairs"] == "2 of 2"
