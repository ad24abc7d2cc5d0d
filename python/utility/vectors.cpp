// The two-mode containers Vector3dVector, Vector2dVector, Vector3iVector,
// Vector2iVector and Vector4iVector: free-standing element arrays or live
// views on a geometry attribute, with the list protocol and __array__.
#include "utility/vectors.h"

#include <string>

#include "utility/vector_decls.h"
#include "utility/vectors_impl.h"

namespace ombrix::py {

namespace {

namespace vd = vector_decls;

// One parameter list serves both tp_new and tp_init, through kClass<E>, so both parse the same
// arg.
constexpr Param kArg = optional(
    "arg", "None", "container or array_like",
    "None: empty. A container of the same class (its elements are copied; a view is read through its geometry), "
    "or an (n, k) array_like: a NumPy array of the element dtype (any strides) or anything "
    "numpy.asarray(arg).astype(dtype) makes (n, k).");
// There is one declaration per element type. It is used for argument parsing in vec_new and
// vec_init, and its doc_text becomes tp_doc in build_vec_type.
template <class E>
constexpr auto kClass = class_decl(
    VecTraits<E>::name, {kArg},
    {.summary = VecTraits<E>::summary,
     .raises = "TypeError: arg is not an (n, k) array of numbers (\"invalid array shape\", \"cannot convert argument "
               "to a (n, k) array\") or NumPy's own conversion error.",
     .example = VecTraits<E>::example});

// Copies the whole element into a new 1-D array of k items. The result from pop or item access is
// therefore independent of the container.
template <class E>
PyObject* element_array(const E& e) {
    npy_intp dims[1] = {VecTraits<E>::k};
    PyObject* arr = PyArray_SimpleNew(1, dims, VecTraits<E>::npy);
    if (!arr) return nullptr;
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), e.data(), sizeof(E));
    return arr;
}

// Index normalisation: negative counts from the end; false when out of range.
bool normalise(int64_t* i, size_t n) {
    // For example, with n = 4: i = -1 becomes 3, which is valid. i = -5 becomes -1, and i = 4 is
    // kept; both are out of range.
    if (*i < 0) *i += static_cast<int64_t>(n);
    return *i >= 0 && *i < static_cast<int64_t>(n);
}

// Declared ahead so that vec_new can compare the type's tp_init slot against the address of this
// function's guard.
template <class E>
int vec_init(PyObject* self, PyObject* args, PyObject* kwargs);

// Construction converts the argument once: in __init__ when the class's
// __init__ is this one (it runs next with the same arguments), else here.
template <class E>
PyObject* vec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // When tp_init is this type's own, vec_init converts arg right after this call, so converting
    // it here as well would do the work twice. An empty free-standing container is enough.
    if (type->tp_init == reinterpret_cast<initproc>(&Guard<vec_init<E>>::call))
        return new_vec<E>(type, std::vector<E>(), nullptr, 0);
    Args a(kClass<E>, args, kwargs);
    if (!a) return nullptr;
    std::vector<E> data;
    // An omitted arg or None leaves data empty.
    if (!missing_or_none(a[0]) && !extract_vec<E>(a[0], &data)) return nullptr;
    return new_vec<E>(type, std::move(data), nullptr, 0);
}

// __init__ (also a second call, or a subclass's super().__init__(arg)):
// the elements become those of `arg` (none when omitted). On a view this
// replaces the viewed attribute's elements, like assigning to it.
template <class E>
int vec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    Args a(kClass<E>, args, kwargs);
    if (!a) return -1;
    // The argument is converted before any borrow is taken. A view of the same geometry, or an
    // array over its memory, can then be read without clashing with the write borrow below.
    std::vector<E> data;
    if (!missing_or_none(a[0]) && !extract_vec<E>(a[0], &data)) return -1;
    Store<E> st;
    // resolve is called on every operation. A view therefore reaches its owner's current attribute
    // and borrow flag, not a pointer cached at creation.
    if (!resolve<E>(self, &st)) return -1;
    // If the flag refuses the write borrow, the function returns -1 before anything changes.
    WriteBorrow b(*st.flag);
    if (!b) return -1;
    st.grow(data.size());  // an exported buffer that is too small is retired, not freed
    st.vec->assign(data.begin(), data.end());
    return 0;
}

template <class E>
void vec_dealloc(PyObject* self) {
    // The object is untracked before its owner is cleared, so the collector never traverses a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    PyVec<E>* v = reinterpret_cast<PyVec<E>*>(self);
    // The members are C++ objects living in memory from tp_alloc. Their destructors run by hand
    // before tp_free releases the memory.
    Py_CLEAR(v->owner);
    v->retired.~RetiredList<E>();
    v->value.~vector<E>();
    v->flag.~BorrowFlag();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    // An instance of a heap type holds a reference to its type, released only after the memory is
    // freed.
    Py_DECREF(tp);
}

