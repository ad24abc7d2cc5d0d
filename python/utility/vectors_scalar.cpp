// The plain containers: IntVector and DoubleVector (one number per element,
// NumPy copies) and the always-empty Matrix3dVector / Matrix4dVector.
#include <climits>
#include <string>

#include "binding/convert.h"
#include "core/numtext.h"
#include "utility/vectors.h"
#include "utility/vector_decls.h"
#include "utility/vectors_impl.h"

namespace ombrix::py {

namespace {

// Per-element tables for the scalar containers. Only double and int32_t are specialised, so any
// other T fails to compile here. Each table gives the NumPy type number sc_array uses, the class
// name and docs, the type getter, the boxing into a Python object and the text for sc_repr.
template <class T>
struct ScalarTraits;
template <>
struct ScalarTraits<double> {
    static constexpr int npy = NPY_FLOAT64;
    static constexpr const char* name = "DoubleVector";
    static constexpr const char* summary = "List of float64 numbers (distances, weights). NumPy arrays of it are "
                                           "copies.";
    static constexpr const char* example = ">>> list(utility.DoubleVector([0.5, 2]))\n[0.5, 2.0]";
    static PyTypeObject* type() { return double_vector_type(); }
    static PyObject* box(double v) { return PyFloat_FromDouble(v); }
    static std::string text(double v) { return shortest_text(v); }
};
template <>
struct ScalarTraits<int32_t> {
    static constexpr int npy = NPY_INT32;
    static constexpr const char* name = "IntVector";
    static constexpr const char* summary = "List of int32 numbers (point indices). NumPy arrays of it are copies.";
    static constexpr const char* example = ">>> list(utility.IntVector([3, 1, 2]))\n[3, 1, 2]";
    static PyTypeObject* type() { return int_vector_type(); }
    // A long holds at least 32 bits, so every int32_t value boxes without loss.
    static PyObject* box(int32_t v) { return PyLong_FromLong(v); }
    static std::string text(int32_t v) { return std::to_string(v); }
};

namespace vd = vector_decls;

// One declaration per element type serves three places: argument parsing in sc_new, argument
// parsing in sc_init, and the class docstring in build_scalar_type. A change to "arg" or its None
// default therefore reaches all three.
template <class T>
constexpr auto kClass = class_decl(
    ScalarTraits<T>::name,
    {optional("arg", "None", "sequence",
              "None: empty; otherwise any sequence of numbers (containers, lists, 1-D arrays, ...).")},
    {.summary = ScalarTraits<T>::summary,
     .raises = "TypeError: arg is not a sequence, or an item is not a number of the container's kind.\n"
               "OverflowError: an IntVector item outside the 32-bit range.",
     .example = ScalarTraits<T>::example});

// The object layout holds `value` (the elements) and `flag` (the borrow guard). The matrix
// containers reuse it through PyMatVec.
template <class T>
using PyScalarVec = Obj<std::vector<T>>;

// An unchecked cast. Its callers are slots of types built with basicsize sizeof(PyScalarVec<T>),
// so self has this layout.
template <class T>
PyScalarVec<T>* sv(PyObject* o) {
    return reinterpret_cast<PyScalarVec<T>*>(o);
}

// Constructor item: Python's own float / index conversion, errors unchanged.
bool raw_item(PyObject* item, double* out) {
    // PyFloat_AsDouble returns -1.0 both as a real result and as its error signal. PyErr_Occurred
    // tells them apart, so an item of -1.0 is stored normally.
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}
bool raw_item(PyObject* item, int32_t* out) {
    // PyNumber_Index accepts ints and objects with __index__ and refuses floats with TypeError, so
    // 2.5 is rejected, not truncated.
    Ref idx(PyNumber_Index(item));
    if (!idx) return false;
    int overflow = 0;
    // Values beyond 64 bits set `overflow` instead of raising, and the 32-bit range check follows.
    // For example, 2**31 (2147483648) exceeds INT32_MAX and gives OverflowError, while -2**31 is
    // accepted.
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit integer");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// Whole-value conversion of extend's first attempt and of equality: a
// sequence other than str, iterated to its end, items like single values.
// *stopped is set when a signal handler raised (Ctrl-C): no fallback then.
template <class T>
bool values_from(PyObject* o, const char* param, std::vector<T>* out, bool* stopped) {
    // A str is a sequence of characters but is refused here, so "12" never becomes two items.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        raise_arg_type(param, "sequence", o);
        return false;
    }
    // Room for the stated length first: a length no memory can hold is a
    // MemoryError at once, not after iterating it.
    Py_ssize_t n = PySequence_Size(o);
    // The size fails for sequences without __len__. That error is cleared and nothing is reserved,
    // so such objects are still iterated.
    if (n < 0) {
        PyErr_Clear();  // no length: iterate anyway
        n = 0;
    }
    std::vector<T> vals;
    vals.reserve(static_cast<size_t>(n));
    Ref it(PyObject_GetIter(o));
    if (!it) return false;
    for (size_t i = 0;; ++i) {
        // signals_ok is polled with the running index. When it fails, *stopped tells the caller to
        // return the pending exception rather than fall back or clear it.
        if (!signals_ok(i)) {
            *stopped = true;
            return false;
        }
        PyObject* raw = PyIter_Next(it.get());
        // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after
        // the loop separates the two.
        if (!raw) break;
        Ref item(raw);
        T v;
        if (!component_from<T>(item.get(), param, &v)) return false;
        vals.push_back(v);
    }
    if (PyErr_Occurred()) return false;
    *out = std::move(vals);
    return true;
}

// The constructor's and extract_from's conversion. Items are read by index with raw_item (Python's
// own float/index rules), not component_from. *out is only replaced when every item converts, so
// on failure the caller's vector is unchanged.
template <class T>
bool sequence_values(PyObject* value, std::vector<T>* out, const char* param) {
    if (!PySequence_Check(value)) {
        raise_arg_type(param, "sequence", value);
        return false;
    }
    Py_ssize_t n = PySequence_Size(value);
    // Unlike values_from, a failing size is an error here: only sequences with a length are
    // accepted.
    if (n < 0) return false;
    std::vector<T> vals(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!signals_ok(static_cast<size_t>(i))) return false;
        Ref item(PySequence_GetItem(value, i));
        if (!item || !raw_item(item.get(), &vals[static_cast<size_t>(i)])) return false;
    }
    *out = std::move(vals);
    return true;
}

// Python-style index check. With n = 4: -1 becomes 3 and is accepted, -5 becomes -1 and is
// refused, and 4 is refused. With n = 0 every index is refused.
bool normalise(int64_t* i, size_t n) {
    if (*i < 0) *i += static_cast<int64_t>(n);
    return *i >= 0 && *i < static_cast<int64_t>(n);
}

// flag and value are placement-constructed in the raw memory from tp_alloc. sc_dealloc runs the
// matching destructors, so both must be built before the object can be released.
template <class T>
PyObject* new_scalar(PyTypeObject* type, std::vector<T>&& data) {
    if (!type) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&sv<T>(self)->flag) BorrowFlag();
    new (&sv<T>(self)->value) std::vector<T>(std::move(data));
    return self;
}

