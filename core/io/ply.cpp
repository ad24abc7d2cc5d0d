/*
 * Reads and writes PLY files as point clouds and triangle meshes. parse_header turns the text
 * header into elements and properties, and ply_body_may_fit bounds the body size before any array
 * is sized from a declared count. A VertexSink then fills the position, normal and colour arrays
 * of the "vertex" element, either in blocks of fixed-size binary rows or one value at a time
 * through a consumer handed to read_ply_data. The mesh reader also gathers face index lists into
 * one flat array and splits each polygon into triangles by ear clipping, under a test budget
 * shared by the whole read. The writers emit a header, then vertex rows with double coordinates
 * and uchar colours, then 3-index faces; probe_ply classifies a file from its header alone.
 */
#include "core/io/ply.h"

#include "core/numtext.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace ombrix::io {

namespace {

// Decodes the code point ending at s[end-1] (valid UTF-8 assumed); returns its byte length.
size_t last_code_point(std::string_view s, uint32_t* cp) {
    // Walks back over up to three continuation bytes (10xxxxxx) to the lead byte; for "a\xC2\xA0",
    // i stops at 0xC2 with len 2 and cp becomes 0xA0.
    size_t i = s.size() - 1, len = 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && len < 4) --i, ++len;
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + i);
    if (len == 1) *cp = u[0];
    else if (len == 2) *cp = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
    else if (len == 3) *cp = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
    else *cp = ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
    return len;
}

// Decodes the code point starting at s[0]; the caller must pass a non-empty, valid UTF-8 view,
// since the lead byte alone picks the length and the following bytes are read unchecked.
size_t first_code_point(std::string_view s, uint32_t* cp) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    if (u[0] < 0x80) {
        *cp = u[0];
        return 1;
    }
    // Lead bytes 0xC0-0xDF; continuation bytes cannot lead in valid UTF-8, so they never reach
    // this branch.
    if (u[0] < 0xE0) {
        *cp = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
        return 2;
    }
    if (u[0] < 0xF0) {
        *cp = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
        return 3;
    }
    *cp = ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
    return 4;
}