// Views take part in garbage collection: a geometry subclass instance may
// hold a view of itself in its __dict__.
template <class E>
int vec_traverse(PyObject* self, visitproc visit, void* arg) {
    // A view's owner reference is what can form a cycle. The type is visited too, because
    // heap-type instances own a reference to it.
    Py_VISIT(reinterpret_cast<PyVec<E>*>(self)->owner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

template <class E>
Py_ssize_t vec_len(PyObject* self) {
    Store<E> st;
    // -1 with an exception set is the error signal the length slots expect.
    if (!resolve<E>(self, &st)) return -1;
    ReadBorrow b(*st.flag);
    if (!b) return -1;
    return static_cast<Py_ssize_t>(st.vec->size());
}

template <class E>
PyObject* get_at(PyObject* self, int64_t i) {
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    // The element is copied out inside the read borrow. The scope ends before element_array runs,
    // so the array is built with no borrow held.
    E e;
    {
        ReadBorrow b(*st.flag);
        if (!b) return nullptr;
        if (!normalise(&i, st.vec->size())) return raise(PyExc_IndexError, "list index out of range");
        e = (*st.vec)[static_cast<size_t>(i)];
    }
    return element_array(e);
}

// Sequence-protocol item (iteration, PySequence_GetItem).
template <class E>
PyObject* vec_item(PyObject* self, Py_ssize_t i) {
    // Py_ssize_t widens losslessly to int64_t, so item access and subscript share get_at.
    return get_at<E>(self, i);
}

template <class E>
PyObject* vec_subscript(PyObject* self, PyObject* idx) {
    int64_t i;
    if (!to_int64(idx, "idx", &i)) return nullptr;
    return get_at<E>(self, i);
}

template <class E>
int vec_ass_subscript(PyObject* self, PyObject* idx, PyObject* value) {
    // A null value means del c[i]; deleting items is not supported.
    if (!value) return raise_int(PyExc_NotImplementedError, "can't delete item");
    int64_t i;
    if (!to_int64(idx, "idx", &i)) return -1;
    E e;
    // value is converted before the write borrow, as in the other mutators.
    if (!element_from<E>(value, "value", &e)) return -1;
    Store<E> st;
    if (!resolve<E>(self, &st)) return -1;
    WriteBorrow b(*st.flag);
    if (!b) return -1;
    if (!normalise(&i, st.vec->size())) return raise_int(PyExc_IndexError, "list assignment index out of range");
    (*st.vec)[static_cast<size_t>(i)] = e;
    return 0;
}

template <class E>
PyObject* vec_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kAppend, args, nargs, kwnames);
    if (!a) return nullptr;
    E e;
    if (!element_from<E>(a[0], "value", &e)) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    WriteBorrow b(*st.flag);
    if (!b) return nullptr;
    // grow runs before push_back. If the buffer was exported and must reallocate, it is retired,
    // and arrays taken earlier keep pointing at live memory.
    st.grow(st.vec->size() + 1);
    st.vec->push_back(e);
    Py_RETURN_NONE;
}

template <class E>
PyObject* vec_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kExtend, args, nargs, kwnames);
    if (!a) return nullptr;
    std::vector<E> more;
    // other is converted fully before the borrow. If the conversion fails, the container is left
    // unchanged.
    if (!extract_vec<E>(a[0], &more)) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    WriteBorrow b(*st.flag);
    if (!b) return nullptr;
    st.grow(st.vec->size() + more.size());
    st.vec->insert(st.vec->end(), more.begin(), more.end());
    Py_RETURN_NONE;
}

template <class E>
PyObject* vec_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kInsert, args, nargs, kwnames);
    if (!a) return nullptr;
    int64_t idx;
    if (!to_int64(a[0], "idx", &idx)) return nullptr;
    E e;
    if (!element_from<E>(a[1], "value", &e)) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    WriteBorrow b(*st.flag);
    if (!b) return nullptr;
    int64_t n = static_cast<int64_t>(st.vec->size());
    // Clamping follows list.insert. With n = 3, idx = -5 gives p = 0, idx = -1 gives p = 2, and
    // idx = 7 gives p = 3 (append).
    int64_t p = idx < 0 ? (idx + n > 0 ? idx + n : 0) : (idx < n ? idx : n);
    st.grow(st.vec->size() + 1);
    st.vec->insert(st.vec->begin() + p, e);
    Py_RETURN_NONE;
}

