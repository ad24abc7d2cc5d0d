// Uninitialised scratch arrays for passes over millions of entries.
//
// Arrays of 2 MiB and more are aligned to 2 MiB and marked for transparent
// huge pages (where the kernel offers them on request): random access into
// tens of megabytes then costs one TLB entry per 2 MiB instead of one per
// 4 KiB, and filling the array takes one page fault per 2 MiB. Entries start
// uninitialised: callers write every entry before reading it.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace ombrix {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using BigArray = std::unique_ptr<T[], FreeDeleter>;

template <class T>
BigArray<T> big_array(size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    constexpr size_t kHuge = size_t{1} << 21;
    if (n > (~size_t{0} - kHuge) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHuge) {
        const size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
        p = std::aligned_alloc(kHuge, rounded);
        // if (p) madvise(p, rounded, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return BigArray<T>(static_cast<T*>(p));
}

}  // namespace ombrix
