// KDTreeFlann batch searches (query_knn, query_radius, query_hybrid) and the
// row-major constructor from_points, joined into the class by kdtree.cpp.
// Arguments are converted and the tree borrowed with the GIL held; the
// searches run on the pool without it, writing into arrays allocated first.
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/nogil.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/kdtree_batch.h"
#include "geometry/kdtree_objects.h"

namespace ombrix::py {

namespace {

using PyFlann = PyKDTreeFlann;

// ---- declarations ----

constexpr Param kPointsParam =
    required("points", "(m, dim) array_like of float",
             "The queries, one per row, dim the tree's dimension (anything NumPy converts to float64 under "
             "the safe-casting rule; copied).");
// Shared by query_radius and query_hybrid, so both describe the radius the same way and both run
// it through radius_non_negative.
constexpr Param kBatchRadiusParam = required(
    "radius", "float", "Search radius, in the points' units: a point counts when its squared distance is below "
                       "radius * radius. Must be non-negative.");
// One error list for all three searches. It covers the argument checks in the flann_query_*
// functions, matrix_copy and BatchCall.
constexpr const char* kBatchRaises =
    "TypeError: a count or radius has the wrong type, or NumPy cannot cast points to float64.\n"
    "ValueError: points is not 2-D or its width differs from the tree's dimension, radius or a count is "
    "negative, or NumPy cannot convert points (\"could not convert string to float\").\n"
    "OverflowError: a count is outside the 32-bit signed range.\n"
    "RuntimeError: the tree holds no points (\"KDTreeFlann holds no points\"), or it is being rebuilt by "
    "another thread.\n"
    "KeyboardInterrupt: Ctrl-C during the searches.";

constexpr auto kQueryKnn = method(
    "query_knn",
    {kPointsParam, required("k", "int", "Number of nearest neighbours per query; must be non-negative.")},
    {.summary = "The k nearest neighbours of every row of points. Row i is exactly "
                "search_knn_vector_xd(points[i], k), padded with -1 / inf where fewer than k points exist. Runs "
                "in parallel without the GIL; the result does not depend on the thread count.",
     .returns = "tuple of (numpy.ndarray, numpy.ndarray): (indices, distances2), (m, k) int64 and float64 "
                "arrays: the neighbours' positions in the input order and their squared distances, nearest first.",
     .raises = kBatchRaises,
     .example = ">>> tree = geometry.KDTreeFlann.from_points(xyz)\n"
                ">>> idx, d2 = tree.query_knn(xyz, 8)"});
// max_nn is optional here, unlike in query_hybrid. The result is ragged (compressed rows), so it
// cannot be returned as a fixed-width pair of arrays.
constexpr auto kQueryRadius = method(
    "query_radius",
    {kPointsParam, kBatchRadiusParam,
     optional("max_nn", "0", "int", "0: keep every point found; > 0: keep only the leading max_nn entries of each "
                                    "row. Must be non-negative.")},
    {.summary = "Every point closer than radius to each row of points, in compressed rows: row i is "
                "indices[offsets[i]:offsets[i + 1]], ordered as search_radius_vector_xd orders it. Runs in "
                "parallel without the GIL; the result does not depend on the thread count.",
     .returns = "tuple of (numpy.ndarray, numpy.ndarray, numpy.ndarray): (offsets, indices, distances2), 1-D "
                "arrays: offsets int64 of length m + 1 starting at 0, indices int64 positions in the input order, "
                "distances2 float64 squared distances (the same ranges as indices).",
     .raises = kBatchRaises,
     .example = ">>> offsets, idx, d2 = tree.query_radius(xyz, 0.05)\n"
                ">>> neighbours_of_3 = idx[offsets[3]:offsets[4]]"});
constexpr auto kQueryHybrid = method(
    "query_hybrid",
    {kPointsParam, kBatchRadiusParam,
     required("max_nn", "int", "Largest number of neighbours per query; must be non-negative.")},
    {.summary = "search_hybrid_vector_xd for every row of points: the nearest neighbours closer than radius, at "
                "most max_nn of them. Runs in parallel without the GIL; the result does not depend on the "
                "thread count.",
     .returns = "tuple of (numpy.ndarray, numpy.ndarray): (indices, distances2), (m, max_nn) int64 and float64 "
                "arrays, nearest first, padded with -1 / inf.",
     .raises = kBatchRaises,
     .example = ">>> idx, d2 = tree.query_hybrid(xyz, 0.05, 16)"});
// Declared static, so flann_from_points ignores its first argument and builds a fresh object of
// the KDTreeFlann type.
constexpr auto kFromPoints = static_method(
    "from_points",
    {required("points", "(n, dim) array_like of float",
              "The points, one per row (anything NumPy converts to float64 under the safe-casting rule; "
              "copied): (n, 3) gives the 3-D tree of n points.")},
    {.summary = "A KDTreeFlann over the rows of points. (The constructor reads arrays as (dim, n), one point per "
                "column.) The build runs without the GIL.",
     .returns = "KDTreeFlann: the new tree (empty for no rows).",
     .raises = "TypeError: NumPy cannot cast points to float64.\n"
               "ValueError: points is not 2-D, has no columns, or has too many points for one tree, or NumPy "
               "cannot convert it.\n"
               "MemoryError: not enough memory for the tree.\n"
               "KeyboardInterrupt: Ctrl-C during the build.",
     .example = ">>> tree = geometry.KDTreeFlann.from_points(numpy.asarray(pcd.points))"});

// A private C-ordered float64 copy of `o` (anything NumPy converts to float64
// under the safe-casting rule) that must be two-dimensional; nullptr with an
// exception set otherwise.
PyArrayObject* matrix_copy(PyObject* o, const char* param) {
    // A flat list of numbers would otherwise be fully converted to float64 just to be rejected for
    // having one dimension.
    if (is_flat_number_sequence(o)) {  // the 1-D answer below, without converting it first
        PyErr_Format(PyExc_ValueError, "%s must be a 2-dimensional array of shape (m, dim), got 1 dimension(s)", param);
        return nullptr;
    }
    // The depth limits 0, 0 accept any number of dimensions, so the 2-D check follows separately.
    // IN_ARRAY gives C-contiguous aligned storage, and ENSURECOPY always makes a new buffer. The
    // searches can then read it without the GIL while no caller's array aliases it.
    PyObject* arr = PyArray_FROMANY(o, NPY_FLOAT64, 0, 0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_ENSURECOPY);
    if (!arr) return nullptr;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(arr);
    if (PyArray_NDIM(a) != 2) {
        PyErr_Format(PyExc_ValueError, "%s must be a 2-dimensional array of shape (m, dim), got %d dimension(s)",
                     param, PyArray_NDIM(a));
        Py_DECREF(arr);
        return nullptr;
    }
    return a;
}

// The array is left uninitialised, so the caller must write every one of its rows * cols cells.
// Either count may be zero, giving an empty array.
PyObject* new_array(npy_intp rows, npy_intp cols, int typenum) {
    npy_intp dims[2] = {rows, cols};
    return PyArray_SimpleNew(2, dims, typenum);
}

// What every batch search shares: the queries, converted first, then a read
// borrow of the tree that lasts until the results are written, and the check
// of the query width against the tree.
struct BatchCall {
    // Owns the converted query copy. It lives as long as the BatchCall, so data() stays valid
    // through the searches.
    Ref queries;
    // Held until the BatchCall is destroyed, which happens only after the flann_query_* function
    // has built its result.
    std::optional<ReadBorrow> borrow;
    // Non-null only when every check in the constructor passed. It doubles as the success flag.
    const KdTree* tree = nullptr;
    size_t m = 0;

