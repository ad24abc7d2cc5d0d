// PyInit_pybind: builds the module tree once per process, registering every
// class and function in a fixed order (also the order of each __all__).
#define OMBRIX_NUMPY_IMPORT
#include "binding/guard.h"
#include "binding/module.h"
#include "binding/numpy.h"
#include "binding/ref.h"
#include "binding/types.h"
#include "module/classes.h"
#include "module/pickling.h"
#include "module/enums.h"


namespace ombrix::py {

namespace {

PyObject* g_module = nullptr;                  // the one built module
PyInterpreterState* g_interpreter = nullptr;   // the interpreter that built it

bool fill_pipelines(PyObject* m) {
    Ref registration(add_submodule(m, "registration", "ombrix.cpu.pybind.pipelines.registration",
                                   "Point-cloud registration: FPFH features, correspondences, ICP, RANSAC and their "
                                   "records.",
                                   fill_registration));
    return static_cast<bool>(registration);
}

// m_size 0, not -1: with -1, CPython 3.10/3.11 give a second interpreter a copy
// of the first module's dict without calling PyInit_pybind, which would skip
// the sub-interpreter refusal below. With 0 the init function runs in every
// interpreter that imports the module.
// Its docstring is empty by contract (the submodules carry the documentation).
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "pybind", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module tree, in its fixed order: geometry, utility, io, pipelines.
PyObject* build() {
    Ref top(PyModule_Create(&g_def));
    if (!top) return nullptr;
    Ref geometry(add_submodule(top.get(), "geometry", "ombrix.cpu.pybind.geometry",
                               "Point clouds, triangle meshes, voxel grids, bounding boxes, k-d trees and rotations.",
                               fill_geometry));
    if (!geometry) return nullptr;
    Ref utility(add_submodule(top.get(), "utility", "ombrix.cpu.pybind.utility",
                              "List-like containers of vectors, matrices and numbers; verbosity, threads and the "
                              "random engine.",
                              fill_utility));
    if (!utility) return nullptr;
    Ref io(add_submodule(top.get(), "io", "ombrix.cpu.pybind.io",
                         "Reading and writing point clouds and meshes (PLY, PCD, XYZ, OBJ, STL, OFF).", fill_io));
    if (!io) return nullptr;
    Ref pipelines(add_submodule(top.get(), "pipelines", "ombrix.cpu.pybind.pipelines",
                                "Processing pipelines; registration is the one there is (pipelines.registration).",
                                fill_pipelines));
    if (!pipelines) return nullptr;

    if (!add_pickling(top.get())) return nullptr;

    Ref version(PyUnicode_FromString("2.1.0"));
    if (!add(top.get(), "__version__", version.get())) return nullptr;
    return top.release();
}

}  // namespace

}  // namespace ombrix::py

namespace {
PyObject* init_module() {
    using namespace ombrix::py;
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (g_module) {
        if (interp != g_interpreter) {
            PyErr_SetString(PyExc_ImportError, "ombrix.cpu.pybind does not support sub-interpreters");
            return nullptr;
        }
        Py_INCREF(g_module);
        return g_module;
    }
    if (_import_array() < 0) return nullptr;
    PyObject* m = build();
    if (!m) return nullptr;
    g_module = m;
    g_interpreter = interp;
    Py_INCREF(g_module);
    return m;
}
}  // namespace

extern "C" PyMODINIT_FUNC PyInit_pybind(void) {
    try {
        return init_module();
    } catch (...) {
        ombrix::py::set_error_from_current_exception();
        return nullptr;
    }
}
