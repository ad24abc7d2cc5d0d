/*
 * Builds heap types from a TypeDef and makes sure that every C entry point Python can reach runs
 * inside the exception guard. make_type copies the slots. Doc and members pass through as given,
 * and method tables are checked entry by entry. Each property table is rebuilt by guarded_getset
 * so that its accessors run through guarded_get and guarded_set. Any other slot must be a function
 * is_guarded recognises, or the build fails with SystemError. The spec then takes its flags from
 * the subclassable and constructible options and has a single base, which defaults to object.
 */
#include "binding/types.h"

#include <string>

namespace ombrix::py {

namespace {

// A property's own accessors, called through the guard below. Types live for
// the rest of the process, and so do these.
struct GetSetThunk {
    getter get;
    setter set;
    // The original closure, handed back unchanged to the original accessor.
    void* closure;
};

PyObject* guarded_get(PyObject* self, void* closure) noexcept {
    const GetSetThunk* t = static_cast<const GetSetThunk*>(closure);
    try {
        // A C++ exception from the accessor becomes a Python error here instead of unwinding into
        // the interpreter.
        return t->get(self, t->closure);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

int guarded_set(PyObject* self, PyObject* value, void* closure) noexcept {
    const GetSetThunk* t = static_cast<const GetSetThunk*>(closure);
    try {
        return t->set(self, value, t->closure);
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyGetSetDef* guarded_getset(const PyGetSetDef* table) {
    size_t n = 0;
    while (table[n].name) ++n;
    // There are n + 1 value-initialised entries, so the last one stays all-null and ends the
    // table. Neither the table nor the thunks are freed, which matches the process-long life of
    // the types.
    PyGetSetDef* out = new PyGetSetDef[n + 1]();
    for (size_t i = 0; i < n; ++i) {
        GetSetThunk* t = new GetSetThunk{table[i].get, table[i].set, table[i].closure};
        out[i] = table[i];
        // A null accessor stays null, so a read-only property stays read-only.
        out[i].get = table[i].get ? guarded_get : nullptr;
        out[i].set = table[i].set ? guarded_set : nullptr;
        // The closure slot now carries the thunk, from which guarded_get and guarded_set recover
        // the original accessor and closure.
        out[i].closure = t;
    }
    return out;
}

bool refuse_unguarded(const char* type_name, const char* what) {
    PyErr_Format(PyExc_SystemError, "%s: %s does not go through the exception guard", type_name, what);
    return false;
}

bool check_methods(const char* type_name, const PyMethodDef* m) {
    for (; m->ml_name; ++m)
        if (!is_guarded(reinterpret_cast<void*>(m->ml_meth))) return refuse_unguarded(type_name, m->ml_name);
    return true;
}

}  // namespace

bool check_guarded_methods(const char* owner, const PyMethodDef* table) { return check_methods(owner, table); }

PyTypeObject* make_type(TypeDef def) {
    std::vector<PyType_Slot> slots;
    for (const PyType_Slot& s : def.slots) {
        switch (s.slot) {
            case Py_tp_doc:
            case Py_tp_members:
                slots.push_back(s);
                break;
            case Py_tp_methods:
                if (!check_methods(def.name, static_cast<const PyMethodDef*>(s.pfunc))) return nullptr;
                slots.push_back(s);
                break;
            case Py_tp_getset:
                slots.push_back({Py_tp_getset, guarded_getset(static_cast<const PyGetSetDef*>(s.pfunc))});
                break;
            default:
                if (!is_guarded(s.pfunc)) {
                    // A slot has no name of its own, so its slot number identifies it in the
                    // message.
                    refuse_unguarded(def.name, ("slot " + std::to_string(s.slot)).c_str());
                    return nullptr;
                }
                slots.push_back(s);
        }
    }
    if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    // The {0, nullptr} entry ends the slot array that PyType_FromSpecWithBases reads.
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (def.subclassable) flags |= Py_TPFLAGS_BASETYPE;
    // With this flag, calling the class raises TypeError even when a tp_new slot is present.
    if (!def.constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    PyTypeObject* base = def.base ? def.base : &PyBaseObject_Type;
    PyType_Spec type_spec{};
    type_spec.name = def.name;
    // A basicsize of 0 reuses the base's instance size, which is only right for a class that adds
    // no fields.
    type_spec.basicsize = static_cast<int>(def.basicsize ? def.basicsize : base->tp_basicsize);
    type_spec.itemsize = 0;
    type_spec.flags = flags;
    type_spec.slots = slots.data();
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(base));
    if (!bases) return nullptr;
    PyObject* t = PyType_FromSpecWithBases(&type_spec, bases);
    // The tuple is released on both outcomes; a null t is passed through with its error still set.
    Py_DECREF(bases);
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace ombrix::py
