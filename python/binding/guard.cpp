/*
 * Maps the C++ exception being handled to a Python error, and keeps the set of guarded entry-point
 * pointers that registration code checks.
 */
#include "binding/guard.h"

#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "core/interrupt.h"

namespace ombrix::py {

namespace {
std::unordered_set<void*>& registry() {
    // A function-local static is built on first use, so registrations made by static initialisers
    // in other translation units find it ready.
    static std::unordered_set<void*> r;
    return r;
}
}  // namespace

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing lets the catch clauses below sort the active exception by type.
        throw;
    } catch (const Interrupted&) {
        // The poller stopped the work because a signal handler raised; keep its exception.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

bool register_guarded(void* fn) noexcept {
    try {
        registry().insert(fn);
    } catch (...) {
    }
    return true;
}

bool is_guarded(void* fn) noexcept { return registry().count(fn) != 0; }

}  // namespace ombrix::py
