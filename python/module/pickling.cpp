// Pickling of every data class: __reduce_ex__ and __setstate__, added to the
// classes after they are built, from one table (kLayouts) instead of edits in
// every class file.
//
// Every class pickles as (copyreg.__newobj__, (cls, *new_args), state) with
//   state = (version, payload, dict)
//   version  kStateVersion. Another number is refused with ValueError naming
//            both, so a later release can change a payload and still read
//            this one by its number.
//   payload  a tuple of the class's fields, read through the class's own
//            properties (a subclass overriding one does not change it).
//            Arrays go as NumPy arrays over the object's own memory: with
//            protocol 5 and a buffer_callback NumPy hands them out of band
//            without a copy; unpickling copies each once into the object.
//   dict     the instance __dict__ of a Python subclass, or None.
// The enums pickle as a call of _restore_enum(cls, name, value).
#include <cstring>
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/decl.h"
#include "binding/errors.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "module/classes.h"
#include "core/geometry/voxel_grid.h"
#include "module/enums.h"
#include "geometry/kdtree_objects.h"
#include "module/pickling.h"

namespace ombrix::py {

namespace {

// The state format number placed first in every state tuple; pickle_setstate refuses any other
// number, and an integer too large for long long counts as a different number, not as an overflow
// error.
constexpr long kStateVersion = 1;

// Selects both how pickle_reduce_ex builds the payload and how pickle_setstate restores it, so a
// new kind needs a case in both switches and in the payload size test in pickle_setstate.
enum class Kind {
    Setters,    // fields restored through the property setters
    NewArgs,    // read-only fields: passed to cls.__new__
    Container,  // payload (numpy.asarray(self),), restored by the class's __init__
    Empty,      // always-empty containers: no fields
    Flann,      // the tree's data, (dim, n), rebuilt on load
    VoxelGrid,  // origin, voxel_size, then the map's buckets and entries in iteration order
    Enum,
};

// One row per picklable class: `type` is a getter called each time the class is needed, and
// `fields` names at most six properties, with unused slots left null by aggregate initialization.
struct PickleLayout {
    PyTypeObject* (*type)();
    Kind kind;
    const char* fields[6];
};

// Matched by exact type pointer in layout_of, so each class needs its own row; a Python subclass
// with no row of its own finds its nearest listed base through tp_base.
const PickleLayout kLayouts[] = {
    {point_cloud_type, Kind::Setters, {"points", "normals", "colors"}},
    {triangle_mesh_type,
     Kind::Setters,
     {"vertices", "vertex_normals", "vertex_colors", "triangles", "triangle_normals"}},
    {axis_aligned_bounding_box_type, Kind::Setters, {"min_bound", "max_bound", "color"}},
    {voxel_type, Kind::Setters, {"grid_index", "color"}},
    {voxel_grid_type, Kind::VoxelGrid, {"origin", "voxel_size"}},
    {kdtree_search_param_knn_type, Kind::NewArgs, {"knn"}},
    {kdtree_search_param_radius_type, Kind::NewArgs, {"radius"}},
    {kdtree_search_param_hybrid_type, Kind::NewArgs, {"radius", "max_nn"}},
    {kdtree_flann_type, Kind::Flann, {}},
    {vector3d_vector_type, Kind::Container, {}},
    {vector2d_vector_type, Kind::Container, {}},
    {vector3i_vector_type, Kind::Container, {}},
    {vector2i_vector_type, Kind::Container, {}},
    {vector4i_vector_type, Kind::Container, {}},
    {int_vector_type, Kind::Container, {}},
    {double_vector_type, Kind::Container, {}},
    {matrix3d_vector_type, Kind::Empty, {}},
    {matrix4d_vector_type, Kind::Empty, {}},
    {feature_type, Kind::Setters, {"data"}},
    {icp_convergence_criteria_type, Kind::Setters, {"relative_fitness", "relative_rmse", "max_iteration"}},
    {ransac_convergence_criteria_type, Kind::Setters, {"max_iteration", "confidence"}},
    {registration_result_type,
     Kind::Setters,
     {"transformation", "correspondence_set", "fitness", "inlier_rmse"}},
    {transformation_estimation_point_to_point_type, Kind::Setters, {"with_scaling"}},
    {transformation_estimation_point_to_plane_type, Kind::Setters, {}},
    {correspondence_checker_distance_type, Kind::NewArgs, {"distance_threshold"}},
    {correspondence_checker_edge_length_type, Kind::NewArgs, {"similarity_threshold"}},
    {correspondence_checker_normal_type, Kind::NewArgs, {"normal_angle_threshold"}},
    {geometry_type_type, Kind::Enum, {}},
    {file_geometry_type, Kind::Enum, {}},
    {verbosity_level_type, Kind::Enum, {}},
};

// Counts the leading non-null names and stops at six, so {"radius", "max_nn"} gives 2 and an empty
// list gives 0; this count is both the payload length and the number of new_args.
int field_count(const PickleLayout& s) {
    int n = 0;
    while (n < 6 && s.fields[n]) ++n;
    return n;
}

// The layout of the first class of ours in the object's MRO.
const PickleLayout* layout_of(PyTypeObject* t) {
    // Checks the type first and then each tp_base in turn against every row, so the nearest listed
    // ancestor wins; nullptr means the class and all its bases are missing from kLayouts.
    for (PyTypeObject* c = t; c; c = c->tp_base)
        for (const PickleLayout& s : kLayouts)
            if (s.type() == c) return &s;
    return nullptr;
}

// A borrowed pointer; a caller that stores it in a tuple must add its own reference, as
// pickle_reduce_ex does.
PyObject* self_type(PyObject* self) { return reinterpret_cast<PyObject*>(Py_TYPE(self)); }

// The property `name` of class `t` (its own descriptor, not a subclass's).
PyObject* descriptor(PyTypeObject* t, const char* name) {
    // Reads only the class's own tp_dict, not the MRO, so a field must be a property defined on
    // that exact class; a missing one becomes SystemError rather than AttributeError.
    PyObject* d = PyDict_GetItemString(t->tp_dict, name);  // borrowed
    if (!d) PyErr_Format(PyExc_SystemError, "%s has no property %s", t->tp_name, name);
    return d;
}

// A C-contiguous NumPy array of an array-like value (containers and views
// hand out arrays over their own memory); numbers and booleans as they are.
PyObject* plain_value(PyObject* v) {
    // Takes ownership of v. PyLong_Check also admits bool, so ints, floats, booleans and None pass
    // through with v's reference unchanged.
    if (PyFloat_Check(v) || PyLong_Check(v) || v == Py_None) return v;
    // Any other value becomes a C-contiguous array whose dtype is inferred; v's reference is
    // dropped either way, and a failed conversion returns nullptr with the NumPy error set.
    PyObject* arr = PyArray_FromAny(v, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS, nullptr);
    Py_DECREF(v);
    return arr;
}

// Builds the payload tuple in layout order by calling each descriptor's getter directly, which
// bypasses any override of the property in a subclass.
PyObject* read_fields(PyObject* self, const PickleLayout& s) {
    int n = field_count(s);
    Ref out(PyTuple_New(n));
    if (!out) return nullptr;
    PyTypeObject* t = s.type();
    for (int i = 0; i < n; ++i) {
        PyObject* d = descriptor(t, s.fields[i]);
        if (!d) return nullptr;
        // tp_descr_get on the class's own descriptor is the getter call; it returns a new
        // reference, which plain_value then consumes.
        PyObject* v = Py_TYPE(d)->tp_descr_get(d, self, self_type(self));
        if (!v) return nullptr;
        v = plain_value(v);
        if (!v) return nullptr;
        PyTuple_SET_ITEM(out.get(), i, v);
    }
    return out.release();
}

// Sets fields in layout order through the class's own setters, which do their own type and shape
// checks; it assumes pickle_setstate has already checked the payload length, and it stops at the
// first failing setter, leaving any earlier fields set.
bool write_fields(PyObject* self, const PickleLayout& s, PyObject* payload) {
    PyTypeObject* t = s.type();
    for (int i = 0; i < field_count(s); ++i) {
        PyObject* d = descriptor(t, s.fields[i]);
        if (!d || Py_TYPE(d)->tp_descr_set(d, self, PyTuple_GET_ITEM(payload, i)) < 0) return false;
    }
    return true;
}

// ---- KDTreeFlann: the data in input order, (dim, n) as set_matrix_data takes it

PyObject* flann_payload(PyObject* self) {
    // Takes the read borrow before touching the tree, so the data cannot change while it is
    // copied.
    PyKDTreeFlann* o = reinterpret_cast<PyKDTreeFlann*>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    const KdTree* tree = o->value.tree();
    // With no built tree the payload is (None,), which flann_restore turns into clear().
    if (!tree) return PyTuple_Pack(1, Py_None);
    const size_t dim = tree->dim(), n = tree->size();
    npy_intp dims[2] = {static_cast<npy_intp>(dim), static_cast<npy_intp>(n)};
    Ref arr(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!arr) return nullptr;
    double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    // The tree keeps its points in slot order, and perm[slot] is the point's index in the input.
    const std::vector<uint32_t>& perm = tree->perm();
    for (size_t slot = 0; slot < n; ++slot) {
        const double* p = tree->point_at_slot(slot);
        // Stores point j of slot s at row j, column perm[s]. For example, with dim 3, n 4 and
        // perm[0] = 2, slot 0 fills out[2], out[6] and out[10], so the array matches the original
        // input order.
        for (size_t j = 0; j < dim; ++j) out[j * n + perm[slot]] = p[j];  // row j, column = input index
    }
    return PyTuple_Pack(1, arr.get());
}

// The payload size was checked to be 1 by pickle_setstate.
bool flann_restore(PyObject* self, PyObject* payload) {
    PyObject* data = PyTuple_GET_ITEM(payload, 0);
    if (data == Py_None) {
        PyKDTreeFlann* o = reinterpret_cast<PyKDTreeFlann*>(self);
        WriteBorrow b(o->flag);
        if (!b) return false;
        o->value.clear();
        return true;
    }
    // Goes through normal method lookup, so set_matrix_data rebuilds the tree from the (dim, n)
    // array, and a subclass override of that method is the one called.
    Ref r(PyObject_CallMethod(self, "set_matrix_data", "(O)", data));
    return static_cast<bool>(r);
}

// ---- VoxelGrid: the map is rebuilt with its bucket count and iteration order

PyObject* voxel_grid_payload(PyObject* self, const PickleLayout& s) {
    // Reads the two property fields first (origin, voxel_size); they become items 0 and 1 of the
    // 7-tuple.
    Ref fields(read_fields(self, s));
    if (!fields) return nullptr;
    auto* o = reinterpret_cast<Obj<VoxelGrid>*>(self);
    ReadBorrow b(o->flag);
    if (!b) return nullptr;
    const auto& map = o->value.voxels;
    // Each of the three arrays has one row per entry, so an empty map gives three (0, 3) arrays.
    npy_intp dims[2] = {static_cast<npy_intp>(map.len()), 3};
    Ref keys(PyArray_SimpleNew(2, dims, NPY_INT32));
    Ref index(PyArray_SimpleNew(2, dims, NPY_INT32));
    Ref colors(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!keys || !index || !colors) return nullptr;
    auto* k = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(keys.get())));
    auto* g = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(index.get())));
    auto* c = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(colors.get())));
    size_t i = 0;
    // Row i is the i-th entry in for_each order, so the rows of keys, grid indices and colors line
    // up entry for entry, and that order is what from_order rebuilds on load.
    map.for_each([&](const Vec3i& key, const Voxel& v) {
        for (int j = 0; j < 3; ++j) {
            k[i * 3 + j] = key[j];
            g[i * 3 + j] = v.grid_index[j];
            c[i * 3 + j] = v.color[j];
        }
        ++i;
    });
    // Bucket count and resize threshold are stored so the rebuilt map has the same layout and
    // iteration order.
    Ref buckets(PyLong_FromUnsignedLongLong(map.bucket_count()));
    Ref resize(PyLong_FromUnsignedLongLong(map.next_resize()));
    if (!buckets || !resize) return nullptr;
    // PyTuple_Pack adds its own references, so the borrowed field items and the Refs stay
    // balanced.
    return PyTuple_Pack(7, PyTuple_GET_ITEM(fields.get(), 0), PyTuple_GET_ITEM(fields.get(), 1), buckets.get(),
                        resize.get(), keys.get(), index.get(), colors.get());
}

