// geometry.Voxel and geometry.VoxelGrid. A grid lists and visits its voxels in
// the iteration order of its prime-bucket map; only transforms that keep the
// grid axis-aligned are accepted.
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/borrow.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "geometry/bounding_box.h"
#include "module/classes.h"
#include "core/geometry/voxel_grid.h"
#include "core/numtext.h"
#include "geometry/geometry_methods.h"
#include "geometry/geometry_objects.h"
#include "utility/vectors_impl.h"

namespace ombrix::py {

namespace {

using PyVoxel = Obj<Voxel>;
using PyVoxelGrid = Obj<VoxelGrid>;

// ---- declarations ----

constexpr auto kVoxel = class_decl(
    "Voxel",
    {optional("grid_index", "None", "(3,) array_like of int or None",
              "The cell's integer index (i, j, k) in its grid; None, or a sequence of another length: (0, 0, 0)."),
     optional("color", "None", "(3,) array_like of float or None", "RGB colour, stored as given; None: (0, 0, 0).")},
    {.summary = "One occupied cell of a VoxelGrid: its grid index and its colour. Cell (i, j, k) spans origin + "
                "voxel_size * (i, j, k) to origin + voxel_size * (i + 1, j + 1, k + 1) of its grid. "
                "VoxelGrid.get_voxels() gives copies: changing one does not change the grid.",
     .raises = "TypeError: grid_index is not a sequence of ints, or color is not 3 numbers.\n"
               "OverflowError: an index is outside the 32-bit signed range.",
     .example = ">>> v = geometry.Voxel([1, 2, 3], [0.5, 0.5, 0.5])\n"
                ">>> v.grid_index\narray([1, 2, 3], dtype=int32)"});
constexpr auto kVoxelCopy = method_noargs(
    "__copy__", {.summary = "A copy of the voxel (copy.copy).", .returns = "Voxel: the copy.",
                 .raises = "RuntimeError: the voxel is in use by another thread."});
constexpr auto kVoxelDeepcopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused).")},
    {.summary = "Same as __copy__ (copy.deepcopy).", .returns = "Voxel: the copy.",
     .raises = "RuntimeError: the voxel is in use by another thread."});

// grid_new parses its arguments against this declaration, which lists none, and then builds a
// default grid without reading any. Filled grids come only from the two static create_* methods.
constexpr auto kVoxelGrid = class_decl(
    "VoxelGrid",
    {.summary = "The occupied cells of a regular grid of cubes with edge voxel_size whose cell (0, 0, 0) starts at "
                "origin. The voxels live in a hash map keyed by grid index; get_voxels() and every computation "
                "over the voxels follow the map's iteration order, which is the same for the same grid. Only "
                "transforms that keep the grid axis-aligned are accepted. VoxelGrid() is empty, with voxel_size "
                "0 and origin at zero; the create_from_point_cloud* static methods make filled grids.",
     .example = ">>> grid = geometry.VoxelGrid.create_from_point_cloud(pcd, voxel_size=0.05)\n"
                ">>> len(grid.get_voxels()) > 0\nTrue"});

// Bound in grid_methods to VoxelGrid::clear through geom::modifier. Returning self lets calls be
// chained, as with translate and scale.
constexpr auto kGridClear = method_noargs(
    "clear", {.summary = "Removes every voxel and resets voxel_size to 0 and origin to (0, 0, 0).",
              .returns = "VoxelGrid: self.", .raises = geom::kBorrowRaises});
constexpr auto kGridIsEmpty = method_noargs(
    "is_empty", {.summary = "Whether the grid has no voxels.", .returns = "bool: True when empty.",
                 .raises = geom::kBorrowRaises});
constexpr auto kGridHasVoxels = method_noargs(
    "has_voxels", {.summary = "Whether the grid has voxels.", .returns = "bool: True when any.",
                   .raises = geom::kBorrowRaises});
