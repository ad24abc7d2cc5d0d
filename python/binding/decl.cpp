/*
 * Builds the text CPython shows for declarations: the signature line, numpydoc sections wrapped at
 * 79 columns, and property docs. It also parses declared default texts into C++ values. build_doc
 * assembles the signature, summary, Parameters, Returns, Raises and Example parts. doc_text and
 * property_doc store the result in a process-lifetime store, so the pointers they return stay
 * valid, and they turn any exception into an empty string. Each default_value overload returns
 * false and leaves out unchanged when the text is not a literal of its type.
 */
#include "binding/decl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

namespace ombrix::py {

namespace {

constexpr size_t kWidth = 79;

// Texts handed to CPython live as long as the process: method tables, type
// docs and properties keep pointers into them.
const char* keep(std::string&& s) {
    // push_back on a deque never moves existing elements, so pointers handed out earlier stay
    // valid; a vector would reallocate.
    static std::deque<std::string> kept;
    kept.push_back(std::move(s));
    return kept.back().c_str();
}

// Appends `text` wrapped at kWidth with every line indented by `indent`
// spaces. A blank line separates paragraphs; a single '\n' is a line break.
void wrap(std::string& out, std::string_view text, size_t indent) {
    // line_len counts the characters after the indent.
    size_t line_len = 0;
    bool line_open = false;
    auto newline = [&] {
        out += '\n';
        line_len = 0;
        line_open = false;
    };
    size_t i = 0;
    while (i < text.size()) {
        // newline also runs when no line is open, so "a\n\nb" gives "a\n\nb\n", a blank line
        // between paragraphs.
        if (text[i] == '\n') {
            newline();
            ++i;
            continue;
        }
        // Runs of spaces, including leading ones, collapse, which is why example text is appended
        // without wrapping.
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
        std::string_view word = text.substr(i, j - i);
        // With indent 4, line_len 70 and a 5-letter word, 4 + 70 + 1 + 5 = 80 > 79, so the line
        // breaks. A word longer than the width is placed alone on its line and never split.
        if (line_open && indent + line_len + 1 + word.size() > kWidth) newline();
        if (!line_open) {
            out.append(indent, ' ');
            line_open = true;
        } else {
            out += ' ';
            ++line_len;
        }
        out += word;
        line_len += word.size();
        i = j;
    }
    // Empty text appends nothing.
    if (line_open) out += '\n';
}

void section(std::string& out, const char* title) {
    out += '\n';
    out += title;
    out += '\n';
    // The underline has the title's length; "Parameters" gets ten dashes.
    out.append(std::strlen(title), '-');
    out += '\n';
}

// "Type: description" lines -> "Type\n    description" entries.
void typed_entries(std::string& out, std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Only the first ": " splits the line, so later colons stay in the description. "float:
        // the radius" becomes "float" and then an indented "the radius".
        size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            wrap(out, line, 0);
        } else {
            out += line.substr(0, colon);
            out += '\n';
            wrap(out, line.substr(colon + 2), 4);
        }
        // The loop ends after the last line, whether or not the text ends in '\n'.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string build_doc(const DeclView& d) {
    std::string out;
    if (d.kind != DeclKind::kClassNoSignature) {
        out += d.name;
        out += signature_text(d);
        // The "--" line followed by a blank line is where CPython splits __text_signature__ from
        // the doc.
        out += "\n--\n\n";
    }
    const Prose& p = *d.prose;
    // exact replaces the whole body, but the signature line is kept.
    if (p.exact) return out + p.exact;
    if (p.summary) wrap(out, p.summary, 0);
    if (d.n) {
        section(out, "Parameters");
        for (size_t i = 0; i < d.n; ++i) {
            const Param& q = d.params[i];
            out += q.name;
            out += " : ";
            out += q.type;
            if (q.default_text) {
                out += ", default ";
                out += q.default_text;
            }
            out += '\n';
            wrap(out, q.doc, 4);
        }
    }
    if (p.returns) {
        section(out, "Returns");
        typed_entries(out, p.returns);
    }
    if (p.raises) {
        section(out, "Raises");
        typed_entries(out, p.raises);
    }
    if (p.example) {
        section(out, "Example");
        out += p.example;
        // The example gets a final newline so that its last line is not joined to anything; the
        // trim below then removes every trailing newline.
        if (out.back() != '\n') out += '\n';
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

template <class I>
bool parse_integer(const char* text, long long lo, long long hi, I* out) {
    // "None" and other non-digits fail, because end stops before the terminator.
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // errno catches long long overflow, and lo/hi apply the target type's range. "-1" is refused
    // for uint32_t.
    if (errno || *end || v < lo || v > hi) return false;
    *out = static_cast<I>(v);
    return true;
}

}  // namespace

std::string signature_text(const DeclView& d) {
    std::string s = "(";
    bool first = true;
    // Only methods take "$self". A method with a and b="1" gives "($self, a, b=1)".
    if (d.kind == DeclKind::kMethod || d.kind == DeclKind::kMethodNoArgs) {
        s += "$self";
        first = false;
    }
    for (size_t i = 0; i < d.n; ++i) {
        if (!first) s += ", ";
        first = false;
        s += d.params[i].name;
        if (d.params[i].default_text) {
            s += '=';
            s += d.params[i].default_text;
        }
    }
    s += ')';
    return s;
}

const char* doc_text(const DeclView& d) noexcept {
    // build_doc and keep can throw bad_alloc; the literal "" has static storage.
    try {
        return keep(build_doc(d));
    } catch (...) {
        return "";
    }
}

const char* property_doc(const char* type, const char* doc, bool writable) noexcept {
    try {
        std::string out = type;
        // A read-only "float" with doc "Radius." gives "float, read-only: Radius."
        out += writable ? ": " : ", read-only: ";
        out += doc;
        std::string wrapped;
        wrap(wrapped, out, 0);
        while (!wrapped.empty() && wrapped.back() == '\n') wrapped.pop_back();
        return keep(std::move(wrapped));
    } catch (...) {
        return "";
    }
}

bool default_value(const char* text, bool* out) noexcept {
    if (!text) return false;
    // Only the exact texts "True" and "False" are accepted.
    if (std::strcmp(text, "True") == 0) *out = true;
    else if (std::strcmp(text, "False") == 0) *out = false;
    else return false;
    return true;
}

bool default_value(const char* text, double* out) noexcept {
    if (!text || !*text) return false;
    char* end = nullptr;
    // "1e-06" is accepted, and any trailing text makes the parse fail.
    double v = std::strtod(text, &end);
    if (*end) return false;
    *out = v;
    return true;
}

bool default_value(const char* text, int32_t* out) noexcept { return parse_integer(text, INT32_MIN, INT32_MAX, out); }
bool default_value(const char* text, uint32_t* out) noexcept { return parse_integer(text, 0, UINT32_MAX, out); }
bool default_value(const char* text, int64_t* out) noexcept { return parse_integer(text, LLONG_MIN, LLONG_MAX, out); }
// The value goes through strtoll, so uint64_t defaults are limited to 0 through LLONG_MAX.
bool default_value(const char* text, uint64_t* out) noexcept { return parse_integer(text, 0, LLONG_MAX, out); }

bool default_value(const char* text, std::string* out) noexcept {
    if (!text) return false;
    size_t n = std::strlen(text);
    // The quotes must match: "\"auto\"" gives auto, and a lone quote is refused by n < 2.
    if (n < 2 || (text[0] != '"' && text[0] != '\'') || text[n - 1] != text[0]) return false;
    try {
        // assign can throw, and the catch keeps the function noexcept.
        out->assign(text + 1, n - 2);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace ombrix::py