// A C-contiguous (n, 3) array of `type` from a state item; nullptr with TypeError otherwise.
PyArrayObject* rows3(PyObject* v, int type, npy_intp n) {
    // PyArray_FromAny takes over the descriptor's reference. A negative n skips the length check,
    // which the first array of a set uses to fix n for the other two.
    PyObject* a = PyArray_FromAny(v, PyArray_DescrFromType(type), 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED,
                                  nullptr);
    if (!a) return nullptr;
    PyArrayObject* arr = reinterpret_cast<PyArrayObject*>(a);
    if (PyArray_DIM(arr, 1) != 3 || (n >= 0 && PyArray_DIM(arr, 0) != n)) {
        Py_DECREF(a);
        PyErr_SetString(PyExc_ValueError, "VoxelGrid state: voxel arrays must be (n, 3) and of one length");
        return nullptr;
    }
    return arr;
}

bool voxel_grid_restore(PyObject* self, const PickleLayout& s, PyObject* payload) {
    // Items: origin, voxel_size, bucket count, resize threshold, keys, grid indices, colors.
    if (PyTuple_GET_SIZE(payload) != 7) {
        PyErr_SetString(PyExc_ValueError, "VoxelGrid state: expected 7 fields");
        return false;
    }
    // Sets the properties before the map is checked, so a state that later fails here still leaves
    // the new origin and voxel_size on the object.
    if (!write_fields(self, s, payload)) return false;
    // Negative or non-integer counts fail here with the conversion error.
    unsigned long long buckets = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(payload, 2));
    if (PyErr_Occurred()) return false;
    unsigned long long resize = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(payload, 3));
    if (PyErr_Occurred()) return false;
    // The key array fixes n; the grid index and color arrays must then have exactly n rows each.
    Ref k(reinterpret_cast<PyObject*>(rows3(PyTuple_GET_ITEM(payload, 4), NPY_INT32, -1)));
    if (!k) return false;
    const npy_intp n = PyArray_DIM(reinterpret_cast<PyArrayObject*>(k.get()), 0);
    Ref g(reinterpret_cast<PyObject*>(rows3(PyTuple_GET_ITEM(payload, 5), NPY_INT32, n)));
    if (!g) return false;
    Ref c(reinterpret_cast<PyObject*>(rows3(PyTuple_GET_ITEM(payload, 6), NPY_FLOAT64, n)));
    if (!c) return false;
    // A map grows to at most about four buckets per entry; refuse counts beyond
    // that before allocating them.
    if (buckets > 8ull * static_cast<unsigned long long>(n) + 1024) {
        PyErr_SetString(PyExc_ValueError, "VoxelGrid state: bucket count out of range");
        return false;
    }
    const auto* kd = static_cast<const int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(k.get())));
    const auto* gd = static_cast<const int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(g.get())));
    const auto* cd = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(c.get())));
    std::vector<Vec3i> keys(static_cast<size_t>(n));
    std::vector<Voxel> values(static_cast<size_t>(n));
    // The arrays are C-contiguous and aligned, so row i, column j is at offset i * 3 + j.
    for (npy_intp i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) {
            keys[i][j] = kd[i * 3 + j];
            values[i].grid_index[j] = gd[i * 3 + j];
            values[i].color[j] = cd[i * 3 + j];
        }
    // Returns nothing when from_order rejects the data, which its error text ties to a duplicate
    // key or too few buckets; in that case the object's current map is left alone.
    auto map = StdUnorderedMap<Voxel>::from_order(buckets, resize, keys, std::move(values));
    if (!map) {
        PyErr_SetString(PyExc_ValueError, "VoxelGrid state: duplicate voxel or too few buckets");
        return false;
    }
    auto* o = reinterpret_cast<Obj<VoxelGrid>*>(self);
    // The write borrow is taken only for the final move, after all parsing and allocation has
    // succeeded.
    WriteBorrow b(o->flag);
    if (!b) return false;
    o->value.voxels = std::move(*map);
    return true;
}