    // Order matters. The queries are converted before the borrow is taken, so a slow or failing
    // conversion never holds the tree. Each failing step returns with tree still null, which makes
    // the object false.
    BatchCall(PyObject* self, PyObject* points) {
        PyArrayObject* a = matrix_copy(points, "points");
        if (!a) return;
        queries = Ref(reinterpret_cast<PyObject*>(a));
        borrow.emplace(as<PyFlann>(self)->flag);
        // A failed borrow stops here with tree null. The raises list reports this as the tree
        // being rebuilt by another thread.
        if (!*borrow) return;
        const KdTree* t = as<PyFlann>(self)->value.tree();
        if (!t) {
            PyErr_SetString(PyExc_RuntimeError, "KDTreeFlann holds no points");
            return;
        }
        // Example: a tree of dimension 3 queried with a (10, 2) array raises "points must have
        // shape (m, 3) to match the tree, got (10, 2)".
        if (static_cast<size_t>(PyArray_DIM(a, 1)) != t->dim()) {
            PyErr_Format(PyExc_ValueError, "points must have shape (m, %zu) to match the tree, got (%zd, %zd)",
                         t->dim(), PyArray_DIM(a, 0), PyArray_DIM(a, 1));
            return;
        }
        // Zero rows pass every check, and the searches then return arrays with no rows.
        m = static_cast<size_t>(PyArray_DIM(a, 0));
        tree = t;
    }
    explicit operator bool() const { return tree != nullptr; }
    // Row-major: query i occupies data()[i*dim, i*dim + dim), because matrix_copy asked for C
    // order.
    const double* data() const {
        return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(queries.get())));
    }
};