template <class T>
int sc_init(PyObject* self, PyObject* args, PyObject* kwargs);

// As for the two-mode containers: the argument is converted once, in
// __init__ when the class's __init__ is sc_init.
template <class T>
PyObject* sc_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // While the type's __init__ is still sc_init, parsing is left to __init__ and an empty
    // container is made, so the argument is converted once. A subclass with its own __init__ has
    // another tp_init, so its argument is converted here instead.
    if (type->tp_init == reinterpret_cast<initproc>(&Guard<sc_init<T>>::call))
        return new_scalar<T>(type, std::vector<T>());
    Args a(kClass<T>, args, kwargs);
    if (!a) return nullptr;
    std::vector<T> data;
    if (!missing_or_none(a[0]) && !sequence_values<T>(a[0], &data, "arg")) return nullptr;
    return new_scalar<T>(type, std::move(data));
}

// __init__, also on an existing container: the values become those of `arg`.
template <class T>
int sc_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(kClass<T>, args, kwargs);
    if (!a) return -1;
    std::vector<T> data;
    if (!missing_or_none(a[0]) && !sequence_values<T>(a[0], &data, "arg")) return -1;
    // The write borrow is taken only after conversion. A failing argument leaves the old values in
    // place.
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return -1;
    sv<T>(self)->value = std::move(data);  // __array__ always copies: no shared buffer to keep
    return 0;
}

