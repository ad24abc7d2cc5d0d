/*
 * Defines three integer-valued enum classes (GeometryType, FileGeometry, VerbosityLevel) that
 * share one object layout holding a name string and an int32 value. Each class is built by
 * build_enum from a parallel name/value table, and the new_* functions create members by looking
 * the value up in the same table. Equality needs both the same name and the same value. Hashing
 * runs a fixed-state SipHash-1-3 over the value and name bytes. Repr and str print the same
 * "<Prefix.Name: value>" text, and int() and index use the stored value.
 */
#include "module/enums.h"

#include <cstring>
#include <string>

#include "binding/args.h"
#include "binding/decl.h"
#include "binding/types.h"
#include "module/classes.h"

namespace ombrix::py {

namespace {

// Callers pass only 13, 16, 17, 21 or 32, so 64 - b stays inside 1..63 and neither shift reaches
// 64.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The state starts from the same constants on every call, so the digest depends only on the input
// bytes.
struct SipState {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
             v3 = 0x7465646279746573ULL;  // key halves are zero
    // One mixing step: add, rotate and xor across the four words. Its ordering and rotation
    // amounts must stay as they are, or every stored hash changes.
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// Reads each full 8-byte block little-endian and folds it into v3, runs one round, then into v0.
// The 0..7 leftover bytes go into a final word with the length, and three more rounds follow.
uint64_t siphash13(const unsigned char* in, size_t len) {
    SipState s;
    size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t m = 0;
        for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(in[i * 8 + k]) << (8 * k);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The top byte carries the input length. For a 15-byte input this is 15 << 56, with the 7 tail
    // bytes in the low 7 bytes.
    uint64_t b = static_cast<uint64_t>(len) << 56;
    size_t rest = len % 8;
    for (size_t k = 0; k < rest; ++k) b |= static_cast<uint64_t>(in[blocks * 8 + k]) << (8 * k);
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    // Xoring v2 with 0xff marks the start of finalization, which uses three rounds.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Linear search of a parallel table. A value not in it is named "Unknown", e.g.
// new_file_geometry(3) gives <FileGeometry.Unknown: 3>.
const char* name_for(const char* const* names, const int32_t* values, int count, int32_t v) {
    for (int i = 0; i < count; ++i)
        if (values[i] == v) return names[i];
    return "Unknown";
}

// Each names array lines up index by index with the values array after it. Geometry values have
// gaps (6, 12), so a value can't be used as an index.
const char* const kGeomNames[] = {"Unspecified", "PointCloud", "VoxelGrid", "TriangleMesh", "AxisAlignedBoundingBox"};
const int32_t kGeomValues[] = {0, 1, 2, 6, 12};
const char* const kFileNames[] = {"CONTENTS_UNKNOWN", "CONTAINS_POINTS", "CONTAINS_LINES", "CONTAINS_TRIANGLES"};
const int32_t kFileValues[] = {0, 1, 2, 4};
const char* const kVerbNames[] = {"Error", "Warning", "Info", "Debug"};
const int32_t kVerbValues[] = {0, 1, 2, 3};

// A null type means the getter already failed and set an exception, so nullptr is passed on.
PyObject* alloc_enum(PyTypeObject* type, const char* name, int32_t value) {
    if (!type) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    EnumObj* e = reinterpret_cast<EnumObj*>(self);
    e->name = PyUnicode_FromString(name);
    e->value = value;
    // Py_DECREF runs enum_dealloc, whose Py_XDECREF accepts the still-null name.
    if (!e->name) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// Drops the type reference last, after tp_free, so the type outlives the memory it frees.
void enum_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<EnumObj*>(self)->name);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Anything that is neither GeometryType nor FileGeometry gets the VerbosityLevel prefix.
// GeometryType prints as "<Type." to match its Geometry.Type name.
const char* prefix_of(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (PyType_IsSubtype(t, geometry_type_type())) return "<Type.";
    if (PyType_IsSubtype(t, file_geometry_type())) return "<FileGeometry.";
    return "<VerbosityLevel.";
}

// Also serves str(), so both print e.g. "<FileGeometry.CONTAINS_POINTS: 1>".
PyObject* enum_repr(PyObject* self) {
    EnumObj* e = reinterpret_cast<EnumObj*>(self);
    return PyUnicode_FromFormat("%s%U: %d>", prefix_of(self), e->name, static_cast<int>(e->value));
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<EnumObj*>(self)->value); }

// If the name can't be read as UTF-8, -1 is returned with the exception set, which Python treats
// as a hash error.
Py_hash_t enum_hash_slot(PyObject* self) {
    EnumObj* e = reinterpret_cast<EnumObj*>(self);
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(e->name, &len);
    if (!s) return -1;
    return static_cast<Py_hash_t>(enum_hash(e->value, s, static_cast<size_t>(len)));
}

// Only == and != on the same class or a subclass are handled. For anything else NotImplemented
// lets Python fall back, so FileGeometry.CONTAINS_POINTS == 1 is False.
PyObject* enum_richcompare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, Py_TYPE(a))) Py_RETURN_NOTIMPLEMENTED;
    EnumObj* x = reinterpret_cast<EnumObj*>(a);
    EnumObj* y = reinterpret_cast<EnumObj*>(b);
    int same_name = PyUnicode_Compare(x->name, y->name) == 0;
    // PyUnicode_Compare reports failure only through the error indicator, so the exception is
    // checked before its result is used.
    if (PyErr_Occurred()) return nullptr;
    bool eq = same_name && x->value == y->value;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyObject* enum_get_name(PyObject* self, void*) {
    PyObject* n = reinterpret_cast<EnumObj*>(self)->name;
    Py_INCREF(n);
    return n;
}

PyGetSetDef enum_getset[] = {
    OMBRIX_PROPERTY("name", enum_get_name, nullptr, "str", "The member's name, e.g. 'PointCloud'."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the class; `with_members` adds each member as a class attribute.
PyTypeObject* build_enum(const char* dotted, const char* doc, const char* const* names, const int32_t* values,
                         int count, bool with_members) {
    TypeDef d;
    d.name = dotted;
    d.doc = doc;
    // Not constructible: members come only from alloc_enum, through the class attributes or the
    // new_* functions.
    d.constructible = false;
    d.basicsize = sizeof(EnumObj);
    d.slots = {
        OMBRIX_SLOT(Py_tp_dealloc, enum_dealloc),
        OMBRIX_SLOT(Py_tp_repr, enum_repr),
        OMBRIX_SLOT(Py_tp_str, enum_repr),
        OMBRIX_SLOT(Py_tp_hash, enum_hash_slot),
        OMBRIX_SLOT(Py_tp_richcompare, enum_richcompare),
        {Py_tp_getset, enum_getset},
        OMBRIX_SLOT(Py_nb_int, enum_int),
        OMBRIX_SLOT(Py_nb_index, enum_int),
    };
    // A failed make_type returns nullptr unchanged. Without members the bare class is returned.
    PyTypeObject* t = make_type(d);
    if (!t || !with_members) return t;
    for (int i = 0; i < count; ++i) {
        PyObject* m = alloc_enum(t, names[i], values[i]);
        // If any member fails, the class is released and nothing is returned, so the getter never
        // caches a half-filled class.
        if (!m || PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), names[i], m) < 0) {
            Py_XDECREF(m);
            Py_DECREF(t);
            return nullptr;
        }
        // The class attribute keeps its own reference, so the creation reference is dropped here.
        Py_DECREF(m);
    }
    return t;
}

// Members compare equal by name and value, hash alike in every process, and
// convert with int(); they are made by the library, never by calling the class.
constexpr auto kGeometryType = class_without_signature(
    "GeometryType",
    {.summary = "Kind of a geometry, as Geometry.get_geometry_type() returns it: Unspecified (0), PointCloud (1), "
                "VoxelGrid (2), TriangleMesh (6), AxisAlignedBoundingBox (12). Also Geometry.Type, whose members "
                "are its class attributes. int() gives the value.",
     .example = ">>> geometry.PointCloud().get_geometry_type()\n<Type.PointCloud: 1>"});
constexpr auto kFileGeometry = class_without_signature(
    "FileGeometry",
    {.summary = "What a file holds, as io.read_file_geometry_type() returns it: CONTENTS_UNKNOWN (0), "
                "CONTAINS_POINTS (1), CONTAINS_LINES (2), CONTAINS_TRIANGLES (4). int() gives the value.",
     .example = ">>> io.read_file_geometry_type(\"scan.ply\")\n<FileGeometry.CONTAINS_POINTS: 1>"});
constexpr auto kVerbosityLevel = class_without_signature(
    "VerbosityLevel",
    {.summary = "Verbosity levels: Error (0), Warning (1), Info (2), Debug (3); also utility.Error ... "
                "utility.Debug. int() gives the value.",
     .example = ">>> int(utility.VerbosityLevel.Debug)\n3"});

// Built with with_members false, so GeometryType itself gets no member attributes.
PyTypeObject* build_geometry_type() {
    return build_enum("ombrix.cpu.pybind.geometry.GeometryType", doc_text(kGeometryType), kGeomNames, kGeomValues,
                      5, false);
}
PyTypeObject* build_file_geometry() {
    return build_enum("ombrix.cpu.pybind.io.FileGeometry", doc_text(kFileGeometry), kFileNames, kFileValues, 4,
                      true);
}
PyTypeObject* build_verbosity_level() {
    return build_enum("ombrix.cpu.pybind.utility.VerbosityLevel", doc_text(kVerbosityLevel), kVerbNames,
                      kVerbValues, 4, true);
}

}  // namespace

