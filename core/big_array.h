// Uninitialised scratch arrays for passes over millions of entries: no zero
// fill (a std::vector would write every byte once more before the pass does).
// Callers write every entry before reading it.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ombrix {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using BigArray = std::unique_ptr<T[], FreeDeleter>;

// Arrays from this size on are 2 MiB aligned and advised to the kernel as
// huge-page memory: their first-touch faults (each one's bookkeeping costs
// far more than the zeroing) drop by a factor of 512 where transparent huge
// pages are enabled for advised memory. Only where memory lies changes.
constexpr size_t kHugePageAdvice = size_t{8} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

template <class T>
BigArray<T> big_array(size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (n > ~size_t{0} / sizeof(T)) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n * sizeof(T) >= kHugePageAdvice) {
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, n * sizeof(T)) != 0) throw std::bad_alloc();
        madvise(p, (n * sizeof(T)) & ~(kHugePage - 1), MADV_HUGEPAGE);  // advice only: failure changes nothing
        return BigArray<T>(static_cast<T*>(p));
    }
#endif
    void* p = std::malloc(n ? n * sizeof(T) : 1);
    if (!p) throw std::bad_alloc();
    return BigArray<T>(static_cast<T*>(p));
}

}  // namespace ombrix