// Unicode White_Space.
bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Strips Unicode white space, not only ASCII, from both ends; each loop checks for empty first,
// because the code point helpers index into the view without a size check.
std::string_view trim_white_space(std::string_view s) {
    uint32_t cp;
    while (!s.empty()) {
        size_t n = first_code_point(s, &cp);
        if (!is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        size_t n = last_code_point(s, &cp);
        if (!is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

// Splits a header line into at most `max` tokens; returns how many.
size_t split_tokens(std::string_view line, std::string_view* tok, size_t max) {
    // Runs of characters accepted by is_separator split the tokens; the rest of a line past `max`
    // tokens is never looked at, so extra tokens are ignored.
    size_t n = 0, i = 0;
    while (n < max) {
        while (i < line.size() && is_separator(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        size_t s = i;
        while (i < line.size() && !is_separator(static_cast<unsigned char>(line[i]))) ++i;
        tok[n++] = line.substr(s, i - s);
    }
    return n;
}

// Unsigned decimal of at most 64 bits with an optional leading "+".
bool parse_count(std::string_view t, uint64_t* out) {
    // "+12" gives 12; "-1", "" and "+" fail, and any value above UINT64_MAX fails through the
    // overflow checks instead of wrapping.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
            return false;
    }
    *out = v;
    return true;
}

// Saturating helpers for the size bound.
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Reads a T from possibly unaligned bytes by memcpy; when `le` is false the bytes are reversed
// before the value is formed, so big-endian files decode on a little-endian host.
template <class T>
inline T load_value(const unsigned char* p, bool le) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (sizeof(T) > 1) {
        if (!le) {
            unsigned char b[sizeof(T)];
            std::memcpy(b, p, sizeof(T));
            std::reverse(b, b + sizeof(T));
            std::memcpy(&v, b, sizeof(T));
        }
    }
    return v;
}

// One-byte colour values divided by 255 once, for a lookup per value (the
// same quotients).
template <class T>
const double* colour_table() {
    // Only one-byte types get a table: 256 entries cover every byte value.
    static_assert(sizeof(T) == 1);
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int b = 0; b < 256; ++b) {
            const unsigned char raw = static_cast<unsigned char>(b);
            // Each byte is decoded as T, so for int8 a raw 0xFF gives -1/255 while for uint8 it
            // gives 1.0.
            t[raw] = static_cast<double>(load_value<T>(&raw, true)) / 255.0;
        }
        return t;
    }();
    return table.data();
}

template <class T, bool Le, bool Colour>
inline double decode_value(const unsigned char* src, [[maybe_unused]] const double* table) {
    // A one-byte colour is looked up; wider colour types are divided by 255 per value, and
    // non-colour values pass through unscaled.
    if constexpr (Colour && sizeof(T) == 1) {
        return table[*src];
    } else {
        const double v = static_cast<double>(load_value<T>(src, Le));
        return Colour ? v / 255.0 : v;
    }
}

template <class T, bool Le, bool Colour>
void decode_typed(double* dst, const unsigned char* src, size_t n, size_t stride) {
    const double* table = nullptr;
    if constexpr (Colour && sizeof(T) == 1) table = colour_table<T>();
    // dst advances by 3 doubles per row because it points into an array of Vec3, three contiguous
    // doubles, at one component.
    for (size_t i = 0; i < n; ++i, src += stride, dst += 3) *dst = decode_value<T, Le, Colour>(src, table);
}

// Three values of one type side by side in each row (x y z, nx ny nz, red
// green blue): one row's triple per step.
template <class T, bool Le, bool Colour>
void decode_triple(double* dst, const unsigned char* src, size_t n, size_t stride) {
    const double* table = nullptr;
    if constexpr (Colour && sizeof(T) == 1) table = colour_table<T>();
    // All three values are read before any is stored, one row's triple per step.
    for (size_t i = 0; i < n; ++i, src += stride, dst += 3) {
        const double a = decode_value<T, Le, Colour>(src, table);
        const double b = decode_value<T, Le, Colour>(src + sizeof(T), table);
        const double c = decode_value<T, Le, Colour>(src + 2 * sizeof(T), table);
        dst[0] = a;
        dst[1] = b;
        dst[2] = c;
    }
}

using ColumnDecoder = void (*)(double*, const unsigned char*, size_t, size_t);

// Maps the runtime flags to one of eight instantiations, so the per-value loop has no branches on
// type, byte order or colour scaling.
template <class T>
ColumnDecoder pick_decoder(bool triple, bool colour, bool le) {
    if (triple) {
        if (le) return colour ? decode_triple<T, true, true> : decode_triple<T, true, false>;
        return colour ? decode_triple<T, false, true> : decode_triple<T, false, false>;
    }
    if (le) return colour ? decode_typed<T, true, true> : decode_typed<T, true, false>;
    return colour ? decode_typed<T, false, true> : decode_typed<T, false, false>;
}

// The decoder of one property (or of a triple of them), `stride` bytes apart,
// into every third double of its destination.
ColumnDecoder column_decoder(PlyType t, bool triple, bool colour, bool le) {
    switch (t) {
        case PlyType::Int8: return pick_decoder<int8_t>(triple, colour, le);
        case PlyType::UInt8: return pick_decoder<uint8_t>(triple, colour, le);
        case PlyType::Int16: return pick_decoder<int16_t>(triple, colour, le);
        case PlyType::UInt16: return pick_decoder<uint16_t>(triple, colour, le);
        case PlyType::Int32: return pick_decoder<int32_t>(triple, colour, le);
        case PlyType::UInt32: return pick_decoder<uint32_t>(triple, colour, le);
        case PlyType::Float32: return pick_decoder<float>(triple, colour, le);
        case PlyType::Float64: return pick_decoder<double>(triple, colour, le);
    }
    // Not reached for the eight listed types.
    return nullptr;
}

// Where vertex properties go: kind 0 none, 1 position, 2 normal, 3 colour.
struct VertexTarget {
    // comp is the component, 0 to 2, within the chosen array.
    uint8_t kind = 0;
    uint8_t comp = 0;
};

// Fills positions, normals and colours of the chosen vertex element. A binary
// element of fixed-size rows is decoded row by row into reserved arrays (no
// zero fill, one pass); otherwise the arrays start zeroed and take values one
// at a time.
struct VertexSink {
    // Index of the vertex element in the header; SIZE_MAX until setup succeeds, so wants() matches
    // no element before then.
    size_t element = SIZE_MAX;
    std::vector<VertexTarget> targets;
    // Indexed by target kind: slot 0 stays null, 1 positions, 2 normals, 3 colours.
    std::vector<Vec3>* arrays[4] = {nullptr, nullptr, nullptr, nullptr};
    // Raw double pointers used by store; setup sets them only outside row mode, where the arrays
    // are already at full size.
    double* bases[4] = {nullptr, nullptr, nullptr, nullptr};
    // True for binary bodies with no list property, where each row has the same byte size.
    bool row_mode = false;
    const PlyElement* el = nullptr;

    // Chooses the vertex element and sizes the arrays; false when unusable.
    bool setup(const PlyHeader& h, std::vector<Vec3>& points, std::vector<Vec3>& normals, std::vector<Vec3>& colors) {
        // Returns false with el possibly set when the element has no "x" or no rows;
        // prepare_vertices re-derives which reason applies.
        auto e = find_element(h, "vertex");
        if (!e) return false;
        el = &h.elements[*e];
        if (!find_prop(el->properties, "x") || el->count == 0) return false;
        element = *e;
        arrays[1] = &points;
        // Normals and colours are filled only when "nx" and "red" exist; without "red", properties
        // "green" and "blue" get kind 0 and are dropped.
        if (find_prop(el->properties, "nx")) arrays[2] = &normals;
        if (find_prop(el->properties, "red")) arrays[3] = &colors;
        row_mode = !h.ascii;
        for (const PlyProperty& p : el->properties)
            if (p.is_list) row_mode = false;
        for (int k = 1; k < 4; ++k) {
            if (!arrays[k]) continue;
            // Row mode only reserves, so fixed_rows appends and no zero fill is paid; the other
            // mode zero-fills so that missing components read as 0.
            if (row_mode) {
                arrays[k]->clear();
                arrays[k]->reserve(el->count);
            } else {
                arrays[k]->assign(el->count, Vec3{0.0, 0.0, 0.0});
                bases[k] = arrays[k]->data()->data();
            }
        }
        static const char* const names[3][3] = {{"x", "y", "z"}, {"nx", "ny", "nz"}, {"red", "green", "blue"}};
        targets.resize(el->properties.size());
        for (size_t k = 0; k < el->properties.size(); ++k) {
            // A property matches by exact name; two properties with the same name get the same
            // target, and the later store overwrites the earlier.
            for (uint8_t kind = 0; kind < 3; ++kind)
                for (uint8_t c = 0; c < 3; ++c)
                    if (el->properties[k].name == names[kind][c] && arrays[kind + 1])
                        targets[k] = {uint8_t(kind + 1), c};
        }
        return true;
    }

    // Colours arrive as raw values and are scaled here by 1/255; for example red = 255 stores 1.0.
    inline void store(uint64_t row, size_t prop, double v) const {
        const VertexTarget t = targets[prop];
        if (t.kind == 0) return;
        if (t.kind == 3) v = v / 255.0;
        bases[t.kind][row * 3 + t.comp] = v;
    }

    // Decodes `count` rows of the vertex element starting at `u` (bounds
    // already checked by the walker). Rows go through a small block buffer one
    // property at a time, so the type dispatch happens once per block, and are
    // then appended to the reserved arrays.
    bool fixed_rows(size_t e, const unsigned char* u, uint64_t count, bool le) const {
        // Declines any other element and any list-bearing or ascii element, leaving those to the
        // per-value path.
        if (e != element || !row_mode) return false;
        struct Op {
            size_t offset;
            ColumnDecoder decode;
            VertexTarget t;
        };
        std::vector<Op> ops;
        std::vector<size_t> offsets(el->properties.size());
        // Row stride is the sum of property sizes; float x y z then uchar red green blue gives
        // offsets 0, 4, 8, 12, 13, 14 and a stride of 15.
        size_t stride = 0;
        for (size_t k = 0; k < el->properties.size(); ++k) {
            offsets[k] = stride;
            stride += ply_type_size(el->properties[k].value_type);
        }
        // Components the ops write; a block is zeroed only when some array has
        // a component no property fills.
        bool covered[4][3] = {};
        for (size_t k = 0; k < el->properties.size(); ++k) {
            const VertexTarget t = targets[k];
            if (!t.kind) continue;
            const PlyType type = el->properties[k].value_type;
            // Three properties of one type in a row filling components 0, 1, 2 of
            // one array (each component filled by no other property) decode as one.
            bool triple = t.comp == 0 && k + 2 < el->properties.size();
            for (size_t d = 1; triple && d < 3; ++d) {
                const VertexTarget u = targets[k + d];
                triple = u.kind == t.kind && u.comp == d && el->properties[k + d].value_type == type;
            }
            // A triple is dropped when any property outside it targets the same array, so a
            // duplicate "y" keeps its per-property order of writes.
            if (triple)
                for (size_t m = 0; m < el->properties.size(); ++m)
                    if ((m < k || m > k + 2) && targets[m].kind == t.kind) triple = false;
            // In the example layout this yields two ops: a float triple at offset 0 for positions
            // and a uchar triple at 12 for colours.
            ops.push_back({offsets[k], column_decoder(type, triple, t.kind == 3, le), t});
            covered[t.kind][t.comp] = true;
            if (triple) {
                covered[t.kind][1] = covered[t.kind][2] = true;
                k += 2;
            }
        }
        // With x and y but no z, covered[1][2] stays false and every block is zeroed, so z reads
        // as 0 as in the per-value path.
        bool zero_fill = false;
        for (int k = 1; k < 4; ++k)
            if (arrays[k] && !(covered[k][0] && covered[k][1] && covered[k][2])) zero_fill = true;
        constexpr size_t kBlock = 256;
        // The block holds 256 Vec3 per kind, with positions at [0,256), normals at [256,512) and
        // colours at [512,768).
        std::vector<Vec3> block(3 * kBlock);
        for (uint64_t start = 0; start < count; start += kBlock) {
            checkpoint();
            // The last block may be partial; for 600 rows the blocks hold 256, 256 and 88.
            const size_t nb = static_cast<size_t>(std::min<uint64_t>(kBlock, count - start));
            if (zero_fill) std::fill(block.begin(), block.end(), Vec3{0.0, 0.0, 0.0});
            const unsigned char* rows = u + start * stride;
            for (const Op& op : ops) {
                // Points at the component of the first row in this kind's slice of the block.
                double* dst = block[(op.t.kind - 1) * kBlock].data() + op.t.comp;
                op.decode(dst, rows + op.offset, nb, stride);
            }
            for (int k = 1; k < 4; ++k)
                if (arrays[k]) {
                    const Vec3* b = block.data() + (k - 1) * kBlock;
                    // Only the nb decoded rows are appended, so a partial block leaves no stale
                    // rows behind.
                    arrays[k]->insert(arrays[k]->end(), b, b + nb);
                }
        }
        return true;
    }
};

// Reads the header and the vertex arrays common to both readers.
Status prepare_vertices(std::string_view bytes, const PlyHeader& h, VertexSink& sink, std::vector<Vec3>& points,
                        std::vector<Vec3>& normals, std::vector<Vec3>& colors) {
    // The arrays are sized from the declared count only once the body is known
    // to be large enough to hold every declared value.
    if (!ply_body_may_fit(bytes, h))
        return fail("the body (" + std::to_string(bytes.size() - std::min(bytes.size(), h.body_offset)) +
                    " bytes) is too short for the elements the header declares");
    // Setup runs after the size bound, since it allocates el->count entries per array.
    if (sink.setup(h, points, normals, colors)) return {};
    // Failure of setup is split into its three causes for the message.
    auto v = find_element(h, "vertex");
    if (!v) return fail("no 'vertex' element");
    if (!find_prop(h.elements[*v].properties, "x")) return fail("the vertex element has no 'x' property");
    return fail("the vertex element has no rows");
}

}  // namespace

// Accepts both the classic and the sized type names.
std::optional<PlyType> ply_type_from_name(std::string_view n) {
    if (n == "char" || n == "int8") return PlyType::Int8;
    if (n == "uchar" || n == "uint8") return PlyType::UInt8;
    if (n == "short" || n == "int16") return PlyType::Int16;
    if (n == "ushort" || n == "uint16") return PlyType::UInt16;
    if (n == "int" || n == "int32") return PlyType::Int32;
    if (n == "uint" || n == "uint32") return PlyType::UInt32;
    if (n == "float" || n == "float32") return PlyType::Float32;
    if (n == "double" || n == "float64") return PlyType::Float64;
    return std::nullopt;
}

// Lines must end in LF; a trailing CR is dropped, so CRLF headers parse. Text with no end_header
// line fails once no LF is left.
Result<PlyHeader> parse_header(std::string_view bytes) {
    PlyHeader h;
    bool have_format = false;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) return fail("missing line feed in header");
        std::string_view line = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        // Validation must precede trimming, because the code point helpers assume valid UTF-8.
        if (!is_valid_utf8(line)) return fail("header line is not UTF-8");
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first line may differ by surrounding Unicode white space; "ply" must be its
        // sole content.
        if (first) {
            if (trim_white_space(line) != "ply") return fail("not a PLY file");
            first = false;
            continue;
        }
        // Five tokens cover the longest form, "property list <count type> <value type> <name>".
        std::string_view tok[5];
        size_t n = split_tokens(line, tok, 5);
        // Blank lines are skipped.
        if (n == 0) continue;
        const std::string_view kw = tok[0];
        if (kw == "format") {
            if (n < 2) return fail("missing format");
            if (tok[1] == "ascii") {
                h.ascii = true;
                h.little_endian = true;
            } else if (tok[1] == "binary_little_endian") {
                h.ascii = false;
                h.little_endian = true;
            } else if (tok[1] == "binary_big_endian") {
                h.ascii = false;
                h.little_endian = false;
            } else {
                return fail("bad format");
            }
            have_format = true;
        } else if (kw == "element") {
            if (n < 3) return fail("missing element tokens");
            PlyElement el;
            el.name = std::string(tok[1]);
            // A negative, signed, non-numeric or overflowing count fails here.
            if (!parse_count(tok[2], &el.count)) return fail("invalid element count");
            h.elements.push_back(std::move(el));
        } else if (kw == "property") {
            // Properties attach to the most recent element.
            if (h.elements.empty()) return fail("property before any element");
            PlyProperty pr;
            if (n >= 2 && tok[1] == "list") {
                if (n < 5) return fail("missing property tokens");
                auto ct = ply_type_from_name(tok[2]);
                auto vt = ply_type_from_name(tok[3]);
                if (!ct || !vt) return fail("bad type name");
                pr.is_list = true;
                pr.count_type = *ct;
                pr.value_type = *vt;
                pr.name = std::string(tok[4]);
            } else {
                if (n < 3) return fail("missing property tokens");
                auto vt = ply_type_from_name(tok[1]);
                if (!vt) return fail("bad type name");
                pr.value_type = *vt;
                pr.name = std::string(tok[2]);
            }
            h.elements.back().properties.push_back(std::move(pr));
        } else if (kw == "end_header") {
            if (!have_format) return fail("end_header without format");
            // The body starts right after the LF of end_header. A later format line overrides an
            // earlier one.
            h.body_offset = pos;
            return h;
        }
        // "comment", "obj_info" and unknown keywords: ignored.
    }
}

