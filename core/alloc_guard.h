// Pool loops must not let an exception escape a worker. AllocGuard runs a
// loop body, notes a failed allocation instead of letting it escape, and
// raises it again on the calling thread once the loop is over:
//
//   AllocGuard guard;
//   parallel_for(n, [&](size_t i) { guard.run([&] { ... }); });
//   guard.rethrow();   // std::bad_alloc if any body ran out of memory
#pragma once
#include <atomic>
#include <new>

namespace ombrix {

class AllocGuard {
public:
    template <class F>
    void run(F&& f) {
        try {
            f();
        } catch (const std::bad_alloc&) {
            failed_.store(true);
        }
    }
    void rethrow() const {
        if (failed_.load()) throw std::bad_alloc();
    }

private:
    std::atomic<bool> failed_{false};
};

}  // namespace ombrix