// Hashes 4 little-endian value bytes, then the name bytes, then a 0xff byte. Value 1 with
// "PointCloud" gives 15 bytes: one block plus 7 tail bytes.
int64_t enum_hash(int32_t value, const char* name, size_t len) {
    std::string buf(4 + len + 1, '\0');
    uint32_t u = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) buf[k] = static_cast<char>((u >> (8 * k)) & 0xff);
    std::memcpy(&buf[4], name, len);
    buf[4 + len] = static_cast<char>(0xff);
    uint64_t h = siphash13(reinterpret_cast<const unsigned char*>(buf.data()), buf.size());
    int64_t s = static_cast<int64_t>(h);
    // -1 is mapped to -2 because a tp_hash result of -1 signals an error to Python.
    return s == -1 ? -2 : s;
}

OMBRIX_TYPE_GETTER(geometry_type_type, build_geometry_type)
OMBRIX_TYPE_GETTER(file_geometry_type, build_file_geometry)
OMBRIX_TYPE_GETTER(verbosity_level_type, build_verbosity_level)

PyObject* new_geometry_type(int32_t v) {
    // The value is always kept as given. Only the name comes from the table, so equal values with
    // "Unknown" names still compare equal to one another.
    return alloc_enum(geometry_type_type(), name_for(kGeomNames, kGeomValues, 5, v), v);
}
PyObject* new_file_geometry(int32_t v) {
    return alloc_enum(file_geometry_type(), name_for(kFileNames, kFileValues, 4, v), v);
}
PyObject* new_verbosity_level(int32_t v) {
    return alloc_enum(verbosity_level_type(), name_for(kVerbNames, kVerbValues, 4, v), v);
}

// A type getter that failed gives nullptr, which answers false here rather than crashing the type
// check.
bool is_enum_of(PyObject* o, PyTypeObject* type) { return type && PyObject_TypeCheck(o, type); }

}  // namespace ombrix::py