// Args has already range-checked the count into int32, which is where the OverflowError comes
// from. This only rejects negatives.
bool non_negative(int32_t v, const char* param) {
    if (v >= 0) return true;
    PyErr_Format(PyExc_ValueError, "%s must be non-negative, got %d", param, static_cast<int>(v));
    return false;
}

bool radius_non_negative(double radius) {
    // The comparison is written as radius >= 0.0 rather than radius < 0.0 so that NaN is rejected.
    if (radius >= 0.0) return true;  // NaN fails here too
    PyErr_SetString(PyExc_ValueError, "radius must be a non-negative number");
    return false;
}

// Runs `search(int64_t* indices, double* dist2)` without the GIL over new
// (m, width) arrays and returns (indices, distances2).
template <class F>
PyObject* fixed_width_result(const BatchCall& call, size_t width, F&& search) {
    // Both arrays are allocated while the GIL is still held, since NumPy allocation needs it.
    // Example: m = 4, width = 8 gives two 4x8 arrays of 32 cells each, all filled by search.
    Ref idx(new_array(npy_intp(call.m), npy_intp(width), NPY_INT64));
    if (!idx) return nullptr;
    Ref d2(new_array(npy_intp(call.m), npy_intp(width), NPY_FLOAT64));
    if (!d2) return nullptr;
    int64_t* ip = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(idx.get())));
    double* dp = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(d2.get())));
    // A false result means the searches did not finish (the Ctrl-C case). The Refs then drop both
    // partly written arrays.
    if (!without_gil([&] { search(ip, dp); })) return nullptr;
    // PyTuple_Pack takes its own references, and the Refs drop theirs on return, so the tuple
    // becomes the sole owner.
    return PyTuple_Pack(2, idx.get(), d2.get());
}

PyObject* flann_query_knn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kQueryKnn, args, nargs, kw);
    int32_t k;
    // k is checked before the points are converted. A negative k is therefore reported without
    // copying the queries or borrowing the tree.
    if (!a || !a.get(1, &k) || !non_negative(k, "k")) return nullptr;
    BatchCall call(self, a[0]);
    if (!call) return nullptr;
    // The lambda captures call and k by reference. That is sound only because fixed_width_result
    // runs it before returning.
    return fixed_width_result(call, size_t(k), [&](int64_t* ip, double* dp) {
        knn_batch(*call.tree, call.data(), call.m, size_t(k), ip, dp);
    });
}

PyObject* flann_query_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kQueryHybrid, args, nargs, kw);
    double radius;
    int32_t max_nn;
    // The radius is converted and checked before max_nn, so a bad radius is reported first.
    if (!a || !a.get(1, &radius) || !radius_non_negative(radius) || !a.get(2, &max_nn) ||
        !non_negative(max_nn, "max_nn"))
        return nullptr;
    BatchCall call(self, a[0]);
    if (!call) return nullptr;
    return fixed_width_result(call, size_t(max_nn), [&](int64_t* ip, double* dp) {
        hybrid_batch(*call.tree, call.data(), call.m, radius, size_t(max_nn), ip, dp);
    });
}