template <class E>
PyObject* vec_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kPop, args, nargs, kwnames);
    if (!a) return nullptr;
    // -1 stands for None or an omitted idx, meaning the last element.
    int64_t i = -1;
    if (!missing_or_none(a[0]) && !to_int64(a[0], "idx", &i)) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    E e;
    {
        WriteBorrow b(*st.flag);
        if (!b) return nullptr;
        if (!normalise(&i, st.vec->size())) return raise(PyExc_IndexError, "pop index out of range");
        e = (*st.vec)[static_cast<size_t>(i)];
        // The element was copied first, because erase shifts the later elements down. Erase never
        // reallocates, so grow is not needed.
        st.vec->erase(st.vec->begin() + i);
    }
    return element_array(e);
}

// Component-wise match (IEEE equality for floats); a value of another
// length never matches (numbers_exact answers 0 for it).
template <class E>
bool matches(const E& e, const E& value) {
    // The test is !(a == b), so a NaN component never matches, not even against NaN.
    for (size_t c = 0; c < e.size(); ++c)
        if (!(e[c] == value[c])) return false;
    return true;
}

template <class E>
PyObject* vec_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kRemove, args, nargs, kwnames);
    if (!a) return nullptr;
    E value;
    // numbers_exact returns a negative value with an exception set on bad input. It returns 1 when
    // value holds exactly k numbers, and 0 for another length.
    int got = numbers_exact(a[0], "value", value.data(), VecTraits<E>::k);
    if (got < 0) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    WriteBorrow b(*st.flag);
    if (!b) return nullptr;
    // got == 1 gates the search, so a wrong-length value falls straight through to "value not
    // found".
    for (auto it = st.vec->begin(); got == 1 && it != st.vec->end(); ++it) {
        if (matches(*it, value)) {
            // erase invalidates it, so the function returns at once instead of continuing the
            // loop.
            st.vec->erase(it);
            Py_RETURN_NONE;
        }
    }
    return raise(PyExc_TypeError, "value not found");
}

template <class E>
PyObject* vec_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kCount, args, nargs, kwnames);
    if (!a) return nullptr;
    E value;
    int got = numbers_exact(a[0], "value", value.data(), VecTraits<E>::k);
    if (got < 0) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    ReadBorrow b(*st.flag);
    if (!b) return nullptr;
    Py_ssize_t count = 0;
    if (got == 1)
        for (const E& e : *st.vec) count += matches(e, value);
    return PyLong_FromSsize_t(count);
}

template <class E>
PyObject* vec_clear(PyObject* self, PyObject*) {
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    WriteBorrow b(*st.flag);
    if (!b) return nullptr;
    st.vec->clear();  // keeps the buffer: earlier shared arrays stay valid
    Py_RETURN_NONE;
}

template <class E>
PyObject* vec_copy(PyObject* self, PyObject*) {
    std::vector<E> data;
    // snapshot reads a view through its owner. Passing no owner makes the copy free-standing, of
    // the same Python type.
    if (!snapshot<E>(self, &data)) return nullptr;
    return new_vec<E>(Py_TYPE(self), std::move(data), nullptr, 0);
}

template <class E>
PyObject* vec_deepcopy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kDeepCopy, args, nargs, kwnames);
    if (!a) return nullptr;
    return vec_copy<E>(self, nullptr);
}

template <class E>
PyObject* vec_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a(vd::kArray, args, nargs, kwnames);
    if (!a) return nullptr;
    // A missing copy is passed on as -1 (copy only when needed). Otherwise it is passed as the
    // bool.
    bool copy = false;
    if (!missing_or_none(a[1]) && !to_bool(a[1], "copy", &copy)) return nullptr;
    Store<E> st;
    if (!resolve<E>(self, &st)) return nullptr;
    void* data;
    npy_intp n;
    {
        ReadBorrow b(*st.flag);
        if (!b) return nullptr;
        data = st.vec->data();
        n = static_cast<npy_intp>(st.vec->size());
        // Marked while the borrow is held. Any later growth then retires this buffer instead of
        // freeing it, and the returned array keeps addressing valid memory.
        st.mark_exported();
    }
    PyVec<E>* v = reinterpret_cast<PyVec<E>*>(self);
    // The numpy base is the owner for a view and self otherwise. The object that holds the buffer
    // therefore lives as long as the array.
    Ref arr(shared_array2(data, n, VecTraits<E>::k, VecTraits<E>::npy, v->owner ? v->owner : self));
    if (!arr) return nullptr;
    return finish_array(arr.get(), false, a[0], missing_or_none(a[1]) ? -1 : copy);
}