// grid_has_colors answers True without reading the grid. It still runs through read_record like
// is_empty and has_voxels, so the same borrow errors can be raised.
constexpr auto kGridHasColors = method_noargs(
    "has_colors", {.summary = "Whether the voxels carry colours: always, every voxel has one.",
                   .returns = "bool: True.", .raises = geom::kBorrowRaises});
// grid_get_voxels walks the map from head() until kNone, so the list follows the map's iteration
// order as stated here.
constexpr auto kGridGetVoxels = method_noargs(
    "get_voxels", {.summary = "Copies of the voxels, in the iteration order of the grid's map.",
                   .returns = "list of Voxel: one per occupied cell.", .raises = geom::kBorrowRaises,
                   .example = ">>> [tuple(v.grid_index) for v in grid.get_voxels()][:2]"});
// Worked example: voxel_size 0.5, origin (1, 0, 0) and indices (2, 0, 0) and (3, 1, 0) give a
// minimum corner of 0.5 * (2, 0, 0) + (1, 0, 0) = (2, 0, 0). From the next declaration, the
// maximum is 0.5 * (4, 2, 1) + (1, 0, 0) = (3, 1, 0.5).
constexpr auto kGridMinBound = method_noargs(
    "get_min_bound",
    {.summary = "The minimum corner of the occupied cells: voxel_size * (the component-wise minimum grid index) + "
                "origin; origin when there are no voxels.",
     .returns = "numpy.ndarray: shape (3,) float64.", .raises = geom::kBorrowRaises});
constexpr auto kGridMaxBound = method_noargs(
    "get_max_bound",
    {.summary = "The maximum corner of the occupied cells: voxel_size * (the component-wise maximum grid index + "
                "1) + origin; origin when there are no voxels.",
     .returns = "numpy.ndarray: shape (3,) float64.", .raises = geom::kBorrowRaises});
// With the same grid, a cell's centre is origin + voxel_size * (index + 0.5), which gives (2.25,
// 0.25, 0.25) and (2.75, 0.75, 0.25). Their mean is (2.5, 0.5, 0.25).
constexpr auto kGridCenter = method_noargs(
    "get_center",
    {.summary = "The mean of the centres of the occupied cells, summed in the map's order.",
     .returns = "numpy.ndarray: shape (3,) float64; (0, 0, 0) when there are no voxels.",
     .raises = geom::kBorrowRaises});
constexpr auto kGridBox = method_noargs(
    "get_axis_aligned_bounding_box",
    {.summary = "The box spanned by get_min_bound() and get_max_bound().",
     .returns = "AxisAlignedBoundingBox: a new box (white).", .raises = geom::kBorrowRaises});
// Only origin changes, so every cell keeps its index and moves by the translation. For example,
// origin (1, 0, 0) with translation (0, 2, 0) becomes (1, 2, 0), or (0, 2, 0) with relative=False.
constexpr auto kGridTranslate = method(
    "translate", {geom::kTranslationParam, geom::kRelativeParam},
    {.summary = "Moves the grid: origin becomes origin + translation, or with relative=False translation itself. "
                "The voxels keep their indices.",
     .returns = "VoxelGrid: self.", .raises = geom::kModifyRaises,
     .example = ">>> grid.translate((1.0, 0.0, 0.0))"});
// Example: origin (2, 2, 2), center (1, 1, 1) and scale 2 give origin (2 - 1) * 2 + 1 = (3, 3, 3)
// and double the voxel_size, so the index lattice stretches about center.
constexpr auto kGridScale = method(
    "scale", {geom::kScaleParam, geom::kScaleCenterParam},
    {.summary = "Scales the grid about center: origin becomes (origin - center) * scale + center and voxel_size "
                "becomes voxel_size * scale. The voxels keep their indices.",
     .returns = "VoxelGrid: self.", .raises = geom::kModifyRaises});
