"""Synthetic scans shaped like the real ones registration meets, with their true relative motion.

- `object_pair`: a small object (about 0.15 m) seen by a range scanner from two directions some degrees apart,
  a few hundred points per view, each view in its own sensor frame.
- `room_scan` / `room_pair`: a depth camera (640 x 480 rays, 57 x 43 degree field of view) inside a furnished
  room several metres deep, organised, NaN where a ray hits a window or goes beyond the sensor's range.
- Two different rooms (`room_pair(..., other_room=True)`) make an unrelated pair.

Every view is expressed in its camera frame (camera at the origin looking along +z), as a sensor writes it; the
returned truth maps the source frame onto the target frame.
"""
from __future__ import annotations

import numpy as np


def rotation(axis, degrees):
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    a = np.radians(degrees)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * (k @ k)


def look_at(eye, centre, up=(0.0, 0.0, 1.0)):
    """Camera-to-world 4x4: the camera at `eye` looking at `centre` (+z forward, +y down)."""
    eye, centre, up = (np.asarray(v, dtype=float) for v in (eye, centre, up))
    z = centre - eye
    z /= np.linalg.norm(z)
    x = np.cross(z, up)
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    t = np.eye(4)
    t[:3, :3] = np.stack([x, y, z], axis=1)
    t[:3, 3] = eye
    return t


def to_frame(points, camera_to_world):
    inv = np.linalg.inv(camera_to_world)
    return points @ inv[:3, :3].T + inv[:3, 3]


# ---- small object -----------------------------------------------------------------------------------------

def _lumpy(d, shape_seed):
    """Radius of a lumpy closed surface along unit directions d (no symmetry)."""
    srng = np.random.default_rng(shape_seed)
    c = srng.normal(size=(24, 3))
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    h = srng.uniform(-0.12, 0.25, 24)
    w = srng.uniform(0.25, 0.5, 24)
    return 1.0 + (h * np.exp((d @ c.T - 1) / w**2)).sum(axis=1)


