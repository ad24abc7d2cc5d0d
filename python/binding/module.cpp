/*
 * Registers members on a Python module. add sets an attribute and appends its name to the module's
 * __all__ list, creating that list on first use. add_types, add_functions, add_enum_constants and
 * add_submodule all go through add, so __all__ follows registration order, while add_unlisted sets
 * attributes and leaves __all__ alone. Functions are built from PyMethodDef entries only after
 * check_guarded_methods accepts them. Each helper stops at its first failure and leaves the
 * members already added in place.
 */
#include "binding/module.h"

#include <cstring>

#include "binding/ref.h"
#include "binding/types.h"

namespace ombrix::py {

bool add(PyObject* module, const char* name, PyObject* value) {
    // A null value lets callers pass a failed constructor's result straight in without checking it
    // first.
    if (!value) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        // A missing __all__ raises AttributeError; it is cleared so that an empty list can be
        // created and stored instead.
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            return false;
        }
    }
    Ref name_obj(PyUnicode_FromString(name));
    bool ok = name_obj && PyList_Append(all, name_obj.get()) == 0 && PyObject_SetAttrString(module, name, value) == 0;
    // all is a new reference from either branch (the module keeps its own), so it is released on
    // every path from here.
    Py_DECREF(all);
    return ok;
}

namespace {

const char* short_name(PyTypeObject* t) {
    // For example, "ombrix.cpu.pybind.geometry.AxisAlignedBoundingBox" gives
    // "AxisAlignedBoundingBox"; a name without a dot is used whole.
    const char* dot = std::strrchr(t->tp_name, '.');
    return dot ? dot + 1 : t->tp_name;
}

PyObject* function_of(PyObject* module, const PyMethodDef* d) {
    // This checks d and every entry after it, because add_unlisted reaches this point without a
    // table-wide check.
    if (!check_guarded_methods(d->ml_name, d)) return nullptr;
    Ref name_obj(PyModule_GetNameObject(module));
    if (!name_obj) return nullptr;
    return PyCFunction_NewEx(const_cast<PyMethodDef*>(d), nullptr, name_obj.get());
}

}  // namespace

bool add_types(PyObject* module, std::initializer_list<PyTypeObject* (*)()> getters) {
    for (auto g : getters) {
        PyTypeObject* t = g();
        if (!t || !add(module, short_name(t), reinterpret_cast<PyObject*>(t))) return false;
    }
    return true;
}

bool add_functions(PyObject* module, const PyMethodDef* table) {
    // The whole table is checked up front, so an unguarded entry fails before any function is
    // added.
    if (!check_guarded_methods(PyModule_GetName(module), table)) return false;
    for (const PyMethodDef* d = table; d->ml_name; ++d) {
        Ref fn(function_of(module, d));
        if (!add(module, d->ml_name, fn.get())) return false;
    }
    return true;
}

bool add_unlisted(PyObject* module, const PyMethodDef* table, std::initializer_list<PyTypeObject* (*)()> types) {
    for (const PyMethodDef* d = table; d && d->ml_name; ++d) {
        Ref fn(function_of(module, d));
        if (!fn || PyObject_SetAttrString(module, d->ml_name, fn.get()) < 0) return false;
    }
    for (auto g : types) {
        PyTypeObject* t = g();
        if (!t || PyObject_SetAttrString(module, short_name(t), reinterpret_cast<PyObject*>(t)) < 0) return false;
    }
    return true;
}

bool add_enum_constants(PyObject* module, PyObject* (*make)(int32_t), std::initializer_list<const char*> names,
                        std::initializer_list<int32_t> values) {
    auto v = values.begin();
    for (const char* n : names) {
        Ref c(make(*v++));
        if (!add(module, n, c.get())) return false;
    }
    return true;
}

PyObject* add_submodule(PyObject* parent, const char* name, const char* qualified, const char* doc,
                        bool (*fill)(PyObject*)) {
    Ref m(PyModule_New(name));
    if (!m) return nullptr;
    if (doc) {
        Ref d(PyUnicode_FromString(doc));
        if (!d || PyObject_SetAttrString(m.get(), "__doc__", d.get()) < 0) return nullptr;
    }
    if (!fill(m.get()) || !add(parent, name, m.get())) return nullptr;
    PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
    // Registering under the dotted name lets an import of that name find the submodule in
    // sys.modules.
    if (!sys_modules || PyDict_SetItemString(sys_modules, qualified, m.get()) < 0) return nullptr;
    // The parent and sys.modules hold their own references; release hands the creating reference
    // to the caller.
    return m.release();
}

}  // namespace ombrix::py