template <class E>
PyObject* vec_richcompare(PyObject* self, PyObject* other, int op) {
    // Only == and != are defined; ordering comparisons return NotImplemented.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool eq = false;
    // Objects of different exact types never compare equal, so == gives False and != gives True
    // instead of NotImplemented.
    if (Py_TYPE(other) == Py_TYPE(self)) {
        Store<E> x, y;
        if (!resolve<E>(self, &x) || !resolve<E>(other, &y)) return nullptr;
        ReadBorrow bx(*x.flag);
        if (!bx) return nullptr;
        ReadBorrow by(*y.flag);
        if (!by) return nullptr;
        // Sizes are compared first. For example, 2 elements against 3 is unequal without looking
        // at any component.
        eq = x.vec->size() == y.vec->size();
        for (size_t i = 0; eq && i < x.vec->size(); ++i)
            for (int c = 0; c < VecTraits<E>::k; ++c)
                if (!((*x.vec)[i][c] == (*y.vec)[i][c])) eq = false;
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

template <class E>
PyObject* vec_repr(PyObject* self) {
    // vec_len takes the read borrow, so repr fails like len does while the storage is being
    // written.
    Py_ssize_t n = vec_len<E>(self);
    if (n < 0) return nullptr;
    std::string s = std::string(VecTraits<E>::repr) + std::to_string(n) + " elements.\nUse numpy.asarray() to access data.";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

template <class E>
PyMethodDef vec_methods[] = {
    OMBRIX_DEF(vd::kAppend, vec_append<E>),
    OMBRIX_DEF(vd::kExtend, vec_extend<E>),
    OMBRIX_DEF(vd::kInsert, vec_insert<E>),
    OMBRIX_DEF(vd::kPop, vec_pop<E>),
    OMBRIX_DEF(vd::kRemove, vec_remove<E>),
    OMBRIX_DEF(vd::kCount, vec_count<E>),
    OMBRIX_DEF(vd::kClear, vec_clear<E>),
    OMBRIX_DEF(vd::kCopy, vec_copy<E>),
    OMBRIX_DEF(vd::kDeepCopy, vec_deepcopy<E>),
    OMBRIX_DEF(vd::kArray, vec_array<E>),
    OMBRIX_END,
};

template <class E>
PyTypeObject* build_vec_type(const char* dotted) {
    const char* doc = doc_text(kClass<E>);
    // tp_hash is PyObject_HashNotImplemented, which makes the mutable containers unhashable even
    // though they define ==.
    PyType_Slot slots[] = {
        OMBRIX_SLOT(Py_tp_new, vec_new<E>),
        OMBRIX_SLOT(Py_tp_init, vec_init<E>),
        OMBRIX_SLOT(Py_tp_dealloc, vec_dealloc<E>),
        OMBRIX_SLOT(Py_tp_repr, vec_repr<E>),
        OMBRIX_SLOT(Py_tp_richcompare, vec_richcompare<E>),
        OMBRIX_SLOT(Py_tp_hash, PyObject_HashNotImplemented),
        {Py_tp_methods, vec_methods<E>},
        OMBRIX_SLOT(Py_sq_length, vec_len<E>),
        OMBRIX_SLOT(Py_sq_item, vec_item<E>),
        OMBRIX_SLOT(Py_mp_length, vec_len<E>),
        OMBRIX_SLOT(Py_mp_subscript, vec_subscript<E>),
        OMBRIX_SLOT(Py_mp_ass_subscript, vec_ass_subscript<E>),
        OMBRIX_SLOT(Py_tp_traverse, vec_traverse<E>),
        {Py_tp_doc, const_cast<char*>(doc)},
        {0, nullptr},
    };
    // As make_type, plus garbage-collection support (final, constructible).
    PyType_Spec type_spec{};
    // The text after the last dot becomes __name__, and the part before it becomes __module__.
    type_spec.name = dotted;
    type_spec.basicsize = static_cast<int>(sizeof(PyVec<E>));
    type_spec.itemsize = 0;
    // Without Py_TPFLAGS_BASETYPE the type is final. HAVE_GC makes vec_traverse take effect, so a
    // view stored in its owner's __dict__ can be collected.
    type_spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    type_spec.slots = slots;
    // Null with an exception set if PyType_FromSpec fails.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

// Each builder fixes the element type and the dotted Python name of one container class.
PyTypeObject* build_vector3d_vector_type() {
    return build_vec_type<Vec3>("ombrix.cpu.pybind.utility.Vector3dVector");
}
PyTypeObject* build_vector2d_vector_type() {
    return build_vec_type<Vec2>("ombrix.cpu.pybind.utility.Vector2dVector");
}
PyTypeObject* build_vector3i_vector_type() {
    return build_vec_type<Vec3i>("ombrix.cpu.pybind.utility.Vector3iVector");
}
PyTypeObject* build_vector2i_vector_type() {
    return build_vec_type<Vec2i>("ombrix.cpu.pybind.utility.Vector2iVector");
}
PyTypeObject* build_vector4i_vector_type() {
    return build_vec_type<Vec4i>("ombrix.cpu.pybind.utility.Vector4iVector");
}

}  // namespace

OMBRIX_TYPE_GETTER(vector3d_vector_type, build_vector3d_vector_type)
OMBRIX_TYPE_GETTER(vector2d_vector_type, build_vector2d_vector_type)
OMBRIX_TYPE_GETTER(vector3i_vector_type, build_vector3i_vector_type)
OMBRIX_TYPE_GETTER(vector2i_vector_type, build_vector2i_vector_type)
OMBRIX_TYPE_GETTER(vector4i_vector_type, build_vector4i_vector_type)

PyObject* shared_array2(void* data, npy_intp n, int k, int npy, PyObject* base) {
    // An empty attribute may have no buffer at all; NumPy would allocate one
    // for a null pointer, so point the zero-length array at a dummy instead.
    static double dummy[4];
    npy_intp dims[2] = {n, k};
    npy_intp item = npy == NPY_FLOAT64 ? 8 : 4;
    // Row-major strides: a Vec3 of float64 gives 24 and 8 bytes, where item is 8 for NPY_FLOAT64
    // and 4 for any other dtype. A zero-length array gets zero strides.
    npy_intp strides[2] = {n ? item * k : 0, n ? item : 0};
    // No ownership flag is passed, so NumPy never frees data. The memory stays with the base
    // object set below.
    PyObject* arr = PyArray_New(&PyArray_Type, 2, dims, npy, strides, data ? data : dummy, 0, NPY_ARRAY_WRITEABLE,
                                nullptr);
    if (!arr) return nullptr;
    // PyArray_SetBaseObject steals a reference even when it fails, hence the incref here.
    Py_INCREF(base);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base) < 0) {
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

PyObject* make_view(PyObject* owner, int target) {
    BorrowFlag* flag;
    // Codes up to kPcdColors are point-cloud attributes, and all larger codes belong to a triangle
    // mesh.
    if (target <= kPcdColors) {
        if (!PyObject_TypeCheck(owner, point_cloud_type())) return raise(PyExc_TypeError, "view owner is not a PointCloud");
        flag = &reinterpret_cast<PyPointCloud*>(owner)->flag;
    } else {
        if (!PyObject_TypeCheck(owner, triangle_mesh_type()))
            return raise(PyExc_TypeError, "view owner is not a TriangleMesh");
        // Mesh codes above kMeshTriangleNormals are accepted only when they equal kMeshTriangles.
        if (target > kMeshTriangleNormals && target != kMeshTriangles) return raise(PyExc_TypeError, "invalid view target");
        flag = &reinterpret_cast<PyTriangleMesh*>(owner)->flag;
    }
    // The read borrow only checks that the owner is readable now. It is released on return, and
    // the view resolves the attribute again on each use.
    ReadBorrow b(*flag);
    if (!b) return nullptr;
    // Triangles are integer triples, while every other target is a Vec3 attribute.
    if (target == kMeshTriangles) return new_vec<Vec3i>(vector3i_vector_type(), {}, owner, target);
    return new_vec<Vec3>(vector3d_vector_type(), {}, owner, target);
}

// The vector is moved in. With no owner and target 0, the result is a free-standing container.
PyObject* wrap_vector3d(std::vector<Vec3>&& v) { return new_vec<Vec3>(vector3d_vector_type(), std::move(v), nullptr, 0); }
PyObject* wrap_vector2d(std::vector<Vec2>&& v) { return new_vec<Vec2>(vector2d_vector_type(), std::move(v), nullptr, 0); }
PyObject* wrap_vector3i(std::vector<Vec3i>&& v) { return new_vec<Vec3i>(vector3i_vector_type(), std::move(v), nullptr, 0); }
PyObject* wrap_vector2i(std::vector<Vec2i>&& v) { return new_vec<Vec2i>(vector2i_vector_type(), std::move(v), nullptr, 0); }
PyObject* wrap_vector4i(std::vector<Vec4i>&& v) { return new_vec<Vec4i>(vector4i_vector_type(), std::move(v), nullptr, 0); }

}  // namespace ombrix::py
