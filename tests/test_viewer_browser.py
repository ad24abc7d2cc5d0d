"""The viewer pages in a real headless Chromium (software WebGL through SwiftShader).

Each page is loaded from a file; the test records every request and console message, takes a screenshot
and checks that the clouds are drawn where and in the colours they should be. Screenshots are decoded by
the browser itself in a blank page (no image library needed). Set OMBRIX_SCREENSHOTS=DIR to keep them.
"""
import base64
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from helpers import TESTS, cloud, subprocess_env

sync_api = pytest.importorskip("playwright.sync_api", reason="playwright is not installed (pip install '.[test]')")
CHROMIUM = os.environ.get("OMBRIX_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
if not os.path.exists(CHROMIUM):
    pytest.skip("chromium is not installed (apt-get install chromium)", allow_module_level=True)

BACKGROUND = (22, 24, 29)
BLUE, ORANGE, GREEN = (31, 119, 180), (255, 127, 14), (44, 160, 44)


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as p:
        # The browser gets no preloaded sanitizer runtime (the sanitizer test run preloads one for the extension).
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        b = p.chromium.launch(executable_path=CHROMIUM, env=env, args=[
            "--no-sandbox", "--use-gl=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"])
        yield b
        b.close()


class Loaded:
    """A viewer page in the browser, with what it requested and logged."""

    def __init__(self, browser, path, name):
        self.browser, self.name = browser, name
        self.page = browser.new_page(viewport={"width": 1000, "height": 700})
        self.requests, self.errors = [], []
        self.page.on("request", lambda r: self.requests.append(r.url))
        self.page.on("console", lambda m: self.errors.append(m.text) if m.type == "error" else None)
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.url = path.resolve().as_uri()
        self.page.goto(self.url)
        self.page.wait_for_function("window.ombrixViewer && (window.ombrixViewer.ready || window.ombrixViewer.error)",
                                    timeout=60_000)
        assert self.page.evaluate("window.ombrixViewer.error") is None
        # The canvas area without the panel and the overlays (axes, scale bar) at the bottom left.
        self.panel = self.page.evaluate("(() => { const r = document.getElementById('ombrix-panel')"
                                        ".getBoundingClientRect(); return [r.left, r.bottom]; })()")

    def shot(self, tag=""):
        png = self.page.screenshot()
        keep = os.environ.get("OMBRIX_SCREENSHOTS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, f"{self.name}{tag}.png"), "wb") as f:
                f.write(png)
        return decode_png(self.browser, png)

    def canvas_mask(self, img):
        h, w = img.shape[:2]
        mask = np.ones((h, w), bool)
        left, bottom = (int(v) for v in self.panel)
        mask[: bottom + 2, left - 2:] = False
        mask[h - 100:, :300] = False
        return mask

    def check_clean(self):
        assert self.requests == [self.url], self.requests  # the page itself and nothing else
        assert self.errors == []


def decode_png(browser, png):
    page = browser.new_page()
    w, h, data = page.evaluate("""async (b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const bmp = await createImageBitmap(new Blob([bytes], {type: "image/png"}),
                                            {colorSpaceConversion: "none", premultiplyAlpha: "none"});
        const c = new OffscreenCanvas(bmp.width, bmp.height), g = c.getContext("2d");
        g.drawImage(bmp, 0, 0);
        const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
        let s = "";
        for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
        return [bmp.width, bmp.height, btoa(s)];
    }""", base64.b64encode(png).decode())
    page.close()
    return np.frombuffer(base64.b64decode(data), np.uint8).reshape(h, w, 4)[:, :, :3].astype(int)


def near(img, colour, tol=40):
    return np.abs(img - np.array(colour)).max(axis=2) <= tol


def extent(mask):
    """Fraction of the image width and height spanned by the marked pixels."""
    ys, xs = np.nonzero(mask)
    if len(xs) == 0:
        return 0.0, 0.0
    return (xs.max() - xs.min() + 1) / mask.shape[1], (ys.max() - ys.min() + 1) / mask.shape[0]


def ombrix_cli(*args):
    p = subprocess.run([sys.executable, "-m", "ombrix", *args], capture_output=True, text=True,
                       env=subprocess_env(), timeout=300)
    assert p.returncode == 0, p.stderr


def test_bunny_page_draws_the_scan_and_responds_to_orbit_zoom_reset(browser, tmp_path):
    out = tmp_path / "bunny.html"
    ombrix_cli("view", str(TESTS / "data" / "bunny_view0.pcd"), "--color", "file", "--up", "y", "--output", str(out), "--no-open")
    v = Loaded(browser, out, "bunny")
    img = v.shot()
    inside = v.canvas_mask(img)
    blue = near(img, BLUE) & inside
    background = near(img, BACKGROUND, 6) & inside
    assert blue.sum() > 397 * 10  # every point a sprite of several pixels
    assert (inside & ~blue & ~background).sum() < 0.01 * inside.sum()  # nothing else drawn in the canvas
    wide, tall = extent(blue)
    assert wide > 0.3 and tall > 0.3, (wide, tall)

    v.page.mouse.move(400, 350)  # orbit: a drag changes the picture
    v.page.mouse.down()
    v.page.mouse.move(520, 380, steps=5)
    v.page.mouse.up()
    turned = v.shot("-turned")
    assert (np.abs(turned - img).max(axis=2) > 0)[inside].sum() > 1000
    v.page.mouse.wheel(0, 300)  # zoom out: the drawing shrinks
    v.page.wait_for_timeout(100)
    small = v.shot("-zoomed")
    assert extent(near(small, BLUE) & inside)[0] < 0.8 * extent(near(turned, BLUE) & inside)[0]
    v.page.click("#ombrix-reset")
    v.page.wait_for_timeout(100)
    assert np.array_equal(v.shot("-reset"), img)  # reset view gives back the first picture
    v.page.uncheck("input[data-layer='0']")  # toggling the input hides it
    v.page.wait_for_timeout(100)
    assert (near(v.shot("-hidden"), BLUE) & inside).sum() == 0
    v.check_clean()


def room_scan(n, seed=1):
    """Floor, two walls and a box of a room about 6 x 4 x 2.5 m."""
    rng = np.random.default_rng(seed)
    k = n // 4
    floor = np.c_[rng.uniform(0, 6, k), rng.uniform(0, 4, k), rng.normal(0, 0.005, k)]
    wall1 = np.c_[rng.uniform(0, 6, k), 4 + rng.normal(0, 0.005, k), rng.uniform(0, 2.5, k)]
    wall2 = np.c_[rng.normal(0, 0.005, k), rng.uniform(0, 4, k), rng.uniform(0, 2.5, k)]
    u = rng.uniform(0, 1, (n - 3 * k, 3))
    box = np.c_[2 + u[:, 0], 1 + 1.5 * u[:, 1], 0.8 * u[:, 2]]
    return np.vstack([floor, wall1, wall2, box])


def test_million_point_scan_loads_and_fills_the_view(browser, tmp_path, record_property, capsys):
    import ombrix

    out = tmp_path / "scan.html"
    ombrix.viewer.write(out, ombrix.viewer.render(cloud(room_scan(1_000_000)), names=["room"]))
    v = Loaded(browser, out, "scan1m")
    t = v.page.evaluate("JSON.stringify(window.ombrixViewer.timings)")
    load_ms = v.page.evaluate("window.ombrixViewer.loadMs")
    record_property("load_ms_1e6", load_ms)
    with capsys.disabled():
        print(f"\n1e6-point page ({out.stat().st_size / 1e6:.1f} MB): on screen {load_ms:.0f} ms after navigation "
              f"(software WebGL); phases {t}")
    assert v.page.evaluate("window.ombrixViewer.drawnPoints") == 1_000_000
    img = v.shot()
    inside = v.canvas_mask(img)
    drawn = ~near(img, BACKGROUND, 6) & inside
    assert drawn.sum() > 0.15 * inside.sum()
    wide, tall = extent(drawn)
    assert wide > 0.5 and tall > 0.4, (wide, tall)
    # Height colours: the floor's end of the ramp (blue) and the wall tops' end (yellow) both show.
    assert (near(img, (64, 89, 217), 60) & inside).sum() > 1000
    assert (near(img, (252, 217, 51), 60) & inside).sum() > 1000
    assert load_ms < 20_000  # generous for a loaded machine with software rendering; the number is reported
    v.check_clean()


def test_registration_page_switches_before_and_after(browser, tmp_path):
    import ombrix

    scan = np.asarray(ombrix.io.read_point_cloud(str(TESTS / "data" / "bunny_view0.pcd")).points)
    target, pts = cloud(scan[::2]), scan[1::2]  # two samplings of one surface: aligned, they interleave
    T = np.eye(4)
    T[:3, :3] = ombrix.geometry.get_rotation_matrix_from_xyz([0.0, 0.0, 0.6])
    T[:3, 3] = [0.05, 0.0, 0.0]
    source = cloud((pts - T[:3, 3]) @ T[:3, :3])  # the target moved by the inverse: T brings it back
    report = {"status": "reliable", "fitness": 0.93, "inlier_rmse": 0.0012, "voxel_size": 0.005}
    out = tmp_path / "reg.html"
    ombrix.viewer.write(out, ombrix.viewer.registration_page(source, target, T, report))
    v = Loaded(browser, out, "registration")
    assert v.page.inner_text("#ombrix-info").split("\n")[:4] == [
        "status\treliable", "fitness\t0.93", "inlier RMSE\t0.0012", "voxel size\t0.005"]
    after = v.shot("-after")
    inside = v.canvas_mask(after)
    counts = {name: (near(after, c) & inside).sum() for name, c in (("blue", BLUE), ("orange", ORANGE),
                                                                  ("green", GREEN))}
    assert counts["orange"] == 0 and counts["green"] > 1000 and counts["blue"] > 1000, counts
    v.page.click("button[data-state='before']")
    v.page.wait_for_timeout(100)
    before = v.shot("-before")
    assert (near(before, GREEN) & inside).sum() == 0
    orange = near(before, ORANGE) & inside
    assert orange.sum() > 1000
    # Before, the source lies elsewhere: its pixels are not where the aligned source's were.
    assert (orange & near(after, GREEN)).sum() < 0.5 * orange.sum()
    v.check_clean()


def test_notebook_output_draws_inside_its_iframe(browser, tmp_path):
    pc = cloud(room_scan(20_000))
    out = tmp_path / "cell.html"
    out.write_text(f"<!DOCTYPE html><html><body><p>Out[1]:</p>{pc._repr_html_()}</body></html>", encoding="utf-8")
    page = browser.new_page(viewport={"width": 900, "height": 600})
    requests, errors = [], []
    page.on("request", lambda r: requests.append(r.url))
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    page.goto(out.resolve().as_uri())
    frame = page.frames[1]  # the output's iframe, run from its srcdoc
    frame.wait_for_function("window.ombrixViewer && window.ombrixViewer.ready", timeout=30_000)
    assert frame.evaluate("window.ombrixViewer.drawnPoints") == 20_000
    img = decode_png(browser, page.locator("iframe").screenshot())
    assert (~near(img, BACKGROUND, 6)).sum() > 0.05 * img.shape[0] * img.shape[1]
    assert requests == [out.resolve().as_uri()] and errors == []
    page.close()


def sphere_mesh(n=24):
    """A UV sphere of radius 1 as a TriangleMesh (no vertex normals: the page computes them)."""
    import ombrix

    th, ph = np.meshgrid(np.linspace(0, np.pi, n), np.linspace(0, 2 * np.pi, 2 * n, endpoint=False), indexing="ij")
    v = np.c_[(np.sin(th) * np.cos(ph)).ravel(), (np.sin(th) * np.sin(ph)).ravel(), np.cos(th).ravel()]
    tri = []
    for i in range(n - 1):
        for j in range(2 * n):
            a, b, c, d = i * 2 * n + j, i * 2 * n + (j + 1) % (2 * n), (i + 1) * 2 * n + j, (i + 1) * 2 * n + (j + 1) % (2 * n)
            tri += [[a, c, b], [b, c, d]]
    mesh = ombrix.geometry.TriangleMesh()
    mesh.vertices = ombrix.utility.Vector3dVector(v)
    mesh.triangles = ombrix.utility.Vector3iVector(np.array(tri, dtype=np.int32))
    return mesh


def test_mesh_is_drawn_filled_and_shaded(browser, tmp_path):
    import ombrix

    out = tmp_path / "sphere.html"
    ombrix.viewer.write(out, ombrix.viewer.render(sphere_mesh(), names=["sphere"], color="file"))
    v = Loaded(browser, out, "sphere")
    img = v.shot()
    inside = v.canvas_mask(img)
    drawn = ~near(img, BACKGROUND, 6) & inside
    wide, tall = extent(drawn)
    assert 0.3 < wide and 0.5 < tall
    ys, xs = np.nonzero(drawn)
    cy, cx = int(ys.mean()), int(xs.mean())
    r = int(0.3 * (ys.max() - ys.min()))
    disc = drawn[cy - r:cy + r, cx - r:cx + r]
    assert disc.all()  # filled: no background shows through the middle of the sphere
    # Lambert shading of the input colour: the centre faces the viewer (full colour), the rim is darker.
    centre = img[cy, cx]
    assert np.abs(centre - np.array(BLUE)).max() <= 12, centre
    blue_ratio = img[drawn][:, 2] / 180.0
    assert blue_ratio.min() < 0.6 and len(np.unique(img[drawn][:, 2])) > 20
    v.check_clean()


def test_map_page_draws_the_scan_poses(browser, tmp_path):
    import ombrix

    poses = []
    for k in range(5):  # a sensor walking along the room at 1.2 m, turning as it goes
        T = np.eye(4)
        T[:3, :3] = ombrix.geometry.get_rotation_matrix_from_xyz([0.0, 0.0, 0.3 * k])
        T[:3, 3] = [1 + k, 2, 1.2]
        poses.append(T)
    out = tmp_path / "map.html"
    ombrix.viewer.write(out, ombrix.viewer.map_page(cloud(room_scan(50_000)), poses))
    v = Loaded(browser, out, "map")
    img = v.shot()
    inside = v.canvas_mask(img)
    axis_red = near(img, (232, 84, 79), 30) & inside
    assert axis_red.sum() > 5 * 10  # five x axes, each a few dozen pixels long
    assert extent(axis_red)[0] > 0.2  # spread along the path
    v.page.uncheck("input[data-layer='1']")
    v.page.wait_for_timeout(100)
    assert (near(v.shot("-no-poses"), (232, 84, 79), 30) & inside).sum() < 0.1 * axis_red.sum()
    v.check_clean()
