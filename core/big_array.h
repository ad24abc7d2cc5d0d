// Uninitialised scratch arrays for passes over millions of entries: no zero
// fill (a std::vector would write every byte once more before the pass does).
// Callers write every entry before reading it.
#pragma once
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
    if (n > ~size_t{0} / sizeof(T)) throw std::bad_alloc();
    void* p = std::malloc(n ? n * sizeof(T) : 1);
    if (!p) throw std::bad_alloc();
    return BigArray<T>(static_cast<T*>(p));
}

}  // namespace ombrix
