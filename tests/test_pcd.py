"""PCD: files written by the common C++ point-cloud tools, round trips, organised clouds, packed colours, header errors."""
import lzma
import struct

import numpy as np
import pytest

import ombrix
from helpers import TESTS, arr, cloud, same_bits
from ombrix.cpu.pybind import io

DATA = TESTS / "data"


def pcd(fields, size=None, type_=None, count=None, width=None, height=1, points=None, data="ascii",
        version="0.7", extra=()):
    n = len(fields.split())
    lines = ["# .PCD v0.7 - Point Cloud Data file format", f"VERSION {version}", f"FIELDS {fields}",
             f"SIZE {size or ' '.join(['4'] * n)}", f"TYPE {type_ or ' '.join(['F'] * n)}"]
    if count is not False:
        lines.append(f"COUNT {count or ' '.join(['1'] * n)}")
    lines += [f"WIDTH {width}", f"HEIGHT {height}", "VIEWPOINT 0 0 0 1 0 0 0", f"POINTS {points}", *extra,
              f"DATA {data}"]
    return ("\n".join(lines) + "\n").encode()


@pytest.fixture(scope="module")
def kinect_ply(tmp_path_factory):
    path = tmp_path_factory.mktemp("kinect") / "kinect_frame_a.ply"
    path.write_bytes(lzma.decompress((DATA / "kinect_frame_a.ply.xz").read_bytes()))
    return path


@pytest.mark.parametrize("name", ["bunny_view0.pcd", "bunny_view0.binary.pcd", "bunny_view0.compressed.pcd"])
def test_tool_written_bunny_reads_like_its_ply_conversion(name):
    got = io.read_point_cloud(DATA / name)
    ply = io.read_point_cloud(DATA / "bunny_view0.ply")
    assert len(got.points) == 397 and same_bits(got.points, ply.points)
    # The ASCII PLY holds the same float32 values as shorter decimal text.
    text = arr(io.read_point_cloud(DATA / "bunny_view0.ascii.ply").points)
    assert same_bits(got.points, text.astype(np.float32))
    # All three encodings of the scan agree on the normals too; curvature is skipped.
    ref = io.read_point_cloud(DATA / "bunny_view0.pcd")
    assert got.has_normals() and same_bits(got.normals, ref.normals) and not got.has_colors()
    first = (DATA / "bunny_view0.pcd").read_text().splitlines()[11].split()
    assert arr(got.normals)[0].tolist() == [float(np.float32(v)) for v in first[3:6]]


def test_tool_written_kinect_frame_reads_like_its_ply_conversion(kinect_ply):
    got = io.read_point_cloud(DATA / "kinect_frame_a.pcd")
    ply = io.read_point_cloud(kinect_ply)
    assert len(got.points) == 640 * 480
    assert same_bits(got.points, ply.points)  # NaN points of the organised frame included
    assert same_bits(got.colors, ply.colors)
    nan = np.isnan(arr(got.points)).any(axis=1)
    assert 30000 < nan.sum() < 40000
    kept = io.read_point_cloud(DATA / "kinect_frame_a.pcd", remove_nan_points=True)
    assert same_bits(kept.points, arr(ply.points)[~nan]) and same_bits(kept.colors, arr(ply.colors)[~nan])
    assert same_bits(ombrix.load(DATA / "kinect_frame_a.pcd", remove_non_finite=True).points, kept.points)


def sample_cloud(n=50, seed=3):
    rng = np.random.default_rng(seed)
    pts = rng.normal(scale=5, size=(n, 3))
    pts[1] = [np.nan, 0, 1]
    pts[2] = [np.inf, -np.inf, -0.0]
    pts[3] = [1e-40, 3.4e38, -1e300]  # float32: denormal, near the top, overflow to -inf
    nrm = rng.normal(size=(n, 3))
    return cloud(pts, nrm, rng.uniform(size=(n, 3)))