// A new 1-D array that takes over v's buffer (a capsule owning the vector is
// its base), so a large result is not copied again.
template <class T>
PyObject* array_taking(std::vector<T>&& v, int typenum) {
    // Moving the vector transfers its heap buffer without copying the elements. owned->data() is
    // therefore the result memory itself.
    auto* owned = new std::vector<T>(std::move(v));
    Ref capsule(PyCapsule_New(owned, nullptr, [](PyObject* c) {
        delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(c, nullptr));
    }));
    // If the capsule cannot be made, nothing owns the vector yet, so it is freed here.
    if (!capsule) {
        delete owned;
        return nullptr;
    }
    npy_intp n = npy_intp(owned->size());
    PyObject* arr = PyArray_SimpleNewFromData(1, &n, typenum, owned->data());
    // From here on the capsule Ref owns the vector. On this early return its destructor drops the
    // capsule, whose destructor deletes the vector.
    if (!arr) return nullptr;
    // PyArray_SetBaseObject steals the reference even when it fails, so the capsule is released
    // from the Ref first. Dropping the array then frees everything.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule.release()) < 0) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

PyObject* flann_query_radius(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kQueryRadius, args, nargs, kw);
    double radius;
    // Starts at 0, the declared default, in case max_nn is not passed.
    int32_t max_nn = 0;
    if (!a || !a.get(1, &radius) || !radius_non_negative(radius) || !a.get(2, &max_nn) ||
        !non_negative(max_nn, "max_nn"))
        return nullptr;
    BatchCall call(self, a[0]);
    if (!call) return nullptr;
    // The whole search runs without the GIL and returns the compressed rows. An empty result means
    // it was interrupted.
    auto rows = without_gil([&] { return radius_batch(*call.tree, call.data(), call.m, radius, size_t(max_nn)); });
    if (!rows) return nullptr;
    // Each vector is moved into its own array in turn. On an early return the arrays already made
    // are dropped, and the vectors still left in rows are freed with it.
    Ref offsets(array_taking(std::move(rows->offsets), NPY_INT64));
    if (!offsets) return nullptr;
    Ref idx(array_taking(std::move(rows->indices), NPY_INT64));
    if (!idx) return nullptr;
    Ref d2(array_taking(std::move(rows->dist2), NPY_FLOAT64));
    if (!d2) return nullptr;
    return PyTuple_Pack(3, offsets.get(), idx.get(), d2.get());
}

PyObject* flann_from_points(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    Args a(kFromPoints, args, nargs, kw);
    if (!a) return nullptr;
    // The type is looked up before any conversion, so a missing type fails without copying the
    // points.
    PyTypeObject* type = kdtree_flann_type();
    if (!type) return nullptr;
    KdTreeFlann kd;
    // Catches allocation failures from the vector copy and the build and turns them into
    // MemoryError.
    try {
        Ref arr(reinterpret_cast<PyObject*>(matrix_copy(a[0], "points")));
        if (!arr) return nullptr;
        PyArrayObject* m = reinterpret_cast<PyArrayObject*>(arr.get());
        const size_t n = size_t(PyArray_DIM(m, 0)), dim = size_t(PyArray_DIM(m, 1));
        // A (n, 0) array is rejected, but (0, dim) passes and yields an empty tree.
        if (dim == 0) return raise(PyExc_ValueError, "points must have at least one column");
        const double* p = static_cast<const double*>(PyArray_DATA(m));
        // Row-major (n, dim) is the tree's own layout: point j at [j*dim, j*dim + dim).
        std::vector<double> data(p, p + n * dim);
        // The tree takes the vector by move, so the only copy of the points is this one. The NumPy
        // copy is freed when arr leaves scope.
        auto built = without_gil([&] { return kd.set_matrix_data(dim, n, std::move(data)); });
        if (!built) return nullptr;
        // A false result with no rows is accepted as an empty tree. With rows, it means the count
        // was too large for one tree. Example: a (0, 3) array returns an empty KDTreeFlann.
        if (!*built && n > 0) return raise(PyExc_ValueError, "too many points for one tree");
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The built tree is moved into the new Python object only after the try block, once every
    // check has passed.
    return alloc_obj<PyFlann>(type, std::move(kd));
}

}  // namespace

// Terminated by OMBRIX_END. Each entry takes its name, signature and docstring from the constexpr
// declarations above.
PyMethodDef kdtree_flann_batch_methods[] = {
    OMBRIX_DEF(kQueryKnn, flann_query_knn),
    OMBRIX_DEF(kQueryRadius, flann_query_radius),
    OMBRIX_DEF(kQueryHybrid, flann_query_hybrid),
    OMBRIX_DEF(kFromPoints, flann_from_points),
    OMBRIX_END,
};

}  // namespace ombrix::py