// Implemented by rotate_grid, which passes only r on to VoxelGrid::rotate. The identity test and
// its message belong to the core.
constexpr auto kGridRotate = method(
    "rotate", {geom::kRotationParam, geom::kRotationCenterParam},
    {.summary = "Accepts only the identity (each entry within 1e-12), which changes nothing: a rotated grid "
                "would not be axis-aligned. center is accepted and not used.",
     .returns = "VoxelGrid: self.",
     .raises = "TypeError: an argument has the wrong type or size.\n"
               "RuntimeError: r is not the identity (\"VoxelGrid rotation is unsupported; revoxelize the "
               "geometry instead\"), or the grid is in use by another thread."});
// Example: a translation column (1, 2, 3) applied to origin (0, 0, 0) gives origin (1, 2, 3). An
// off-diagonal entry in the 3x3 block larger than 1e-12 is refused.
constexpr auto kGridTransform = method(
    "transform", {geom::kTransformationParam},
    {.summary = "Accepts only a pure translation (identity upper-left 3x3 block and last row (0, 0, 0, 1), each "
                "within 1e-12, and a finite translation column): origin becomes (T @ [origin, 1])[:3].",
     .returns = "VoxelGrid: self.",
     .raises = "TypeError: an argument has the wrong type or size.\n"
               "RuntimeError: the transform is not a pure translation (\"VoxelGrid only supports identity or "
               "pure translation transforms\"), or the grid is in use by another thread.",
     .example = ">>> t = numpy.eye(4)\n>>> t[:3, 3] = (1.0, 2.0, 3.0)\n>>> grid.transform(t)"});

// kInputParam and kVoxelSizeParam are shared by both static constructors, so their first two
// arguments have the same names and texts.
constexpr Param kInputParam = required("input", "PointCloud", "The cloud whose points are voxelised.");
// The positivity test is made by the core's create functions, not by the argument parsing here.
constexpr Param kVoxelSizeParam =
    required("voxel_size", "float", "Edge length of the cubic cells, in the cloud's units; must be positive.");
// Handled by grid_create_from_point_cloud. With the half-voxel widening, a cloud whose minimum
// bound is (0, 0, 0) and voxel_size 0.1 gets origin (-0.05, -0.05, -0.05).
constexpr auto kCreateFromPointCloud = static_method(
    "create_from_point_cloud", {kInputParam, kVoxelSizeParam},
    {.summary = "A grid with one voxel (colour (0.5, 0.5, 0.5)) per cell that holds a point of input. The grid "
                "covers the cloud's bounds widened by half a voxel on every side: origin is the minimum bound "
                "minus voxel_size / 2. A cloud without points gives an empty grid (voxel_size is then not "
                "checked). Runs without the GIL.",
     .returns = "VoxelGrid: the new grid.",
     .raises = "TypeError: input is not a PointCloud, or voxel_size is not a number.\n"
               "RuntimeError: voxel_size is not positive (\"voxel_size must be positive for VoxelGrid "
               "creation.\"), or too small for the cloud's extent, or input is in use by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the computation.",
     .example = ">>> grid = geometry.VoxelGrid.create_from_point_cloud(pcd, voxel_size=0.05)"});
// Handled by grid_create_within_bounds. Because the test is half-open, a point lying exactly on
// max_bound is dropped, while a point on min_bound lands at index 0 on that axis.
constexpr auto kCreateWithinBounds = static_method(
    "create_from_point_cloud_within_bounds",
    {kInputParam, kVoxelSizeParam,
     required("min_bound", "(3,) array_like of float", "The grid's origin; points below it on some axis are left out."),
     required("max_bound", "(3,) array_like of float", "Points at or above it on some axis are left out.")},
    {.summary = "A grid with origin min_bound and one voxel (colour (0.5, 0.5, 0.5)) per cell that holds a point "
                "p of input with min_bound <= p < max_bound on every axis. Runs without the GIL.",
     .returns = "VoxelGrid: the new grid.",
     .raises = "TypeError: input is not a PointCloud, or another argument has the wrong type or size.\n"
               "RuntimeError: voxel_size is not positive (\"voxel_size must be positive.\"), or too small for "
               "the bounds' extent (a NaN bound included), or input is in use by another thread.\n"
               "KeyboardInterrupt: Ctrl-C during the computation.",
     .example = ">>> grid = geometry.VoxelGrid.create_from_point_cloud_within_bounds(\n"
                "...     pcd, 0.05, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0))"});