// ---- the methods

PyObject* copyreg_newobj() {
    // Returns a new reference to copyreg.__newobj__, which unpickling calls as cls.__new__(cls,
    // *args).
    Ref copyreg(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    return PyObject_GetAttrString(copyreg.get(), "__newobj__");
}

PyObject* instance_dict(PyObject* self) {
    // Types with no dict slot, and instances whose dict is empty, both give None, so plain objects
    // carry no attributes.
    if (Py_TYPE(self)->tp_dictoffset == 0) Py_RETURN_NONE;
    Ref d(PyObject_GenericGetDict(self, nullptr));
    if (!d) return nullptr;
    if (PyDict_GET_SIZE(d.get()) == 0) Py_RETURN_NONE;
    // Returns a shallow copy, so the pickled dict is separate from the live one.
    return PyDict_Copy(d.get());
}

PyObject* enum_reduce(PyObject* self) {
    // Imports by dotted name, so _restore_enum must already have been set there by add_pickling.
    Ref module(PyImport_ImportModule("ombrix.cpu.pybind"));
    if (!module) return nullptr;
    Ref fn(PyObject_GetAttrString(module.get(), "_restore_enum"));
    Ref name(PyObject_GetAttrString(self, "name"));
    Ref value(PyNumber_Long(self));
    if (!fn || !name || !value) return nullptr;
    // The result is (_restore_enum, (cls, name, int(self))); unpickling enums never goes through
    // __setstate__.
    return Py_BuildValue("(O(OOO))", fn.get(), self_type(self), name.get(), value.get());
}

// The protocol is checked as an argument but otherwise unused: every protocol gets the same tuple.
constexpr auto kReduceEx = method(
    "__reduce_ex__", {required("protocol", "int", "The pickle protocol (every protocol gets the same state).")},
    {.summary = "Pickling support: the object as (copyreg.__newobj__, (class, ...), (version, fields, instance "
                "dict)). Containers pickle their elements as an array, geometries and records their fields, enums "
                "their name and value.",
     .returns = "tuple: the reduce value pickle expects.",
     .raises = "TypeError: the class cannot be pickled."});
constexpr auto kSetState = method(
    "__setstate__", {required("state", "tuple", "(version, payload, dict) as __reduce_ex__ made it.")},
    {.summary = "Restores the state __reduce_ex__ produced (pickle calls it on unpickling).",
     .raises = "ValueError: the state is not a (version, payload, dict) tuple of this release, or its fields do "
               "not fit the class.\n"
               "TypeError: a field has the wrong type."});
constexpr auto kRestoreEnum = function(
    "_restore_enum",
    {required("cls", "type", "GeometryType, FileGeometry or VerbosityLevel."),
     required("name", "str", "The member's name."), required("value", "int", "The member's value.")},
    {.summary = "Unpickling of enum members: the member of cls with this name and value.",
     .returns = "enum member: a new instance equal to the pickled one.",
     .raises = "TypeError: cls is not an ombrix enum or name is not a str.\n"
               "ValueError: cls has no such member."});

// The fast-call entry point installed on every class listed in kLayouts.
PyObject* pickle_reduce_ex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!Args(kReduceEx, args, nargs, kwnames)) return nullptr;
    const PickleLayout* s = layout_of(Py_TYPE(self));
    // Reachable only through a subclass reached by other means, since the method is installed only
    // on listed classes.
    if (!s) return PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    if (s->kind == Kind::Enum) return enum_reduce(self);
    Ref payload;
    switch (s->kind) {
        case Kind::Container: {
            // With no dtype requested, the array keeps the container's own element type.
            PyObject* arr = PyArray_FromAny(self, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS, nullptr);
            if (!arr) return nullptr;
            payload = Ref(PyTuple_Pack(1, arr));
            Py_DECREF(arr);
            break;
        }
        case Kind::Empty: payload = Ref(PyTuple_New(0)); break;
        // When the payload builder fails it returns nullptr, and the check after the switch
        // returns that error.
        case Kind::Flann: payload = Ref(flann_payload(self)); break;
        case Kind::VoxelGrid: payload = Ref(voxel_grid_payload(self, *s)); break;
        // The default arm covers both Setters and NewArgs.
        default: payload = Ref(read_fields(self, *s));
    }
    if (!payload) return nullptr;
    Ref dict(instance_dict(self));
    Ref newobj(copyreg_newobj());
    if (!dict || !newobj) return nullptr;
    // NewArgs classes take their fields again at construction.
    Py_ssize_t extra = s->kind == Kind::NewArgs ? PyTuple_GET_SIZE(payload.get()) : 0;
    Ref newargs(PyTuple_New(1 + extra));
    if (!newargs) return nullptr;
    Py_INCREF(self_type(self));
    PyTuple_SET_ITEM(newargs.get(), 0, self_type(self));
    for (Py_ssize_t i = 0; i < extra; ++i) {
        PyObject* v = PyTuple_GET_ITEM(payload.get(), i);
        Py_INCREF(v);
        PyTuple_SET_ITEM(newargs.get(), 1 + i, v);
    }
    // For a knn search param with knn 30 this gives (__newobj__, (cls, 30), (1, (30,), None)).
    return Py_BuildValue("(OO(lOO))", newobj.get(), newargs.get(), kStateVersion, payload.get(), dict.get());
}