template <class T>
void sc_dealloc(PyObject* self) {
    // Destroyed in reverse order of construction. The type is decref'd after tp_free because each
    // instance of a heap type holds a reference to it.
    sv<T>(self)->value.~vector<T>();
    sv<T>(self)->flag.~BorrowFlag();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

template <class T>
Py_ssize_t sc_len(PyObject* self) {
    ReadBorrow b(sv<T>(self)->flag);
    // -1 is the error return of the length slots when the read borrow cannot be taken.
    if (!b) return -1;
    return static_cast<Py_ssize_t>(sv<T>(self)->value.size());
}

template <class T>
PyObject* sc_get_at(PyObject* self, int64_t i) {
    ReadBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    const std::vector<T>& d = sv<T>(self)->value;
    if (!normalise(&i, d.size())) return raise(PyExc_IndexError, "list index out of range");
    return ScalarTraits<T>::box(d[static_cast<size_t>(i)]);
}

template <class T>
PyObject* sc_item(PyObject* self, Py_ssize_t i) {
    // The sequence protocol's item slot and the mapping subscript below both end in sc_get_at.
    // Neither has a slice branch: the index goes through to_int64.
    return sc_get_at<T>(self, i);
}

template <class T>
PyObject* sc_subscript(PyObject* self, PyObject* idx) {
    int64_t i;
    if (!to_int64(idx, "idx", &i)) return nullptr;
    return sc_get_at<T>(self, i);
}

template <class T>
int sc_ass_subscript(PyObject* self, PyObject* idx, PyObject* value) {
    // A null value means `del c[i]`, which is refused.
    if (!value) return raise_int(PyExc_NotImplementedError, "can't delete item");
    int64_t i;
    T v;
    // Index and value are both converted before borrowing, so conversion errors leave the vector
    // untouched. The range check waits for the borrow because it needs the current size.
    if (!to_int64(idx, "idx", &i) || !component_from<T>(value, "value", &v)) return -1;
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return -1;
    std::vector<T>& d = sv<T>(self)->value;
    if (!normalise(&i, d.size())) return raise_int(PyExc_IndexError, "list assignment index out of range");
    d[static_cast<size_t>(i)] = v;
    return 0;
}

template <class T>
PyObject* sc_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarAppend, args, nargs, kwnames);
    if (!a) return nullptr;
    T v;
    if (!component_from<T>(a[0], "value", &v)) return nullptr;
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    sv<T>(self)->value.push_back(v);
    Py_RETURN_NONE;
}

template <class T>
PyObject* sc_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarExtend, args, nargs, kwnames);
    if (!a) return nullptr;
    PyObject* other = a[0];
    // The write borrow is held across both attempts below.
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    std::vector<T>& d = sv<T>(self)->value;
    std::vector<T> vals;
    bool stopped = false;
    // The first attempt is all-or-nothing: values are appended only if the whole argument
    // converts.
    if (values_from<T>(other, "other", &vals, &stopped)) {
        d.insert(d.end(), vals.begin(), vals.end());
        Py_RETURN_NONE;
    }
    if (stopped || !PySequence_Check(other)) return nullptr;  // values_from raised the argument error
    // The fallback re-reads by index, so the error raised is the one for the first bad item. For
    // example, IntVector.extend([1, 2, "x"]): the first attempt fails, then 1 and 2 are appended
    // and "x" raises.
    PyErr_Clear();
    // Item by item: values before a failing item stay appended.
    Py_ssize_t n = PySequence_Size(other);
    if (n < 0) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!signals_ok(static_cast<size_t>(i))) return nullptr;
        Ref item(PySequence_GetItem(other, i));
        T v;
        if (!item || !component_from<T>(item.get(), "other", &v)) return nullptr;
        d.push_back(v);
    }
    Py_RETURN_NONE;
}

