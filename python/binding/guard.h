// The exception guard every entry point goes through: no C++ exception ever
// crosses into CPython.
//
//   std::bad_alloc, std::length_error   -> MemoryError (an allocation that cannot be made)
//   ombrix::Interrupted                 -> the Python error already set (KeyboardInterrupt
//                                          from a signal handler run by the GIL-free poller)
//   any other std::exception            -> RuntimeError(what())
//
// Methods, static methods and module functions get it through OMBRIX_DEF
// (binding/decl.h), type slots through OMBRIX_SLOT, and
// properties automatically in make_type (a thunk over each PyGetSetDef).
// make_type and the module-function registration refuse (SystemError at
// import) any slot or method pointer that is not a guarded one, so a new
// entry point cannot silently miss the guard.
#pragma once
#include "binding/common.h"

namespace ombrix::py {

// Sets the Python exception for the exception being handled; call only in a catch block.
void set_error_from_current_exception() noexcept;
// Registry of guarded entry points (filled at load time by Guard<F>).
bool register_guarded(void* fn) noexcept;
bool is_guarded(void* fn) noexcept;

template <class R>
R guard_failure_value() noexcept {
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else if constexpr (!std::is_void_v<R>)
        return static_cast<R>(-1);
}

// A result returned with a Python error set (work that finished although a
// signal handler raised meanwhile) is dropped and the error reported.
template <class R>
R checked(R r) noexcept {
    if constexpr (std::is_same_v<R, PyObject*>) {
        if (r && PyErr_Occurred()) {
            Py_DECREF(r);
            return nullptr;
        }
    } else if constexpr (std::is_integral_v<R>) {
        if (r != -1 && PyErr_Occurred()) return -1;
    }
    return r;
}

template <auto F>
struct Guard;

template <class R, class... A, R (*F)(A...)>
struct Guard<F> {
    static R call(A... a) noexcept {
        (void)registered;
        try {
            if constexpr (std::is_void_v<R>)
                return F(a...);
            else
                return checked(F(a...));
        } catch (...) {
            set_error_from_current_exception();
            if constexpr (std::is_void_v<R>) {
                PyErr_WriteUnraisable(nullptr);  // deallocators cannot report
                return;
            } else {
                return guard_failure_value<R>();
            }
        }
    }
    static inline const bool registered = register_guarded(reinterpret_cast<void*>(&call));
};

template <class R, class... A, R (*F)(A...) noexcept>
struct Guard<F> {
    static R call(A... a) noexcept {
        (void)registered;
        return F(a...);
    }
    static inline const bool registered = register_guarded(reinterpret_cast<void*>(&call));
};

template <auto F>
void* guarded_slot() {
    return reinterpret_cast<void*>(&Guard<F>::call);
}

}  // namespace ombrix::py

// A type slot entry whose function goes through the guard.
#define OMBRIX_SLOT(id, fn) \
    PyType_Slot { id, ::ombrix::py::guarded_slot<fn>() }