// vx and vg cast without any type check. Each is called only from a setter of its own type, where
// self is an instance of that type.
PyVoxel* vx(PyObject* o) { return reinterpret_cast<PyVoxel*>(o); }
PyVoxelGrid* vg(PyObject* o) { return reinterpret_cast<PyVoxelGrid*>(o); }

// Builds a fresh 1-D int32 NumPy array of length 3 and copies the three components into it, so the
// result shares no memory with the voxel. Returns nullptr, with NumPy's error set, if allocation
// fails.
PyObject* array_from_v3i(const Vec3i& v) {
    npy_intp dims[1] = {3};
    PyObject* arr = PyArray_SimpleNew(1, dims, NPY_INT32);
    if (!arr) return nullptr;
    int32_t* d = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    d[0] = v[0];
    d[1] = v[1];
    d[2] = v[2];
    return arr;
}

// ============================== Voxel ==============================

PyObject* new_voxel(const Voxel& v) {
    // Used by get_voxels and both copy methods. voxel_type() is the getter defined at the end of
    // the file, and a nullptr from it is passed on as the failure.
    PyTypeObject* t = voxel_type();
    if (!t) return nullptr;
    return alloc_obj<PyVoxel>(t, v);
}

// Arguments are parsed against kVoxel first, so an unknown keyword or too many arguments fails
// before either value is converted.
PyObject* voxel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kVoxel, args, kwargs);
    if (!a) return nullptr;
    Voxel v;
    if (a.given(0)) {
        int32_t idx[3];
        // numbers_exact reports through its result: negative with an exception set, 1 when it
        // filled all three slots, and 0 for a sequence of another length (the setter below relies
        // on this). For example, [1, 2] gives 0.
        int got = numbers_exact<int32_t>(a[0], "grid_index", idx, 3);
        if (got < 0) return nullptr;
        // Any length other than three leaves the index at (0, 0, 0).
        if (got == 1) v.grid_index = {idx[0], idx[1], idx[2]};
    }
    // The colour is taken as three doubles with no clamping here, so values outside 0..1 are kept
    // as given.
    if (a.given(1) && !v3_from_any(a[1], &v.color)) return nullptr;
    // alloc_obj receives the type handed to tp_new. That is Voxel itself, since the type is built
    // with subclassable = false.
    return alloc_obj<PyVoxel>(type, v);
}

// Reads the voxel under read_record and prints the indices separated by spaces, e.g. grid_index=1
// 2 3, followed by the three colour values through format_g.
PyObject* voxel_repr(PyObject* self) {
    return read_record<PyVoxel>(self, [](const Voxel& v) {
        return str_from("Voxel(grid_index=" + std::to_string(v.grid_index[0]) + " " +
                        std::to_string(v.grid_index[1]) + " " + std::to_string(v.grid_index[2]) +
                        ", color=" + format_g(v.color[0]) + " " + format_g(v.color[1]) + " " +
                        format_g(v.color[2]) + ")");
    });
}

// Each read builds a new array, so writing into the result, as in v.grid_index[0] = 5, leaves the
// voxel unchanged. Only assigning the whole property changes it.
PyObject* voxel_get_grid_index(PyObject* self, void*) {
    return read_record<PyVoxel>(self, [](const Voxel& v) { return array_from_v3i(v.grid_index); });
}

