// The `io` module: reading and writing point clouds and meshes. Problems with
// a file never raise (readers return an empty geometry, writers False); only
// argument types do, and the byte writer for an unknown format name.
#include <string>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/borrow.h"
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
    Ref encoded(PyUnicode_EncodeFSDefault(text.get()));
    if (!encoded) {
        // Not encodable for the file system (a lone surrogate): no such file
        // can exist, but the name still selects the format, so it must not raise.
        PyErr_Clear();
        encoded = Ref(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
        if (!encoded) return false;
    }
    out->assign(PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
    return true;
}

bool to_flags(PyObject* const* a, const char* const* names, int from, int to) {
    for (int i = from; i < to; ++i) {
        bool ignored;
        if (a[i] && !to_bool(a[i], names[i], &ignored)) return false;
    }
    return true;
}

bool flag(PyObject* a, const char* name, bool* out) {
    *out = false;
    return !a || to_bool(a, name, out);
}

bool format_arg(PyObject* a, std::string* out) {
    *out = "auto";
    return !a || to_string(a, "format", out);
}

PyPointCloud* as_cloud(PyObject* o) { return reinterpret_cast<PyPointCloud*>(o); }
PyTriangleMesh* as_mesh(PyObject* o) { return reinterpret_cast<PyTriangleMesh*>(o); }

PyObject* read_file_geometry_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename"};
    PyObject* a[1];
    if (!parse_args("read_file_geometry_type", kNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
    std::string path;
    if (!path_from_any(a[0], &path)) return nullptr;
    return new_file_geometry(static_cast<int32_t>(io::read_file_geometry_type(path)));
}

PyObject* read_point_cloud(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename", "format", "remove_nan_points", "remove_infinite_points",
                                         "print_progress"};
    PyObject* a[5];
    if (!parse_args("read_point_cloud", kNames, 5, 1, args, nargs, kwnames, a)) return nullptr;
    std::string format, path;
    bool remove_nan, remove_inf;
    if (!format_arg(a[1], &format) || !flag(a[2], kNames[2], &remove_nan) || !flag(a[3], kNames[3], &remove_inf) ||
        !to_flags(a, kNames, 4, 5))
        return nullptr;
    if (!path_from_any(a[0], &path)) return nullptr;
    PointCloud cloud;
    {
        ReleaseGil nogil;
        cloud = io::read_point_cloud(path, format, remove_nan, remove_inf);
    }
    return wrap_point_cloud(std::move(cloud));
}

PyObject* read_point_cloud_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"bytes", "format", "remove_nan_points", "remove_infinite_points",
                                         "print_progress"};
    PyObject* a[5];
    if (!parse_args("read_point_cloud_from_bytes", kNames, 5, 1, args, nargs, kwnames, a)) return nullptr;
    std::string format;
    bool remove_nan, remove_inf;
    if (!PyBytes_Check(a[0])) {
        raise_arg_type("bytes", "bytes", a[0]);
        return nullptr;
    }
    if (!format_arg(a[1], &format) || !flag(a[2], kNames[2], &remove_nan) || !flag(a[3], kNames[3], &remove_inf) ||
        !to_flags(a, kNames, 4, 5))
        return nullptr;
    if (format != "mem::xyz") return wrap_point_cloud(PointCloud());
    // The bytes object is immutable and held by the call, so it is read without the GIL.
    std::string_view raw(PyBytes_AS_STRING(a[0]), static_cast<size_t>(PyBytes_GET_SIZE(a[0])));
    PointCloud cloud;
    bool valid;
    {
        ReleaseGil nogil;
        valid = io::is_valid_utf8(raw);
        if (valid) cloud = io::read_point_cloud_from_text(raw, remove_nan, remove_inf);
    }
    if (valid) return wrap_point_cloud(std::move(cloud));
    // Invalid sequences become U+FFFD, so decoding never fails.
    Ref text(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace"));
    if (!text) return nullptr;
    Py_ssize_t n;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!utf8) return nullptr;
    {
        ReleaseGil nogil;
        cloud = io::read_point_cloud_from_text(std::string_view(utf8, static_cast<size_t>(n)), remove_nan, remove_inf);
    }
    return wrap_point_cloud(std::move(cloud));
}

PyObject* write_point_cloud(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename", "pointcloud", "format", "write_ascii", "compressed",
                                         "print_progress"};
    PyObject* a[6];
    if (!parse_args("write_point_cloud", kNames, 6, 2, args, nargs, kwnames, a)) return nullptr;
    std::string format, path;
    bool ascii, compressed;
    if (!check_instance(a[1], point_cloud_type(), "pointcloud") || !format_arg(a[2], &format) ||
        !flag(a[3], kNames[3], &ascii) || !flag(a[4], kNames[4], &compressed) || !to_flags(a, kNames, 5, 6))
        return nullptr;
    if (!path_from_any(a[0], &path)) return nullptr;
    PyPointCloud* pc = as_cloud(a[1]);
    // The cloud stays borrowed (shared) for the whole write, so no other
    // thread can change it while the GIL is released.
    ReadBorrow borrow(pc->flag);
    if (!borrow) return nullptr;
    bool ok;
    {
        ReleaseGil nogil;
        ok = io::write_point_cloud(path, pc->value, format, ascii, compressed);
    }
    return PyBool_FromLong(ok);
}

