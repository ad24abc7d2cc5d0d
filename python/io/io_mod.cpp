// The `io` module: reading and writing point clouds and meshes. Problems with
// a file never raise (readers return an empty geometry, writers False); only
// argument types do, and the byte writer for an unknown format name.
#include <string>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/borrow.h"
#include "binding/decl.h"
#include "binding/nogil.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/io/formats.h"
#include "core/io/io.h"
#include "core/io/numparse.h"
#include "core/io/xyz.h"
#include "module/enums.h"
#include "geometry/geometry_objects.h"

namespace ombrix::py {

namespace {

// A str is used as is; anything else goes through os.fspath, whose result must
// be a str (its own exceptions propagate). The text becomes the file-system
// encoding of the path (undecodable bytes round-trip through surrogateescape).
bool path_from_any(PyObject* obj, std::string* out) {
    Ref text;
    if (PyUnicode_Check(obj)) {
        text = Ref::borrow(obj);
    } else {
        // os is imported on each call for a non-str path. os.fspath returns bytes for a bytes
        // path, which the check below rejects, so b"a.ply" raises TypeError naming filename.
        Ref os(PyImport_ImportModule("os"));
        if (!os) return false;
        Ref r(call_method1(os.get(), "fspath", obj));
        if (!r) return false;
        if (!PyUnicode_Check(r.get())) {
            raise_arg_type("filename", "str", r.get());
            return false;
        }
        text = r;
    }
    // The file-system encoding and its error handler are tried first, so the bytes match what the
    // operating system receives for the same str from Python's own file functions.
    Ref encoded(PyUnicode_EncodeFSDefault(text.get()));
    if (!encoded) {
        // Not encodable for the file system (a lone surrogate): no such file
        // can exist, but the name still selects the format, so it must not raise.
        PyErr_Clear();
        // surrogatepass writes each lone surrogate as three bytes. The rest of the name, extension
        // included, survives for format lookup.
        encoded = Ref(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
        if (!encoded) return false;
    }
    // Copies by length, so a NUL inside the name is kept rather than cutting the string short.
    out->assign(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    return true;
}

// ---- declarations ----

constexpr Param kFilename = required("filename", "str or os.PathLike",
                                     "Path of the file; its extension chooses the format when format is \"auto\".");
// kFormat is shared by read_point_cloud and write_point_cloud. The byte functions declare their
// own format parameter.
constexpr Param kFormat = optional("format", "\"auto\"", "str",
                                   "\"auto\" (by extension), or a format name: xyz, ply, pcd (clouds); ply, obj, "
                                   "stl, off (meshes).");
constexpr Param kRemoveNan = optional("remove_nan_points", "False", "bool",
                                      "Drop points with a NaN coordinate (with their normals and colours).");
constexpr Param kRemoveInfinite = optional("remove_infinite_points", "False", "bool",
                                           "Drop points with an infinite coordinate (with their normals and colours).");
// Every function taking print_progress reads it into a variable named ignored, so it is
// type-checked as a bool and then dropped.
constexpr Param kPrintProgress =
    optional("print_progress", "False", "bool", "Accepted and ignored: nothing is printed.");
constexpr Param kWriteAscii =
    optional("write_ascii", "False", "bool", "Text instead of binary, for formats that have both (PLY, PCD, STL).");
// write_point_cloud passes compressed on to the core writer. write_point_cloud_to_bytes and
// write_triangle_mesh declare their own compressed and drop it.
constexpr Param kCompressed =
    optional("compressed", "False", "bool", "PCD only: binary_compressed (LZF) data; ignored by other formats.");
constexpr const char* kFlagRaises = "TypeError: an argument has the wrong type (flags must be bool).";

// Handled by read_file_geometry_type below, whose answer becomes a FileGeometry member through
// new_file_geometry.
constexpr auto kReadFileGeometryType = function(
    "read_file_geometry_type", {kFilename},
    {.summary = "What a file holds, judged by its extension and, for PLY, PCD, OBJ, STL and OFF, by its header "
                "and contents. Never raises for a missing or unreadable file.",
     .returns = "FileGeometry: CONTAINS_POINTS, CONTAINS_LINES, CONTAINS_TRIANGLES, or CONTENTS_UNKNOWN (unknown "
                "extension, unreadable file).",
     .raises = "TypeError: filename is neither str nor os.PathLike.",
     .example = ">>> io.read_file_geometry_type(\"bunny.ply\")\n<FileGeometry.CONTAINS_TRIANGLES: 4>"});

// read_point_cloud passes format and both remove flags to io::read_point_cloud. A file that cannot
// be read comes back as an empty cloud rather than an error.
constexpr auto kReadPointCloud = function(
    "read_point_cloud", {kFilename, kFormat, kRemoveNan, kRemoveInfinite, kPrintProgress},
    {.summary = "Reads a point cloud (points, and normals and colours when the file has them) from an XYZ, PLY or "
                "PCD file. A missing, unreadable or malformed file gives an empty cloud, never an exception; "
                "ombrix.load reports the reason instead.",
     .returns = "PointCloud: the cloud, empty when the file could not be read.",
     .raises = "TypeError: filename is neither str nor os.PathLike, or a flag is not a bool.",
     .example = ">>> pcd = io.read_point_cloud(\"scan.pcd\", remove_nan_points=True)\n"
                ">>> pcd.has_points()\nTrue"});

// The mem::xyz test runs before any decoding, so every other format, the default "auto" included,
// returns an empty cloud without looking at the bytes.
constexpr auto kReadPointCloudFromBytes = function(
    "read_point_cloud_from_bytes",
    {required("bytes", "bytes", "The file's contents."),
     optional("format", "\"auto\"", "str",
              "Only \"mem::xyz\" is read (UTF-8 XYZ text, one point per line); any other format gives an empty "
              "cloud."),
     kRemoveNan, kRemoveInfinite, kPrintProgress},
    {.summary = "Reads a point cloud from XYZ text in memory. Invalid UTF-8 is read as if each bad sequence were "
                "U+FFFD.",
     .returns = "PointCloud: the cloud; empty for another format or text that is not XYZ.",
     .raises = "TypeError: bytes is not a bytes object, or a flag is not a bool.",
     .example = ">>> io.read_point_cloud_from_bytes(b\"0 0 0\\n1 2 3\\n\", format=\"mem::xyz\")\n"
                "PointCloud with 2 points."});

constexpr auto kWritePointCloud = function(
    "write_point_cloud",
    {kFilename, required("pointcloud", "PointCloud", "The cloud to write; normals and colours are written when it "
                                                     "has them and the format can hold them."),
     kFormat, kWriteAscii, kCompressed, kPrintProgress},
    {.summary = "Writes a point cloud to an XYZ, PLY or PCD file. The file is replaced whole (written beside it, "
                "then renamed), so a failed write leaves any old file intact.",
     .returns = "bool: True when written; False for an unknown format or a write that failed.",
     .raises = "TypeError: filename is neither str nor os.PathLike, pointcloud is not a PointCloud, or a flag is "
               "not a bool.\n"
               "RuntimeError: the cloud is being changed by another thread (\"Already mutably borrowed\").",
     .example = ">>> io.write_point_cloud(\"out.pcd\", pcd, compressed=True)\nTrue"});

// Unlike read_point_cloud_from_bytes, an unsupported format raises here instead of giving an empty
// result.
constexpr auto kWritePointCloudToBytes = function(
    "write_point_cloud_to_bytes",
    {required("pointcloud", "PointCloud", "The cloud; only its points are written."),
     optional("format", "\"auto\"", "str", "Must be \"mem::xyz\": XYZ text, one point per line."),
     optional("write_ascii", "False", "bool", "Accepted and ignored (the text is always ASCII)."),
     optional("compressed", "False", "bool", "Accepted and ignored."), kPrintProgress},
    {.summary = "Writes a cloud's points as XYZ text in memory.",
     .returns = "bytes: the text.",
     .raises = "TypeError: pointcloud is not a PointCloud, or a flag is not a bool.\n"
               "ValueError: format is not \"mem::xyz\" (\"unsupported byte format: ...\").",
     .example = ">>> io.write_point_cloud_to_bytes(pcd, format=\"mem::xyz\")[:20]"});

// Neither flag reaches the reader. read_triangle_mesh receives only the path, so the format
// follows from the extension.
constexpr auto kReadTriangleMesh = function(
    "read_triangle_mesh",
    {kFilename, optional("enable_post_processing", "False", "bool", "Accepted and ignored."), kPrintProgress},
    {.summary = "Reads a triangle mesh (vertices, triangles, and vertex normals and colours when present) from a "
                "PLY, OBJ, STL or OFF file, chosen by extension. A missing, unreadable or malformed file gives an "
                "empty mesh, never an exception.",
     .returns = "TriangleMesh: the mesh, empty when the file could not be read.",
     .raises = "TypeError: filename is neither str nor os.PathLike, or a flag is not a bool.",
     .example = ">>> mesh = io.read_triangle_mesh(\"bunny.ply\")"});

// Only write_ascii, write_vertex_normals and write_vertex_colors reach the core writer. The other
// flags are read and dropped.
constexpr auto kWriteTriangleMesh = function(
    "write_triangle_mesh",
    {kFilename, required("mesh", "TriangleMesh", "The mesh to write (at least one vertex)."), kWriteAscii,
     optional("compressed", "False", "bool", "Accepted and ignored."),
     optional("write_vertex_normals", "True", "bool", "Write vertex normals when the mesh has them."),
     optional("write_vertex_colors", "False", "bool", "Write vertex colours when the mesh has them."),
     optional("write_triangle_uvs", "False", "bool", "Accepted and ignored (no texture coordinates are kept)."),
     kPrintProgress},
    {.summary = "Writes a triangle mesh to a PLY, OBJ, STL or OFF file, chosen by extension. The file is replaced "
                "whole (written beside it, then renamed).",
     .returns = "bool: True when written; False for an unknown extension, a mesh without vertices or a write "
                "that failed.",
     .raises = "TypeError: filename is neither str nor os.PathLike, mesh is not a TriangleMesh, or a flag is not "
               "a bool.\n"
               "RuntimeError: the mesh is being changed by another thread (\"Already mutably borrowed\").",
     .example = ">>> io.write_triangle_mesh(\"out.ply\", mesh, write_ascii=True)\nTrue"});

// Unlike read_point_cloud, the format is resolved first with io::find_format, so an unknown format
// is told apart from a failed read.
constexpr auto kLoad = function(
    "_load",
    {required("filename", "str or os.PathLike", "Path of the file."),
     required("format", "str", "Format name, or \"auto\" (by extension)."),
     required("remove_non_finite", "bool", "Drop points with a NaN or infinite coordinate.")},
    {.summary = "ombrix.load's reader: like read_point_cloud / read_triangle_mesh, but a failure comes with its "
                "reason. A file whose format has a mesh reader is read as a mesh.",
     .returns = "tuple: (geometry, None, False) on success; (None, reason, file_problem) on failure; (None, None, "
                "False) for an unknown format."});

// Unlike the public writers, the core's Status is kept, so the reason and its code reach the
// caller.
constexpr auto kSave = function(
    "_save",
    {required("filename", "str or os.PathLike", "Path of the file."),
     required("geometry", "PointCloud or TriangleMesh", "What to write."),
     required("format", "str", "Format name, or \"auto\" (by extension)."),
     required("ascii", "bool", "Text instead of binary where the format has both."),
     required("compressed", "bool", "PCD: binary_compressed (LZF)."),
     required("float64", "bool", "Write coordinates as float64 where the format allows it.")},
    {.summary = "ombrix.save's writer: like write_point_cloud / write_triangle_mesh, but a failure comes with its "
                "reason and the operating system's error number.",
     .returns = "tuple: (True, None, 0) on success; (False, reason, errno) on failure; (False, None, 0) for an "
                "unknown format."});

// Declares no parameters. private_formats checks for arguments itself rather than going through
// Args.
constexpr auto kFormats = function(
    "_formats",
    {.summary = "The table of file formats that ombrix.load, ombrix.save and the command line look formats up in.",
     .returns = "tuple: one (name, extensions, holds, reads clouds, reads meshes, writes clouds, writes meshes) "
                "row per format, in table order."});

// as_cloud and as_mesh cast without checking. Each call site has already passed check_instance or
// PyObject_TypeCheck for that type.
PyPointCloud* as_cloud(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }
PyTriangleMesh* as_mesh(PyObject* o) { return reinterpret_cast<PyTriangleMesh*>(o); }

PyObject* read_file_geometry_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kReadFileGeometryType, args, nargs, kwnames);
    std::string path;
    if (!a || !path_from_any(a[0], &path)) return nullptr;
    // The detection runs without the GIL. An empty result means an exception was set during that
    // step, and it is passed on.
    auto kind = without_gil([&] { return io::read_file_geometry_type(path); });
    if (!kind) return nullptr;
    // The core's enum value is passed as an int32 to build the Python FileGeometry member.
    return new_file_geometry(static_cast<int32_t>(*kind));
}

// The flags are read before the path is converted, so a non-bool flag raises before os.fspath is
// called on filename.
PyObject* read_point_cloud(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kReadPointCloud, args, nargs, kwnames);
    std::string format, path;
    bool remove_nan, remove_inf, ignored;
    if (!a || !a.get(1, &format) || !a.get(2, &remove_nan) || !a.get(3, &remove_inf) || !a.get(4, &ignored))
        return nullptr;
    if (!path_from_any(a[0], &path)) return nullptr;
    // Reading and the NaN and infinity filtering run without the GIL. A file problem yields an
    // empty cloud inside the result, not an empty result.
    auto cloud = without_gil([&] { return io::read_point_cloud(path, format, remove_nan, remove_inf); });
    if (!cloud) return nullptr;
    return wrap_point_cloud(std::move(*cloud));
}

PyObject* read_point_cloud_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kReadPointCloudFromBytes, args, nargs, kwnames);
    if (!a) return nullptr;
    std::string format;
    bool remove_nan, remove_inf, ignored;
    // Checked by hand before the other arguments, so passing a str as bytes is a TypeError even
    // when format is not mem::xyz.
    if (!PyBytes_Check(a[0])) {
        raise_arg_type("bytes", "bytes", a[0]);
        return nullptr;
    }
    if (!a.get(1, &format) || !a.get(2, &remove_nan) || !a.get(3, &remove_inf) || !a.get(4, &ignored))
        return nullptr;
    if (format != "mem::xyz") return wrap_point_cloud(PointCloud());
    // The bytes object is immutable and held by the call, so it is read without the GIL.
    std::string_view raw(PyBytes_AS_STRING(a[0]), static_cast<size_t>(PyBytes_GET_SIZE(a[0])));
    PointCloud cloud;
    // Validation and parsing share one pass without the GIL. cloud is filled only when the bytes
    // are valid UTF-8; otherwise it stays empty and the decoding path below is taken.
    auto valid = without_gil([&] {
        bool ok = io::is_valid_utf8(raw);
        if (ok) cloud = io::read_point_cloud_from_text(raw, remove_nan, remove_inf);
        return ok;
    });
    // An empty optional means the GIL-free step raised. That is a different case from *valid being
    // false.
    if (!valid) return nullptr;
    if (*valid) return wrap_point_cloud(std::move(cloud));
    // Invalid sequences become U+FFFD, so decoding never fails.
    Ref text(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
    if (!text) return nullptr;
    Py_ssize_t n;
    // utf8 points into text's own buffer and stays valid while the text Ref lives, which covers
    // the call below. Example: b"1 2 3\n\xff" is decoded with U+FFFD at the end and then parsed as
    // text.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!utf8) return nullptr;
    auto decoded = without_gil([&] {
        return io::read_point_cloud_from_text(std::string_view(utf8, static_cast<size_t>(n)), remove_nan, remove_inf);
    });
    if (!decoded) return nullptr;
    return wrap_point_cloud(std::move(*decoded));
}

