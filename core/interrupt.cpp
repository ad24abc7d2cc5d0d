/*
 * Tracks each thread's current computation through two thread-locals, the shared state and whether
 * this thread installed it; scopes and adopters save and restore the previous pair, so they nest
 * and must end in reverse order. Only the installing thread runs the poller; adopting workers only
 * read the stop flag.
 */
#include "core/interrupt.h"

#include <time.h>

namespace ombrix {
namespace {

thread_local InterruptScope::State* tl_state = nullptr;
thread_local bool tl_owner = false;  // this thread installed tl_state and may run its poller

int64_t coarse_now_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Runs the poller when due; true when the computation is (now) stopped.
bool check(InterruptScope::State* s) noexcept {
    if (s->stop.load(std::memory_order_relaxed)) return true;
    // Workers never poll, so poller and next_poll_ns are touched only by the installing thread.
    if (!tl_owner || !s->poller) return false;
    int64_t now = coarse_now_ns();
    if (now < s->next_poll_ns) return false;
    // The deadline moves before the poller runs, so a false answer waits a full interval.
    s->next_poll_ns = now + InterruptScope::kPollIntervalNs;
    if (s->poller(s->ctx)) {
        s->stop.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

}  // namespace

InterruptScope::InterruptScope(Poller poller, void* ctx) : prev_state_(tl_state), prev_owner_(tl_owner) {
    state_.poller = poller;
    state_.ctx = ctx;
    state_.next_poll_ns = coarse_now_ns() + kPollIntervalNs;
    tl_state = &state_;
    tl_owner = true;
}

InterruptScope::~InterruptScope() {
    tl_state = prev_state_;
    tl_owner = prev_owner_;
}

void checkpoint() {
    InterruptScope::State* s = tl_state;
    if (s && check(s)) throw Interrupted{};
}

bool poll_stop() noexcept {
    InterruptScope::State* s = tl_state;
    return s && check(s);
}

InterruptScope::State* current_interrupt_state() noexcept { return tl_state; }

AdoptInterruptState::AdoptInterruptState(InterruptScope::State* s) noexcept
    : prev_state_(tl_state), prev_owner_(tl_owner) {
    tl_state = s;
    // Not the owner: this thread never runs the poller and only sees the stop flag.
    tl_owner = false;
}

AdoptInterruptState::~AdoptInterruptState() {
    tl_state = prev_state_;
    tl_owner = prev_owner_;
}

}  // namespace ombrix