def object_surface(n, rng, size=0.15, shape_seed=0):
    """n points spread over an object `size` across (roughly area-uniform) and their outward normals."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    eps = 1e-4
    r = _lumpy(d, shape_seed)
    pts = d * r[:, None]
    # Normals by finite differences on the tangent plane (two directions perpendicular to d).
    a = np.cross(d, [0.3, 0.5, 0.8])
    a /= np.linalg.norm(a, axis=1, keepdims=True)
    b = np.cross(d, a)

    def at(v):
        v = v / np.linalg.norm(v, axis=1, keepdims=True)
        return v * _lumpy(v, shape_seed)[:, None]

    nrm = np.cross(at(d + eps * a) - at(d - eps * a), at(d + eps * b) - at(d - eps * b))
    nrm /= np.linalg.norm(nrm, axis=1, keepdims=True)
    nrm *= np.sign((nrm * d).sum(axis=1))[:, None]
    scale = size / 2.4  # radius ~1.2 -> `size` across
    return pts * scale, nrm


def ellipsoid_surface(n, rng, size=0.15, shape_seed=0):
    """n points on an ellipsoid `size` across (semi-axes 0.35, 0.75, 0.5 x size along x, y, z) and their normals:
    a shape with two-fold symmetries, which no registration can orient from a view along one of its axes."""
    axes = np.array([0.35, 0.75, 0.5]) * size
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    p = d / np.sqrt(((d / axes) ** 2).sum(axis=1))[:, None]
    nrm = p / axes**2
    return p, nrm / np.linalg.norm(nrm, axis=1, keepdims=True)


def object_view(camera_to_world, n_points, rng, noise=0.0003, shape_seed=0, surface=None):
    """A range scan of the object: about n_points on a regular grid of rays, in the camera frame, with noise.

    Dense surface samples facing the camera are projected into the image; each grid cell keeps the sample
    nearest to its centre, as a scanner returns one point per ray. The cell size is searched so that about
    n_points cells are hit.
    """
    pts, nrm = (surface or object_surface)(100 * n_points, rng, shape_seed=shape_seed)
    eye = camera_to_world[:3, 3]
    facing = ((eye - pts) * nrm).sum(axis=1) > 0.15 * np.linalg.norm(eye - pts, axis=1)
    cam = to_frame(pts[facing], camera_to_world)
    uv = cam[:, :2] / cam[:, 2:3]
    cell = np.sqrt((np.ptp(uv[:, 0]) * np.ptp(uv[:, 1])) / n_points)
    for _ in range(8):
        ij = np.floor(uv / cell).astype(np.int64)
        keys, first = np.unique(ij[:, 0] * 1_000_003 + ij[:, 1], return_index=True)
        if abs(len(keys) - n_points) <= 0.05 * n_points:
            break
        cell *= np.sqrt(len(keys) / n_points)
    ij = np.floor(uv / cell)
    off = np.linalg.norm(uv / cell - ij - 0.5, axis=1)
    key = ij[:, 0] * 1_000_003 + ij[:, 1]
    order = np.lexsort((off, key))
    keep = order[np.r_[True, key[order][1:] != key[order][:-1]]]
    out = cam[keep]
    return out + rng.normal(scale=noise, size=out.shape)


def object_pair(degrees, n_points=300, seed=0, distance=0.5):
    """Two views of the object from cameras `degrees` apart (about a tilted axis): (source, target, truth)."""
    rng = np.random.default_rng(seed)
    axis = np.array([0.2, 0.3, 1.0])
    eye_t = np.array([distance, 0.0, 0.1])
    eye_s = rotation(axis, degrees) @ eye_t
    cam_t, cam_s = look_at(eye_t, np.zeros(3)), look_at(eye_s, np.zeros(3))
    target = object_view(cam_t, n_points, rng)
    source = object_view(cam_s, n_points, rng)
    truth = np.linalg.inv(cam_t) @ cam_s
    return source, target, truth


def symmetric_object_pair(roll, tilt=10.0, n_points=300, seed=0):
    """Two views of the ellipsoid from cameras near its x axis, the second turned `tilt` degrees about z and rolled
    `roll` degrees about its own view axis: (source, target, truth). The pose turned half a turn about the x axis
    fits exactly as well as the truth."""
    rng = np.random.default_rng(seed)
    cam_t = look_at((0.5, 0.0, 0.05), np.zeros(3))
    turn = rotation((0.0, 0.0, 1.0), tilt)
    cam_s = np.eye(4)
    cam_s[:3, :3] = turn @ cam_t[:3, :3] @ rotation((0.0, 0.0, 1.0), roll)
    cam_s[:3, 3] = turn @ cam_t[:3, 3]
    target = object_view(cam_t, n_points, rng, surface=ellipsoid_surface)
    source = object_view(cam_s, n_points, rng, surface=ellipsoid_surface)
    return source, target, np.linalg.inv(cam_t) @ cam_s


# ---- rooms -------------------------------------------------------------------------------------------------

ROOMS = {
    # room box (min, max), furniture boxes (min, max), spheres (centre, radius), windows on walls (box regions)
    "office": dict(
        room=((0.0, 0.0, 0.0), (6.0, 4.5, 2.8)),
        boxes=[((0.5, 0.4, 0.0), (2.1, 1.2, 0.75)),      # desk
               ((0.7, 0.5, 0.75), (1.2, 0.7, 1.15)),     # monitor
               ((4.2, 0.2, 0.0), (5.8, 0.8, 2.0)),       # shelf
               ((2.6, 3.4, 0.0), (3.4, 4.3, 1.1)),       # cabinet
               ((3.0, 1.6, 0.0), (3.5, 2.1, 0.45)),      # stool
               ((1.2, 2.6, 0.0), (1.9, 3.3, 0.9))],      # chair block
        spheres=[((4.6, 2.6, 0.35), 0.35), ((1.6, 0.9, 0.85), 0.1)],
        windows=[((2.0, 4.5, 1.0), (4.0, 4.5, 2.2)), ((6.0, 1.5, 1.0), (6.0, 3.0, 2.0))],
    ),
    "storeroom": dict(
        room=((0.0, 0.0, 0.0), (3.6, 7.0, 2.4)),
        boxes=[((0.1, 1.0, 0.0), (0.7, 5.5, 1.9)),       # racks along one wall
               ((2.9, 0.5, 0.0), (3.5, 2.5, 1.2)),
               ((1.4, 3.0, 0.0), (2.2, 3.6, 0.6)),       # crates
               ((1.5, 3.1, 0.6), (2.0, 3.5, 1.0)),
               ((2.6, 5.5, 0.0), (3.4, 6.8, 0.3))],
        spheres=[((1.0, 6.2, 0.5), 0.5), ((2.5, 4.5, 0.25), 0.25), ((0.8, 0.5, 0.2), 0.2)],
        windows=[((0.0, 6.0, 0.5), (0.0, 6.8, 2.0))],
    ),
}


def _box_hits(o, d, lo, hi, inside):
    """Ray parameter where rays o + t d hit an axis-aligned box (from outside: entry; from inside: exit)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = 1.0 / d
        t1 = (np.asarray(lo) - o) * inv
        t2 = (np.asarray(hi) - o) * inv
    tmin = np.nanmax(np.minimum(t1, t2), axis=1)
    tmax = np.nanmin(np.maximum(t1, t2), axis=1)
    if inside:
        return np.where(tmax > 0, tmax, np.inf)
    return np.where((tmax >= tmin) & (tmin > 1e-6), tmin, np.inf)