// The value is parsed before the write borrow is taken, so the conversion, which can run Python
// code, never happens while the voxel is held. The borrow guards only the store.
int voxel_set_grid_index(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    int32_t idx[3];
    int got = numbers_exact<int32_t>(value, "grid_index", idx, 3);
    if (got < 0) return -1;
    // Unlike the constructor, a wrong length is an error here, so v.grid_index = [1, 2] raises
    // instead of resetting the index to zero.
    if (got == 0) return raise_int(PyExc_TypeError, "expected 3-vector");
    // WriteBorrow fails when the voxel is already borrowed. In that case -1 is returned with its
    // exception set and the old index stays.
    WriteBorrow b(vx(self)->flag);
    if (!b) return -1;
    vx(self)->value.grid_index = {idx[0], idx[1], idx[2]};
    return 0;
}

// grid_index needs its own getter and setter for int32 parsing, while color reuses the shared
// float 3-vector property helper.
PyGetSetDef voxel_getset[] = {
    OMBRIX_PROPERTY("grid_index", voxel_get_grid_index, voxel_set_grid_index, "numpy.ndarray",
                    "(3,) int32 index (i, j, k) of the cell in its grid, as a new array; assigning 3 ints replaces "
                    "it (TypeError \"expected 3-vector\" for another length)."),
    geom::v3_field_property<PyVoxel, &Voxel::color>(
        "color", "(3,) float64 RGB colour of the voxel, as a new array; assigning 3 numbers replaces it."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef voxel_methods[] = {
    geom::copy_def<PyVoxel, new_voxel>(kVoxelCopy),
    geom::deepcopy_def<PyVoxel, new_voxel>(kVoxelDeepcopy),
    OMBRIX_END,
};

// Built through the voxel_type getter at the end of the file. With subclassable false, every Voxel
// object is exactly a PyVoxel of basicsize bytes.
PyTypeObject* build_voxel_type() {
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.Voxel";
    d.doc = doc_text(kVoxel);
    d.subclassable = false;
    d.basicsize = sizeof(PyVoxel);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, voxel_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyVoxel>),
        OMBRIX_SLOT(Py_tp_repr, voxel_repr),
        {Py_tp_methods, voxel_methods},
        {Py_tp_getset, voxel_getset},
    };
    return make_type(d);
}

// ============================== VoxelGrid ==============================

PyObject* wrap_grid(VoxelGrid&& g) {
    // Moves the finished grid into a new Python object. If the type cannot be built, nullptr is
    // returned and g is not moved from.
    PyTypeObject* t = voxel_grid_type();
    if (!t) return nullptr;
    return alloc_obj<PyVoxelGrid>(t, std::move(g));
}

// Only checks the empty argument list. The object is then allocated with a default-constructed
// grid.
PyObject* grid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Args a(kVoxelGrid, args, kwargs);
    if (!a) return nullptr;
    return alloc_obj<PyVoxelGrid>(type);
}

// Example: a grid holding 12 cells prints "VoxelGrid with 12 voxels."
PyObject* grid_repr(PyObject* self) {
    return read_record<PyVoxelGrid>(self, [](const VoxelGrid& g) {
        return str_from("VoxelGrid with " + std::to_string(g.voxels.len()) + " voxels.");
    });
}

PyObject* grid_get_voxel_size(PyObject* self, void*) {
    return read_record<PyVoxelGrid>(self, [](const VoxelGrid& g) { return PyFloat_FromDouble(g.voxel_size); });
}

// Any number to_double accepts is stored, with no sign check here. Because the voxels keep their
// indices, every cell's position and size scale with the new value.
int grid_set_voxel_size(PyObject* self, PyObject* value, void*) {
    if (!value) return refuse_delete();
    double s;
    if (!to_double(value, "voxel_size", &s)) return -1;
    WriteBorrow b(vg(self)->flag);
    if (!b) return -1;
    vg(self)->value.voxel_size = s;
    return 0;
}

