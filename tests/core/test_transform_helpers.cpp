// The 4x4 transform helpers of linalg.h against hand-worked values. The
// operands 1e17 and 1 tell the groupings apart: 1e17 + 1 rounds back to 1e17,
// so (1 + 1e17) - 1e17 is 0 while 1 + (1e17 - 1e17) is 1.
#include "check.h"
#include "core/linalg.h"

using namespace ombrix;

static bool same(const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

CASE("plain values: turn then translate, and composition in both orders") {
    // A quarter turn about z, then the translation (1, 2, 3): (1, 2, 3) -> (-1, 3, 6).
    const Mat4 t{0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    CHECK(same(apply3_then_translation(t, {1, 2, 3}), {-1, 3, 6}));
    CHECK(same(apply4_rows_left_to_right(t, {1, 2, 3}), {-1, 3, 6}));
    CHECK(apply4_w_left_to_right(t, {1, 2, 3}) == 1.0);
    // translation(1, 2, 3) applied after the quarter turn is t itself.
    const Mat4 quarter{0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const Mat4 shift{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    CHECK(compose4_left_to_right(shift, quarter) == t);
    // The other order turns the translation too: (1, 2, 3) -> (-2, 1, 3).
    const Mat4 turned{0, -1, 0, -2, 1, 0, 0, 1, 0, 0, 1, 3, 0, 0, 0, 1};
    CHECK(compose4_left_to_right(quarter, shift) == turned);
}

CASE("groupings: apply3, the added translation, w and composition sum in their named order") {
    const Vec3 p{1, 1e17, -1e17};
    // Row 2 with all ones: apply3's order groups the last two products first.
    Mat4 ones_row2 = mat4_identity();
    ones_row2[8] = ones_row2[9] = ones_row2[10] = 1;
    ones_row2[11] = 0;
    CHECK(apply3_then_translation(ones_row2, p)[2] == 1.0);   // 1 + (1e17 - 1e17)
    CHECK(apply4_rows_left_to_right(ones_row2, p)[2] == 0.0); // (1 + 1e17) - 1e17
    // Rows 0 and 1 sum left to right in both.
    Mat4 ones_row0 = mat4_identity();
    ones_row0[0] = ones_row0[1] = ones_row0[2] = 1;
    CHECK(apply3_then_translation(ones_row0, p)[0] == 0.0);
    CHECK(apply4_rows_left_to_right(ones_row0, p)[0] == 0.0);
    // The translation is added last: (1e17 + 1 + 0) - 1e17 = 0, not 1e17 + (1 - 1e17).
    Mat4 shift = mat4_identity();
    shift[0] = shift[1] = 1;
    shift[3] = -1e17;
    CHECK(apply3_then_translation(shift, {1e17, 1, 0})[0] == 0.0);
    CHECK(apply4_rows_left_to_right(shift, {1e17, 1, 0})[0] == 0.0);
    // w: ((1 + 1e17) - 1e17) + 1 = 1; a right-to-left sum would give 0.
    Mat4 w_ones = mat4_identity();
    w_ones[12] = w_ones[13] = w_ones[14] = w_ones[15] = 1;
    CHECK(apply4_w_left_to_right(w_ones, p) == 1.0);
    // Composition: ((1e17 + 1) - 1e17) + 1 = 1; pairwise (1e17 + 1) + (-1e17 + 1) would give 0.
    Mat4 u{};
    u[0] = u[1] = u[2] = u[3] = 1;
    Mat4 t{};
    t[0] = 1e17;
    t[4] = 1;
    t[8] = -1e17;
    t[12] = 1;
    CHECK(compose4_left_to_right(u, t)[0] == 1.0);
}

int main() { return run_cases(); }