// The type and flag checks come before the path is converted, so a pointcloud of the wrong type
// raises before os.fspath runs.
PyObject* write_point_cloud(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kWritePointCloud, args, nargs, kwnames);
    std::string format, path;
    bool ascii, compressed, ignored;
    if (!a || !check_instance(a[1], point_cloud_type(), "pointcloud") || !a.get(2, &format) || !a.get(3, &ascii) ||
        !a.get(4, &compressed) || !a.get(5, &ignored))
        return nullptr;
    if (!path_from_any(a[0], &path)) return nullptr;
    PyPointCloud* pc = as_cloud(a[1]);
    // The cloud stays borrowed (shared) for the whole write, so no other
    // thread can change it while the GIL is released.
    ReadBorrow borrow(pc->flag);
    if (!borrow) return nullptr;
    // The reason is dropped: io.write_point_cloud answers False.
    auto ok = without_gil([&] { return io::write_point_cloud(path, pc->value, format, ascii, compressed).ok(); });
    if (!ok) return nullptr;
    return PyBool_FromLong(*ok);
}

// The format is rejected before any borrow is taken. For example, format="xyz" raises ValueError
// "unsupported byte format: xyz".
PyObject* write_point_cloud_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kWritePointCloudToBytes, args, nargs, kwnames);
    std::string format;
    bool ignored;
    if (!a || !check_instance(a[0], point_cloud_type(), "pointcloud") || !a.get(1, &format) || !a.get(2, &ignored) ||
        !a.get(3, &ignored) || !a.get(4, &ignored))
        return nullptr;
    if (format != "mem::xyz") {
        std::string msg = "unsupported byte format: " + format;
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
    }
    ReadBorrow borrow(as_cloud(a[0])->flag);
    if (!borrow) return nullptr;
    // Only the points are passed to write_to_string, so the cloud's normals and colours do not
    // appear in the text.
    auto text = without_gil([&] { return io::write_to_string(as_cloud(a[0])->value.points); });
    // The borrow ends before the bytes object is built, because the points are no longer read.
    borrow.release();
    if (!text) return nullptr;
    return PyBytes_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* read_triangle_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kReadTriangleMesh, args, nargs, kwnames);
    std::string path;
    bool ignored;
    // Both flags land in ignored. The path is converted last, after they have type-checked.
    if (!a || !a.get(1, &ignored) || !a.get(2, &ignored) || !path_from_any(a[0], &path)) return nullptr;
    auto mesh = without_gil([&] { return io::read_triangle_mesh(path); });
    if (!mesh) return nullptr;
    return wrap_triangle_mesh(std::move(*mesh));
}