PyGetSetDef grid_getset[] = {
    geom::v3_field_property<PyVoxelGrid, &VoxelGrid::origin>(
        "origin", "(3,) float64 corner where cell (0, 0, 0) starts, in the points' units, as a new array; assigning "
                  "3 numbers moves the grid (the voxels keep their indices)."),
    OMBRIX_PROPERTY("voxel_size", grid_get_voxel_size, grid_set_voxel_size, "float",
                    "Edge length of the cubic cells, in the points' units; assigning a number replaces it (the "
                    "voxels keep their indices)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// is_empty and has_voxels read the same map state and always answer opposite values.
PyObject* grid_is_empty(PyObject* self, PyObject*) {
    return read_record<PyVoxelGrid>(self, [](const VoxelGrid& g) { return PyBool_FromLong(g.voxels.is_empty()); });
}
PyObject* grid_has_voxels(PyObject* self, PyObject*) {
    return read_record<PyVoxelGrid>(self, [](const VoxelGrid& g) { return PyBool_FromLong(!g.voxels.is_empty()); });
}
PyObject* grid_has_colors(PyObject* self, PyObject*) {
    return read_record<PyVoxelGrid>(self, [](const VoxelGrid&) { Py_RETURN_TRUE; });
}
// The box comes from the core's axis_aligned_bounding_box and is wrapped as a new object, so
// changing it does not change the grid.
PyObject* grid_bounding_box(PyObject* self, PyObject*) {
    return read_record<PyVoxelGrid>(
        self, [](const VoxelGrid& g) { return wrap_axis_aligned_bounding_box(g.axis_aligned_bounding_box()); });
}

// The whole list is built while the grid is read-borrowed, so another thread cannot change the map
// during the walk.
PyObject* grid_get_voxels(PyObject* self, PyObject*) {
    return read_record<PyVoxelGrid>(self, [](const VoxelGrid& g) -> PyObject* {
        // PyList_New fills the slots with NULL. If a voxel fails part way, the Ref frees the
        // partly filled list, which CPython allows for NULL slots.
        Ref list(PyList_New(static_cast<Py_ssize_t>(g.voxels.len())));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (auto n = g.voxels.head(); n != g.voxels.kNone; n = g.voxels.next(n)) {
            PyObject* v = new_voxel(g.voxels.value(n));
            if (!v) return nullptr;
            // PyList_SET_ITEM takes over the new voxel's reference, so no decref follows.
            PyList_SET_ITEM(list.get(), i++, v);
        }
        return list.release();
    });
}

// Only rotations and transforms that keep the grid axis-aligned succeed (the
// core's Status says why not); a rotation's centre is accepted and not used.
Status rotate_grid(VoxelGrid& g, const Mat3& r, const Vec3*) { return g.rotate(r); }

// The input cloud's points, read under a borrow; fn(points) returns the grid.
template <class F>
PyObject* from_cloud(PyObject* input, F fn) {
    // Both callers have already passed input through check_instance, so the cast holds. The shared
    // borrow keeps the points unchanged while fn reads them without the GIL.
    ReadBorrow b(reinterpret_cast<PyPointCloud*>(input)->flag);
    if (!b) return nullptr;
    // Long for big clouds; polls for Ctrl-C.
    auto r = without_gil(PyExc_RuntimeError, [&] { return fn(reinterpret_cast<PyPointCloud*>(input)->value.points); });
    // The borrow is dropped as soon as the points are no longer read, before the new grid object
    // is allocated.
    b.release();
    // An empty r means an exception is already set by the GIL-free step, so nothing is wrapped.
    if (!r) return nullptr;
    return wrap_grid(std::move(*r));
}

// The checks run left to right and stop at the first failure: argument parsing, then input's type,
// then voxel_size as a float. size is captured by reference and read without the GIL.
PyObject* grid_create_from_point_cloud(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kCreateFromPointCloud, args, nargs, kwnames);
    double size;
    if (!a || !check_instance(a[0], point_cloud_type(), "input") || !a.get(1, &size)) return nullptr;
    return from_cloud(a[0], [&](const std::vector<Vec3>& pts) { return create_voxel_grid(pts, size); });
}

// Both bounds are converted to Vec3 while the GIL is held, because the lambda run without it
// touches no Python objects. A NaN bound is passed through unchanged to the core.
PyObject* grid_create_within_bounds(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kCreateWithinBounds, args, nargs, kwnames);
    double size;
    Vec3 lo, hi;
    if (!a || !check_instance(a[0], point_cloud_type(), "input") || !a.get(1, &size) ||
        !v3_from_any(a[2], &lo) || !v3_from_any(a[3], &hi))
        return nullptr;
    return from_cloud(a[0], [&](const std::vector<Vec3>& pts) {
        return create_voxel_grid_within_bounds(pts, size, lo, hi);
    });
}