template <class T>
PyObject* sc_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarInsert, args, nargs, kwnames);
    if (!a) return nullptr;
    int64_t idx;
    T v;
    if (!to_int64(a[0], "idx", &idx) || !component_from<T>(a[1], "value", &v)) return nullptr;
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    std::vector<T>& d = sv<T>(self)->value;
    int64_t n = static_cast<int64_t>(d.size());
    // Clamped like list.insert. With n = 3: idx -1 gives 2 (before the last), idx -5 gives -2 and
    // clamps to 0, and idx 10 gives 3 (appends).
    int64_t p = idx < 0 ? (idx + n > 0 ? idx + n : 0) : (idx < n ? idx : n);
    d.insert(d.begin() + p, v);
    Py_RETURN_NONE;
}

template <class T>
PyObject* sc_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarPop, args, nargs, kwnames);
    if (!a) return nullptr;
    // The default -1 pops the last element. On an empty vector normalise refuses it and IndexError
    // is raised.
    int64_t i = -1;
    if (!missing_or_none(a[0]) && !to_int64(a[0], "idx", &i)) return nullptr;
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    std::vector<T>& d = sv<T>(self)->value;
    if (!normalise(&i, d.size())) return raise(PyExc_IndexError, "pop index out of range");
    T v = d[static_cast<size_t>(i)];
    d.erase(d.begin() + i);
    return ScalarTraits<T>::box(v);
}

template <class T>
PyObject* sc_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarRemove, args, nargs, kwnames);
    if (!a) return nullptr;
    T v;
    if (!component_from<T>(a[0], "value", &v)) return nullptr;
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    std::vector<T>& d = sv<T>(self)->value;
    // Only the first equal element is erased. For doubles the test is ==, so a NaN argument never
    // matches.
    for (auto it = d.begin(); it != d.end(); ++it) {
        if (*it == v) {
            d.erase(it);
            Py_RETURN_NONE;
        }
    }
    return raise(PyExc_TypeError, "value not found");
}

template <class T>
PyObject* sc_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarCount, args, nargs, kwnames);
    if (!a) return nullptr;
    T v;
    if (!component_from<T>(a[0], "value", &v)) return nullptr;
    ReadBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    Py_ssize_t count = 0;
    // Exact equality again, so 0.1 + 0.2 does not count as 0.3.
    for (T x : sv<T>(self)->value) count += (x == v);
    return PyLong_FromSsize_t(count);
}

template <class T>
PyObject* sc_clear(PyObject* self, PyObject*) {
    WriteBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    sv<T>(self)->value.clear();
    Py_RETURN_NONE;
}

template <class T>
PyObject* sc_copy(PyObject* self, PyObject*) {
    std::vector<T> data;
    {
        // The copy is taken inside the borrow scope, which closes before new_scalar allocates. The
        // result has self's own type (subclasses included) and does not run __init__.
        ReadBorrow b(sv<T>(self)->flag);
        if (!b) return nullptr;
        data = sv<T>(self)->value;
    }
    return new_scalar<T>(Py_TYPE(self), std::move(data));
}

template <class T>
PyObject* sc_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kDeepCopy, args, nargs, kwnames);
    if (!a) return nullptr;
    // Elements are plain numbers, so a deep copy equals the shallow one. The parsed arguments go
    // unused.
    return sc_copy<T>(self, nullptr);
}

