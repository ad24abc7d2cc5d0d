// Stopping a long computation from outside, without Python in the core.
//
// Long loops call checkpoint() now and then (per point, per chunk, per
// iteration: anything that takes well under a millisecond). With nothing
// installed it does nothing. A caller that wants its computation to be
// stoppable installs an InterruptScope on its own thread with a poller; the
// poller runs on that thread at most every kPollInterval (coarse clock) from
// inside checkpoint(), and when it answers true the computation is stopped:
// checkpoint() throws Interrupted on that thread and on every pool worker
// that runs a chunk of the same computation. The pool (core/parallel) carries
// the scope onto its workers and rethrows on the calling thread once every
// chunk has finished, so callers only ever see the exception where they
// called in.
//
// Interrupted is the one exception the core throws, and only under a scope.
// Code between a checkpoint and the place that publishes a result must leave
// the caller's data untouched on unwind: compute into locals, then move them
// into place after the last checkpoint.
#pragma once
#include <atomic>
#include <cstdint>

namespace ombrix {

struct Interrupted {};

class InterruptScope {
public:
    using Poller = bool (*)(void* ctx);  // true: stop the computation
    static constexpr int64_t kPollIntervalNs = 50'000'000;

    InterruptScope(Poller poller, void* ctx);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    struct State {
        std::atomic<bool> stop{false};
        Poller poller = nullptr;
        void* ctx = nullptr;
        int64_t next_poll_ns = 0;
    };

private:
    State state_;
    State* prev_state_;
    bool prev_owner_;
};

// Throws Interrupted when the current computation must stop; may run the poller.
void checkpoint();

// Same check for code that must not throw (e.g. a thread waiting for
// workers): runs the poller when due, marks the computation stopped and
// returns true instead of throwing.
bool poll_stop() noexcept;

// The calling thread's computation state (nullptr when none), for the pool to
// carry onto a worker with AdoptInterruptState.
InterruptScope::State* current_interrupt_state() noexcept;

class AdoptInterruptState {
public:
    explicit AdoptInterruptState(InterruptScope::State* s) noexcept;
    ~AdoptInterruptState();
    AdoptInterruptState(const AdoptInterruptState&) = delete;
    AdoptInterruptState& operator=(const AdoptInterruptState&) = delete;

private:
    InterruptScope::State* prev_state_;
    bool prev_owner_;
};

}  // namespace ombrix
