/*
 * Reads and writes Wavefront OBJ text meshes. read_obj_file walks tokenised lines from LineReader,
 * collecting vertices with optional colours, normals and face corners. The polygons go into a
 * PolygonList, which triangulate_polygons turns into triangles after the whole file is read; it
 * also checks the vertex indices. Normals named at corners are kept in a list parallel to the
 * polygon corners and copied onto the vertices at the end. write_obj_mesh checks the triangles,
 * then emits v lines, optional vn lines and f lines, and probe_obj runs the full reader to
 * classify a file.
 */
#include "core/io/obj.h"

#include <charconv>

#include "core/io/mesh_common.h"
#include "core/io/numparse.h"
#include "core/io/numwrite.h"
#include "core/io/reason.h"
#include "core/io/textlines.h"

namespace ombrix::io {

namespace {

std::string at_line(uint64_t n) { return "line " + std::to_string(n) + ": "; }

// A 1-based or negative (relative) index into a list of `count` items so far.
bool resolve(std::string_view t, size_t count, uint32_t* out) {
    // Turns an OBJ index into a 0-based one: with count 5, "-1" gives 4 (the last item) and "3"
    // gives 2. Zero, non-integer text and a negative index reaching before the first item all
    // fail.
    int64_t v;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v == 0) return false;
    if (v < 0) {
        if (static_cast<uint64_t>(-v) > count) return false;
        v += static_cast<int64_t>(count);
    } else {
        v -= 1;  // may refer to an item defined further down; checked at the end
    }
    // The cap keeps every accepted index below UINT32_MAX, the value corner_normal uses for a
    // corner with no normal.
    if (v > 0xfffffffeLL) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

Result<TriangleMesh> read_obj_file(std::string_view bytes) {
    TriangleMesh mesh;
    std::vector<Vec3> colors, normals;
    std::vector<uint32_t> corner_normal;  // per corner of polys: the normal it names, or UINT32_MAX
    bool any_corner_normal = false;
    // Counts the vertices that carried a colour; colours are kept only when this equals the vertex
    // count.
    size_t colored = 0;
    PolygonList polys;
    std::vector<uint32_t> face;
    std::vector<std::string_view> tok;
    LineReader lines(bytes);
    // Parses n tokens starting at tok[first] into out, and fails with the current line number on
    // the first bad token.
    auto numbers = [&](size_t first, size_t n, Vec3* out) -> Status {
        for (size_t k = 0; k < n; ++k) {
            double v;
            if (!parse_standard_number(tok[first + k], &v))
                return fail(at_line(lines.number()) + quoted(tok[first + k]) + " is not a number");
            (*out)[k] = v;
        }
        return {};
    };
    while (lines.next_tokens(tok, '#')) {
        const std::string_view kw = tok[0];
        if (kw == "v") {
            if (tok.size() < 4) return fail(at_line(lines.number()) + "a vertex needs x, y and z");
            Vec3 p;
            if (Status s = numbers(1, 3, &p); !s) return fail(s.error());
            mesh.vertices.push_back(p);
            // A colour is pushed for every vertex, zero when the line has no r g b, so colors
            // stays index-aligned with vertices.
            Vec3 c{0.0, 0.0, 0.0};
            if (tok.size() >= 7) {
                if (Status s = numbers(4, 3, &c); !s) return fail(s.error());
                ++colored;
            }
            colors.push_back(c);
        } else if (kw == "vn") {
            if (tok.size() < 4) return fail(at_line(lines.number()) + "a normal needs three numbers");
            Vec3 n;
            if (Status s = numbers(1, 3, &n); !s) return fail(s.error());
            normals.push_back(n);
        } else if (kw == "f") {
            // Each corner is split at its slashes: the text before the first slash names the
            // vertex and the text after the second names the normal. "v/t" and "v//" give no
            // normal, and the texture index is never read.
            face.clear();
            for (size_t k = 1; k < tok.size(); ++k) {
                const std::string_view c = tok[k];
                const size_t slash = c.find('/');
                uint32_t v;
                if (!resolve(c.substr(0, slash), mesh.vertices.size(), &v))
                    return fail(at_line(lines.number()) + "bad vertex reference " + quoted(c));
                face.push_back(v);
                // Pushing one entry per corner of every face keeps corner_normal parallel to
                // polys.corners, as the loop after triangulation relies on.
                corner_normal.push_back(UINT32_MAX);
                if (slash == std::string_view::npos) continue;
                const size_t slash2 = c.find('/', slash + 1);
                if (slash2 == std::string_view::npos || slash2 + 1 == c.size()) continue;
                uint32_t n;
                // Unlike a vertex, a normal must already be defined above the face that names it.
                if (!resolve(c.substr(slash2 + 1), normals.size(), &n) || n >= normals.size())
                    return fail(at_line(lines.number()) + "bad normal reference " + quoted(c));
                corner_normal.back() = n;
                any_corner_normal = true;
            }
            polys.add(face.data(), face.size(), lines.number());
        }
        // o, g, s, usemtl, mtllib, vt, l, p, ...: nothing the mesh holds.
    }
    const size_t nv = mesh.vertices.size();
    if (Status s = triangulate_polygons(polys, mesh, bytes.size(), "line", 1); !s) return fail(s.error());
    // Colours are all or nothing: a single vertex without a colour discards the colours of every
    // vertex.
    if (colored == nv && nv > 0) mesh.vertex_colors = std::move(colors);
    if (any_corner_normal) {
        // Indices were checked by the triangulation; a later corner wins.
        mesh.vertex_normals.assign(nv, Vec3{0.0, 0.0, 0.0});
        for (size_t k = 0; k < corner_normal.size(); ++k)
            if (corner_normal[k] != UINT32_MAX) mesh.vertex_normals[polys.corners[k]] = normals[corner_normal[k]];
    } else if (!normals.empty() && normals.size() == nv) {
        mesh.vertex_normals = std::move(normals);  // one "vn" per "v", faces naming none
    }
    return mesh;
}

Result<std::string> write_obj_mesh(const TriangleMesh& mesh, const WriteOptions& o) {
    if (Status s = check_triangles(mesh); !s) return fail(s.error());
    const size_t n = mesh.vertices.size();
    // Normals and colours are written only when they are requested and present for every vertex.
    const bool normals = o.normals && mesh.vertex_normals.size() == n;
    const bool colors = o.colors && mesh.vertex_colors.size() == n;
    std::string out = "# Created by ombrix\n";
    // The reservation estimates about 75 bytes per row, or 140 with colours, so the string rarely
    // has to regrow.
    out.reserve(n * (colors ? 140 : 75) * (normals ? 2 : 1) + mesh.triangles.size() * 40);
    // Writes kw and three numbers, plus three more when b is non-null, each as the shortest text
    // that reads back the same.
    auto row = [&](const char* kw, const Vec3& a, const Vec3* b) {
        out += kw;
        for (int k = 0; k < 3; ++k) {
            out.push_back(' ');
            append_shortest(out, a[k]);
        }
        if (b)
            for (int k = 0; k < 3; ++k) {
                out.push_back(' ');
                append_shortest(out, (*b)[k]);
            }
        out.push_back('\n');
    };
    for (size_t i = 0; i < n; ++i) {
        // checkpoint() runs once per 4096 rows.
        if ((i & 0xfff) == 0) checkpoint();
        row("v", mesh.vertices[i], colors ? &mesh.vertex_colors[i] : nullptr);
    }
    if (normals)
        for (size_t i = 0; i < n; ++i) {
            if ((i & 0xfff) == 0) checkpoint();
            row("vn", mesh.vertex_normals[i], nullptr);
        }
    for (size_t i = 0; i < mesh.triangles.size(); ++i) {
        if ((i & 0xfff) == 0) checkpoint();
        const Vec3i& t = mesh.triangles[i];
        out += "f";
        for (int k = 0; k < 3; ++k) {
            // OBJ indices are 1-based, so the index is widened to 64 bits before 1 is added. The
            // normal index repeats it, because the vn lines are written one per vertex in vertex
            // order.
            const std::string idx = std::to_string(int64_t{t[k]} + 1);
            out.push_back(' ');
            out += idx;
            if (normals) out += "//" + idx;
        }
        out.push_back('\n');
    }
    return out;
}

// Runs the whole reader. A file that fails to parse, or that has neither triangles nor vertices,
// is ContentsUnknown; vertices without faces make ContainsPoints.
FileGeometry probe_obj(std::string_view bytes) {
    auto mesh = read_obj_file(bytes);
    if (!mesh) return FileGeometry::ContentsUnknown;
    if (!mesh->triangles.empty()) return FileGeometry::ContainsTriangles;
    return mesh->vertices.empty() ? FileGeometry::ContentsUnknown : FileGeometry::ContainsPoints;
}

}  // namespace ombrix::io
