/*
 * Reads and writes PCD point clouds. read_pcd_file parses the text header with parse_pcd_header,
 * uses layout_of to map the x/y/z, normal and packed-colour fields to their byte offsets, then
 * dispatches on DATA. Ascii bodies are tokenised line by line. Binary bodies (one point after
 * another) and binary_compressed bodies (LZF-packed, with each field's values stored together)
 * both feed decode_fields and differ only in where each field starts and in its stride. Each
 * reader checks the body's length against the header's point count before size_arrays sizes and
 * zero-fills the output. write_pcd_cloud builds the matching header and writes any of the three
 * layouts.
 */
#include "core/io/pcd.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <memory>

#include "core/interrupt.h"
#include "core/io/lzf.h"
#include "core/io/numparse.h"
#include "core/io/numwrite.h"
#include "core/io/ply.h"
#include "core/io/reason.h"
#include "core/io/textlines.h"

namespace ombrix::io {

namespace {

std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> out;
    split_tokens(line, out);
    return out;
}

bool parse_u64(std::string_view t, uint64_t* out) {
    if (t.empty()) return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// PCD sizes allowed per TYPE are 4 or 8 bytes for floats and 1, 2, 4 or 8 for integers; this also
// rejects SIZE 0.
bool valid_type(char type, uint32_t size) {
    if (type == 'F') return size == 4 || size == 8;
    if (type == 'I' || type == 'U') return size == 1 || size == 2 || size == 4 || size == 8;
    return false;
}

// One value of a field from the front of `p` (little-endian, as the tools write).
double load_value(char type, uint32_t size, const unsigned char* p) {
    // The argument only selects the width and type; memcpy reads the bytes whatever their
    // alignment.
    auto get = [p](auto v) {
        std::memcpy(&v, p, sizeof(v));
        return v;
    };
    if (type == 'F') return size == 4 ? static_cast<double>(get(float{})) : get(double{});
    if (type == 'I') {
        switch (size) {
            case 1: return get(int8_t{});
            case 2: return get(int16_t{});
            case 4: return get(int32_t{});
            default: return static_cast<double>(get(int64_t{}));
        }
    }
    switch (size) {
        case 1: return get(uint8_t{});
        case 2: return get(uint16_t{});
        case 4: return get(uint32_t{});
        default: return static_cast<double>(get(uint64_t{}));
    }
}

template <class T>
void decode_typed(double* dst, const unsigned char* src, uint64_t n, size_t stride) {
    // dst steps by 3 doubles, so it lands on the same component of consecutive Vec3s, which is how
    // decode_fields aims it at one coordinate.
    for (uint64_t i = 0; i < n; ++i, src += stride, dst += 3) {
        T v;
        std::memcpy(&v, src, sizeof(T));
        *dst = static_cast<double>(v);
    }
}

// n values `stride` bytes apart into every third double of dst.
void decode_column(const PcdField& f, double* dst, const unsigned char* src, uint64_t n, size_t stride) {
    // Floats take the typed loops. Integer types go through load_value, which switches on type and
    // size for every value.
    if (f.type == 'F' && f.size == 4) return decode_typed<float>(dst, src, n, stride);
    if (f.type == 'F') return decode_typed<double>(dst, src, n, stride);
    for (uint64_t i = 0; i < n; ++i, src += stride, dst += 3) *dst = load_value(f.type, f.size, src);
}

// Packed colour 0x00RRGGBB (an alpha byte above is ignored) into three components.
void store_color(Vec3& c, uint32_t packed) {
    // Scales each byte to 0-1; for example 0x00FF8000 gives (1, 128/255 ≈ 0.502, 0).
    c = {static_cast<double>((packed >> 16) & 0xff) / 255.0, static_cast<double>((packed >> 8) & 0xff) / 255.0,
         static_cast<double>(packed & 0xff) / 255.0};
}

// Reads the four bytes as an integer whatever the field's TYPE, so the float bits of a TYPE F
// colour field are taken as the packed value.
void decode_colors(Vec3* colors, const unsigned char* src, uint64_t n, size_t stride) {
    for (uint64_t i = 0; i < n; ++i, src += stride) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        store_color(colors[i], v);
    }
}

// Where the fields go.
struct Layout {
    // SIZE_MAX marks a component or colour that has no field.
    size_t xyz[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    size_t normal[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    size_t color = SIZE_MAX;
    std::vector<uint64_t> offset;  // byte offset of each field within a point
};

Result<Layout> layout_of(const PcdHeader& h) {
    // Offsets accumulate each field's SIZE x COUNT: fields x y z rgb, all SIZE 4 COUNT 1, give
    // offsets 0, 4, 8 and 12. When a name repeats, the first field with that name is used.
    Layout L;
    static const char* const names[2][3] = {{"x", "y", "z"}, {"normal_x", "normal_y", "normal_z"}};
    uint64_t off = 0;
    for (size_t k = 0; k < h.fields.size(); ++k) {
        const PcdField& f = h.fields[k];
        L.offset.push_back(off);
        off += uint64_t{f.size} * f.count;
        for (int c = 0; c < 3; ++c) {
            if (f.name == names[0][c] && L.xyz[c] == SIZE_MAX) L.xyz[c] = k;
            if (f.name == names[1][c] && L.normal[c] == SIZE_MAX) L.normal[c] = k;
        }
        if ((f.name == "rgb" || f.name == "rgba") && L.color == SIZE_MAX) {
            // Only a four-byte field can hold a packed 0x00RRGGBB colour.
            if (f.size != 4) return fail("field '" + f.name + "' has SIZE " + std::to_string(f.size) + ", a packed colour takes 4");
            L.color = k;
        }
    }
    if (L.xyz[0] == SIZE_MAX || L.xyz[1] == SIZE_MAX || L.xyz[2] == SIZE_MAX) return fail("PCD file has no x, y and z fields");
    return L;
}

// Only normal_x decides whether normals are stored. Each other normal component is filled only
// when its own field exists, and stays zero otherwise.
bool has_normals(const Layout& L) { return L.normal[0] != SIZE_MAX; }

void size_arrays(const Layout& L, uint64_t n, PointCloud& cloud) {
    // The arrays are zero-filled, so any component without a field reads as 0.
    cloud.points.assign(n, Vec3{0.0, 0.0, 0.0});
    if (has_normals(L)) cloud.normals.assign(n, Vec3{0.0, 0.0, 0.0});
    if (L.color != SIZE_MAX) cloud.colors.assign(n, Vec3{0.0, 0.0, 0.0});
}

// Decodes every mapped field; field k's first value of point i is at
// base + field_start(k) + i * stride(k). Points go in blocks so that the
// column passes over one block stay in cache: one pass over the whole body
// per field would stream it from memory seven times.
template <class Start, class Stride>
void decode_fields(const PcdHeader& h, const Layout& L, const unsigned char* base, Start field_start,
                   Stride stride, PointCloud& cloud) {
    // Blocks hold 4096 points, and checkpoint() runs after each block.
    constexpr uint64_t kBlock = 4096;
    const uint64_t n = h.points;
    for (uint64_t start = 0; start < n; start += kBlock) {
        const uint64_t nb = std::min(kBlock, n - start);
        // out.data()[start].data() + c is component c of the block's first point; the source
        // starts at the field's first value plus start strides.
        auto column = [&](size_t k, std::vector<Vec3>& out, int c) {
            decode_column(h.fields[k], out.data()[start].data() + c, base + field_start(k) + start * stride(k), nb,
                          stride(k));
        };
        for (int c = 0; c < 3; ++c) {
            column(L.xyz[c], cloud.points, c);
            if (has_normals(L) && L.normal[c] != SIZE_MAX) column(L.normal[c], cloud.normals, c);
        }
        if (L.color != SIZE_MAX)
            decode_colors(cloud.colors.data() + start, base + field_start(L.color) + start * stride(L.color), nb,
                          stride(L.color));
        checkpoint();
    }
}

std::string points_text(uint64_t i, uint64_t n) {
    return "point " + std::to_string(i + 1) + " of " + std::to_string(n);
}

Result<PointCloud> read_ascii(std::string_view bytes, const PcdHeader& h, const Layout& L) {
    std::string_view body = bytes.substr(h.body_offset);
    uint64_t per_point = 0;
    for (const PcdField& f : h.fields) per_point += f.count;
    // Each point takes at least a character and a line feed: checked before
    // sizing, so the arrays stay within a small multiple of the file's size.
    if (h.points > (body.size() + 1) / 2)
        return fail("ascii data is " + std::to_string(body.size()) + " bytes, too short for " +
                    std::to_string(h.points) + " points of " + std::to_string(per_point) + " values");
    if (!is_valid_utf8(body)) return fail("ascii data is not valid UTF-8 text");
    PointCloud cloud;
    size_arrays(L, h.points, cloud);
    // For each value position within a line: field index and item.
    std::vector<std::pair<size_t, uint32_t>> slots;
    // There is one slot per value on a line: fields x y z plus one field with COUNT 3 make six
    // slots.
    for (size_t k = 0; k < h.fields.size(); ++k)
        for (uint32_t j = 0; j < h.fields[k].count; ++j) slots.push_back({k, j});
    size_t pos = 0;
    std::vector<std::string_view> tok;
    for (uint64_t i = 0; i < h.points; ++i) {
        // Blank lines between points are skipped; running out of body before the next non-blank
        // line fails.
        for (;;) {
            if (pos >= body.size()) return fail(points_text(i, h.points) + ": unexpected end of file");
            size_t lf = body.find('\n', pos);
            if (lf == std::string_view::npos) lf = body.size();
            tok = split(body.substr(pos, lf - pos));
            pos = lf + 1;
            if (!tok.empty()) break;
        }
        // A line must hold exactly one value per slot, no more and no fewer.
        if (tok.size() != slots.size())
            return fail(points_text(i, h.points) + ": " + std::to_string(tok.size()) + " values, the fields need " +
                        std::to_string(slots.size()));
        for (size_t s = 0; s < slots.size(); ++s) {
            const auto [k, j] = slots[s];
            const PcdField& f = h.fields[k];
            const std::string_view t = tok[s];
            double v = 0;
            // Only the colour field's first value is read as a colour. An all-digit token is the
            // packed integer itself. Under TYPE F the text is rounded to a float and its bits
            // become the packed value, as in binary bodies. Other integer text, such as a signed
            // or decimal value, is truncated through int64, and a non-finite value gives 0.
            if (k == L.color && j == 0) {
                uint32_t packed = 0;
                bool digits = true;
                for (char ch : t) digits = digits && ch >= '0' && ch <= '9';
                if (digits) {
                    // The packed integer itself (the form the tools write for rgb).
                    uint64_t u;
                    if (!parse_u64(t, &u) || u > 0xffffffffu)
                        return fail(points_text(i, h.points) + ": colour " + quoted(t) + " is out of range");
                    packed = static_cast<uint32_t>(u);
                } else if (f.type == 'F') {
                    float fv;
                    if (!parse_standard_float(t, &fv))
                        return fail(points_text(i, h.points) + ": " + quoted(t) + " is not a number");
                    std::memcpy(&packed, &fv, 4);
                } else {
                    if (!parse_standard_number(t, &v))
                        return fail(points_text(i, h.points) + ": " + quoted(t) + " is not a number");
                    packed = static_cast<uint32_t>(static_cast<int64_t>(std::isfinite(v) ? v : 0));
                }
                store_color(cloud.colors[i], packed);
                continue;
            }
            bool ok;
            // Four-byte floats are parsed straight to float, so they are rounded to float only
            // once.
            if (f.type == 'F' && f.size == 4) {
                float fv = 0;
                ok = parse_standard_float(t, &fv);
                v = fv;
            } else {
                ok = parse_standard_number(t, &v);
            }
            if (!ok) return fail(points_text(i, h.points) + ": " + quoted(t) + " is not a number");
            // Items after the first of a multi-count field are validated but never stored.
            if (j != 0) continue;
            for (int c = 0; c < 3; ++c) {
                if (k == L.xyz[c]) cloud.points[i][c] = v;
                if (k == L.normal[c] && has_normals(L)) cloud.normals[i][c] = v;
            }
        }
    }
    return cloud;
}

Result<PointCloud> read_binary(std::string_view bytes, const PcdHeader& h, const Layout& L) {
    // body_offset never exceeds the file size, because it is the position just after the DATA
    // line.
    const uint64_t avail = bytes.size() - h.body_offset;
    // Points lie one after another, so field k of point i starts at byte offset[k] + i x
    // point_size. Dividing avail by point_size avoids multiplying a large POINTS value.
    if (h.point_size > 0 && h.points > avail / h.point_size)
        return fail("binary data is " + std::to_string(avail) + " bytes, header promises " + std::to_string(h.points) +
                    " points of " + std::to_string(h.point_size) + " bytes");
    PointCloud cloud;
    size_arrays(L, h.points, cloud);
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data() + h.body_offset);
    decode_fields(
        h, L, base, [&](size_t k) { return L.offset[k]; }, [&](size_t) { return static_cast<size_t>(h.point_size); },
        cloud);
    return cloud;
}

uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

Result<PointCloud> read_compressed(std::string_view bytes, const PcdHeader& h, const Layout& L) {
    std::string_view body = bytes.substr(h.body_offset);
    if (body.size() < 8) return fail("binary_compressed data ends before its two size fields");
    // The block begins with the compressed size and then the unpacked size, four bytes each.
    const uint32_t csize = load_u32(body.data()), usize = load_u32(body.data() + 4);
    body.remove_prefix(8);
    if (csize > body.size())
        return fail("binary_compressed block is " + std::to_string(body.size()) + " bytes, header promises " +
                    std::to_string(csize));
    const uint64_t need = h.points * h.point_size;  // fits: checked against 2^64 in the header
    // The unpacked size must equal POINTS x point size exactly.
    if (usize != need)
        return fail("binary_compressed data unpacks to " + std::to_string(usize) + " bytes, header promises " +
                    std::to_string(h.points) + " points of " + std::to_string(h.point_size) + " bytes");
    // lzf_max_output bounds what csize bytes can unpack to, so a small block cannot claim a huge
    // allocation below.
    if (need > lzf_max_output(csize))
        return fail("binary_compressed block of " + std::to_string(csize) + " bytes cannot unpack to " +
                    std::to_string(need) + " bytes");
    // need ? need : 1 avoids a zero-length array, and nothrow turns a failed allocation into an
    // error message.
    std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[need ? need : 1]);
    if (!raw) return fail("out of memory for " + std::to_string(need) + " bytes of point data");
    size_t where = 0;
    // When decompression fails, where receives the byte position reported in the message.
    if (!lzf_decompress(body.substr(0, csize), raw.get(), need, &where))
        return fail("binary_compressed data is corrupt at byte " + std::to_string(where) + " of " +
                    std::to_string(csize));
    PointCloud cloud;
    // Field k starts at offset[k] x POINTS with a stride of SIZE x COUNT. With 100 points of x y z
    // at SIZE 4, y's values start at byte 400 and are 4 bytes apart.
    size_arrays(L, h.points, cloud);
    // Stored field by field: all values of the first field, then the next.
    decode_fields(
        h, L, raw.get(), [&](size_t k) { return L.offset[k] * h.points; },
        [&](size_t k) { return static_cast<size_t>(h.fields[k].size) * h.fields[k].count; }, cloud);
    return cloud;
}

}  // namespace

