// Text for failure reasons: a piece of a file quoted safely (printable ASCII,
// other bytes as \xNN, cut after 40 characters).
#pragma once
#include <string>
#include <string_view>

namespace ombrix::io {

inline std::string quoted(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "'";
    size_t shown = 0;
    for (unsigned char c : s) {
        if (++shown > 40) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out + "'";
}

}  // namespace ombrix::io
