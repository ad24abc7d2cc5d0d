/*
 * Reads and writes OFF text meshes. read_off_file learns from the keyword line which per-vertex
 * values follow and takes the vertex and face counts from the rest of that line or from the next
 * one. It then reads exactly that many vertex lines and face lines, and the faces go into a
 * PolygonList that triangulate_polygons turns into triangles. write_off_mesh emits the keyword
 * matching the normals and colours it writes, in the prefix order parse_keyword accepts. probe_off
 * runs the full reader to classify a file.
 */
#include "core/io/off.h"

#include <charconv>

#include "core/io/mesh_common.h"
#include "core/io/numparse.h"
#include "core/io/numwrite.h"
#include "core/io/reason.h"
#include "core/io/textlines.h"

namespace ombrix::io {

namespace {

// Accepts only a plain unsigned decimal that fills the whole token, so "+3", "-1" and "3x" fail.
bool parse_u64(std::string_view t, uint64_t* out) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// [ST][C][N]OFF; false for anything else (4-D and n-D variants included).
bool parse_keyword(std::string_view k, bool* colors, bool* normals, bool* texture) {
    *texture = k.substr(0, 2) == "ST";
    // The prefixes must come in the order ST, C, N. "STCNOFF" sets all three flags, while "NCOFF"
    // takes N as normals, leaves "COFF" and fails.
    if (*texture) k.remove_prefix(2);
    *colors = !k.empty() && k[0] == 'C';
    if (*colors) k.remove_prefix(1);
    *normals = !k.empty() && k[0] == 'N';
    if (*normals) k.remove_prefix(1);
    return k == "OFF";
}

// A '.', an exponent, or the n in "nan" or "inf" marks a colour token as a decimal 0-1 value
// rather than an integer 0-255.
bool decimal_text(std::string_view t) { return t.find_first_of(".eEnN") != std::string_view::npos; }

}  // namespace

Result<TriangleMesh> read_off_file(std::string_view bytes) {
    LineReader lines(bytes);
    std::vector<std::string_view> tok;
    if (!lines.next_tokens(tok, '#')) return fail("not an OFF file: it is empty");
    bool colors, normals, texture;
    if (!parse_keyword(tok[0], &colors, &normals, &texture))
        return fail("not an OFF file: it starts with " + quoted(tok[0]));
    // The counts may share the keyword line, as in "OFF 8 6 12", or take the next non-comment
    // line. The edge count is never read.
    std::vector<std::string_view> counts(tok.begin() + 1, tok.end());
    if (counts.empty()) {
        if (!lines.next_tokens(tok, '#')) return fail("OFF file ends before its vertex and face counts");
        counts = tok;
    }
    uint64_t nv, nf;
    if (counts.size() < 2 || !parse_u64(counts[0], &nv) || !parse_u64(counts[1], &nf))
        return fail("line " + std::to_string(lines.number()) + ": expected the vertex and face counts");
    TriangleMesh mesh;
    // Each vertex line takes at least 6 bytes, each face line 8: a bound on what the file can hold.
    mesh.vertices.reserve(std::min<uint64_t>(nv, bytes.size() / 6));
    const size_t per_vertex = 3 + (normals ? 3 : 0);
    for (uint64_t i = 0; i < nv; ++i) {
        const std::string where = "vertex " + std::to_string(i) + " of " + std::to_string(nv) + ": ";
        if (!lines.next_tokens(tok, '#')) return fail(where + "unexpected end of file");
        // Values beyond those needed, such as a colour's alpha, are allowed and ignored.
        if (tok.size() < per_vertex + (colors ? 3 : 0))
            return fail(where + std::to_string(tok.size()) + " values, expected " +
                        std::to_string(per_vertex + (colors ? 3 : 0)));
        double v[6];
        for (size_t k = 0; k < per_vertex; ++k)
            if (!parse_standard_number(tok[k], &v[k])) return fail(where + quoted(tok[k]) + " is not a number");
        mesh.vertices.push_back({v[0], v[1], v[2]});
        if (normals) mesh.vertex_normals.push_back({v[3], v[4], v[5]});
        if (colors) {
            // The three colour values are read as one unit: if any of them looks decimal, none is
            // divided. So "255 128 0" gives (1, 0.502, 0), while "1 0.5 0" stays as written.
            const bool dec = decimal_text(tok[per_vertex]) || decimal_text(tok[per_vertex + 1]) ||
                             decimal_text(tok[per_vertex + 2]);
            Vec3 c;
            for (int k = 0; k < 3; ++k) {
                if (!parse_standard_number(tok[per_vertex + k], &c[k]))
                    return fail(where + quoted(tok[per_vertex + k]) + " is not a number");
                if (!dec) c[k] = c[k] / 255.0;
            }
            mesh.vertex_colors.push_back(c);
        }
    }
    PolygonList polys;
    std::vector<uint32_t> face;
    for (uint64_t f = 0; f < nf; ++f) {
        const std::string where = "face " + std::to_string(f) + " of " + std::to_string(nf) + ": ";
        if (!lines.next_tokens(tok, '#')) return fail(where + "unexpected end of file");
        uint64_t k;
        if (!parse_u64(tok[0], &k)) return fail(where + quoted(tok[0]) + " is not a corner count");
        // Values after the k indices, such as a face colour, are ignored; a line with fewer than k
        // indices fails.
        if (k > tok.size() - 1)
            return fail(where + "declares " + std::to_string(k) + " corners, the line has " + std::to_string(tok.size() - 1));
        face.clear();
        for (uint64_t c = 1; c <= k; ++c) {
            uint64_t idx;
            // Only the 32-bit range is checked here; indices are not compared with the vertex
            // count.
            if (!parse_u64(tok[c], &idx) || idx > 0xffffffffu)
                return fail(where + quoted(tok[c]) + " is not a vertex index");
            face.push_back(static_cast<uint32_t>(idx));
        }
        polys.add(face.data(), face.size(), f);
    }
    if (Status s = triangulate_polygons(polys, mesh, bytes.size(), "face", 0); !s) return fail(s.error());
    return mesh;
}

Result<std::string> write_off_mesh(const TriangleMesh& m, const WriteOptions& o) {
    if (Status s = check_triangles(m); !s) return fail(s.error());
    const size_t n = m.vertices.size();
    const bool normals = o.normals && m.vertex_normals.size() == n;
    const bool colors = o.colors && m.vertex_colors.size() == n;
    // Putting C before N gives "CNOFF", the order parse_keyword expects. The edge count is written
    // as 0.
    std::string out = std::string(colors ? "C" : "") + (normals ? "N" : "") + "OFF\n";
    out += std::to_string(n) + " " + std::to_string(m.triangles.size()) + " 0\n";
    // The bools add as 0 or 1 in this size estimate.
    out.reserve(out.size() + n * 80 * (1 + normals + colors) + m.triangles.size() * 36);
    // Each value is followed by a space; the last space of a vertex line is overwritten with the
    // line feed below.
    auto three = [&](const Vec3& v) {
        for (int k = 0; k < 3; ++k) {
            append_shortest(out, v[k]);
            out.push_back(' ');
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if ((i & 0xfff) == 0) checkpoint();
        three(m.vertices[i]);
        if (normals) three(m.vertex_normals[i]);
        if (colors) {
            // Always with a point or exponent: "1" alone would read as 1/255.
            for (int k = 0; k < 3; ++k) {
                const size_t start = out.size();
                append_shortest(out, m.vertex_colors[i][k]);
                if (!decimal_text(std::string_view(out).substr(start))) out += ".0";
                out.push_back(' ');
            }
            // Alpha is written as 1.0, so each colour is four values.
            out += "1.0 ";
        }
        out.back() = '\n';
    }
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        if ((i & 0xfff) == 0) checkpoint();
        const Vec3i& t = m.triangles[i];
        // OFF faces are 0-based, so the indices go out unchanged, each face written as a triangle
        // with 3 corners.
        out += "3 " + std::to_string(t[0]) + " " + std::to_string(t[1]) + " " + std::to_string(t[2]) + "\n";
    }
    return out;
}

// As with OBJ, the whole file is read to classify it.
FileGeometry probe_off(std::string_view bytes) {
    auto mesh = read_off_file(bytes);
    if (!mesh) return FileGeometry::ContentsUnknown;
    if (!mesh->triangles.empty()) return FileGeometry::ContainsTriangles;
    return mesh->vertices.empty() ? FileGeometry::ContentsUnknown : FileGeometry::ContainsPoints;
}

}  // namespace ombrix::io