PyObject* write_point_cloud_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"pointcloud", "format", "write_ascii", "compressed", "print_progress"};
    PyObject* a[5];
    if (!parse_args("write_point_cloud_to_bytes", kNames, 5, 1, args, nargs, kwnames, a)) return nullptr;
    std::string format;
    if (!check_instance(a[0], point_cloud_type(), "pointcloud") || !format_arg(a[1], &format) ||
        !to_flags(a, kNames, 2, 5))
        return nullptr;
    if (format != "mem::xyz") {
        std::string msg = "unsupported byte format: " + format;
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
    }
    std::string text;
    {
        ReadBorrow borrow(as_cloud(a[0])->flag);
        if (!borrow) return nullptr;
        ReleaseGil nogil;
        text = io::write_to_string(as_cloud(a[0])->value.points);
    }
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* read_triangle_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename", "enable_post_processing", "print_progress"};
    PyObject* a[3];
    if (!parse_args("read_triangle_mesh", kNames, 3, 1, args, nargs, kwnames, a)) return nullptr;
    std::string path;
    if (!to_flags(a, kNames, 1, 3) || !path_from_any(a[0], &path)) return nullptr;
    TriangleMesh mesh;
    {
        ReleaseGil nogil;
        mesh = io::read_triangle_mesh(path);
    }
    return wrap_triangle_mesh(std::move(mesh));
}

PyObject* write_triangle_mesh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename",           "mesh",         "write_ascii",       "compressed",
                                         "write_vertex_normals", "write_vertex_colors", "write_triangle_uvs",
                                         "print_progress"};
    PyObject* a[8];
    if (!parse_args("write_triangle_mesh", kNames, 8, 2, args, nargs, kwnames, a)) return nullptr;
    std::string path;
    bool ascii, normals = true, colors;
    if (!check_instance(a[1], triangle_mesh_type(), "mesh") || !flag(a[2], kNames[2], &ascii) ||
        !to_flags(a, kNames, 3, 4) || (a[4] && !to_bool(a[4], kNames[4], &normals)) ||
        !flag(a[5], kNames[5], &colors) || !to_flags(a, kNames, 6, 8))
        return nullptr;
    if (!path_from_any(a[0], &path)) return nullptr;
    PyTriangleMesh* m = as_mesh(a[1]);
    ReadBorrow borrow(m->flag);
    if (!borrow) return nullptr;
    bool ok;
    {
        ReleaseGil nogil;
        ok = io::write_triangle_mesh(path, m->value, ascii, normals, colors);
    }
    return PyBool_FromLong(ok);
}

// The private functions under ombrix.load / ombrix.save / the CLI: the same
// table and readers, with the reason of a failure instead of an empty result.

PyObject* reason_text(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// _load(filename, format, remove_non_finite) -> (geometry, None, False) or
// (None, reason, file_problem); an unknown format gives (None, None, False).
PyObject* private_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename", "format", "remove_non_finite"};
    PyObject* a[3];
    if (!parse_args("_load", kNames, 3, 3, args, nargs, kwnames, a)) return nullptr;
    std::string path, format;
    bool remove;
    if (!to_string(a[1], "format", &format) || !to_bool(a[2], kNames[2], &remove) || !path_from_any(a[0], &path))
        return nullptr;
    const io::FileFormat* f = io::find_format(path, format);
    if (!f) return Py_BuildValue("(OOO)", Py_None, Py_None, Py_False);
    io::Loaded r;
    {
        ReleaseGil nogil;
        r = io::load_geometry(path, *f, remove);
    }
    if (!r.ok) {
        Ref reason(reason_text(r.reason));
        if (!reason) return nullptr;
        return Py_BuildValue("(OOO)", Py_None, reason.get(), r.file_problem ? Py_True : Py_False);
    }
    Ref g(r.is_mesh ? wrap_triangle_mesh(std::move(r.mesh)) : wrap_point_cloud(std::move(r.cloud)));
    if (!g) return nullptr;
    return Py_BuildValue("(OOO)", g.get(), Py_None, Py_False);
}

