// geometry.TriangleMesh: the Python class over the core TriangleMesh record,
// its five attribute views, normal computations and transforms.
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/types.h"
#include "geometry/bounding_box.h"
#include "module/classes.h"
#include "core/geometry/geometry3d.h"
#include "core/geometry/mesh.h"
#include "module/enums.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"

namespace ombrix::py {

namespace {

using Mesh = PyTriangleMesh;

// Unchecked cast from an object to the mesh wrapper. It is used only on self, whose type the
// method table guarantees.
PyTriangleMesh* tm(PyObject* o) { return reinterpret_cast<PyTriangleMesh*>(o); }

// ---- declarations ----

constexpr auto kTriangleMesh = class_decl(
    "TriangleMesh",
    {optional("other", "None", "TriangleMesh or None", "A mesh to copy (all five arrays); None: empty.")},
    {.summary = "A triangle mesh: vertices with optional per-vertex normals and colours, and triangles (vertex "
                "index triples) with optional per-triangle normals, each seen through a utility view. An "
                "attribute counts only when there is one per vertex (per triangle).",
     .raises = "TypeError: other is not a TriangleMesh.\n"
               "RuntimeError: other is in use by another thread.",
     .example = ">>> mesh = geometry.TriangleMesh()\n"
                ">>> mesh.vertices = utility.Vector3dVector([[0, 0, 0], [1, 0, 0], [0, 1, 0]])\n"
                ">>> mesh.triangles = utility.Vector3iVector([[0, 1, 2]])\n"
                ">>> mesh.compute_vertex_normals()\n"
                "TriangleMesh with 3 vertices and 1 triangles."});

// The declared promise that arrays stay valid depends on ombrix::clear keeping the buffers. The
// wrapper clear_mesh records that.
constexpr auto kMeshClear = method_noargs(
    "clear", {.summary = "Empties all five arrays. The buffers are kept, so arrays taken from the views stay valid.",
              .returns = "TriangleMesh: self."});
// is_empty looks only at the vertices, so a mesh that has triangles but no vertices counts as
// empty.
constexpr auto kMeshIsEmpty =
    method_noargs("is_empty", {.summary = "Whether the mesh has no vertices.", .returns = "bool: True when empty."});
constexpr auto kHasVertices =
    method_noargs("has_vertices", {.summary = "Whether the mesh has vertices.", .returns = "bool: True when any."});
constexpr auto kHasTriangles = method_noargs(
    "has_triangles", {.summary = "Whether the mesh has triangles.", .returns = "bool: True when any."});
// The "exactly one per vertex" rule is applied by TriangleMesh::has_vertex_normals; the binding
// only forwards the result.
constexpr auto kHasVertexNormals = method_noargs(
    "has_vertex_normals", {.summary = "Whether the mesh has vertices and exactly one normal per vertex.",
                           .returns = "bool: True when vertex normals count."});
constexpr auto kHasVertexColors = method_noargs(
    "has_vertex_colors", {.summary = "Whether the mesh has vertices and exactly one colour per vertex.",
                          .returns = "bool: True when vertex colours count."});
constexpr auto kHasTriangleNormals = method_noargs(
    "has_triangle_normals", {.summary = "Whether the mesh has triangles and exactly one normal per triangle.",
                             .returns = "bool: True when triangle normals count."});
// Both bound members are instances of shared templates over &TriangleMesh::vertices. Triangles and
// normals play no part in the bounds.
constexpr auto kMeshMinBound = method_noargs(
    "get_min_bound", {.summary = "The component-wise minimum of the vertices, NaN coordinates ignored.",
                      .returns = "numpy.ndarray: shape (3,) float64; NaN on an axis with no number (no vertices)."});
constexpr auto kMeshMaxBound = method_noargs(
    "get_max_bound", {.summary = "The component-wise maximum of the vertices, NaN coordinates ignored.",
                      .returns = "numpy.ndarray: shape (3,) float64; NaN on an axis with no number (no vertices)."});
// get_center shares its template family with the bounds. It reads only the vertex array.
constexpr auto kMeshCenter = method_noargs(
    "get_center", {.summary = "The mean of the vertices, summed in index order.",
                   .returns = "numpy.ndarray: shape (3,) float64; (0, 0, 0) for no vertices."});
constexpr auto kMeshBox = method_noargs(
    "get_axis_aligned_bounding_box", {.summary = "The box spanned by get_min_bound() and get_max_bound().",
                                      .returns = "AxisAlignedBoundingBox: a new box (white)."});
// The order is vertex normals first, then triangle normals. This runs through the generic
// modifier, so it is under a write borrow.
constexpr auto kMeshNormalizeNormals = method_noargs(
    "normalize_normals",
    {.summary = "Scales every vertex normal, then every triangle normal, to unit length (dividing by the largest "
                "absolute component first); one that cannot be normalised (zero, NaN) becomes (0, 0, 1).",
     .returns = "TriangleMesh: self."});
// The colour is parsed before the mesh is borrowed, so an invalid colour leaves the mesh
// untouched.
constexpr auto kMeshPaint = method(
    "paint_uniform_color", {required("color", "(3,) array_like of float", "RGB, stored as given (not clamped).")},
    {.summary = "Gives every vertex the same colour (one colour per vertex after the call).",
     .returns = "TriangleMesh: self.", .raises = geom::kModifyRaises,
     .example = ">>> mesh.paint_uniform_color((0.7, 0.7, 0.7))"});
// One parameter declaration is shared by both normal computations. In each of them, normalized is
// the only parameter, at position 0.
constexpr Param kNormalizedParam =
    optional("normalized", "True", "bool", "Scale the normals to unit length (as normalize_normals) afterwards.");
// tm_compute_triangle_normals makes room in the triangle-normal array before the core call, since
// the call may resize it.
constexpr auto kComputeTriangleNormals = method(
    "compute_triangle_normals", {kNormalizedParam},
    {.summary = "Sets one normal per triangle, (v1 - v0) x (v2 - v0) (its length is twice the area); (0, 0, 0) for "
                "a triangle with an index out of range. A mesh without vertices or triangles is left as it is.",
     .returns = "TriangleMesh: self.",
     .raises = "TypeError: normalized is not a bool.\nRuntimeError: the mesh is in use by another thread."});
// A vertex-normal pass can also write triangle normals, which is why this member reserves room in
// both arrays.
constexpr auto kComputeVertexNormals = method(
    "compute_vertex_normals", {kNormalizedParam},
    {.summary = "Sets one normal per vertex: the sum of the normals of the triangles that use it (area-weighted "
                "when the triangle normals are computed here, which happens unless there is one per triangle "
                "already). A mesh without vertices or triangles is left as it is.",
     .returns = "TriangleMesh: self.",
     .raises = "TypeError: normalized is not a bool.\nRuntimeError: the mesh is in use by another thread.",
     .example = ">>> mesh.compute_vertex_normals()\n>>> mesh.has_vertex_normals()\nTrue"});
// The parameter declarations come from geom, shared with the other geometry classes. Only
// translate_mesh is specific to meshes.
constexpr auto kMeshTranslate = method(
    "translate", {geom::kTranslationParam, geom::kRelativeParam},
    {.summary = "Moves the vertices by translation, or with relative=False so that their mean lands on it. "
                "Normals do not change.",
     .returns = "TriangleMesh: self.", .raises = geom::kModifyRaises});
constexpr auto kMeshScale = method(
    "scale", {geom::kScaleParam, geom::kScaleCenterParam},
    {.summary = "Scales the vertices about center: v -> (v - center) * scale + center. Normals do not change.",
     .returns = "TriangleMesh: self.", .raises = geom::kModifyRaises});
// With center None, rotate_mesh takes the vertex mean at call time, before any vertex moves.
constexpr auto kMeshRotate = method(
    "rotate", {geom::kRotationParam, geom::kRotationCenterParam},
    {.summary = "Rotates the vertices about center (None: their mean): v -> r @ (v - center) + center; vertex "
                "normals (one per vertex) and triangle normals (one per triangle) become r @ n.",
     .returns = "TriangleMesh: self.", .raises = geom::kModifyRaises});
// transform_mesh forwards the matrix to the core. The w division and the normal handling described
// here happen in ombrix::transform.
constexpr auto kMeshTransform = method(
    "transform", {geom::kTransformationParam},
    {.summary = "Applies a 4x4 transform: each vertex v becomes (T @ [v, 1])[:3] / w, and a NaN vertex when "
                "|w| <= 1e-9. Vertex normals (one per vertex) and triangle normals (one per triangle) turn by the "
                "inverse transpose of the upper-left 3x3 block (the identity when it is singular) and are "
                "normalised again (zero when that fails).",
     .returns = "TriangleMesh: self.", .raises = geom::kModifyRaises});
// The copy is built by the geom template and wrapped with wrap_triangle_mesh, so it is a fresh
// mesh object with its own arrays.
constexpr auto kMeshCopy = method_noargs(
    "__copy__", {.summary = "A copy of the mesh's five arrays (copy.copy).", .returns = "TriangleMesh: the copy.",
                 .raises = geom::kBorrowRaises});
// The memo is accepted only to match the copy.deepcopy protocol. The copy itself is the same as
// for __copy__.
constexpr auto kMeshDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "TriangleMesh: the copy.",
     .raises = geom::kBorrowRaises});

