// The core's one error convention. The core never throws for a bad input; a
// function that can fail returns
//   Result<T>  a value or a failure, or
//   Status     success or a failure (Result<void>),
// and the binding layer turns a failure into the Python exception (or the
// False / empty result) its caller documents. A failure carries a message and,
// for operating-system errors, the errno value (`code`, 0 otherwise).
// Both types are [[nodiscard]], so every function returning one is too: a
// failure cannot be dropped silently (cast to void where dropping it is
// intended, with a comment).
//
// Not errors, and so not Result: answers whose "no" is a normal outcome keep
// bool or std::optional — lookups (ply_type_from_name, find_prop,
// find_element: "not there"), predicates (a correspondence checker's verdict,
// ply_body_may_fit, poll_stop), number parsing that tries one reading of a
// token (parse_standard_number, convert_xyz_token: the caller decides what a
// non-number means), KdTreeFlann::set_points ("a tree was built": none for no
// points), and iteration (TextLines::next).
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace ombrix {

struct Failure {
    std::string message;
    int code = 0;  // errno of an operating-system error, else 0
};

inline Failure fail(std::string message, int code = 0) { return Failure{std::move(message), code}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Failure f) : v_(std::move(f)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_).message; }
    int code() const { return std::get<1>(v_).code; }

private:
    std::variant<T, Failure> v_;
};

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Failure f) : failed_(true), code_(f.code), message_(std::move(f.message)) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return message_; }
    int code() const { return code_; }

private:
    bool failed_ = false;
    int code_ = 0;
    std::string message_;
};

}  // namespace ombrix