// Returns the first match, so a duplicate name is found at its first position.
std::optional<size_t> find_prop(const std::vector<PlyProperty>& properties, std::string_view name) {
    for (size_t i = 0; i < properties.size(); ++i)
        if (properties[i].name == name) return i;
    return std::nullopt;
}

std::optional<size_t> find_element(const PlyHeader& header, std::string_view name) {
    for (size_t i = 0; i < header.elements.size(); ++i)
        if (header.elements[i].name == name) return i;
    return std::nullopt;
}

// Gives a lower bound on the body size. Binary rows need each value's size, counting only the
// count of a list, since a list may be empty; ascii values need at least one digit and one
// separator.
bool ply_body_may_fit(std::string_view bytes, const PlyHeader& h) {
    if (h.body_offset > bytes.size()) return false;
    const uint64_t body = bytes.size() - h.body_offset;
    uint64_t need = 0;
    for (const PlyElement& el : h.elements) {
        // Elements with no rows or no properties add no bytes.
        if (el.count == 0 || el.properties.empty()) continue;
        uint64_t row = 0;
        for (const PlyProperty& p : el.properties) {
            if (h.ascii) row += 2;  // a token and a separator
            else row += ply_type_size(p.is_list ? p.count_type : p.value_type);
        }
        // Saturating arithmetic makes an absurd count give UINT64_MAX rather than wrap to a small
        // need that would pass.
        need = sat_add(need, sat_mul(el.count, row));
    }
    // 100 vertices of three ascii properties need 100·6 − 1 = 599 bytes; in binary float they need
    // 1200.
    if (h.ascii && need > 0) need -= 1;  // the last token needs no separator
    return need <= body;
}