// new_from_other parses "other" according to kTriangleMesh. It either starts empty or copies
// another TriangleMesh under that object's borrow.
PyObject* tm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return geom::new_from_other<Mesh, triangle_mesh_type>(kTriangleMesh, type, args, kwargs);
}

// The text is built under a read borrow. A mesh in use by another thread makes repr fail instead
// of printing counts mid-change.
PyObject* tm_repr(PyObject* self) {
    return read_record<Mesh>(self, [](const TriangleMesh& m) {
        return str_from("TriangleMesh with " + std::to_string(m.vertices.size()) + " vertices and " +
                        std::to_string(m.triangles.size()) + " triangles.");
    });
}

// ---- properties ----

PyGetSetDef tm_getset[] = {
    geom::view_property<Mesh, &TriangleMesh::vertices, kMeshVertices>(
        "vertices", "utility.Vector3dVector",
        "(n, 3) float64 vertex coordinates, a view into the mesh (numpy.asarray shares its memory); assigning a "
        "Vector3dVector or (n, 3) array copies it in."),
    geom::view_property<Mesh, &TriangleMesh::vertex_normals, kMeshVertexNormals>(
        "vertex_normals", "utility.Vector3dVector",
        "(n, 3) float64 normals, one per vertex when set (empty otherwise); a view, assigned like vertices."),
    geom::view_property<Mesh, &TriangleMesh::vertex_colors, kMeshVertexColors>(
        "vertex_colors", "utility.Vector3dVector",
        "(n, 3) float64 RGB colours, one per vertex when set (empty otherwise); a view, assigned like vertices."),
    geom::view_property<Mesh, &TriangleMesh::triangles, kMeshTriangles>(
        "triangles", "utility.Vector3iVector",
        "(m, 3) int32 vertex indices, counter-clockwise seen from the front; a view, assigned like vertices."),
    geom::view_property<Mesh, &TriangleMesh::triangle_normals, kMeshTriangleNormals>(
        "triangle_normals", "utility.Vector3dVector",
        "(m, 3) float64 normals, one per triangle when set (empty otherwise); a view, assigned like vertices."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- queries ----

PyObject* tm_is_empty(PyObject* self, PyObject*) {
    // This uses vertices.empty() directly, the opposite of has_vertices().
    return read_record<Mesh>(self, [](const TriangleMesh& m) { return PyBool_FromLong(m.vertices.empty()); });
}
PyObject* tm_has_vertices(PyObject* self, PyObject*) {
    return read_record<Mesh>(self, [](const TriangleMesh& m) { return PyBool_FromLong(m.has_vertices()); });
}
PyObject* tm_has_triangles(PyObject* self, PyObject*) {
    return read_record<Mesh>(self, [](const TriangleMesh& m) { return PyBool_FromLong(m.has_triangles()); });
}
PyObject* tm_has_vertex_normals(PyObject* self, PyObject*) {
    return read_record<Mesh>(self, [](const TriangleMesh& m) { return PyBool_FromLong(m.has_vertex_normals()); });
}
PyObject* tm_has_vertex_colors(PyObject* self, PyObject*) {
    return read_record<Mesh>(self, [](const TriangleMesh& m) { return PyBool_FromLong(m.has_vertex_colors()); });
}
PyObject* tm_has_triangle_normals(PyObject* self, PyObject*) {
    return read_record<Mesh>(self, [](const TriangleMesh& m) { return PyBool_FromLong(m.has_triangle_normals()); });
}

// ---- modifiers ----

// The core's mesh operations, as plain functions of the record for the
// shared method templates.
void clear_mesh(TriangleMesh& m) { ombrix::clear(m); }  // buffers are kept: shared arrays stay valid
// These thin wrappers turn the overloaded core functions into plain functions with fixed
// signatures, so they can be template arguments of the geom helpers.
void normalize_mesh_normals(TriangleMesh& m) { ombrix::normalize_normals(m); }
void translate_mesh(TriangleMesh& m, const Vec3& t, bool relative) { ombrix::translate(m, t, relative); }
void scale_mesh(TriangleMesh& m, double s, const Vec3& center) { ombrix::scale(m, s, center); }
// A null center selects the vertex mean, computed before ombrix::rotate starts moving vertices.
void rotate_mesh(TriangleMesh& m, const Mat3& r, const Vec3* center) {
    ombrix::rotate(m, r, center ? *center : mean_of(m.vertices));
}
void transform_mesh(TriangleMesh& m, const Mat4& t) { ombrix::transform(m, t); }

PyObject* tm_paint_uniform_color(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kMeshPaint, args, nargs, kwnames);
    if (!a) return nullptr;
    Vec3 color;
    if (!v3_from_any(a[0], &color)) return nullptr;
    return geom::modify<Mesh>(self, [&](TriangleMesh& m) {
        // Painting leaves one colour per vertex, so the colour array first gets room for the
        // vertex count through the shared-buffer rules.
        tm(self)->shared.reserve(kMeshVertexColors, m.vertex_colors, m.vertices.size());
        ombrix::paint_uniform_color(m, color);
    });
}

// The normal computations resize the normal arrays: make room first so that
// exported buffers are retired rather than freed under NumPy arrays.
void reserve_normals(PyTriangleMesh* p, bool vertex_normals) {
    // The mesh is reached through the wrapper because the shared-buffer state lives beside the
    // record.
    TriangleMesh& m = p->value;
    // With either array empty, the computations leave the mesh as it is. There is then nothing to
    // make room for.
    if (m.vertices.empty() || m.triangles.empty()) return;
    // Triangle normals are reserved for both computations, because a vertex-normal pass may fill
    // them in first.
    p->shared.reserve(kMeshTriangleNormals, m.triangle_normals, m.triangles.size());
    // Vertex normals get room only when compute_vertex_normals asks for it.
    if (vertex_normals) p->shared.reserve(kMeshVertexNormals, m.vertex_normals, m.vertices.size());
}

// Both normal computations parse their arguments here. Any failure leaves a Python error set and
// false returned, before the mesh is touched.
template <size_t N>
bool parse_normalized(const Decl<N>& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      bool* normalized) {
    Args a(d, args, nargs, kwnames);
    return a && a.get(0, normalized);
}

// Arguments are parsed before geom::modify takes the write borrow, so a TypeError never ties up
// the mesh.
PyObject* tm_compute_triangle_normals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bool normalized;
    if (!parse_normalized(kComputeTriangleNormals, args, nargs, kwnames, &normalized)) return nullptr;
    return geom::modify<Mesh>(self, [&](TriangleMesh& m) {
        // The reservation runs inside the modify lambda, so it happens under the same write borrow
        // as the computation that follows.
        reserve_normals(tm(self), false);
        ombrix::compute_triangle_normals(m, normalized);
    });
}

