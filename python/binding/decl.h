// One declaration per callable. A declaration names the callable, lists its
// parameters (name, default as shown in the signature, type and a doc line)
// and carries its prose (summary, returns, raises, example). From it come:
//   - the argument parser (Args): names and the required count are derived;
//   - __text_signature__ and the numpydoc __doc__ (the method-table macros
//     OMBRIX_DEF / class_doc / property_doc build the text once, at load);
//   - the .pyi stubs, which scripts/gen_stubs.py writes from __doc__.
//
//   constexpr auto kSeed = function("seed",
//       {required("seed", "int", "Seed of the process-wide engine; -1 is taken as 2**32 - 1.")},
//       {.summary = "Seeds the random engine that the random algorithms draw from."});
//
//   PyObject* seed_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//       Args a(kSeed, args, nargs, kw);
//       int32_t value;
//       if (!a || !a.get(0, &value)) return nullptr;
//       ...
//   }
//   PyMethodDef random_functions[] = {OMBRIX_DEF(kSeed, seed_fn), OMBRIX_END};
//
// Every parameter is positional-or-keyword. A default is the exact text of
// the signature ("None", "True", "1e-06", "\"auto\""); a parameter without
// one is required, and no required parameter may follow an optional one
// (checked at compile time).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/args.h"
#include "binding/common.h"
#include "binding/types.h"

