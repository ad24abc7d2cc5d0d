// The one call path for work done without the GIL:
//
//   convert every argument, borrow every object (ReadBorrow / WriteBorrow),
//   then   auto r = without_gil([&] { return core_call(...); });
//          if (!r) return nullptr;     // Python error set
//          return wrap(std::move(*r));
//
// without_gil releases the GIL with the interrupt poller installed (a
// checkpoint in the core runs the signal handlers; a KeyboardInterrupt they
// raise stops the work), retakes the GIL and translates what the work threw,
// with the guard's rules: std::bad_alloc / std::length_error -> MemoryError,
// Interrupted -> the pending KeyboardInterrupt, other std::exception ->
// RuntimeError. A result that finished while a signal handler raised is
// dropped and the error reported.
//
// For core functions that report failure in a Result<T> / Status, the
// overload taking an exception type raises it with the failure message:
//   auto r = without_gil(PyExc_ValueError, [&] { return select_by_index(...); });
//
// Touch no Python object inside the lambda.
#pragma once
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/borrow.h"
#include "binding/common.h"
#include "binding/guard.h"
#include "core/interrupt.h"
#include "core/result.h"

namespace ombrix::py {

// Releases the GIL for its lifetime, with the interrupt poller installed.
// Bindings use without_gil below, which also translates what the work throws.
class ReleaseGil {
public:
    ReleaseGil() : s_(PyEval_SaveThread()), scope_(&poll, this) {}
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;
    ~ReleaseGil() { PyEval_RestoreThread(s_); }

private:
    // The interrupt poller of the GIL-free section (core/interrupt.h): from a
    // checkpoint on this thread, take the GIL back briefly and run the signal
    // handlers; an exception they raise (KeyboardInterrupt) stops the work
    // and stays set for the guard to report.
    static bool poll(void* ctx) {
        ReleaseGil* self = static_cast<ReleaseGil*>(ctx);
        PyEval_RestoreThread(self->s_);
        bool stop = PyErr_CheckSignals() < 0;
        self->s_ = PyEval_SaveThread();
        return stop;
    }

    PyThreadState* s_;
    InterruptScope scope_;
};

// What without_gil gives back: the work's value, or nothing (error set).
// For work returning void: a bool.
template <class R>
using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

template <class F>
[[nodiscard]] auto without_gil(F&& fn) noexcept -> Outcome<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            {
                ReleaseGil nogil;
                fn();
            }
            return !PyErr_Occurred();
        } else {
            std::optional<R> out;
            {
                ReleaseGil nogil;
                out.emplace(fn());
            }
            if (PyErr_Occurred()) out.reset();
            return out;
        }
    } catch (...) {  // the GIL is held again: ReleaseGil's destructor ran
        set_error_from_current_exception();
        if constexpr (std::is_void_v<R>)
            return false;
        else
            return std::nullopt;
    }
}

template <class T>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};

// Work returning Result<T> gives Outcome<T>; Status gives bool. A failure
// raises `exc` with the core's message.
template <class F>
[[nodiscard]] auto without_gil(PyObject* exc, F&& fn) noexcept {
    using R = std::invoke_result_t<F&>;
    auto r = without_gil(std::forward<F>(fn));
    if constexpr (std::is_same_v<R, Status>) {
        if (!r) return false;
        if (!r->ok()) {
            PyErr_SetString(exc, r->error().c_str());
            return false;
        }
        return true;
    } else {
        using T = typename ResultValue<R>::type;
        std::optional<T> out;
        if (!r) return out;
        if (!r->ok()) {
            PyErr_SetString(exc, r->error().c_str());
            return out;
        }
        out.emplace(std::move(r->value()));
        return out;
    }
}

}  // namespace ombrix::py