template <class T>
PyObject* sc_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kScalarArray, args, nargs, kwnames);
    if (!a) return nullptr;
    bool copy = false;
    // copy stays unset when omitted. finish_array then receives -1, otherwise 0 or 1.
    if (!missing_or_none(a[1]) && !to_bool(a[1], "copy", &copy)) return nullptr;
    Ref arr;
    {
        ReadBorrow b(sv<T>(self)->flag);
        if (!b) return nullptr;
        const std::vector<T>& d = sv<T>(self)->value;
        npy_intp dims[1] = {static_cast<npy_intp>(d.size())};
        // The array is a fresh 1-D buffer filled under the read borrow, so it never shares the
        // vector's storage.
        arr = Ref(PyArray_SimpleNew(1, dims, ScalarTraits<T>::npy));
        if (!arr) return nullptr;
        // Skipped when empty, so the data pointer of an empty vector is never read.
        if (!d.empty()) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())), d.data(), d.size() * sizeof(T));
    }
    return finish_array(arr.get(), true, a[0], missing_or_none(a[1]) ? -1 : copy);
}

template <class T>
PyObject* sc_richcompare(PyObject* self, PyObject* other, int op) {
    // Only == and != are supported. For ordering, NotImplemented lets Python raise its own
    // TypeError.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    std::vector<T> vals;
    bool eq = false, stopped = false;
    // A sequence of another length is unequal without converting it.
    if (PySequence_Check(other) && !PyUnicode_Check(other)) {
        Py_ssize_t n = PySequence_Size(other);
        if (n >= 0) {
            ReadBorrow b(sv<T>(self)->flag);
            if (!b) return nullptr;
            // For example, IntVector([1, 2]) == [1, 2, 3] is False at once, with no item
            // converted.
            if (static_cast<size_t>(n) != sv<T>(self)->value.size()) return PyBool_FromLong(op != Py_EQ);
        }
        // This clears the error of a failing size (n < 0), so the full conversion below still
        // runs.
        PyErr_Clear();
    }
    // Elementwise == follows, so a DoubleVector holding NaN never equals a list of the same
    // values.
    if (values_from<T>(other, "other", &vals, &stopped)) {
        ReadBorrow b(sv<T>(self)->flag);
        if (!b) return nullptr;
        const std::vector<T>& d = sv<T>(self)->value;
        eq = d.size() == vals.size();
        for (size_t i = 0; eq && i < d.size(); ++i)
            if (!(d[i] == vals[i])) eq = false;
    } else {
        if (stopped) return nullptr;
        PyErr_Clear();  // not convertible: unequal
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

template <class T>
PyObject* sc_repr(PyObject* self) {
    ReadBorrow b(sv<T>(self)->flag);
    if (!b) return nullptr;
    // For example, IntVector([3, 1, 2]) gives "IntVector[3, 1, 2]".
    std::string s = std::string(ScalarTraits<T>::name) + "[";
    const std::vector<T>& d = sv<T>(self)->value;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i) s += ", ";
        s += ScalarTraits<T>::text(d[i]);
    }
    s += "]";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

template <class T>
PyMethodDef sc_methods[] = {
    OMBRIX_DEF(vd::kScalarAppend, sc_append<T>),
    OMBRIX_DEF(vd::kScalarExtend, sc_extend<T>),
    OMBRIX_DEF(vd::kScalarInsert, sc_insert<T>),
    OMBRIX_DEF(vd::kScalarPop, sc_pop<T>),
    OMBRIX_DEF(vd::kScalarRemove, sc_remove<T>),
    OMBRIX_DEF(vd::kScalarCount, sc_count<T>),
    OMBRIX_DEF(vd::kScalarClear, sc_clear<T>),
    OMBRIX_DEF(vd::kCopy, sc_copy<T>),
    OMBRIX_DEF(vd::kDeepCopy, sc_deepcopy<T>),
    OMBRIX_DEF(vd::kScalarArray, sc_array<T>),
    OMBRIX_END,
};

template <class T>
PyTypeObject* build_scalar_type(const char* dotted) {
    TypeDef d;
    d.name = dotted;
    d.doc = doc_text(kClass<T>);
    d.basicsize = sizeof(PyScalarVec<T>);
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, sc_new<T>),
        OMBRIX_SLOT(Py_tp_init, sc_init<T>),
        OMBRIX_SLOT(Py_tp_dealloc, sc_dealloc<T>),
        OMBRIX_SLOT(Py_tp_repr, sc_repr<T>),
        OMBRIX_SLOT(Py_tp_richcompare, sc_richcompare<T>),
        OMBRIX_SLOT(Py_tp_hash, PyObject_HashNotImplemented),
        {Py_tp_methods, sc_methods<T>},
        OMBRIX_SLOT(Py_sq_length, sc_len<T>),
        OMBRIX_SLOT(Py_sq_item, sc_item<T>),
        OMBRIX_SLOT(Py_mp_length, sc_len<T>),
        OMBRIX_SLOT(Py_mp_subscript, sc_subscript<T>),
        OMBRIX_SLOT(Py_mp_ass_subscript, sc_ass_subscript<T>),
    };
    return make_type(d);
}

