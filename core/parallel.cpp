#include "core/parallel.h"

#include "core/interrupt.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace ombrix {
namespace {

int detect_threads() {
    if (const char* env = std::getenv("OMBRIX_NUM_THREADS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0) return v > 1024 ? 1024 : static_cast<int>(v);
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int c = CPU_COUNT(&set);
        if (c > 0) return c;
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc ? static_cast<int>(hc) : 1;
}

// One loop in flight. Chunks are claimed through `next`; the caller waits
// until every claimed chunk has finished. A chunk that throws (Interrupted,
// bad_alloc) stops the loop: later chunks are skipped, and the first
// exception is rethrown on the calling thread after every chunk is done.
struct Job {
    const std::function<void(size_t, size_t)>* body;
    size_t n, chunk;
    InterruptScope::State* interrupt = nullptr;  // the caller's computation, carried onto workers
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // first failure, guarded by m
    std::mutex m;
    std::condition_variable cv;

    // Runs chunks until none is left.
    void work() {
        for (;;) {
            size_t b = next.fetch_add(chunk);
            if (b >= n) return;
            size_t e = b + chunk < n ? b + chunk : n;
            if (!failed.load(std::memory_order_relaxed)) {
                try {
                    (*body)(b, e);
                } catch (...) {
                    std::lock_guard<std::mutex> lk(m);
                    if (!error) error = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
            if (done.fetch_add(e - b) + (e - b) == n) {
                std::lock_guard<std::mutex> lk(m);
                cv.notify_all();
            }
        }
    }

    // Worker side: the caller's interrupt state applies to the chunks run here.
    void work_as_helper() {
        AdoptInterruptState adopt(interrupt);
        work();
    }
};

class Pool {
public:
    explicit Pool(int threads) { grow(threads > 1 ? size_t(threads - 1) : 0); }

    // Starts workers until there are `wanted` (never fewer than before); a
    // thread that cannot be started leaves the pool at the size it reached.
    void grow(size_t wanted) {
        if (workers_.load() >= wanted) return;
        std::lock_guard<std::mutex> lk(grow_m_);
        while (workers_.load() < wanted) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                return;
            }
            workers_.fetch_add(1);
        }
    }

    void submit(const std::shared_ptr<Job>& job, int helpers) {
        {
            std::lock_guard<std::mutex> lk(m_);
            for (int i = 0; i < helpers; ++i) queue_.push_back(job);
        }
        if (helpers == 1) cv_.notify_one();
        else cv_.notify_all();
    }

    size_t workers() const { return workers_.load(); }

private:
    void run() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job->work_as_helper();
        }
    }

    std::atomic<size_t> workers_{0};
    std::mutex grow_m_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
};

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;  // leaked on purpose: workers are detached and live with the process
std::atomic<int> g_threads{0};

void after_fork_in_child() {
    // The parent's workers do not exist here; forget the pool (without
    // touching its possibly locked mutexes) and build a new one on first use.
    new (&g_pool_mutex) std::mutex();
    g_pool = nullptr;
}

Pool& pool() {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    if (!g_pool) {
        static bool registered = false;
        if (!registered) {
            pthread_atfork(nullptr, nullptr, after_fork_in_child);
            registered = true;
        }
        g_pool = new Pool(num_threads());
    }
    return *g_pool;
}

}  // namespace

int num_threads() {
    int t = g_threads.load(std::memory_order_relaxed);
    if (t == 0) {
        int expected = 0;
        t = detect_threads();
        if (!g_threads.compare_exchange_strong(expected, t, std::memory_order_relaxed)) t = expected;
    }
    return t;
}

void set_num_threads(int n) { g_threads.store(n < 1 ? 1 : n > 1024 ? 1024 : n, std::memory_order_relaxed); }

void parallel_for_chunks(size_t n, const std::function<void(size_t, size_t)>& body, size_t grain) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    int threads = num_threads();
    if (threads <= 1 || n <= grain) {
        body(0, n);
        return;
    }
    // About four chunks per thread balances uneven iterations.
    size_t chunk = n / (static_cast<size_t>(threads) * 4);
    if (chunk < grain) chunk = grain;
    size_t chunks = (n + chunk - 1) / chunk;
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->n = n;
    job->chunk = chunk;
    job->interrupt = current_interrupt_state();
    Pool& p = pool();
    // The count may have changed since the pool was made: at most threads - 1
    // workers join this loop, started now if the pool has fewer.
    p.grow(static_cast<size_t>(threads) - 1);
    size_t helpers = chunks - 1 < static_cast<size_t>(threads) - 1 ? chunks - 1 : static_cast<size_t>(threads) - 1;
    if (helpers > p.workers()) helpers = p.workers();
    if (helpers > 0) p.submit(job, static_cast<int>(helpers));
    job->work();
    {
        // Keep polling for a stop while the workers finish their chunks; they
        // see the stop at their next checkpoint. `body` lives on this stack
        // frame, so nothing leaves before every chunk is done.
        std::unique_lock<std::mutex> lk(job->m);
        while (!job->cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return job->done.load() == n; })) {
            lk.unlock();
            poll_stop();
            lk.lock();
        }
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace ombrix