def float32_round(a):
    with np.errstate(over="ignore"):
        return np.asarray(a, dtype=np.float64).astype(np.float32).astype(np.float64)


@pytest.mark.parametrize("ascii, compressed", [(False, False), (True, False), (False, True)])
@pytest.mark.parametrize("float64", [False, True])
def test_round_trip(tmp_path, ascii, compressed, float64):
    c = sample_cloud()
    path = tmp_path / "c.pcd"
    ombrix.save(path, c, ascii=ascii, compressed=compressed, float64=float64)
    head = path.read_bytes()[:400].decode("ascii", "replace")
    assert ("DATA ascii" if ascii else "DATA binary_compressed" if compressed else "DATA binary\n") in head
    assert ("SIZE 8 8 8 8 8 8 4" if float64 else "SIZE 4 4 4 4 4 4 4") in head
    back = ombrix.load(path)
    conv = (lambda a: np.asarray(a, dtype=np.float64)) if float64 else float32_round
    assert same_bits(back.points, conv(arr(c.points))) and same_bits(back.normals, conv(arr(c.normals)))
    assert same_bits(back.colors, np.floor(arr(c.colors) * 255 + 0.5) / 255)
    # What was read is written and read back bit for bit.
    ombrix.save(tmp_path / "again.pcd", back, ascii=ascii, compressed=compressed, float64=float64)
    again = ombrix.load(tmp_path / "again.pcd")
    for attr in ("points", "normals", "colors"):
        assert same_bits(getattr(again, attr), getattr(back, attr))
    assert (tmp_path / "again.pcd").read_bytes() == path.read_bytes()


def test_io_functions_write_pcd(tmp_path):
    g = np.indices((20, 10, 10)).reshape(3, -1).T * 0.25
    c = cloud(g, np.tile([0.0, 0.0, 1.0], (len(g), 1)), np.tile([0.2, 0.4, 0.6], (len(g), 1)))
    assert io.write_point_cloud(tmp_path / "a.pcd", c, compressed=True)
    assert io.write_point_cloud(tmp_path / "b.pcd", c)
    assert io.write_point_cloud(tmp_path / "c.pcd", c, write_ascii=True)
    assert b"DATA binary_compressed" in (tmp_path / "a.pcd").read_bytes()[:300]
    assert (tmp_path / "a.pcd").stat().st_size < (tmp_path / "b.pcd").stat().st_size
    ref = io.read_point_cloud(tmp_path / "b.pcd")
    for name in ("a.pcd", "c.pcd"):
        assert same_bits(io.read_point_cloud(tmp_path / name).points, ref.points)
    assert io.write_point_cloud(tmp_path / "empty.pcd", geometry_cloud()) is False
    assert io.read_file_geometry_type(tmp_path / "a.pcd") == io.CONTAINS_POINTS


def geometry_cloud():
    return ombrix.geometry.PointCloud()


def test_organised_cloud_with_nan(tmp_path):
    body = "1 2 3\nnan nan nan\n4 5 6\n7 8 inf\n-nan 0 0\n9 10 11\n"
    p = tmp_path / "o.pcd"
    p.write_bytes(pcd("x y z", width=3, height=2, points=6) + body.encode())
    c = io.read_point_cloud(p)
    pts = arr(c.points)
    assert pts.shape == (6, 3) and np.isnan(pts[1]).all() and np.isnan(pts[4, 0]) and np.signbit(pts[4, 0])
    assert arr(io.read_point_cloud(p, remove_nan_points=True).points).tolist() == [
        [1, 2, 3], [4, 5, 6], [7, 8, np.inf], [9, 10, 11]]
    assert arr(io.read_point_cloud(p, remove_infinite_points=True).points).shape == (5, 3)
    assert arr(io.read_point_cloud(p, remove_nan_points=True, remove_infinite_points=True).points).shape == (3, 3)


def packed_float(u):
    return struct.unpack("<f", struct.pack("<I", u))[0]