// translate, scale, rotate and transform each bind one core member through the shared geometry
// helpers. rotate_grid stands in for rotate so that the centre is dropped.
PyMethodDef grid_methods[] = {
    OMBRIX_DEF(kGridClear, (geom::modifier<PyVoxelGrid, &VoxelGrid::clear>)),
    OMBRIX_DEF(kGridIsEmpty, grid_is_empty),
    OMBRIX_DEF(kGridHasVoxels, grid_has_voxels),
    OMBRIX_DEF(kGridHasColors, grid_has_colors),
    geom::dimension_def<PyVoxelGrid>(),
    geom::geometry_type_def<PyVoxelGrid, 2>(),
    OMBRIX_DEF(kGridGetVoxels, grid_get_voxels),
    OMBRIX_DEF(kGridMinBound, (geom::v3_query<PyVoxelGrid, &VoxelGrid::min_bound>)),
    OMBRIX_DEF(kGridMaxBound, (geom::v3_query<PyVoxelGrid, &VoxelGrid::max_bound>)),
    OMBRIX_DEF(kGridCenter, (geom::v3_query<PyVoxelGrid, &VoxelGrid::center>)),
    OMBRIX_DEF(kGridBox, grid_bounding_box),
    geom::translate_def<PyVoxelGrid, &VoxelGrid::translate>(kGridTranslate),
    geom::scale_def<PyVoxelGrid, &VoxelGrid::scale>(kGridScale),
    geom::rotate_def<PyVoxelGrid, rotate_grid>(kGridRotate),
    geom::transform_def<PyVoxelGrid, &VoxelGrid::transform>(kGridTransform),
    OMBRIX_DEF(kCreateFromPointCloud, grid_create_from_point_cloud),
    OMBRIX_DEF(kCreateWithinBounds, grid_create_within_bounds),
    OMBRIX_END,
};

// VoxelGrid derives from the Geometry3D type, which must be built first. If it cannot be, no type
// is made.
PyTypeObject* build_voxel_grid_type() {
    PyTypeObject* base = geometry3d_type();
    if (!base) return nullptr;
    TypeDef d;
    d.name = "ombrix.cpu.pybind.geometry.VoxelGrid";
    d.doc = doc_text(kVoxelGrid);
    d.base = base;
    d.subclassable = false;
    d.basicsize = sizeof(PyVoxelGrid);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, grid_new),
        OMBRIX_SLOT(Py_tp_dealloc, dealloc_obj<PyVoxelGrid>),
        OMBRIX_SLOT(Py_tp_repr, grid_repr),
        {Py_tp_methods, grid_methods},
        {Py_tp_getset, grid_getset},
    };
    return make_type(d);
}

}  // namespace

// Each getter builds its type through the matching build_* function. new_voxel and wrap_grid reach
// the types only through these getters.
OMBRIX_TYPE_GETTER(voxel_type, build_voxel_type)
OMBRIX_TYPE_GETTER(voxel_grid_type, build_voxel_grid_type)

}  // namespace ombrix::py