namespace ombrix::py {

struct Param {
    const char* name = nullptr;
    const char* default_text = nullptr;  // nullptr: required
    const char* type = nullptr;          // numpydoc type: "float", "(n, 3) float64 array", "PointCloud"
    const char* doc = nullptr;           // what it is, with shape and units
};

constexpr Param required(const char* name, const char* type, const char* doc) { return {name, nullptr, type, doc}; }
constexpr Param optional(const char* name, const char* default_text, const char* type, const char* doc) {
    return {name, default_text, type, doc};
}

// The prose of a declaration. `returns` and `raises` are lines of the form
// "Type: description" separated by '\n' (the text before the first ": " is
// the type). Text is wrapped at 79 columns; a single '\n' is kept as a line
// break, a blank line starts a paragraph. `example` lines are kept verbatim.
struct Prose {
    const char* summary = nullptr;
    const char* returns = nullptr;  // nullptr: returns None (no section)
    const char* raises = nullptr;
    const char* example = nullptr;
    // A docstring whose exact text is part of the interface (tests pin it):
    // used verbatim after the signature line, instead of the generated body.
    const char* exact = nullptr;
};

enum class DeclKind {
    kFunction,      // module function:      name(a, b=1)
    kMethod,        // method (fastcall):    name($self, a, b=1)
    kMethodNoArgs,  // method (METH_NOARGS): name($self)
    kStatic,        // static method:        name(a, b=1)
    kClass,         // class: constructor line Name(a, b=1), then the doc
    kClassNoSignature,  // class whose instances are not built by calling it: no signature line
};

template <size_t N>
struct Decl {
    const char* name;
    DeclKind kind;
    std::array<Param, N> params;
    std::array<const char*, N> names;  // the parser's name table, derived from params
    int nrequired;
    Prose prose;
};

namespace detail {

template <size_t N>
constexpr Decl<N> make_decl(const char* name, DeclKind kind, const Param* p, const Prose& prose) {
    Decl<N> d{name, kind, {}, {}, 0, prose};
    bool optional_seen = false;
    for (size_t i = 0; i < N; ++i) {
        d.params[i] = p[i];
        d.names[i] = p[i].name;
        if (p[i].default_text) {
            optional_seen = true;
        } else {
            // A required parameter after an optional one cannot be declared:
            // the throw makes the constant evaluation fail at compile time.
            if (optional_seen) throw "required parameter after an optional one";
            ++d.nrequired;
        }
        if (!p[i].name || !p[i].type || !p[i].doc) throw "every parameter has a name, a type and a doc line";
    }
    if (!prose.summary && !prose.exact) throw "every declaration has a summary";
    return d;
}

}  // namespace detail

// Declarations. `params` is a braced list of required(...) / optional(...);
// the overloads without it declare callables that take no arguments.
template <size_t N>
constexpr Decl<N> function(const char* name, const Param (&params)[N], const Prose& prose) {
    return detail::make_decl<N>(name, DeclKind::kFunction, params, prose);
}
constexpr Decl<0> function(const char* name, const Prose& prose) {
    return detail::make_decl<0>(name, DeclKind::kFunction, nullptr, prose);
}
template <size_t N>
constexpr Decl<N> method(const char* name, const Param (&params)[N], const Prose& prose) {
    return detail::make_decl<N>(name, DeclKind::kMethod, params, prose);
}
constexpr Decl<0> method(const char* name, const Prose& prose) {
    return detail::make_decl<0>(name, DeclKind::kMethod, nullptr, prose);
}
// METH_NOARGS: CPython itself refuses arguments ("clear() takes no arguments (1 given)").
constexpr Decl<0> method_noargs(const char* name, const Prose& prose) {
    return detail::make_decl<0>(name, DeclKind::kMethodNoArgs, nullptr, prose);
}
template <size_t N>
constexpr Decl<N> static_method(const char* name, const Param (&params)[N], const Prose& prose) {
    return detail::make_decl<N>(name, DeclKind::kStatic, params, prose);
}
// A class: `name` is the class's own name (the constructor's, in messages);
// `params` are the constructor's.
template <size_t N>
constexpr Decl<N> class_decl(const char* name, const Param (&params)[N], const Prose& prose) {
    return detail::make_decl<N>(name, DeclKind::kClass, params, prose);
}
constexpr Decl<0> class_decl(const char* name, const Prose& prose) {
    return detail::make_decl<0>(name, DeclKind::kClass, nullptr, prose);
}
// A class that is not called to make instances (abstract bases, enums, results).
constexpr Decl<0> class_without_signature(const char* name, const Prose& prose) {
    return detail::make_decl<0>(name, DeclKind::kClassNoSignature, nullptr, prose);
}

// The declaration seen without its size, for the text builders.
struct DeclView {
    const char* name;
    DeclKind kind;
    const Param* params;
    size_t n;
    const Prose* prose;
};
template <size_t N>
DeclView view(const Decl<N>& d) {
    return {d.name, d.kind, d.params.data(), N, &d.prose};
}

// The whole docstring: "name(sig)\n--\n\n" (not for kClassNoSignature) and the
// numpydoc body. Built once per declaration and kept for the process (method
// tables, type docs and properties point into it). Never throws: on an
// allocation failure at load the text is empty and import reports it.
const char* doc_text(const DeclView& d) noexcept;
template <size_t N>
const char* doc_text(const Decl<N>& d) noexcept {
    return doc_text(view(d));
}

// The signature alone, "(a, b=1)" / "($self, a)", as __text_signature__ shows it.
std::string signature_text(const DeclView& d);

// A property: "type: doc" (the doc says what the value is, with shape and units);
// one without a setter reads "type, read-only: doc", which is how help() and
// scripts/gen_stubs.py (no setter in the stub) learn it.
const char* property_doc(const char* type, const char* doc, bool writable) noexcept;
constexpr bool has_setter(std::nullptr_t) { return false; }
constexpr bool has_setter(setter) { return true; }

// The declared default of a parameter as a value (see Args::get); false when
// the text is not a literal of that type ("None", an expression).
bool default_value(const char* text, bool* out) noexcept;
bool default_value(const char* text, double* out) noexcept;
bool default_value(const char* text, int32_t* out) noexcept;
bool default_value(const char* text, uint32_t* out) noexcept;
bool default_value(const char* text, int64_t* out) noexcept;
bool default_value(const char* text, uint64_t* out) noexcept;
bool default_value(const char* text, std::string* out) noexcept;

// Parsed arguments of one call. On failure (wrong count, unknown or repeated
// keyword, missing required argument) the TypeError is set and the object
// tests false. a[i] is a borrowed reference, or nullptr when omitted.
template <size_t N>
class Args {
public:
    // METH_FASTCALL | METH_KEYWORDS
    Args(const Decl<N>& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : d_(&d) {
        ok_ = parse_args(d.name, d.names.data(), static_cast<int>(N), d.nrequired, args, nargs, kwnames, a_);
    }
    // tp_new / tp_init (args tuple, kwargs dict)
    Args(const Decl<N>& d, PyObject* args, PyObject* kwargs) : d_(&d) {
        ok_ = parse_tuple_args(d.name, d.names.data(), static_cast<int>(N), d.nrequired, args, kwargs, a_);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    explicit operator bool() const { return ok_; }
    PyObject* operator[](size_t i) const { return a_[i]; }
    // Given and not None.
    bool given(size_t i) const { return !missing_or_none(a_[i]); }
    const char* name(size_t i) const { return d_->params[i].name; }

    // The standard conversion by the C++ type of *out (bool, double, int32_t,
    // uint32_t, int64_t, uint64_t, std::string), errors naming the parameter.
    // An omitted argument takes the declared default when its text is a
    // literal of that type (True/False, a number, a quoted string); otherwise
    // (no default, "None") *out keeps the value the caller put there.
    template <class T>
    bool get(size_t i, T* out) const {
        if (!a_[i]) {
            default_value(d_->params[i].default_text, out);
            return true;
        }
        return convert(a_[i], d_->params[i].name, out);
    }

private:
    static bool convert(PyObject* o, const char* p, bool* out) { return to_bool(o, p, out); }
    static bool convert(PyObject* o, const char* p, double* out) { return to_double(o, p, out); }
    static bool convert(PyObject* o, const char* p, int32_t* out) { return to_int32(o, p, out); }
    static bool convert(PyObject* o, const char* p, uint32_t* out) { return to_uint32(o, p, out); }
    static bool convert(PyObject* o, const char* p, int64_t* out) { return to_int64(o, p, out); }
    static bool convert(PyObject* o, const char* p, uint64_t* out) { return to_uint64(o, p, out); }
    static bool convert(PyObject* o, const char* p, std::string* out) { return to_string(o, p, out); }

    const Decl<N>* d_;
    PyObject* a_[N > 0 ? N : 1];
    bool ok_ = false;
};
template <size_t N>
Args(const Decl<N>&, PyObject* const*, Py_ssize_t, PyObject*) -> Args<N>;
template <size_t N>
Args(const Decl<N>&, PyObject*, PyObject*) -> Args<N>;

constexpr int method_flags(DeclKind k) {
    return k == DeclKind::kMethodNoArgs ? METH_NOARGS
           : k == DeclKind::kStatic     ? METH_FASTCALL | METH_KEYWORDS | METH_STATIC
                                    : METH_FASTCALL | METH_KEYWORDS;
}

}  // namespace ombrix::py

// A method-table entry from a declaration: name, calling convention and
// docstring come from `decl`; `fn` goes through the exception guard.
#define OMBRIX_DEF(decl, fn) \
    { (decl).name, OMBRIX_GUARDED_CFUNCTION(fn), ::ombrix::py::method_flags((decl).kind), ::ombrix::py::doc_text(decl) }

// A property-table entry: getter, setter (or nullptr: read-only, said in the
// documentation) and its documentation.
#define OMBRIX_PROPERTY(name, get, set, type, doc) \
    { name, get, set, ::ombrix::py::property_doc(type, doc, ::ombrix::py::has_setter(set)), nullptr }