PyTypeObject* build_int_vector_type() {
    // The dotted path gives the type its module and qualified name.
    return build_scalar_type<int32_t>("ombrix.cpu.pybind.utility.IntVector");
}
PyTypeObject* build_double_vector_type() {
    return build_scalar_type<double>("ombrix.cpu.pybind.utility.DoubleVector");
}

// ---- Matrix3dVector, Matrix4dVector: length, item reads, clear, repr ----

template <class M>
struct MatTraits;
template <>
struct MatTraits<Mat3> {
    static constexpr int dim = 3;
    static constexpr const char* name = "Matrix3dVector";
    // Items are dim-by-dim float64 matrices. The only way to hold elements is the wrap_* functions
    // below.
    static constexpr const char* summary = "List of 3x3 float64 matrices. Nothing in ombrix fills one: it is always "
                                           "empty; items read as (3, 3) arrays.";
    static constexpr const char* repr = "std::vector<Eigen::Matrix3d> with ";
};
template <>
struct MatTraits<Mat4> {
    static constexpr int dim = 4;
    static constexpr const char* name = "Matrix4dVector";
    static constexpr const char* summary = "List of 4x4 float64 matrices. Nothing in ombrix fills one: it is always "
                                           "empty; items read as (4, 4) arrays.";
    static constexpr const char* repr = "std::vector<Eigen::Matrix4d> with ";
};

// The single parameter accepts only None or omission. There is no data conversion path.
template <class M>
constexpr auto kMatClass = class_decl(
    MatTraits<M>::name,
    {optional("arg", "None", "None", "Must be None or omitted: constructing from data is not supported.")},
    {.summary = MatTraits<M>::summary,
     .raises = "TypeError: arg is given (\"constructing from data is not supported here\")."});

template <class M>
using PyMatVec = PyScalarVec<M>;

template <class M>
PyObject* new_mat(PyTypeObject* type, std::vector<M>&& data) {
    if (!type) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&sv<M>(self)->flag) BorrowFlag();
    new (&sv<M>(self)->value) std::vector<M>(std::move(data));
    return self;
}

template <class M>
PyObject* mat_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // There is no tp_init slot, so all checking happens here: any argument other than None raises
    // TypeError.
    Args a(kMatClass<M>, args, kwargs);
    if (!a) return nullptr;
    if (!missing_or_none(a[0])) return raise(PyExc_TypeError, "constructing from data is not supported here");
    return new_mat<M>(type, {});
}

template <class M>
PyObject* mat_get_at(PyObject* self, int64_t i) {
    ReadBorrow b(sv<M>(self)->flag);
    if (!b) return nullptr;
    const std::vector<M>& d = sv<M>(self)->value;
    if (!normalise(&i, d.size())) return raise(PyExc_IndexError, "list index out of range");
    constexpr int n = MatTraits<M>::dim;
    // The matrix's contiguous doubles are handed over as an n-by-n array. For example, Mat4 gives
    // a (4, 4) array.
    return array2d_from_doubles(d[static_cast<size_t>(i)].data(), n, n);
}