// The consumer forwards vertex values to the sink and ignores the list item and length arguments.
Result<PointCloud> read_point_cloud_from_ply_file(std::string_view bytes) {
    auto hr = parse_header(bytes);
    if (!hr) return fail(hr.error());
    const PlyHeader& h = *hr;
    PointCloud cloud;
    VertexSink sink;
    if (Status s = prepare_vertices(bytes, h, sink, cloud.points, cloud.normals, cloud.colors); !s)
        return fail(s.error());
    struct Consumer {
        const VertexSink& s;
        bool wants(size_t e) const { return e == s.element; }
        bool fixed_rows(size_t e, const unsigned char* u, uint64_t n, bool le) const {
            return s.fixed_rows(e, u, n, le);
        }
        // Values of properties without a target are dropped inside store.
        bool operator()(size_t e, uint64_t row, size_t prop, uint64_t, uint64_t, double v) const {
            s.store(row, prop, v);
            return true;
        }
    } consumer{sink};
    if (!read_ply_data(bytes, h, consumer)) return fail("the body holds a value that is missing or not a number");
    return cloud;
}

Result<TriangleMesh> read_triangle_mesh_from_ply_file(std::string_view bytes) {
    auto hr = parse_header(bytes);
    if (!hr) return fail(hr.error());
    const PlyHeader& h = *hr;
    TriangleMesh mesh;
    VertexSink sink;
    if (Status s = prepare_vertices(bytes, h, sink, mesh.vertices, mesh.vertex_normals, mesh.vertex_colors); !s)
        return fail(s.error());
    // SIZE_MAX means no usable face data; wants() then matches only the vertex element.
    size_t face_el = SIZE_MAX, face_prop = SIZE_MAX;
    if (auto f = find_element(h, "face")) {
        auto p = find_prop(h.elements[*f].properties, "vertex_indices");
        // Both names are accepted, with "vertex_indices" preferred.
        if (!p) p = find_prop(h.elements[*f].properties, "vertex_index");
        if (p) {
            face_el = *f;
            face_prop = *p;
        }
    }
    // Polygons kept flat: corners of all polygons, and where each one ends.
    std::vector<uint32_t> corners;
    std::vector<size_t> ends;
    struct Consumer {
        const VertexSink& s;
        size_t face_el, face_prop;
        std::vector<uint32_t>& corners;
        std::vector<size_t>& ends;
        bool wants(size_t e) const { return e == s.element || e == face_el; }
        bool fixed_rows(size_t e, const unsigned char* u, uint64_t n, bool le) const {
            return s.fixed_rows(e, u, n, le);
        }
        // Called with item 0 at a list start and items 1..len for its values.
        bool operator()(size_t e, uint64_t row, size_t prop, uint64_t item, uint64_t len, double v) {
            if (e == s.element) s.store(row, prop, v);
            if (e != face_el || prop != face_prop) return true;
            // Cuts corners back to the end of the last finished polygon, so an empty list (len 0)
            // records no polygon and partial corners are dropped.
            if (item == 0) {
                corners.resize(ends.empty() ? 0 : ends.back());
                return true;
            }
            // Finite, not negative (negative zero is fine), whole, 32-bit.
            if (!(v >= 0.0 && v <= 4294967295.0) || std::trunc(v) != v) return false;
            corners.push_back(static_cast<uint32_t>(v));
            // The polygon is recorded only after its last index.
            if (item == len) ends.push_back(corners.size());
            return true;
        }
    } consumer{sink, face_el, face_prop, corners, ends};
    if (!read_ply_data(bytes, h, consumer))
        return fail("the body holds a value that is missing or not a number, or a face index that is not a whole number");
    // Ear tests allowed for the whole read: generous for real meshes, and a
    // bound on the time a hostile polygon can take.
    uint64_t budget = (uint64_t{1} << 27) + 128 * static_cast<uint64_t>(bytes.size());
    // A 1 MiB file allows 2^27 + 128·2^20 = 2^28 ear tests in all. start is where the next
    // polygon's corners begin in corners.
    size_t start = 0;
    mesh.triangles.reserve(ends.size());
    for (size_t f = 0; f < ends.size(); ++f) {
        const size_t end = ends[f];
        // Each polygon spans corners[start, end), and the budget carries over between polygons.
        if (!triangulate_polygon(corners.data() + start, end - start, mesh.vertices, mesh.triangles, budget))
            return fail("polygon " + std::to_string(f) +
                        " cannot be split into triangles (fewer than 3 corners, a missing vertex, or collinear "
                        "or folded corners)");
        start = end;
    }
    return mesh;
}

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& u, const Vec3& v) {
    return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}

