/*
 * Validates and converts number text for the file readers, and checks UTF-8. parse_standard_number
 * checks the whole syntax by hand and hands the digits to std::from_chars; when that reports the
 * value out of range, magnitude_at_least_one chooses infinity or zero. parse_standard_float calls
 * it first to validate the text and handle the special values, then rounds the same text once to
 * float. longest_number_prefix scans the same syntax without converting it. is_valid_utf8 calls
 * checkpoint() once per 16 MiB of input.
 */
#include "core/io/numparse.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/interrupt.h"

namespace ombrix::io {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII-only lowercasing that passes every other byte through, so iequal's word must be written in
// lowercase.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive whole-string match against a lowercase word; a length mismatch fails before any
// byte is compared.
bool iequal(std::string_view s, const char* word) {
    size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(s[i]) != word[i]) return false;
    return true;
}

// Whether the (already validated) decimal text is at least 1 in magnitude:
// decides between infinity and zero when the value is out of range.
bool magnitude_at_least_one(std::string_view s) {
    // Finds the decimal exponent of the first non-zero digit and adds the written exponent. For
    // "0012e3" the first non-zero digit at index 2 gives lead -2, the four integer digits make it
    // -2+3=1, and adding 3 gives 4 >= 0, so infinity. For "0.001e-400" the third fractional digit
    // gives lead -3, and the total -403 means zero.
    size_t i = 0;
    long long lead = 0;  // decimal exponent of the leading non-zero digit
    bool found = false;
    long long int_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        if (!found && s[i] != '0') {
            found = true;
            lead = -int_digits;  // fixed up below once the integer part is counted
        }
        ++int_digits;
        ++i;
    }
    if (found) lead += int_digits - 1;
    if (i < s.size() && s[i] == '.') {
        ++i;
        long long f = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++f;
            if (!found && s[i] != '0') {
                found = true;
                lead = -f;
            }
            ++i;
        }
    }
    // When every digit is zero the value is zero, whatever the exponent says.
    if (!found) return false;
    long long e = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool neg = false;
        // The caller has already validated the text, so at least one digit follows 'e' and its
        // sign, and s[i] is in range here.
        if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
        for (; i < s.size(); ++i) {
            if (e < 1000000000000LL) e = e * 10 + (s[i] - '0');  // saturates far beyond any double
        }
        if (neg) e = -e;
    }
    return lead + e >= 0;
}

}  // namespace

bool parse_standard_number(std::string_view s, double* out) {
    size_t i = 0;
    bool neg = false;
    // The sign is split off and applied last because std::from_chars rejects a leading '+'.
    // Negating afterwards also gives -0.0 for "-0", a negative infinity for "-inf" and a NaN with
    // its sign bit set for "-nan".
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        i = 1;
    }
    std::string_view body = s.substr(i);
    if (body.empty()) return false;
    double v;
    // The decimal syntax is checked by hand before from_chars sees it. At least one digit is
    // required somewhere around the point, so "." alone and ".e5" fail.
    if (is_digit(body[0]) || body[0] == '.') {
        size_t k = 0, digits = 0;
        while (k < body.size() && is_digit(body[k])) ++k, ++digits;
        if (k < body.size() && body[k] == '.') {
            ++k;
            while (k < body.size() && is_digit(body[k])) ++k, ++digits;
        }
        if (digits == 0) return false;
        if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
            ++k;
            if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
            size_t e0 = k;
            while (k < body.size() && is_digit(body[k])) ++k;
            // An 'e' must be followed by at least one exponent digit, so "1e" and "1e+" fail.
            if (k == e0) return false;
        }
        if (k != body.size()) return false;
        auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
        // On result_out_of_range from_chars leaves v unset, so the saturated value is chosen from
        // the text: "1e999" becomes infinity and "1e-999" becomes zero, with the sign added below.
        if (r.ec == std::errc::result_out_of_range) {
            v = magnitude_at_least_one(body) ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
            return false;
        }
    } else if (iequal(body, "inf") || iequal(body, "infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else if (iequal(body, "nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        return false;
    }
    *out = neg ? -v : v;
    return true;
}

// Follows the syntax of parse_standard_number but only measures it, keeping best at the end of the
// last complete number. For "1.5e+x" the dangling "e+" is not counted and the result is 3; for
// "-infx" it is 4.
size_t longest_number_prefix(std::string_view s) {
    size_t i = 0, best = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size()) return 0;
    char c = lower(s[i]);
    // A word counts only at full length: best moves at 3 characters ("inf", "nan") and at 8
    // ("infinity"), so "infi" yields 3.
    if (c == 'i' || c == 'n') {
        const char* word = c == 'i' ? "infinity" : "nan";
        size_t k = 0;
        while (word[k] && i + k < s.size() && lower(s[i + k]) == word[k]) {
            ++k;
            if (k == 3 || k == 8) best = i + k;
        }
        return best;
    }
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        best = i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        // A point after digits belongs to the number, so "5." gives 2; a leading point counts only
        // once a digit follows it.
        if (digits) best = i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            best = i;
            ++digits;
        }
    }
    // Text with no digit at all, such as "." or "+.e1", is no number.
    if (!digits) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && is_digit(s[i])) best = ++i;
    }
    return best;
}

// Reads one sequence at a time: the lead byte fixes its length and the allowed range of the second
// byte, and every later byte must be a 10xxxxxx continuation byte.
bool is_valid_utf8(std::string_view sv) {
    const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    size_t n = sv.size(), i = 0;
    size_t next_check = 0;  // a checkpoint every 16 MiB
    while (i < n) {
        if (i >= next_check) {
            checkpoint();
            next_check = i + (size_t(1) << 24);
        }
        // ASCII runs eight bytes at a time (up to the next checkpoint; the
        // bytes after a run are checked one by one below).
        const size_t run_end = next_check < n ? next_check : n;
        // Tests eight bytes at once: when no byte of the word has its top bit set, all eight are
        // ASCII. The memcpy avoids needing an aligned load.
        while (i + 8 <= run_end) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2. Leads
        // F5 and above, and stray continuation bytes 80-BF, fall to the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // After E0 the next byte must be A0-BF, ruling out overlong forms, and after ED it
            // must be 80-9F, ruling out the surrogates U+D800-DFFF. In the same way F0 starts at
            // 90 and F4 stops at 8F, capping values at U+10FFFF.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input fails before any of its continuation bytes is
        // read.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Goes through the double first to validate the text and handle the special values, then parses
// finite non-zero text again straight into a float, so it is rounded only once.
bool parse_standard_float(std::string_view s, float* out) {
    double d;
    if (!parse_standard_number(s, &d)) return false;
    if (!std::isfinite(d) || d == 0.0) {
        *out = static_cast<float>(d);  // signed zero, infinity, NaN keep their sign
        return true;
    }
    // s is non-empty once parse_standard_number has succeeded. The '+' is dropped because
    // from_chars rejects it, while '-' is kept.
    if (s[0] == '+') s.remove_prefix(1);
    float f;
    auto r = std::from_chars(s.data(), s.data() + s.size(), f);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
        *out = f;
        return true;
    }
    // Out of the float range: an infinity or the double's nearest float.
    constexpr float inf = std::numeric_limits<float>::infinity();
    // from_chars fails here only because the value lies outside the float range. A double above 1
    // in magnitude has overflowed; anything else has underflowed and is converted from the double.
    if (std::fabs(d) > 1.0) *out = d < 0 ? -inf : inf;
    else *out = static_cast<float>(d);
    return true;
}

}  // namespace ombrix::io