PyObject* pickle_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kSetState, args, nargs, kwnames);
    if (!a) return nullptr;
    const PickleLayout* s = layout_of(Py_TYPE(self));
    // Enums reach this only if a __setstate__ is found through a subclass, because add_pickling
    // skips installing it on them.
    if (!s || s->kind == Kind::Enum)
        return PyErr_Format(PyExc_TypeError, "'%s' object has no settable state", Py_TYPE(self)->tp_name);
    PyObject* state = a[0];
    const char* cls = s->type()->tp_name;
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3 || !PyLong_Check(PyTuple_GET_ITEM(state, 0)))
        return PyErr_Format(PyExc_ValueError, "%s state must be a (version, payload, dict) tuple", cls);
    int overflow = 0;
    // The overflow flag is set without an exception, so huge versions fall into the mismatch
    // branch below with the number shown by %S.
    long long version = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(state, 0), &overflow);
    if (version == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || version != kStateVersion)
        return PyErr_Format(PyExc_ValueError,
                            "%s state has version %S; this ombrix reads version %ld (pickled by a newer release?)",
                            cls, PyTuple_GET_ITEM(state, 0), kStateVersion);
    PyObject* payload = PyTuple_GET_ITEM(state, 1);
    PyObject* dict = PyTuple_GET_ITEM(state, 2);
    // Expected payload lengths: 1 for Container and Flann, 7 for VoxelGrid, and otherwise the
    // field count (0 for Empty).
    Py_ssize_t want = s->kind == Kind::Container || s->kind == Kind::Flann ? 1
                      : s->kind == Kind::VoxelGrid                         ? 7
                                                                           : field_count(*s);
    if (!PyTuple_Check(payload) || PyTuple_GET_SIZE(payload) != want)
        return PyErr_Format(PyExc_ValueError, "%s state: expected a payload of %zd fields", cls, want);
    bool ok = true;
    switch (s->kind) {
        case Kind::Container: {
            Ref init_args(PyTuple_Pack(1, PyTuple_GET_ITEM(payload, 0)));
            // Calls the listed class's tp_init directly with the one array, not a subclass's
            // __init__, so the elements are restored even when a subclass changes its constructor.
            ok = init_args && s->type()->tp_init(self, init_args.get(), nullptr) == 0;
            break;
        }
        case Kind::Empty:
        // NewArgs fields were already given to __new__ through new_args, and Empty has nothing to
        // restore.
        case Kind::NewArgs: break;
        case Kind::Flann: ok = flann_restore(self, payload); break;
        case Kind::VoxelGrid: ok = voxel_grid_restore(self, *s, payload); break;
        default: ok = write_fields(self, *s, payload);
    }
    if (!ok) return nullptr;
    // The attribute dict is applied only after the fields succeed; None means no attributes.
    if (dict != Py_None) {
        if (!PyDict_Check(dict)) return PyErr_Format(PyExc_ValueError, "%s state: the dict must be a dict", cls);
        if (Py_TYPE(self)->tp_dictoffset == 0)
            return PyErr_Format(PyExc_ValueError, "%s state carries attributes this object cannot hold", cls);
        Ref own(PyObject_GenericGetDict(self, nullptr));
        // Merges into the existing instance dict and never replaces it, so attributes already
        // present and not in the state stay.
        if (!own || PyDict_Update(own.get(), dict) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* restore_enum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(kRestoreEnum, args, nargs, kwnames);
    if (!a) return nullptr;
    PyTypeObject* t = nullptr;
    // Matches cls by identity against the three enum classes, so a subclass of an enum is refused
    // with TypeError.
    for (auto g : {geometry_type_type, file_geometry_type, verbosity_level_type})
        if (a[0] == reinterpret_cast<PyObject*>(g())) t = g();
    if (!t || !PyUnicode_Check(a[1])) return raise(PyExc_TypeError, "_restore_enum: not an ombrix enum");
    long v = PyLong_AsLong(a[2]);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    // Builds a fresh instance from the value; the name check below is what rejects a value that
    // does not match the pickled name.
    PyObject* e = t == geometry_type_type()   ? new_geometry_type(static_cast<int32_t>(v))
                  : t == file_geometry_type() ? new_file_geometry(static_cast<int32_t>(v))
                                              : new_verbosity_level(static_cast<int32_t>(v));
    if (!e) return nullptr;
    Ref name(PyObject_GetAttrString(e, "name"));
    // -1 here means getting the name or comparing failed, and that error is passed on unchanged.
    int same = name ? PyObject_RichCompareBool(name.get(), a[1], Py_EQ) : -1;
    if (same != 1) {
        Py_DECREF(e);
        // A failed comparison (same == -1) already has its exception set, so only a plain mismatch
        // needs a ValueError.
        if (same == 0) PyErr_Format(PyExc_ValueError, "%s has no member %R = %ld", t->tp_name, a[1], v);
        return nullptr;
    }
    return e;
}

// Installed on each listed class by add_pickling instead of being part of the class definitions.
PyMethodDef pickle_methods[] = {
    OMBRIX_DEF(kReduceEx, pickle_reduce_ex),
    OMBRIX_DEF(kSetState, pickle_setstate),
    OMBRIX_END,
};

}  // namespace