// Crossing-number test in the x-y plane against the triangle's three edges.
bool inside_xy(const Vec3& V, const Vec3& a, const Vec3& b, const Vec3& c) {
    // Uses the half-open rule on y, so a vertex shared by two edges is counted once, and the
    // division runs only when the edge spans V's y, so W[1] − U[1] is nonzero.
    const Vec3* edges[3][2] = {{&a, &b}, {&b, &c}, {&c, &a}};
    bool odd = false;
    for (auto& e : edges) {
        const Vec3& U = *e[0];
        const Vec3& W = *e[1];
        if (((U[1] <= V[1] && V[1] < W[1]) || (W[1] <= V[1] && V[1] < U[1])) &&
            V[0] > ((V[1] - U[1]) * (W[0] - U[0])) / (W[1] - U[1]) + U[0])
            odd = !odd;
    }
    return odd;
}

// The corners were checked below P.size(), which comes from a vector of points.
Vec3i tri(uint32_t a, uint32_t b, uint32_t c) {
    return {static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c)};
}

}  // namespace

// Ear-clips polygon `corners` into `out`; triangles may already be appended when it fails later,
// and every ear test and containment test costs one unit of the shared budget.
Status triangulate_polygon(const uint32_t* corners, size_t m, const std::vector<Vec3>& P, std::vector<Vec3i>& out,
                           uint64_t& budget) {
    if (m < 3) return fail("fewer than 3 corners");
    // Every index is checked before P is read.
    for (size_t k = 0; k < m; ++k)
        if (corners[k] >= P.size()) return fail("a corner index out of range");
    // A triangle is emitted as given, with no orientation or degeneracy test.
    if (m == 3) {
        out.push_back(tri(corners[0], corners[1], corners[2]));
        return {};
    }
    std::vector<uint32_t> q(corners, corners + m);
    Vec3 N{0.0, 0.0, 0.0};
    // Sums the cross products at each corner, wrapping around; for a convex polygon in the x-y
    // plane listed counterclockwise, N points along +z.
    for (size_t k = 1; k <= m; ++k) {
        const Vec3& A = P[q[k - 1]];
        const Vec3& B = P[q[k % m]];
        const Vec3& C = P[q[(k + 1) % m]];
        Vec3 t = cross(sub(B, A), sub(C, B));
        N[0] += t[0];
        N[1] += t[1];
        N[2] += t[2];
    }
    double s = (N[0] * N[0] + N[1] * N[1]) + N[2] * N[2];
    double root = std::sqrt(s);
    // A zero, infinite or NaN length, as for collinear corners, leaves no orientation to test
    // against.
    if (s == 0.0 || std::isinf(root) || std::isnan(root)) return fail("no polygon normal");
    double inv = 1.0 / root;
    N = {N[0] * inv, N[1] * inv, N[2] * inv};
    for (;;) {
        bool found = false;
        // Tries middle corners q[1] to q[m−2] in order; triples that wrap past the end of q are
        // not tried.
        for (size_t i = 1; i + 1 < m; ++i) {
            if (budget == 0) return fail("ear test budget spent");
            --budget;
            const uint32_t a = q[i - 1], b = q[i], c = q[i + 1];
            const Vec3 &Pa = P[a], &Pb = P[b], &Pc = P[c];
            Vec3 t = cross(sub(Pb, Pa), sub(Pc, Pb));
            double d = (t[0] * N[0] + t[1] * N[1]) + t[2] * N[2];
            // A corner turning against N, or a NaN turn, is not an ear.
            if (!(d > 0)) continue;
            bool blocked = false;
            // Each corner that is not part of the candidate triple is tested for lying inside it,
            // on x and y only.
            for (size_t j = 0; j < m && !blocked; ++j) {
                if (j + 1 == i || j == i || j == i + 1) continue;
                if (budget == 0) return fail("ear test budget spent");
                --budget;
                blocked = inside_xy(P[q[j]], Pa, Pb, Pc);
            }
            if (blocked) continue;
            out.push_back(tri(a, b, c));
            // Square 0,1,2,3 counterclockwise: ear (0,1,2) is cut, q becomes {0,2,3}, and the next
            // step emits (0,2,3).
            q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
            --m;
            if (m == 3) {
                out.push_back(tri(q[0], q[1], q[2]));
                return {};
            }
            found = true;
            break;
        }
        // A full pass with no ear fails, so the loop cannot spin forever.
        if (!found) return fail("no ear left");
    }
}

