"""A synthetic scan sequence: a sensor moving through a furnished room, each scan in its sensor's frame with
noise and NaN holes (rows of NaN, as a depth sensor leaves them), and the true poses (scan -> frame of scan 0)."""
import numpy as np


def _box_surface(rng, lo, hi, n):
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    size = hi - lo
    areas = np.array([size[1] * size[2], size[1] * size[2], size[0] * size[2], size[0] * size[2],
                      size[0] * size[1], size[0] * size[1]])
    face = rng.choice(6, size=n, p=areas / areas.sum())
    p = lo + rng.random((n, 3)) * size
    axis = face // 2
    p[np.arange(n), axis] = np.where(face % 2 == 0, lo[axis], hi[axis])
    return p


def room(rng, density=900.0, scale=1.0):
    """Walls, floor and ceiling of an 8 x 6 x 3 m room (times `scale`) with furniture of different sizes."""
    parts = [_box_surface(rng, [0, 0, 0], [8, 6, 3], int(density * 2 * (48 + 24 + 18)))]
    for lo, hi in [([1, 1, 0], [2.2, 1.8, 0.9]), ([5.5, 0.3, 0], [7.6, 1.1, 2.0]), ([3.5, 4.2, 0], [4.3, 5.7, 0.5]),
                   ([6.2, 3.5, 0], [6.6, 3.9, 2.6]), ([0.3, 4.5, 0.8], [1.4, 5.8, 1.1]), ([2.5, 2.5, 0], [3.1, 3.0, 1.4])]:
        lo, hi = np.array(lo, float), np.array(hi, float)
        area = 2 * ((hi - lo)[0] * (hi - lo)[1] + (hi - lo)[1] * (hi - lo)[2] + (hi - lo)[0] * (hi - lo)[2])
        parts.append(_box_surface(rng, lo, hi, int(density * area)))
    return np.vstack(parts) * scale


def _pose(yaw, pos):
    c, s = np.cos(yaw), np.sin(yaw)
    T = np.eye(4)
    T[:3, :3] = [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    T[:3, 3] = pos
    return T


def sequence(n=20, points=2500, seed=3, noise=0.002, hole_fraction=0.05, fov_deg=200.0, max_range=5.0,
             scale=1.0):
    """(scans as (m, 3) arrays in sensor frames, true poses scan -> scan-0 frame)."""
    rng = np.random.default_rng(seed)
    world = room(rng, 900.0 / scale**2, scale)
    max_range *= scale
    sensors = []
    for k in range(n):
        t = k / max(1, n - 1)
        pos = np.array([2.5 + 2.5 * t, 2.2 + 0.8 * np.sin(np.pi * t), 1.2 + 0.1 * np.sin(3 * t)]) * scale
        sensors.append(_pose(0.3 + 1.6 * t, pos))
    scans, truth = [], []
    for T in sensors:
        d, R = world - T[:3, 3], T[:3, :3]
        local = d[:, 0:1] * R[0] + d[:, 1:2] * R[1] + d[:, 2:3] * R[2]  # R^T d, without BLAS threads
        ang = np.degrees(np.arctan2(local[:, 1], local[:, 0]))
        rng_ok = np.linalg.norm(local, axis=1) < max_range
        seen = local[(np.abs(ang) < fov_deg / 2) & rng_ok]
        pick = seen[rng.choice(len(seen), size=min(points, len(seen)), replace=False)]
        pick = pick + rng.normal(scale=noise, size=pick.shape)
        holes = rng.random(len(pick)) < hole_fraction
        pick[holes] = np.nan
        scans.append(pick)
        truth.append(np.linalg.inv(sensors[0]) @ T)
    return scans, truth


def unrelated_scan(points=2500, seed=11):
    """Points of something else entirely: a noisy sphere and a cone far from any room."""
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(points, 3))
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    v[: points // 2] *= 0.7
    v[points // 2:, 2] = np.abs(v[points // 2:, 2]) * 2.0
    return v + np.array([0.5, -0.3, 0.2])


def pose_errors(estimated, truth):
    """(rotation error in degrees, translation error) of each pose."""
    out = []
    for E, T in zip(estimated, truth):
        D = np.linalg.inv(T) @ E
        ang = np.degrees(np.arccos(np.clip((np.trace(D[:3, :3]) - 1) / 2, -1, 1)))
        out.append((float(ang), float(np.linalg.norm(D[:3, 3]))))
    return out
