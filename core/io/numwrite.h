// Number text as the text formats write it: the shortest digits that read
// back as the same value (std::to_chars), "nan", "-nan", "inf", "-inf".
#pragma once
#include <charconv>
#include <string>

namespace ombrix::io {

template <class T>
inline void append_shortest(std::string& out, T v) {
    char b[40];
    auto r = std::to_chars(b, b + sizeof(b), v);
    out.append(b, r.ptr);
}

}  // namespace ombrix::io
