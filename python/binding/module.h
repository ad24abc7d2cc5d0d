// Filling a module: each python/<module>/module.cpp has one fill_<module>
// that adds its members with these, in registration order (which is also the
// order of the module's __all__).
#pragma once
#include <cstdint>
#include <initializer_list>

#include "binding/common.h"

namespace ombrix::py {

// module.name = value, and name appended to module.__all__ (created on first use).
bool add(PyObject* module, const char* name, PyObject* value);
// The classes, under their short names, in the order given.
bool add_types(PyObject* module, std::initializer_list<PyTypeObject* (*)()> getters);
// Every function of a null-terminated table, in table order (each must go
// through the exception guard: SystemError otherwise).
bool add_functions(PyObject* module, const PyMethodDef* table);
// Module attributes outside __all__ (private helpers, members added after
// the listed ones): functions of `table` (may be nullptr) and classes.
bool add_unlisted(PyObject* module, const PyMethodDef* table, std::initializer_list<PyTypeObject* (*)()> types = {});
// Enum constants: names[i] = make(values[i]).
bool add_enum_constants(PyObject* module, PyObject* (*make)(int32_t), std::initializer_list<const char*> names,
                        std::initializer_list<int32_t> values);
// A new submodule `name` of `parent`, filled by `fill`, listed in parent's
// __all__ and stored in sys.modules under `qualified`. New reference.
PyObject* add_submodule(PyObject* parent, const char* name, const char* qualified, const char* doc,
                        bool (*fill)(PyObject*));

}  // namespace ombrix::py