// Only one entry: add_pickling uses pickle_functions[0] as _restore_enum.
PyMethodDef pickle_functions[] = {
    OMBRIX_DEF(kRestoreEnum, restore_enum),
    OMBRIX_END,
};

// Must run after every class in kLayouts exists, since each getter is called here and a null type
// aborts the whole step.
bool add_pickling(PyObject* module) {
    if (!check_guarded_methods("pickling", pickle_methods) || !check_guarded_methods("pickling", pickle_functions))
        return false;
    for (const PickleLayout& s : kLayouts) {
        PyTypeObject* t = s.type();
        if (!t) return false;
        for (PyMethodDef* d = pickle_methods; d->ml_name; ++d) {
            // Enums get __reduce_ex__ only; their state travels through _restore_enum's arguments.
            if (s.kind == Kind::Enum && std::strcmp(d->ml_name, "__setstate__") == 0) continue;
            // Writing into tp_dict directly bypasses the type's setattr; PyType_Modified below
            // clears the attribute lookup cache so the new methods are seen.
            Ref descr(PyDescr_NewMethod(t, d));
            if (!descr || PyDict_SetItemString(t->tp_dict, d->ml_name, descr.get()) < 0) return false;
        }
        PyType_Modified(t);
    }
    // Its dotted home, so pickle finds it by name whatever the module object calls itself.
    Ref name(PyUnicode_FromString("ombrix.cpu.pybind"));
    if (!name) return false;
    // Passing the module name as a string sets the function's __module__ to the dotted path
    // without tying it to a module object.
    Ref fn(PyCFunction_NewEx(&pickle_functions[0], nullptr, name.get()));
    return fn && PyObject_SetAttrString(module, "_restore_enum", fn.get()) == 0;
}

}  // namespace ombrix::py