// end_value receives `last`, which marks the row's final value.
void PlyWriter::ascii_double(double v, bool last) {
    append_format_g(out_, v);
    end_value(last);
}

void PlyWriter::ascii_uint(uint32_t v, bool last) {
    // Twelve chars are enough, since a uint32 has at most 10 digits.
    char b[12];
    auto r = std::to_chars(b, b + sizeof(b), v);
    out_.append(b, r.ptr);
    end_value(last);
}

namespace {


// A null ntri writes no face element, which is how point clouds are written.
void write_header(std::string& out, bool ascii, size_t nv, bool normals, bool colors, const size_t* ntri) {
    out += "ply\n";
    out += ascii ? "format ascii 1.0\n" : "format binary_little_endian 1.0\n";
    out += "comment Created by ombrix\n";
    out += "element vertex " + std::to_string(nv) + "\n";
    // Coordinates and normals are always written as double and colours as uchar.
    out += "property double x\nproperty double y\nproperty double z\n";
    if (normals) out += "property double nx\nproperty double ny\nproperty double nz\n";
    if (colors) out += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (ntri) {
        out += "element face " + std::to_string(*ntri) + "\n";
        out += "property list uchar uint vertex_indices\n";
    }
    out += "end_header\n";
}

void write_vertices(PlyWriter& w, bool ascii, std::string& out, const std::vector<Vec3>& pts,
                    const std::vector<Vec3>* normals, const std::vector<Vec3>* colors) {
    if (!ascii) {
        // Binary rows are assembled whole (the same bytes the writer's
        // per-value calls produce) and appended once each.
        char row[51];
        // Rows are 24, 48 or 51 bytes, written in host byte order with no swap.
        for (size_t i = 0; i < pts.size(); ++i) {
            // Runs every 4096 rows, starting with row 0.
            if ((i & 0xfff) == 0) checkpoint();
            size_t n = 24;
            std::memcpy(row, pts[i].data(), 24);
            if (normals) {
                std::memcpy(row + n, (*normals)[i].data(), 24);
                n += 24;
            }
            if (colors) {
                const Vec3& c = (*colors)[i];
                for (int k = 0; k < 3; ++k) row[n++] = static_cast<char>(ply_color_byte(c[k]));
            }
            out.append(row, n);
        }
        return;
    }
    for (size_t i = 0; i < pts.size(); ++i) {
        if ((i & 0xfff) == 0) checkpoint();
        const Vec3& p = pts[i];
        w.write_double(p[0], false);
        w.write_double(p[1], false);
        // The last value of a row depends on which optional groups follow.
        w.write_double(p[2], !normals && !colors);
        if (normals) {
            const Vec3& n = (*normals)[i];
            w.write_double(n[0], false);
            w.write_double(n[1], false);
            w.write_double(n[2], !colors);
        }
        if (colors) {
            const Vec3& c = (*colors)[i];
            w.write_uchar(ply_color_byte(c[0]), false);
            w.write_uchar(ply_color_byte(c[1]), false);
            w.write_uchar(ply_color_byte(c[2]), true);
        }
    }
}

size_t reserve_size(bool ascii, size_t nv, bool normals, bool colors, size_t ntri) {
    // Binary sizes are exact per vertex; 80 is an ascii estimate, and 16 per triangle covers a
    // 13-byte binary face.
    size_t per_vertex = ascii ? 80 : 24 + (normals ? 24 : 0) + (colors ? 3 : 0);
    return per_vertex * nv + 16 * ntri + 64 + 256;  // + header
}

}  // namespace

