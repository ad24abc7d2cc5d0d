// Pickling support (pickling.cpp): __reduce_ex__ / __setstate__ on every data
// class and the module function _restore_enum.
#pragma once
#include "binding/common.h"

namespace ombrix::py {

extern PyMethodDef pickle_functions[];
// Adds the pickling methods to the built classes and _restore_enum to `module`
// (the top module, ombrix.cpu.pybind). False with an exception set on failure.
bool add_pickling(PyObject* module);

}  // namespace ombrix::py
