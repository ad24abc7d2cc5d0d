// Voxel index conversion: saturating floor to int32, checked against the
// libm floor with the saturation written out, over edge values and random
// doubles of every magnitude.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "check.h"
#include "core/geometry/voxel_down_sample.h"

using namespace ombrix;

// reference floors first, sends NaN to 0 and clamps before the cast, because converting an
// out-of-range double to int32 is undefined. For example, 2147483647.5 floors to 2147483647 and
// casts to INT32_MAX, while -2147483649.0 falls below the limit and gives INT32_MIN.
static int32_t reference(double q) {
    double f = std::floor(q);
    if (std::isnan(f)) return 0;
    if (f < -2147483648.0) return INT32_MIN;
    if (f > 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(f);
}

CASE("edge values: zero signs, halves, int32 limits, 2^52 and 2^53, infinities, NaN") {
    const double inf = std::numeric_limits<double>::infinity();
    // 4503599627370495.5 is 2^52 - 0.5, the largest magnitude with a half; 9007199254740993.0
    // rounds to 2^53 when parsed.
    const double edges[] = {0.0, -0.0, 1e-300, -1e-300, 0.5, -0.5, 1.0, -1.0, 2.999999999, -2.000000001,
                            2147483647.0, 2147483647.5, 2147483647.9999998, 2147483648.0, 2147483648.5,
                            -2147483648.0, -2147483647.5, -2147483648.0000005, -2147483649.0, 4503599627370495.5,
                            -4503599627370495.5, 9007199254740993.0, 1e300, -1e300, inf, -inf,
                            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
    for (double q : edges) CHECK(floor_to_index(q) == reference(q));
    // Floor rounds toward minus infinity, so -0.5 gives -1 rather than the truncated 0.
    CHECK(floor_to_index(-0.5) == -1 && floor_to_index(2147483647.5) == INT32_MAX);
    CHECK(floor_to_index(-2147483647.5) == INT32_MIN && floor_to_index(-inf) == INT32_MIN);
}

CASE("random bit patterns and values near integers agree with the reference") {
    std::mt19937_64 rng(3);
    bool same = true;
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = rng();
        double q;
        // Raw random bits reach subnormals and infinities as well.
        std::memcpy(&q, &bits, sizeof q);  // every exponent, NaNs included
        // A signed fraction below 1 in magnitude is scaled by 2^0 to 2^39, so values range from
        // below 1 to beyond the int32 limits.
        double near = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())) / 9.2e18, static_cast<int>(rng() % 40));
        if (floor_to_index(q) != reference(q) || floor_to_index(near) != reference(near)) same = false;
    }
    CHECK(same);
}

int main() { return run_cases(); }