// Same pattern as the triangle computation, except that room is reserved in both normal arrays.
PyObject* tm_compute_vertex_normals(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bool normalized;
    if (!parse_normalized(kComputeVertexNormals, args, nargs, kwnames, &normalized)) return nullptr;
    return geom::modify<Mesh>(self, [&](TriangleMesh& m) {
        reserve_normals(tm(self), true);
        ombrix::compute_vertex_normals(m, normalized);
    });
}

// The entries not built from a declaration here (copy, deepcopy, dimension, geometry type) come
// from shared geom helpers. OMBRIX_END closes the table.
PyMethodDef tm_methods[] = {
    geom::copy_def<Mesh, wrap_triangle_mesh>(kMeshCopy),
    geom::deepcopy_def<Mesh, wrap_triangle_mesh>(kMeshDeepcopy),
    OMBRIX_DEF(kMeshClear, (geom::modifier<Mesh, clear_mesh>)),
    OMBRIX_DEF(kMeshIsEmpty, tm_is_empty),
    geom::dimension_def<Mesh>(),
    geom::geometry_type_def<Mesh, 6>(),
    OMBRIX_DEF(kHasVertices, tm_has_vertices),
    OMBRIX_DEF(kHasTriangles, tm_has_triangles),
    OMBRIX_DEF(kHasVertexNormals, tm_has_vertex_normals),
    OMBRIX_DEF(kHasVertexColors, tm_has_vertex_colors),
    OMBRIX_DEF(kHasTriangleNormals, tm_has_triangle_normals),
    OMBRIX_DEF(kMeshMinBound, (geom::min_bound<Mesh, &TriangleMesh::vertices>)),
    OMBRIX_DEF(kMeshMaxBound, (geom::max_bound<Mesh, &TriangleMesh::vertices>)),
    OMBRIX_DEF(kMeshCenter, (geom::center<Mesh, &TriangleMesh::vertices>)),
    OMBRIX_DEF(kMeshBox, (geom::bounding_box<Mesh, &TriangleMesh::vertices>)),
    geom::translate_def<Mesh, translate_mesh>(kMeshTranslate),
    geom::scale_def<Mesh, scale_mesh>(kMeshScale),
    geom::rotate_def<Mesh, rotate_mesh>(kMeshRotate),
    geom::transform_def<Mesh, transform_mesh>(kMeshTransform),
    OMBRIX_DEF(kMeshNormalizeNormals, (geom::modifier<Mesh, normalize_mesh_normals>)),
    OMBRIX_DEF(kMeshPaint, tm_paint_uniform_color),
    OMBRIX_DEF(kComputeTriangleNormals, tm_compute_triangle_normals),
    OMBRIX_DEF(kComputeVertexNormals, tm_compute_vertex_normals),
    OMBRIX_END,
};

