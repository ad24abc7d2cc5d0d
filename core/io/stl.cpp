/*
 * Reads and writes STL triangle meshes in either encoding. read_stl_file treats a file as binary
 * only when its size matches the declared facet count exactly; otherwise it parses ASCII text,
 * which must start with "solid". Both readers merge corners whose bits are identical into shared
 * vertices, keeping one stored normal per facet. The writer emits either encoding, using the
 * mesh's facet normals or computing them from the corners.
 */
#include "core/io/stl.h"

#include <array>
#include <cmath>
#include <cstring>

#include "core/io/mesh_common.h"
#include "core/io/numparse.h"
#include "core/io/numwrite.h"
#include "core/io/reason.h"
#include "core/io/textlines.h"

namespace ombrix::io {

namespace {

// An 80-byte header plus a 32-bit count. Each facet is twelve floats (the normal, then three
// corners) followed by two trailing bytes.
constexpr size_t kHeader = 84, kFacet = 50;

// Leading separators are skipped, so "  solid x" passes. Only five letters are compared, so
// "solidity" passes too.
bool starts_with_solid(std::string_view b) {
    size_t i = 0;
    while (i < b.size() && is_separator(static_cast<unsigned char>(b[i]))) ++i;
    return b.substr(i, 5) == "solid";
}

// Copies in host byte order, and memcpy avoids an unaligned read.
uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The caller has checked that b.size() equals 84 + n*50, so every facet read stays in bounds. Each
// corner's raw 12 bytes form the merge key, so 0.0 and -0.0 stay distinct vertices. The two
// trailing bytes of each facet are skipped.
Result<TriangleMesh> read_binary(std::string_view b) {
    const uint32_t n = load_u32(b.data() + 80);
    TriangleMesh mesh;
    ExactMerge<std::array<uint32_t, 3>> merge(static_cast<size_t>(n) * 3 / 2);
    mesh.triangles.resize(n);
    mesh.triangle_normals.resize(n);
    const char* p = b.data() + kHeader;
    for (uint32_t t = 0; t < n; ++t, p += kFacet) {
        float f[3];
        std::memcpy(f, p, 12);
        mesh.triangle_normals[t] = {f[0], f[1], f[2]};
        for (int k = 0; k < 3; ++k) {
            std::array<uint32_t, 3> key;
            std::memcpy(key.data(), p + 12 + 12 * k, 12);
            mesh.triangles[t][k] = static_cast<int32_t>(merge.insert(key));
        }
    }
    // Indices returned by insert are positions in merge.keys, which are copied into vertices in
    // the same order.
    mesh.vertices.resize(merge.keys.size());
    for (size_t v = 0; v < merge.keys.size(); ++v) {
        float f[3];
        std::memcpy(f, merge.keys[v].data(), 12);
        mesh.vertices[v] = {f[0], f[1], f[2]};
    }
    return mesh;
}

// Parses with a small state machine. in_facet spans facet..endfacet, corners is -1 outside a loop
// and otherwise counts the vertices read, and have_loop marks the facet's single loop as closed.
// Example: facet normal 0 0 1, outer loop, three vertex lines, endloop, endfacet adds one
// triangle. solid and endsolid lines may appear anywhere outside a facet.
Result<TriangleMesh> read_ascii(std::string_view b) {
    TriangleMesh mesh;
    ExactMerge<std::array<uint64_t, 3>> merge(1024);
    LineReader lines(b);
    std::vector<std::string_view> tok;
    Vec3 normal{0.0, 0.0, 0.0};
    Vec3i tri{0, 0, 0};
    int corners = -1;  // -1: outside a loop
    bool in_facet = false, have_loop = false;
    auto where = [&] { return "line " + std::to_string(lines.number()) + ": "; };
    auto read3 = [&](size_t first, Vec3* out) -> Status {
        if (tok.size() < first + 3) return fail(where() + "expected three numbers");
        for (int k = 0; k < 3; ++k)
            if (!parse_standard_number(tok[first + k], &(*out)[k]))
                return fail(where() + quoted(tok[first + k]) + " is not a number");
        return {};
    };
    while (lines.next_tokens(tok)) {
        const std::string_view kw = tok[0];
        if (kw == "solid" || kw == "endsolid") {
            if (in_facet) return fail(where() + quoted(kw) + " inside a facet");
        } else if (kw == "facet") {
            if (in_facet) return fail(where() + "facet inside a facet");
            // A bare "facet" line leaves the normal at zero.
            normal = {0.0, 0.0, 0.0};
            if (tok.size() > 1) {
                if (tok[1] != "normal") return fail(where() + "expected 'facet normal'");
                if (Status s = read3(2, &normal); !s) return fail(s.error());
            }
            in_facet = true;
            have_loop = false;
        } else if (kw == "outer") {
            if (!in_facet || corners >= 0) return fail(where() + "'outer loop' outside a facet");
            if (have_loop) return fail(where() + "a facet has more than one loop");
            corners = 0;
        } else if (kw == "vertex") {
            if (corners < 0) return fail(where() + "vertex outside a loop");
            if (corners == 3) return fail(where() + "a facet has more than 3 vertices");
            Vec3 p;
            if (Status s = read3(1, &p); !s) return fail(s.error());
            std::array<uint64_t, 3> key;
            // The 24 raw bytes of the parsed doubles are the key, so merging is bitwise exact, as
            // in the binary reader.
            std::memcpy(key.data(), p.data(), 24);
            tri[corners++] = static_cast<int32_t>(merge.insert(key));
        } else if (kw == "endloop") {
            // Example: endloop after two vertex lines reports "this one has 2", and endloop with
            // no outer loop reports 0.
            if (corners != 3) return fail(where() + "a facet needs 3 vertices, this one has " + std::to_string(corners < 0 ? 0 : corners));
            corners = -1;
            have_loop = true;
        } else if (kw == "endfacet") {
            if (!in_facet || corners >= 0 || !have_loop) return fail(where() + "'endfacet' without a complete loop");
            mesh.triangles.push_back(tri);
            mesh.triangle_normals.push_back(normal);
            in_facet = false;
        } else {
            return fail(where() + "unexpected " + quoted(kw));
        }
    }
    // An open loop always lies inside a facet, so this check also catches a file that ends
    // mid-loop.
    if (in_facet) return fail("ASCII STL ends inside a facet");
    mesh.vertices.resize(merge.keys.size());
    for (size_t v = 0; v < merge.keys.size(); ++v) std::memcpy(mesh.vertices[v].data(), merge.keys[v].data(), 24);
    return mesh;
}

Vec3 facet_normal(const TriangleMesh& m, size_t t) {
    if (m.has_triangle_normals()) return m.triangle_normals[t];
    const Vec3 &a = m.vertices[m.triangles[t][0]], &b = m.vertices[m.triangles[t][1]], &c = m.vertices[m.triangles[t][2]];
    const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    Vec3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
    // A zero-area triangle, or one whose cross product overflows, gets a zero normal rather than
    // NaN or infinity.
    if (!(len > 0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
    return {n[0] / len, n[1] / len, n[2] / len};
}

}  // namespace

// Example: a 184-byte file declaring 2 facets (84 + 2*50) is read as binary even if it begins with
// "solid". A 200-byte file starting with "solid" is parsed as text. n is widened to 64 bits so
// n*50 cannot wrap.
Result<TriangleMesh> read_stl_file(std::string_view b) {
    if (b.size() >= kHeader) {
        const uint64_t n = load_u32(b.data() + 80);
        const uint64_t need = kHeader + n * kFacet;
        if (need == b.size()) return read_binary(b);
        if (!starts_with_solid(b))
            return fail("binary STL declares " + std::to_string(n) + " triangles (" + std::to_string(need) +
                        " bytes), the file has " + std::to_string(b.size()) + " bytes");
    } else if (!starts_with_solid(b)) {
        return fail("not an STL file: " + std::to_string(b.size()) + " bytes and no 'solid' line");
    }
    return read_ascii(b);
}

Result<std::string> write_stl_mesh(const TriangleMesh& m, const WriteOptions& o) {
    if (Status s = check_triangles(m); !s) return fail(s.error());
    const size_t nt = m.triangles.size();
    std::string out;
    if (o.ascii) {
        // The reservation is only an estimate of the text size; out still grows past it if needed.
        out.reserve(64 + nt * 260);
        out += "solid ombrix\n";
        auto three = [&](const Vec3& v) {
            for (int k = 0; k < 3; ++k) {
                out.push_back(' ');
                append_shortest(out, v[k]);
            }
            out.push_back('\n');
        };
        for (size_t t = 0; t < nt; ++t) {
            if ((t & 0xfff) == 0) checkpoint();
            out += "facet normal";
            three(facet_normal(m, t));
            out += "outer loop\n";
            for (int k = 0; k < 3; ++k) {
                out += "vertex";
                three(m.vertices[m.triangles[t][k]]);
            }
            out += "endloop\nendfacet\n";
        }
        out += "endsolid ombrix\n";
        return out;
    }
    // The facet count field is 32 bits wide.
    if (nt > 0xffffffffu) return fail("binary STL holds at most 4294967295 triangles");
    // The signature is padded with spaces to fill the 80-byte header.
    out.assign(80, ' ');
    std::memcpy(out.data(), "binary STL written by ombrix", 28);
    const uint32_t n32 = static_cast<uint32_t>(nt);
    out.append(reinterpret_cast<const char*>(&n32), 4);
    out.reserve(kHeader + nt * kFacet);
    // Zeroed once. Only its first 48 bytes are overwritten for each facet, so the two trailing
    // bytes are always written as zero.
    char facet[kFacet] = {};
    for (size_t t = 0; t < nt; ++t) {
        if ((t & 0xfff) == 0) checkpoint();
        float f[12];
        const Vec3 n = facet_normal(m, t);
        for (int k = 0; k < 3; ++k) f[k] = static_cast<float>(n[k]);
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) f[3 + 3 * c + k] = static_cast<float>(m.vertices[m.triangles[t][c]][k]);
        std::memcpy(facet, f, 48);
        out.append(facet, kFacet);
    }
    return out;
}

// Parses the whole file, so a valid STL with no facets reports unknown contents.
FileGeometry probe_stl(std::string_view bytes) {
    auto mesh = read_stl_file(bytes);
    return mesh && !mesh->triangles.empty() ? FileGeometry::ContainsTriangles : FileGeometry::ContentsUnknown;
}

}  // namespace ombrix::io