def _sphere_hits(o, d, c, r):
    oc = o - np.asarray(c)
    b = (oc * d).sum(axis=1)
    disc = b * b - ((oc * oc).sum(axis=1) - r * r)
    t = -b - np.sqrt(np.maximum(disc, 0))
    return np.where((disc >= 0) & (t > 1e-6), t, np.inf)


def room_scan(camera_to_world, room="office", width=640, height=480, rng=None, max_range=6.0, noise=0.0006):
    """An organised depth-camera frame (height*width points, NaN where nothing was returned), camera frame."""
    rng = rng or np.random.default_rng(0)
    spec = ROOMS[room]
    fx = (width / 2) / np.tan(np.radians(57.0 / 2))
    u, v = np.meshgrid(np.arange(width) - width / 2 + 0.5, np.arange(height) - height / 2 + 0.5)
    d_cam = np.stack([u / fx, v / fx, np.ones_like(u)], axis=-1).reshape(-1, 3)
    rot, eye = camera_to_world[:3, :3], camera_to_world[:3, 3]
    d = d_cam @ rot.T
    o = np.broadcast_to(eye, d.shape)
    t = _box_hits(o, d, *spec["room"], inside=True)
    hit_room = t.copy()
    for lo, hi in spec["boxes"]:
        t = np.minimum(t, _box_hits(o, d, lo, hi, inside=False))
    for c, r in spec["spheres"]:
        t = np.minimum(t, _sphere_hits(o, d, c, r))
    world = o + t[:, None] * d
    # Glass returns nothing; nor does anything beyond the sensor's range.
    lost = ~np.isfinite(t) | (t * 1.0 > max_range)
    on_wall = t >= hit_room - 1e-9
    for lo, hi in spec["windows"]:
        inside = np.all((world >= np.asarray(lo) - 1e-6) & (world <= np.asarray(hi) + 1e-6), axis=1)
        lost |= on_wall & inside
    z = t  # depth along the ray's z is t (d_cam has z = 1)
    noisy = t * (1.0 + rng.normal(scale=noise, size=t.shape) * np.maximum(z, 0.5))  # sigma 0.6 mm x depth²
    pts = d_cam * noisy[:, None]
    pts[lost] = np.nan
    return pts


def room_pair(degrees, axis=(0.0, 0.0, 1.0), shift=(0.05, -0.03, 0.0), seed=0, width=640, height=480,
              other_room=False, noise=0.0006):
    """A frame and a second one after the camera turned `degrees` about `axis` (world) and moved by `shift`.

    With other_room, the second frame is taken in a different room: an unrelated pair (truth is None).
    """
    rng = np.random.default_rng(seed)
    cam_t = look_at((1.0, 1.3, 1.5), (5.0, 3.4, 0.8))  # furniture and a window (NaN holes) in view
    cam_s = np.eye(4)
    cam_s[:3, :3] = rotation(axis, degrees) @ cam_t[:3, :3]
    cam_s[:3, 3] = cam_t[:3, 3] + np.asarray(shift)
    target = room_scan(cam_t, "office", width, height, rng, noise=noise)
    if other_room:
        source = room_scan(look_at((3.0, 0.4, 1.6), (1.2, 5.0, 0.5)), "storeroom", width, height, rng)
        return source, target, None
    source = room_scan(cam_s, "office", width, height, rng, noise=noise)
    return source, target, np.linalg.inv(cam_t) @ cam_s


def motion_errors(estimate, truth, points):
    """Rotation error in degrees; translation error measured where the data is (at the source's centroid)."""
    import math

    r = estimate[:3, :3] @ truth[:3, :3].T
    c = np.nanmean(points, axis=0)
    return (math.degrees(math.acos(max(-1.0, min(1.0, (np.trace(r) - 1) / 2)))),
            float(np.linalg.norm((estimate[:3, :3] - truth[:3, :3]) @ c + estimate[:3, 3] - truth[:3, 3])))