// Reads header lines until DATA, skipping blank lines and lines starting with '#'. Any keyword not
// handled below fails, which is how probe_pcd rejects other files.
Result<PcdHeader> parse_pcd_header(std::string_view bytes) {
    PcdHeader h;
    bool have_fields = false, have_size = false, have_type = false, have_count = false;
    bool have_width = false, have_height = false, have_points = false;
    std::vector<uint32_t> sizes, counts;
    std::vector<char> types;
    std::vector<std::string> names;
    size_t pos = 0;
    for (uint64_t line_no = 1;; ++line_no) {
        if (pos >= bytes.size()) return fail("PCD header ends before its DATA line");
        size_t lf = bytes.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        const std::vector<std::string_view> t = split(bytes.substr(pos, end - pos));
        pos = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (t.empty() || t[0][0] == '#') continue;
        const std::string_view kw = t[0];
        const std::string where = "PCD header line " + std::to_string(line_no) + ": ";
        // values runs each on every token after the keyword and fails when there are none; number
        // reads the first token after the keyword as a whole number.
        auto values = [&](auto&& each) -> Status {
            if (t.size() < 2) return fail(where + std::string(kw) + " has no values");
            for (size_t i = 1; i < t.size(); ++i)
                if (Status s = each(t[i]); !s) return s;
            return {};
        };
        auto number = [&](uint64_t* out) -> Status {
            if (t.size() < 2 || !parse_u64(t[1], out))
                return fail(where + std::string(kw) + " needs a whole number" + (t.size() < 2 ? "" : ", not " + quoted(t[1])));
            return {};
        };
        Status s;
        if (kw == "VERSION") {
            const std::string_view v = t.size() > 1 ? t[1] : "";
            // Versions are accepted with or without the leading 0, and the VERSION line itself is
            // optional.
            if (v != "0.5" && v != "0.6" && v != "0.7" && v != ".5" && v != ".6" && v != ".7")
                return fail("unsupported PCD VERSION " + quoted(v));
        } else if (kw == "FIELDS" || kw == "COLUMNS") {
            // A repeated FIELDS, SIZE, TYPE or COUNT line replaces the earlier list.
            names.clear();
            s = values([&](std::string_view v) -> Status {
                names.emplace_back(v);
                return {};
            });
            have_fields = true;
        } else if (kw == "SIZE") {
            sizes.clear();
            s = values([&](std::string_view v) -> Status {
                uint64_t u;
                // SIZE 0 passes here but fails valid_type below.
                if (!parse_u64(v, &u) || u > 8) return fail("unsupported PCD SIZE " + quoted(v));
                sizes.push_back(static_cast<uint32_t>(u));
                return {};
            });
            have_size = true;
        } else if (kw == "TYPE") {
            types.clear();
            s = values([&](std::string_view v) -> Status {
                if (v != "F" && v != "I" && v != "U") return fail("unsupported PCD TYPE " + quoted(v));
                types.push_back(v[0]);
                return {};
            });
            have_type = true;
        } else if (kw == "COUNT") {
            counts.clear();
            s = values([&](std::string_view v) -> Status {
                uint64_t u;
                // COUNT must be at least 1 and must fit in 32 bits.
                if (!parse_u64(v, &u) || u == 0 || u > 0xffffffffu) return fail("unsupported PCD COUNT " + quoted(v));
                counts.push_back(static_cast<uint32_t>(u));
                return {};
            });
            have_count = true;
        } else if (kw == "WIDTH") {
            s = number(&h.width);
            have_width = true;
        } else if (kw == "HEIGHT") {
            s = number(&h.height);
            have_height = true;
        } else if (kw == "POINTS") {
            s = number(&h.points);
            have_points = true;
        } else if (kw == "VIEWPOINT") {
            // The sensor pose; the cloud has no place for it.
        } else if (kw == "DATA") {
            const std::string_view d = t.size() > 1 ? t[1] : "";
            if (d == "ascii") h.data = PcdData::Ascii;
            else if (d == "binary") h.data = PcdData::Binary;
            else if (d == "binary_compressed") h.data = PcdData::BinaryCompressed;
            else return fail("unsupported PCD DATA " + quoted(d));
            // The body starts right after the DATA line, or at the end of a file that ends on that
            // line.
            h.body_offset = pos;
            break;
        } else {
            return fail(where + "unexpected " + quoted(kw) + " (not a PCD file?)");
        }
        if (!s) return fail(s.error());
    }
    if (!have_fields) return fail("PCD header has no FIELDS line");
    const size_t n = names.size();
    auto mismatch = [&](const char* what, size_t got) {
        return fail(std::string(what) + " lists " + std::to_string(got) + " values for " + std::to_string(n) + " FIELDS");
    };
    // Missing SIZE, TYPE or COUNT lines default to 4, F and 1 for each field; a list that is
    // present must have one entry per field.
    if (!have_size) sizes.assign(n, 4);
    if (!have_type) types.assign(n, 'F');
    if (!have_count) counts.assign(n, 1);
    if (sizes.size() != n) return mismatch("SIZE", sizes.size());
    if (types.size() != n) return mismatch("TYPE", types.size());
    if (counts.size() != n) return mismatch("COUNT", counts.size());
    for (size_t k = 0; k < n; ++k) {
        if (!valid_type(types[k], sizes[k]))
            return fail("field " + quoted(names[k]) + ": unsupported SIZE " + std::to_string(sizes[k]) + " for TYPE " +
                        std::string(1, types[k]));
        h.fields.push_back({names[k], types[k], sizes[k], counts[k]});
        h.point_size += uint64_t{sizes[k]} * counts[k];  // at most 2^35 per field, 2^20 fields per MB of header
    }
    // HEIGHT defaults to 1. Without POINTS the count is WIDTH x HEIGHT (640 x 480 gives 307200),
    // and without WIDTH the cloud is one row of POINTS, whatever HEIGHT said.
    if (!have_height) h.height = 1;
    if (!have_points) {
        if (!have_width) return fail("PCD header has neither POINTS nor WIDTH");
        if (__builtin_mul_overflow(h.width, h.height, &h.points)) return fail("WIDTH x HEIGHT overflows");
    }
    if (!have_width) {
        h.width = h.points;
        h.height = 1;
    }
    uint64_t wh;
    // Whichever of them were given, WIDTH x HEIGHT must equal POINTS.
    if (__builtin_mul_overflow(h.width, h.height, &wh) || wh != h.points)
        return fail("WIDTH " + std::to_string(h.width) + " x HEIGHT " + std::to_string(h.height) + " is not POINTS " +
                    std::to_string(h.points));
    uint64_t total;
    // read_compressed relies on this product fitting in 64 bits.
    if (__builtin_mul_overflow(h.points, h.point_size, &total)) return fail("POINTS x point size overflows");
    return h;
}