@pytest.mark.parametrize("name, type_", [("rgb", "F"), ("rgb", "U"), ("rgba", "U"), ("rgba", "F")])
@pytest.mark.parametrize("encoding", ["ascii", "binary"])
def test_packed_colours(tmp_path, name, type_, encoding):
    packed = [0x00FF8001, 0xFF102030, 0x7F000000]  # 0xAARRGGBB; alpha ignored
    want = [[255, 128, 1], [16, 32, 48], [0, 0, 0]]
    if encoding == "binary":
        body = b"".join(struct.pack("<fff", i, 0, 0) + struct.pack("<I", u) for i, u in enumerate(packed))
    else:
        # The tools write the integer; older files the float whose bits hold the colour.
        vals = [str(u) if type_ == "U" or i != 1 else repr(packed_float(u)) for i, u in enumerate(packed)]
        body = "".join(f"{i} 0 0 {v}\n" for i, v in enumerate(vals)).encode()
    p = tmp_path / "c.pcd"
    p.write_bytes(pcd(f"x y z {name}", type_=f"F F F {type_}", width=3, points=3, data=encoding) + body)
    c = io.read_point_cloud(p)
    assert c.has_colors() and (arr(c.colors) * 255).round().tolist() == want
    assert np.array_equal(arr(c.colors) * 255, np.round(arr(c.colors) * 255))


def test_field_order_unknown_fields_and_counts(tmp_path):
    # intensity, a 3-value descriptor, the coordinates out of order, 8-byte and integer types.
    fields = "intensity desc z rgb x normal_x y normal_y normal_z label"
    size = "4 4 8 4 4 4 2 4 4 1"
    type_ = "F F F U F F I F F U"
    count = "1 3 1 1 1 1 1 1 1 1"
    rows = [(0.5, (1, 2, 3), 3.25, 0x00010203, 1.5, 0.0, -7, 1.0, 0.0, 9),
            (0.7, (4, 5, 6), -1.0, 0x00FFFFFF, 2.5, 1.0, 300, 0.0, 0.0, 1)]
    fmt = "<f3fdIffhffB"
    binary = b"".join(struct.pack(fmt, r[0], *r[1], *r[2:]) for r in rows)
    ascii = "".join(" ".join(str(v) for v in (r[0], *r[1], *r[2:])) + "\n" for r in rows).encode()
    for data, body in (("binary", binary), ("ascii", ascii)):
        p = tmp_path / f"{data}.pcd"
        p.write_bytes(pcd(fields, size=size, type_=type_, count=count, width=2, points=2, data=data) + body)
        c = io.read_point_cloud(p)
        assert arr(c.points).tolist() == [[1.5, -7, 3.25], [2.5, 300, -1]], data
        assert arr(c.normals).tolist() == [[0, 1, 0], [1, 0, 0]]
        assert (arr(c.colors) * 255).round().tolist() == [[1, 2, 3], [255, 255, 255]]


@pytest.mark.parametrize("version", ["0.5", "0.6", ".7"])
def test_older_headers(tmp_path, version):
    # No COUNT line (before 0.7), COLUMNS as the old name of FIELDS.
    head = pcd("x y z", width=2, points=2, version=version, count=False)
    if version == "0.5":
        head = head.replace(b"FIELDS", b"COLUMNS")
    p = tmp_path / "old.pcd"
    p.write_bytes(head + b"1 2 3\n4 5 6\n")
    assert arr(io.read_point_cloud(p).points).tolist() == [[1, 2, 3], [4, 5, 6]]