PyObject* write_triangle_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kWriteTriangleMesh, args, nargs, kwnames);
    std::string path;
    bool ascii, normals, colors, ignored;
    if (!a || !check_instance(a[1], triangle_mesh_type(), "mesh") || !a.get(2, &ascii) || !a.get(3, &ignored) ||
        !a.get(4, &normals) || !a.get(5, &colors) || !a.get(6, &ignored) || !a.get(7, &ignored))
        return nullptr;
    if (!path_from_any(a[0], &path)) return nullptr;
    PyTriangleMesh* m = as_mesh(a[1]);
    ReadBorrow borrow(m->flag);
    if (!borrow) return nullptr;
    // ascii, normals and colors are the only flags passed on. The answer is reduced to ok(), so
    // the reason for a failure is dropped, as in write_point_cloud.
    auto ok = without_gil([&] { return io::write_triangle_mesh(path, m->value, ascii, normals, colors).ok(); });
    if (!ok) return nullptr;
    return PyBool_FromLong(*ok);
}

// The private functions under ombrix.load / ombrix.save / the CLI: the same
// table and readers, with the reason of a failure instead of an empty result.

PyObject* reason_text(const std::string& s) {
    // "replace" turns any invalid UTF-8 in a reason into U+FFFD, so building the text does not
    // fail on odd bytes.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// _load(filename, format, remove_non_finite) -> (geometry, None, False) or
// (None, reason, file_problem); an unknown format gives (None, None, False).
PyObject* private_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kLoad, args, nargs, kwnames);
    std::string path, format;
    bool remove;
    if (!a || !a.get(1, &format) || !a.get(2, &remove) || !path_from_any(a[0], &path)) return nullptr;
    // find_format chooses a format from the format name or from path's extension. A nullptr means
    // neither matched, and the answer is given without touching the file.
    const io::FileFormat* f = io::find_format(path, format);
    if (!f) return Py_BuildValue("(OOO)", Py_None, Py_None, Py_False);
    auto loaded = without_gil([&] { return io::load_geometry(path, *f, remove); });
    if (!loaded) return nullptr;
    // When the core's result holds an error, its text becomes reason, and file_problem is True
    // exactly when the error carries a nonzero code.
    if (!*loaded) {
        Ref reason(reason_text(loaded->error()));
        if (!reason) return nullptr;
        return Py_BuildValue("(OOO)", Py_None, reason.get(), loaded->code() != 0 ? Py_True : Py_False);
    }
    io::Loaded& r = **loaded;
    // The geometry is moved out of the result into a new object. is_mesh tells which of the two
    // members holds it.
    Ref g(r.is_mesh ? wrap_triangle_mesh(std::move(r.mesh)) : wrap_point_cloud(std::move(r.cloud)));
    if (!g) return nullptr;
    return Py_BuildValue("(OOO)", g.get(), Py_None, Py_False);
}

