// Declarations of the list-like containers' members, shared by every
// container class (vectors.cpp: the two-mode element containers;
// vectors_scalar.cpp: IntVector, DoubleVector, Matrix3dVector, Matrix4dVector).
#pragma once
#include "binding/decl.h"

namespace ombrix::py::vector_decls {

// ---- element containers (Vector3dVector ... Vector4iVector) ----

constexpr const char* kElement =
    "One element: a sequence of as many numbers as an element has (3 for Vector3dVector and Vector3iVector, 2 for "
    "the 2-vectors, 4 for Vector4iVector); integer containers take ints only.";
// Shared by append and insert only. remove and count state their own errors, because vec_remove
// and vec_count treat a value of the wrong length as matching nothing rather than as a conversion
// error.
constexpr const char* kElementRaises = "TypeError: value is not an element (\"invalid element size\" for a sequence "
                                       "of the wrong length, \"argument 'value': ...\" for an item of the wrong kind).";

// vec_append parses its arguments against this declaration, so a[0] is value. Before the push,
// vec_append calls grow for the new size, so a buffer that was exported by __array__ and must move
// is retired instead of freed.
constexpr auto kAppend = method("append", {required("value", "array_like", kElement)},
                                {.summary = "Appends one element. On a view, the geometry's attribute grows.",
                                 .raises = kElementRaises});
// vec_extend converts the whole of other into a temporary vector before it takes the write borrow.
// If the conversion fails, nothing has been appended.
constexpr auto kExtend = method(
    "extend",
    {required("other", "container or array_like",
              "A container of the same class, or an (n, k) array_like of elements (as the constructor takes).")},
    {.summary = "Appends every element of other, in order.",
     .raises = "TypeError: other is not an (n, k) array of this container's elements."});
// Unlike pop and item access, insert never raises IndexError for a position. vec_insert clamps any
// idx into [0, len].
constexpr auto kInsert = method(
    "insert",
    {required("idx", "int", "Position of the new element; negative counts from the end; clamped to [0, len]."),
     required("value", "array_like", kElement)},
    {.summary = "Inserts one element before position idx (as list.insert).", .raises = kElementRaises});
// The default of None becomes -1 in vec_pop, so normalise picks the last element. On an empty
// container, -1 + 0 stays negative, which raises IndexError.
constexpr auto kPop = method(
    "pop", {optional("idx", "None", "int or None", "Position of the element; negative counts from the end; None: "
                                                   "the last.")},
    {.summary = "Removes one element and returns it.",
     .returns = "numpy.ndarray: the removed element, shape (k,), a copy.",
     .raises = "IndexError: the container is empty or idx is out of range (\"pop index out of range\")."});
// Not-found is a TypeError here, as vec_remove raises it. A value of the wrong length also ends in
// "value not found", because the search is skipped for it.
constexpr auto kRemove = method(
    "remove", {required("value", "array_like", kElement)},
    {.summary = "Removes the first element equal to value (component by component, IEEE equality).",
     .raises = "TypeError: no element equals value (\"value not found\"), or value is not a sequence of numbers."});
// numbers_exact answers 0 for a value of the wrong length, so vec_count skips the loop and returns
// 0. Only a negative answer, meaning a value that is not numbers, becomes an exception.
constexpr auto kCount = method("count", {required("value", "array_like", kElement)},
                               {.summary = "Counts the elements equal to value (component by component, IEEE "
                                           "equality); a value of another length counts 0.",
                                .returns = "int: the number of equal elements."});
// vec_clear calls std::vector::clear, which keeps the capacity. The memory behind arrays handed
// out by __array__ therefore stays allocated.
constexpr auto kClear = method_noargs(
    "clear", {.summary = "Removes every element. The buffer is kept, so arrays taken before stay valid (and read "
                         "the old values)."});
// vec_copy snapshots the elements and builds a new object of Py_TYPE(self) with no owner. The copy
// of a view is free-standing and does not follow the geometry.
constexpr auto kCopy = method_noargs(
    "__copy__", {.summary = "A free-standing copy of the elements (also of a view).",
                 .returns = "same class: the copy."});
// The memo is accepted only so that copy.deepcopy can call this method. vec_deepcopy then just
// calls vec_copy.
constexpr auto kDeepCopy = method(
    "__deepcopy__", {required("_memo", "dict", "The memo of copy.deepcopy (unused: elements hold no objects).")},
    {.summary = "Same as __copy__.", .returns = "same class: the copy."});
// The docstring of the element containers' __array__ is part of the interface.
constexpr auto kArray = method(
    "__array__",
    {optional("dtype", "None", "numpy.dtype or None", "Requested dtype; another dtype than the storage's copies."),
     optional("copy", "None", "bool or None",
              "True: always copy; False: never (ValueError when a copy is needed); None: copy only when needed.")},
    {.exact = "Shared-memory ndarray over the underlying storage (pybind\nsemantics): mutations write through; the "
              "owning geometry (or\nthis vector, when free-standing) is the numpy base object."});

// ---- IntVector, DoubleVector ----

constexpr const char* kNumber = "One number: an int (IntVector, 32-bit range) or a float (DoubleVector, ints "
                                "accepted).";
// Shared by the scalar append, extend and insert. The OverflowError applies only when an int does
// not fit in int32_t.
constexpr const char* kNumberRaises =
    "TypeError: value is not a number of the container's kind.\n"
    "OverflowError: an IntVector value outside the 32-bit range.";

// Same contract as kAppend, for one number instead of a k-component element.
constexpr auto kScalarAppend =
    method("append", {required("value", "int or float", kNumber)},
           {.summary = "Appends one number.", .raises = kNumberRaises});
// Unlike the element extend, which needs an (n, k) array, this accepts any sequence. The int32_t
// and double extract_from overloads convert each item on its own.
constexpr auto kScalarExtend = method(
    "extend", {required("other", "sequence", "Any sequence of numbers (containers, lists, 1-D arrays, ...).")},
    {.summary = "Appends every number of other, in order.", .raises = kNumberRaises});
// Same clamping as kInsert: idx is never out of range.
constexpr auto kScalarInsert = method(
    "insert",
    {required("idx", "int", "Position of the new number; negative counts from the end; clamped to [0, len]."),
     required("value", "int or float", kNumber)},
    {.summary = "Inserts one number before position idx (as list.insert).", .raises = kNumberRaises});
// Returns a Python number, not an array as the element pop does.
constexpr auto kScalarPop = method(
    "pop", {optional("idx", "None", "int or None", "Position of the number; negative counts from the end; None: "
                                                   "the last.")},
    {.summary = "Removes one number and returns it.",
     .returns = "int or float: the removed number.",
     .raises = "IndexError: the container is empty or idx is out of range (\"pop index out of range\")."});
// As with the element remove, not-found is a TypeError.
constexpr auto kScalarRemove = method(
    "remove", {required("value", "int or float", kNumber)},
    {.summary = "Removes the first number equal to value.",
     .raises = "TypeError: no number equals value (\"value not found\"), or value is not a number."});
constexpr auto kScalarCount = method("count", {required("value", "int or float", kNumber)},
                                     {.summary = "Counts the numbers equal to value.",
                                      .returns = "int: the number of equal entries."});
// No promise about keeping the buffer is made here, since the scalar __array__ never shares
// memory.
constexpr auto kScalarClear =
    method_noargs("clear", {.summary = "Removes every number: the container becomes empty."});
// The scalar containers always hand out a copy, so copy=False can never be satisfied and is
// refused. Contrast kArray, which shares the storage.
constexpr auto kScalarArray = method(
    "__array__",
    {optional("dtype", "None", "numpy.dtype or None", "Requested dtype."),
     optional("copy", "None", "bool or None", "True or None: a new array; False is refused (the numbers are always "
                                              "copied).")},
    {.summary = "A new 1-D ndarray (int32 or float64) holding a copy of the numbers.",
     .returns = "numpy.ndarray: shape (n,).",
     .raises = "ValueError: copy=False (\"Unable to avoid copy while creating an array as requested.\")."});

// ---- Matrix3dVector, Matrix4dVector ----

constexpr auto kMatrixClear =
    method_noargs("clear", {.summary = "Removes every matrix: the container becomes empty."});

}  // namespace ombrix::py::vector_decls