HEADER_ERRORS = [
    (pcd("x y z", type_="F F X", width=1, points=1), "unsupported PCD TYPE 'X'"),
    (pcd("x y z", width=1, points=1, version="0.8"), "unsupported PCD VERSION '0.8'"),
    (pcd("x y z", size="4 4", width=1, points=1), "SIZE lists 2 values for 3 FIELDS"),
    (pcd("x y z", size="4 4 3", width=1, points=1), "unsupported SIZE 3 for TYPE F"),
    (pcd("x y z", width=2, height=2, points=3), "WIDTH 2 x HEIGHT 2 is not POINTS 3"),
    (pcd("x y", width=1, points=1) + b"1 2\n", "no x, y and z fields"),
    (pcd("x y z", width=1, points=1, data="lzma"), "unsupported PCD DATA 'lzma'"),
    (b"ply\nformat ascii 1.0\n", "unexpected 'ply' (not a PCD file?)"),
    (b"VERSION 0.7\nFIELDS x y z\n", "header ends before its DATA line"),
    (pcd("x y z", width=2, points=2) + b"1 2 3\n", "point 2 of 2: unexpected end of file"),
    (pcd("x y z", width=2, points=2) + b"1 2 3\n4 5\n", "point 2 of 2: 2 values, the fields need 3"),
    (pcd("x y z", width=1, points=1) + b"1 2 abc\n", "point 1 of 1: 'abc' is not a number"),
    (pcd("x y z", width=1000, points=1000) + b"1 2 3\n", "ascii data is 6 bytes, too short for 1000 points of 3 values"),
    (pcd("x y z", width=2, points=2, data="binary") + bytes(23),
     "binary data is 23 bytes, header promises 2 points of 12 bytes"),
    (pcd("x y z", width=1, points=1, data="binary_compressed") + b"\x05\x00", "ends before its two size fields"),
    (pcd("x y z", width=1, points=1, data="binary_compressed") + struct.pack("<II", 1234, 12) + bytes(13),
     "binary_compressed block is 13 bytes, header promises 1234"),
    (pcd("x y z", width=1, points=1, data="binary_compressed") + struct.pack("<II", 13, 16) + b"\x0b" + bytes(12),
     "binary_compressed data unpacks to 16 bytes, header promises 1 points of 12 bytes"),
    (pcd("x y z", width=10 ** 9, points=10 ** 9, data="binary_compressed") + struct.pack("<II", 4, 0) + bytes(4),
     "binary_compressed data unpacks to 0 bytes"),
    (pcd("x y z", width=1, points=1, data="binary_compressed") + struct.pack("<II", 3, 12) + b"\x20\x05\x00",
     "binary_compressed data is corrupt at byte"),
    (pcd("x y z", width=1, points=1, data="binary_compressed") + struct.pack("<II", 5, 12) + b"\x03abcd",
     "binary_compressed data is corrupt at byte"),
]


@pytest.mark.parametrize("data, reason", HEADER_ERRORS, ids=[r for _, r in HEADER_ERRORS])
def test_errors_have_reasons(tmp_path, data, reason):
    p = tmp_path / "bad.pcd"
    p.write_bytes(data)
    with pytest.raises(ombrix.FileFormatError) as e:
        ombrix.load(p)
    assert reason in str(e.value) and str(p) in str(e.value)
    assert len(io.read_point_cloud(p).points) == 0  # the io convention: empty, no exception


def test_compressed_block_decodes_literals_and_overlapping_runs(tmp_path):
    # Hand-made LZF: a literal run of 4 bytes (x of point 0), a back-reference copying 8 bytes from
    # 4 back (it overlaps its own output: x of points 1 and 2), then a literal run of the y and z columns.
    x = struct.pack("<f", 1.5)
    yz = struct.pack("<6f", 2, 3, 4, 5, 6, 7)
    stream = b"\x03" + x + bytes([(8 - 2) << 5, 4 - 1]) + bytes([len(yz) - 1]) + yz
    p = tmp_path / "c.pcd"
    p.write_bytes(pcd("x y z", width=3, points=3, data="binary_compressed") + struct.pack("<II", len(stream), 36)
                  + stream)
    assert arr(io.read_point_cloud(p).points).tolist() == [[1.5, 2, 5], [1.5, 3, 6], [1.5, 4, 7]]