// _save(filename, geometry, format, ascii, compressed, float64) -> (True, None, 0)
// or (False, reason, errno); an unknown format gives (False, None, 0).
PyObject* private_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kSave, args, nargs, kwnames);
    std::string path, format;
    io::WriteOptions o;
    if (!a || !a.get(2, &format) || !a.get(3, &o.ascii) || !a.get(4, &o.compressed) || !a.get(5, &o.float64) ||
        !path_from_any(a[0], &path))
        return nullptr;
    // PyObject_TypeCheck accepts PointCloud and its subclasses. Anything else must pass as a
    // TriangleMesh, or a TypeError naming geometry is raised.
    const bool is_cloud = PyObject_TypeCheck(a[1], point_cloud_type());
    if (!is_cloud && !check_instance(a[1], triangle_mesh_type(), "geometry")) return nullptr;
    const io::FileFormat* f = io::find_format(path, format);
    // The geometry's type is checked before the format, so a wrong type raises even when the
    // format is unknown.
    if (!f) return Py_BuildValue("(OOi)", Py_False, Py_None, 0);
    // The flag of whichever type matched stays borrowed for the whole GIL-free save, so the
    // geometry cannot change during it.
    BorrowFlag& flag = is_cloud ? as_cloud(a[1])->flag : as_mesh(a[1])->flag;
    ReadBorrow borrow(flag);
    if (!borrow) return nullptr;
    auto saved = without_gil([&] {
        // save_geometry receives exactly one non-null geometry pointer, chosen by is_cloud.
        return is_cloud ? io::save_geometry(path, &as_cloud(a[1])->value, nullptr, *f, o)
                        : io::save_geometry(path, nullptr, &as_mesh(a[1])->value, *f, o);
    });
    if (!saved) return nullptr;
    const Status& r = *saved;
    if (r.ok()) return Py_BuildValue("(OOi)", Py_True, Py_None, 0);
    Ref reason(reason_text(r.error()));
    if (!reason) return nullptr;
    // r.code() is returned as the failure's errno. Success and an unknown format both report 0.
    return Py_BuildValue("(OOi)", Py_False, reason.get(), r.code());
}