Result<PointCloud> read_pcd_file(std::string_view bytes) {
    auto h = parse_pcd_header(bytes);
    if (!h) return fail(h.error());
    auto L = layout_of(*h);
    if (!L) return fail(L.error());
    switch (h->data) {
        case PcdData::Ascii: return read_ascii(bytes, *h, *L);
        case PcdData::Binary: return read_binary(bytes, *h, *L);
        case PcdData::BinaryCompressed: return read_compressed(bytes, *h, *L);
    }
    // Reached only for a DATA value outside the three handled cases.
    return fail("unknown PCD DATA");
}

// Only the header is parsed, so a file with a short or corrupt body still counts as ContainsPoints
// when POINTS > 0.
FileGeometry probe_pcd(std::string_view bytes) {
    auto h = parse_pcd_header(bytes);
    return h && h->points > 0 ? FileGeometry::ContainsPoints : FileGeometry::ContentsUnknown;
}

namespace {

uint32_t packed_color(const Vec3& c) {
    // Packs the R, G and B bytes from ply_color_byte as 0x00RRGGBB, the layout store_color reads
    // back.
    return (uint32_t{ply_color_byte(c[0])} << 16) | (uint32_t{ply_color_byte(c[1])} << 8) | ply_color_byte(c[2]);
}

template <class T>
void append_raw(std::string& out, T v) {
    // Appends the value's bytes in host order.
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

}  // namespace

Result<std::string> write_pcd_cloud(const PointCloud& cloud, const WriteOptions& o) {
    const size_t n = cloud.points.size();
    // An empty cloud fails rather than producing a header with no points.
    if (n == 0) return fail("the cloud has no points");
    // Normals and colours are written whenever their count matches the points; o.normals and
    // o.colors are not consulted here.
    const bool normals = cloud.normals.size() == n, colors = cloud.colors.size() == n;
    const bool f64 = o.float64;
    const char* sz = f64 ? " 8" : " 4";
    const size_t nvec = normals ? 2 : 1;
    std::string head = "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z";
    std::string size_line = "SIZE", type_line = "TYPE", count_line = "COUNT";
    // The SIZE, TYPE and COUNT lists grow in step with FIELDS: three or six float entries, then
    // the colour's entry.
    for (size_t k = 0; k < 3 * nvec; ++k) {
        size_line += sz;
        type_line += " F";
        count_line += " 1";
    }
    if (normals) head += " normal_x normal_y normal_z";
    if (colors) {
        // Packed 0x00RRGGBB: float bits in binary bodies (as the common tools
        // store rgb); in text, the integer itself, declared unsigned as they do.
        head += " rgb";
        size_line += " 4";
        type_line += o.ascii ? " U" : " F";
        count_line += " 1";
    }
    head += "\n" + size_line + "\n" + type_line + "\n" + count_line + "\nWIDTH " + std::to_string(n) +
            "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + std::to_string(n) + "\nDATA ";
    head += o.ascii ? "ascii\n" : o.compressed ? "binary_compressed\n" : "binary\n";
    const std::vector<Vec3>* vecs[2] = {&cloud.points, &cloud.normals};
    // Bytes per point: with normals, colours and float32 it is 3 x 2 x 4 + 4 = 28.
    const size_t point_size = 3 * nvec * (f64 ? 8 : 4) + (colors ? 4 : 0);
    std::string out = std::move(head);
    if (o.ascii) {
        out.reserve(out.size() + n * (nvec * 3 * (f64 ? 25 : 16) + 12));
        for (size_t i = 0; i < n; ++i) {
            if ((i & 0xfff) == 0) checkpoint();
            for (size_t v = 0; v < nvec; ++v)
                for (int c = 0; c < 3; ++c) {
                    const double x = (*vecs[v])[i][c];
                    if (f64) append_shortest(out, x);
                    else append_shortest(out, static_cast<float>(x));
                    out.push_back(' ');
                }
            // Every value is followed by a space, so a line without a colour has its trailing
            // space removed before the line feed.
            if (colors) append_shortest(out, packed_color(cloud.colors[i]));
            else out.pop_back();
            out.push_back('\n');
        }
        return out;
    }
    if (!o.compressed) {
        out.reserve(out.size() + n * point_size);
        // All fields of one point are written, then the next point, matching read_binary's offsets
        // and point-size stride.
        for (size_t i = 0; i < n; ++i) {
            for (size_t v = 0; v < nvec; ++v)
                for (int c = 0; c < 3; ++c) {
                    const double x = (*vecs[v])[i][c];
                    if (f64) append_raw(out, x);
                    else append_raw(out, static_cast<float>(x));
                }
            if (colors) append_raw(out, packed_color(cloud.colors[i]));
        }
        return out;
    }
    // binary_compressed: field by field, then LZF; both sizes are 32-bit.
    if (static_cast<uint64_t>(n) * point_size > 0xffffffffu)
        return fail("binary_compressed holds at most 4 GiB of point data");
    std::string raw;
    raw.reserve(n * point_size);
    // The column order mirrors read_compressed: every x, then every y, then every z, then the
    // normal components, and finally every colour.
    for (size_t v = 0; v < nvec; ++v)
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < n; ++i) {
                const double x = (*vecs[v])[i][c];
                if (f64) append_raw(raw, x);
                else append_raw(raw, static_cast<float>(x));
            }
    if (colors)
        for (size_t i = 0; i < n; ++i) append_raw(raw, packed_color(cloud.colors[i]));
    std::string packed;
    lzf_compress(raw, packed);
    // The compressed size comes first and the unpacked size second, the order read_compressed
    // reads them in.
    append_raw(out, static_cast<uint32_t>(packed.size()));
    append_raw(out, static_cast<uint32_t>(raw.size()));
    out += packed;
    return out;
}

}  // namespace ombrix::io
