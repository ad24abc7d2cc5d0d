// MT19937 against its published check values, the integer mapping against
// values worked out from the raw outputs, and snapshot/restore.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "check.h"
#include "core/random.h"

using namespace ombrix;

// The mapping written out independently: x * r >> 32 with rejection of the
// low products below (2^32 - r) mod r.
static uint64_t reference_map(Mt19937& e, uint64_t r) {
    const uint64_t t = ((uint64_t{1} << 32) - r) % r;
    for (;;) {
        uint64_t p = uint64_t{e.next()} * r;
        if ((p & 0xffffffffu) >= t) return p >> 32;
    }
}

CASE("MT19937 outputs: the 10000th of the default seed, seed 0, seed 2^32-1, default construction") {
    {
        Mt19937 e(5489u);
        uint32_t x = 0;
        for (int i = 0; i < 10000; ++i) x = e.next();
        CHECK(x == 4123659995u);
    }
    {
        Mt19937 e(0u);
        CHECK(e.next() == 2357136044u);
        CHECK(e.next() == 2546248239u);
        CHECK(e.next() == 3071714933u);
    }
    CHECK(Mt19937(4294967295u).next() == 419326371u);
    CHECK(Mt19937() == Mt19937(5489u));
}

CASE("draws through the process-wide engine after a seed") {
    auto g10 = UniformIntGenerator::create(0, 9);
    CHECK(g10.ok());
    seed(0);
    {
        const int64_t want[] = {5, 5, 7, 8, 6};
        for (int64_t w : want) CHECK(g10->next() == w);
    }
    auto g100 = UniformIntGenerator::create(0, 99);
    seed(42);
    {
        const int64_t want[] = {37, 79, 95, 18, 73};
        for (int64_t w : want) CHECK(g100->next() == w);
    }
}

CASE("a shifted range adds low; the same engine state gives the same offsets") {
    {
        auto g = UniformIntGenerator::create(-1000, -991);
        seed(0);
        const int64_t want[] = {-995, -995, -993, -992, -994};
        for (int64_t w : want) CHECK(g->next() == w);
    }
}

// Including spans that reject often (just above 2^31) and the full 32-bit span.
CASE("the mapping agrees with the written-out reference") {
    for (uint64_t r : {1ull, 2ull, 3ull, 7ull, 1000ull, 2147483649ull, 3000000000ull, 4294967295ull}) {
        Mt19937 a(12345u), b(12345u);
        for (int i = 0; i < 2000; ++i) CHECK(uniform_offset(a, static_cast<uint32_t>(r)) == reference_map(b, r));
        CHECK(a == b);  // same number of outputs consumed
    }
}

CASE("a single-value range returns low and still consumes one output per draw") {
    {
        auto g = UniformIntGenerator::create(7, 7);
        CHECK(g.ok() && g->span() == 1);
        seed(1);
        for (int i = 0; i < 5; ++i) CHECK(g->next() == 7);
        Mt19937 ref(1u);
        for (int i = 0; i < 5; ++i) ref.next();
        CHECK(snapshot_engine() == ref);
    }
}

CASE("invalid ranges") {
    {
        auto bad = UniformIntGenerator::create(5, 4);
        CHECK(!bad.ok() && bad.error() == "low must be <= high");
        CHECK(!UniformIntGenerator::create(0, 4294967296ll).ok());
        CHECK(UniformIntGenerator::create(0, 4294967294ll).ok());
        CHECK(!UniformIntGenerator::create(INT64_MIN, INT64_MAX).ok());
    }
}

CASE("snapshot and restore replay the same sequence") {
    {
        auto g100 = UniformIntGenerator::create(0, 99);
        seed(99);
        g100->next();
        Mt19937 snap = snapshot_engine();
        std::vector<int64_t> first, again;
        for (int i = 0; i < 700; ++i) first.push_back(g100->next());  // crosses a regeneration
        restore_engine(snap);
        for (int i = 0; i < 700; ++i) again.push_back(g100->next());
        CHECK(first == again);
    }
}

// Four bytes of the device in native (little-endian) order; a missing or short device falls back to the
// clock's nanoseconds.
CASE("lazy seed") {
    {
        char path[] = "/tmp/ombrix_seed_XXXXXX";
        int fd = mkstemp(path);
        CHECK(fd >= 0);
        FILE* f = fdopen(fd, "wb");
        const unsigned char bytes[5] = {0x78, 0x56, 0x34, 0x12, 0xff};
        std::fwrite(bytes, 1, 5, f);
        std::fclose(f);
        CHECK(lazy_seed_from(path) == 0x12345678u);
        f = std::fopen(path, "wb");
        std::fwrite(bytes, 1, 3, f);
        std::fclose(f);
        // Clock fallback: the nanoseconds part, so below 1e9. Two readings a
        // moment apart differ (the clock advances) unless the second wraps.
        uint32_t a = lazy_seed_from(path);
        uint32_t b = lazy_seed_from("/nonexistent/ombrix-device");
        CHECK(a < 1000000000u && b < 1000000000u);
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        uint32_t now = static_cast<uint32_t>(ts.tv_nsec);
        CHECK(b <= now || now < 100000000u);  // read before `now`, unless the second rolled over
        std::remove(path);
        uint32_t r1 = lazy_seed_from("/dev/urandom"), r2 = lazy_seed_from("/dev/urandom");
        CHECK(r1 != r2 || lazy_seed_from("/dev/urandom") != r1);
    }
}

// The total consumed equals the number of draws (span 1 consumes exactly one output each).
CASE("concurrent draws never corrupt the engine") {
    {
        auto g = UniformIntGenerator::create(0, 0);
        seed(3);
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&] {
                for (int i = 0; i < 5000; ++i) g->next();
            });
        for (auto& t : ts) t.join();
        Mt19937 ref(3u);
        for (int i = 0; i < 20000; ++i) ref.next();
        CHECK(snapshot_engine() == ref);
    }
}

int main() { return run_cases(); }