// _formats() -> tuple of (name, extensions, holds, reads clouds, reads meshes,
// writes clouds, writes meshes), in table order.
PyObject* private_formats(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs || kwnames) {  // its own message, not Args' "takes no arguments (1 given)"
        PyErr_SetString(PyExc_TypeError, "_formats() takes no arguments");
        return nullptr;
    }
    // One row is built per table entry, so the result's length and order follow
    // io::file_formats().
    auto table = io::file_formats();
    Ref out(PyTuple_New(static_cast<Py_ssize_t>(table.size())));
    if (!out) return nullptr;
    // The order of kHolds fixes the order of names in each row. For example, a format holding
    // points and colours gets ("points", "colors").
    static const std::pair<uint32_t, const char*> kHolds[] = {{io::kHoldsPoints, "points"},
                                                              {io::kHoldsNormals, "normals"},
                                                              {io::kHoldsColors, "colors"},
                                                              {io::kHoldsTriangles, "triangles"}};
    for (size_t i = 0; i < table.size(); ++i) {
        const io::FileFormat& f = table[i];
        Ref ext(PyTuple_New(static_cast<Py_ssize_t>(f.extensions.size())));
        if (!ext) return nullptr;
        for (size_t k = 0; k < f.extensions.size(); ++k) {
            PyObject* e = PyUnicode_FromStringAndSize(f.extensions[k].data(), static_cast<Py_ssize_t>(f.extensions[k].size()));
            if (!e) return nullptr;
            // Each extension is copied by its length, and PyTuple_SET_ITEM takes over e's
            // reference.
            PyTuple_SET_ITEM(ext.get(), static_cast<Py_ssize_t>(k), e);
        }
        // Collected in a list because the number of set bits is not known beforehand, then turned
        // into a tuple.
        Ref holds(PyList_New(0));
        if (!holds) return nullptr;
        for (auto [bit, name] : kHolds) {
            if (!(f.holds & bit)) continue;
            Ref n(PyUnicode_FromString(name));
            if (!n || PyList_Append(holds.get(), n.get()) < 0) return nullptr;
        }
        Ref holds_t(PyList_AsTuple(holds.get()));
        if (!holds_t) return nullptr;
        // s# takes the name together with its length. The O items gain references held by row, so
        // ext and holds_t can drop theirs when their Refs end.
        PyObject* row = Py_BuildValue("(s#OOOOOO)", f.name.data(), static_cast<Py_ssize_t>(f.name.size()), ext.get(),
                                      holds_t.get(), f.read_cloud ? Py_True : Py_False,
                                      f.read_mesh ? Py_True : Py_False, f.write_cloud ? Py_True : Py_False,
                                      f.write_mesh ? Py_True : Py_False);
        if (!row) return nullptr;
        // PyTuple_SET_ITEM takes over row's reference. On an earlier failure, out is freed along
        // with its unfilled NULL slots.
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row);
    }
    return out.release();
}

}  // namespace

// This private table backs _load, _save and _formats; io_functions below is the public one.
PyMethodDef io_private_functions[] = {
    OMBRIX_DEF(kLoad, private_load),
    OMBRIX_DEF(kSave, private_save),
    OMBRIX_DEF(kFormats, private_formats),
    OMBRIX_END,
};

PyMethodDef io_functions[] = {
    OMBRIX_DEF(kReadFileGeometryType, read_file_geometry_type),
    OMBRIX_DEF(kReadPointCloud, read_point_cloud),
    OMBRIX_DEF(kReadPointCloudFromBytes, read_point_cloud_from_bytes),
    OMBRIX_DEF(kWritePointCloud, write_point_cloud),
    OMBRIX_DEF(kWritePointCloudToBytes, write_point_cloud_to_bytes),
    OMBRIX_DEF(kReadTriangleMesh, read_triangle_mesh),
    OMBRIX_DEF(kWriteTriangleMesh, write_triangle_mesh),
    OMBRIX_END,
};

}  // namespace ombrix::py