std::string write_point_cloud_to_ply(const PointCloud& cloud, bool ascii) {
    const size_t n = cloud.points.size();
    // Normals and colours are written only when there is exactly one per point.
    const bool normals = n > 0 && cloud.normals.size() == n;
    const bool colors = n > 0 && cloud.colors.size() == n;
    std::string out;
    out.reserve(reserve_size(ascii, n, normals, colors, 0));
    write_header(out, ascii, n, normals, colors, nullptr);
    PlyWriter w(out, ascii);
    write_vertices(w, ascii, out, cloud.points, normals ? &cloud.normals : nullptr, colors ? &cloud.colors : nullptr);
    return out;
}

std::string write_triangle_mesh_to_ply(const TriangleMesh& mesh, bool ascii, bool write_normals, bool write_colors) {
    const size_t n = mesh.vertices.size();
    // The write flags still need one normal or colour per vertex; otherwise that group is left
    // out.
    const bool normals = write_normals && mesh.vertex_normals.size() == n;
    const bool colors = write_colors && mesh.vertex_colors.size() == n;
    const size_t nt = mesh.triangles.size();
    std::string out;
    out.reserve(reserve_size(ascii, n, normals, colors, nt));
    write_header(out, ascii, n, normals, colors, &nt);
    PlyWriter w(out, ascii);
    write_vertices(w, ascii, out, mesh.vertices, normals ? &mesh.vertex_normals : nullptr,
                   colors ? &mesh.vertex_colors : nullptr);
    // Each face is written as a list of length 3 with its indices cast to uint32.
    for (const Vec3i& t : mesh.triangles) {
        w.write_uchar(3, false);
        w.write_uint(static_cast<uint32_t>(t[0]), false);
        w.write_uint(static_cast<uint32_t>(t[1]), false);
        w.write_uint(static_cast<uint32_t>(t[2]), true);
    }
    return out;
}

// Refuses an empty cloud, while an empty mesh is still written.
Result<std::string> write_ply_cloud(const PointCloud& cloud, const WriteOptions& o) {
    if (cloud.points.empty()) return fail("the cloud has no points");
    return write_point_cloud_to_ply(cloud, o.ascii);
}

Result<std::string> write_ply_mesh(const TriangleMesh& mesh, const WriteOptions& o) {
    return write_triangle_mesh_to_ply(mesh, o.ascii, o.normals, o.colors);
}

// Never fails: a bad header gives ContentsUnknown, and a usable face element outranks the vertex
// element.
FileGeometry probe_ply(std::string_view bytes) {
    auto h = parse_header(bytes);
    if (!h) return FileGeometry::ContentsUnknown;
    FileGeometry g = FileGeometry::ContentsUnknown;
    if (auto v = find_element(*h, "vertex"); v && h->elements[*v].count > 0) g = FileGeometry::ContainsPoints;
    if (auto f = find_element(*h, "face")) {
        const PlyElement& el = h->elements[*f];
        if (el.count > 0 && (find_prop(el.properties, "vertex_indices") || find_prop(el.properties, "vertex_index")))
            g = FileGeometry::ContainsTriangles;
    }
    return g;
}

}  // namespace ombrix::io