// The type derives from mesh_base_type(). If that base cannot be built, this getter returns null
// as well.
PyTypeObject* build_triangle_mesh_type() {
    PyTypeObject* base = mesh_base_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.TriangleMesh";
    d.doc = doc_text(kTriangleMesh);
    d.base = base;
    // Marked as not subclassable, so every instance has exactly the PyTriangleMesh layout that
    // basicsize describes.
    d.subclassable = false;
    d.basicsize = sizeof(PyTriangleMesh);
    // The deallocator is the shared-buffer variant, matching the alloc_shared used by
    // wrap_triangle_mesh.
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, tm_new),
        OMBRIX_SLOT(Py_tp_dealloc, geom::dealloc_shared<Mesh>),
        OMBRIX_SLOT(Py_tp_repr, tm_repr),
        {Py_tp_methods, tm_methods},
        {Py_tp_getset, tm_getset},
    };
    return make_type(d);
}

}  // namespace

// The macro defines the triangle_mesh_type() getter from build_triangle_mesh_type. tm_new, the
// copy methods and wrap_triangle_mesh all rely on it.
OMBRIX_TYPE_GETTER(triangle_mesh_type, build_triangle_mesh_type)

PyObject* wrap_triangle_mesh(TriangleMesh&& mesh) {
    // The core record is moved into a new wrapper of the triangle-mesh type, built by the same
    // shared allocator the deallocator pairs with.
    return geom::alloc_shared<PyTriangleMesh>(triangle_mesh_type(), std::move(mesh));
}

}  // namespace ombrix::py