// _save(filename, geometry, format, ascii, compressed, float64) -> (True, None, 0)
// or (False, reason, errno); an unknown format gives (False, None, 0).
PyObject* private_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"filename", "geometry", "format", "ascii", "compressed", "float64"};
    PyObject* a[6];
    if (!parse_args("_save", kNames, 6, 6, args, nargs, kwnames, a)) return nullptr;
    std::string path, format;
    io::WriteOptions o;
    if (!to_string(a[2], "format", &format) || !to_bool(a[3], kNames[3], &o.ascii) ||
        !to_bool(a[4], kNames[4], &o.compressed) || !to_bool(a[5], kNames[5], &o.float64) ||
        !path_from_any(a[0], &path))
        return nullptr;
    const bool is_cloud = PyObject_TypeCheck(a[1], point_cloud_type());
    if (!is_cloud && !check_instance(a[1], triangle_mesh_type(), "geometry")) return nullptr;
    const io::FileFormat* f = io::find_format(path, format);
    if (!f) return Py_BuildValue("(OOi)", Py_False, Py_None, 0);
    BorrowFlag& flag = is_cloud ? as_cloud(a[1])->flag : as_mesh(a[1])->flag;
    ReadBorrow borrow(flag);
    if (!borrow) return nullptr;
    io::Saved r;
    {
        ReleaseGil nogil;
        r = is_cloud ? io::save_geometry(path, &as_cloud(a[1])->value, nullptr, *f, o)
                     : io::save_geometry(path, nullptr, &as_mesh(a[1])->value, *f, o);
    }
    if (r.ok) return Py_BuildValue("(OOi)", Py_True, Py_None, 0);
    Ref reason(reason_text(r.reason));
    if (!reason) return nullptr;
    return Py_BuildValue("(OOi)", Py_False, reason.get(), r.os_error);
}

// _formats() -> tuple of (name, extensions, holds, reads clouds, reads meshes,
// writes clouds, writes meshes), in table order.
PyObject* private_formats(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs || kwnames) {
        PyErr_SetString(PyExc_TypeError, "_formats() takes no arguments");
        return nullptr;
    }
    auto table = io::file_formats();
    Ref out(PyTuple_New(static_cast<Py_ssize_t>(table.size())));
    if (!out) return nullptr;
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
            PyTuple_SET_ITEM(ext.get(), static_cast<Py_ssize_t>(k), e);
        }
        Ref holds(PyList_New(0));
        if (!holds) return nullptr;
        for (auto [bit, name] : kHolds) {
            if (!(f.holds & bit)) continue;
            Ref n(PyUnicode_FromString(name));
            if (!n || PyList_Append(holds.get(), n.get()) < 0) return nullptr;
        }
        Ref holds_t(PyList_AsTuple(holds.get()));
        if (!holds_t) return nullptr;
        PyObject* row = Py_BuildValue("(s#OOOOOO)", f.name.data(), static_cast<Py_ssize_t>(f.name.size()), ext.get(),
                                      holds_t.get(), f.read_cloud ? Py_True : Py_False,
                                      f.read_mesh ? Py_True : Py_False, f.write_cloud ? Py_True : Py_False,
                                      f.write_mesh ? Py_True : Py_False);
        if (!row) return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row);
    }
    return out.release();
}

PyMethodDef io_private_functions[] = {
    OMBRIX_METHOD("_load", private_load, "_load(filename, format, remove_non_finite)\n--\n\n"),
    OMBRIX_METHOD("_save", private_save, "_save(filename, geometry, format, ascii, compressed, float64)\n--\n\n"),
    OMBRIX_METHOD("_formats", private_formats, "_formats()\n--\n\n"),
    OMBRIX_END,
};

}  // namespace

// Set on the io module without entering __all__: private to the package.
bool add_io_private_functions(PyObject* module) {
    Ref name(PyModule_GetNameObject(module));
    if (!name) return false;
    for (PyMethodDef* d = io_private_functions; d->ml_name; ++d) {
        Ref fn(PyCFunction_NewEx(d, nullptr, name.get()));
        if (!fn || PyObject_SetAttrString(module, d->ml_name, fn.get()) < 0) return false;
    }
    return true;
}

PyMethodDef io_functions[] = {
    OMBRIX_METHOD("read_file_geometry_type", read_file_geometry_type, "read_file_geometry_type(filename)\n--\n\n"),
    OMBRIX_METHOD("read_point_cloud", read_point_cloud,
                  "read_point_cloud(filename, format=\"auto\", remove_nan_points=False, "
                  "remove_infinite_points=False, print_progress=False)\n--\n\n"),
    OMBRIX_METHOD("read_point_cloud_from_bytes", read_point_cloud_from_bytes,
                  "read_point_cloud_from_bytes(bytes, format=\"auto\", remove_nan_points=False, "
                  "remove_infinite_points=False, print_progress=False)\n--\n\n"),
    OMBRIX_METHOD("write_point_cloud", write_point_cloud,
                  "write_point_cloud(filename, pointcloud, format=\"auto\", write_ascii=False, compressed=False, "
                  "print_progress=False)\n--\n\n"),
    OMBRIX_METHOD("write_point_cloud_to_bytes", write_point_cloud_to_bytes,
                  "write_point_cloud_to_bytes(pointcloud, format=\"auto\", write_ascii=False, compressed=False, "
                  "print_progress=False)\n--\n\n"),
    OMBRIX_METHOD("read_triangle_mesh", read_triangle_mesh,
                  "read_triangle_mesh(filename, enable_post_processing=False, print_progress=False)\n--\n\n"),
    OMBRIX_METHOD("write_triangle_mesh", write_triangle_mesh,
                  "write_triangle_mesh(filename, mesh, write_ascii=False, compressed=False, "
                  "write_vertex_normals=True, write_vertex_colors=False, write_triangle_uvs=False, "
                  "print_progress=False)\n--\n\n"),
    OMBRIX_END,
};

}  // namespace ombrix::py