template <class M>
PyObject* mat_item(PyObject* self, Py_ssize_t i) {
    return mat_get_at<M>(self, i);
}

template <class M>
PyObject* mat_subscript(PyObject* self, PyObject* idx) {
    int64_t i;
    if (!to_int64(idx, "idx", &i)) return nullptr;
    return mat_get_at<M>(self, i);
}

template <class M>
PyObject* mat_repr(PyObject* self) {
    // sc_len both takes the read borrow and gives the count, e.g. "std::vector<Eigen::Matrix4d>
    // with 0 elements." followed by the asarray hint.
    Py_ssize_t n = sc_len<M>(self);
    if (n < 0) return nullptr;
    std::string s = std::string(MatTraits<M>::repr) + std::to_string(n) + " elements.\nUse numpy.asarray() to access data.";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

template <class M>
PyMethodDef mat_methods[] = {
    OMBRIX_DEF(vd::kMatrixClear, sc_clear<M>),
    OMBRIX_END,
};

template <class M>
PyTypeObject* build_mat_type(const char* dotted) {
    TypeDef d;
    d.name = dotted;
    d.doc = doc_text(kMatClass<M>);
    d.basicsize = sizeof(PyMatVec<M>);
    // With no richcompare or hash slot, comparison and hashing fall back to object identity.
    d.slots = {
        OMBRIX_SLOT(Py_tp_new, mat_new<M>),
        OMBRIX_SLOT(Py_tp_dealloc, sc_dealloc<M>),
        OMBRIX_SLOT(Py_tp_repr, mat_repr<M>),
        {Py_tp_methods, mat_methods<M>},
        OMBRIX_SLOT(Py_sq_length, sc_len<M>),
        OMBRIX_SLOT(Py_sq_item, mat_item<M>),
        OMBRIX_SLOT(Py_mp_length, sc_len<M>),
        OMBRIX_SLOT(Py_mp_subscript, mat_subscript<M>),
    };
    return make_type(d);
}

PyTypeObject* build_matrix3d_vector_type() {
    return build_mat_type<Mat3>("ombrix.cpu.pybind.utility.Matrix3dVector");
}
PyTypeObject* build_matrix4d_vector_type() {
    return build_mat_type<Mat4>("ombrix.cpu.pybind.utility.Matrix4dVector");
}

}  // namespace

OMBRIX_TYPE_GETTER(int_vector_type, build_int_vector_type)
OMBRIX_TYPE_GETTER(double_vector_type, build_double_vector_type)
OMBRIX_TYPE_GETTER(matrix3d_vector_type, build_matrix3d_vector_type)
OMBRIX_TYPE_GETTER(matrix4d_vector_type, build_matrix4d_vector_type)

bool extract_from(PyObject* value, std::vector<int32_t>* out, const char* param) {
    // The same conversion as the constructor, with `param` naming the argument in error messages.
    return sequence_values<int32_t>(value, out, param);
}
bool extract_from(PyObject* value, std::vector<double>* out, const char* param) {
    return sequence_values<double>(value, out, param);
}

// Each wrapper takes the vector by move into a new container. It returns null if the type getter
// or allocation fails.
PyObject* wrap_int_vector(std::vector<int32_t>&& v) { return new_scalar<int32_t>(int_vector_type(), std::move(v)); }
PyObject* wrap_double_vector(std::vector<double>&& v) { return new_scalar<double>(double_vector_type(), std::move(v)); }
PyObject* wrap_matrix3d_vector(std::vector<Mat3>&& v) { return new_mat<Mat3>(matrix3d_vector_type(), std::move(v)); }
PyObject* wrap_matrix4d_vector(std::vector<Mat4>&& v) { return new_mat<Mat4>(matrix4d_vector_type(), std::move(v)); }

}  // namespace ombrix::py
