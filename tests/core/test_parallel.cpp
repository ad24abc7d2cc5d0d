// The pool: every index runs once, loops nest and run concurrently from
// several threads without deadlock, and a forked child gets a working pool.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "check.h"
#include "core/parallel.h"

using namespace ombrix;

// Gives each index its own counter, so an index that is skipped leaves 0 and one that runs twice
// leaves 2. With n == 0 the body never runs and the check passes on an empty vector.
static bool covers_once(size_t n) {
    std::vector<int> hits(n, 0);
    parallel_for(n, [&](size_t i) { hits[i] += 1; });
    for (int h : hits)
        if (h != 1) return false;
    return true;
}

// Runs first: the pool reads OMBRIX_NUM_THREADS on first use.
CASE("OMBRIX_NUM_THREADS sets the count; every index runs exactly once") {
    setenv("OMBRIX_NUM_THREADS", "4", 1);
    CHECK(num_threads() == 4);
    // Neither 7 nor 100003 is a multiple of the 4 threads, so the count must also be right when
    // the work does not divide evenly.
    for (size_t n : {0u, 1u, 2u, 7u, 1000u, 100003u}) CHECK(covers_once(n));
}

CASE("map-and-collect keeps index order") {
    auto squares = parallel_map<long>(1000, [](size_t i) { return static_cast<long>(i * i); });
    bool ordered = true;
    for (size_t i = 0; i < squares.size(); ++i) ordered &= squares[i] == static_cast<long>(i * i);
    CHECK(ordered);
}

// The caller works on its own loop, so this cannot deadlock.
CASE("nested loops") {
    std::atomic<long> total{0};
    // 16 outer bodies each run 100 inner ones, giving 1600. The counter is atomic because inner
    // bodies from different outer indices can run on different threads.
    parallel_for(16, [&](size_t) { parallel_for(100, [&](size_t) { total += 1; }); });
    CHECK(total == 1600);
}

CASE("concurrent loops from several threads") {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            bool good = true;
            // Each of the 6 threads runs 50 loops of 5000 and reports only if every loop covered
            // each index exactly once, so ok must reach 6.
            for (int r = 0; r < 50; ++r) good &= covers_once(5000);
            if (good) ++ok;
        });
    for (auto& t : threads) t.join();
    CHECK(ok == 6);
}

CASE("fork after the pool is in use: the child runs a loop and exits") {
    // The child leaves through _exit with 0 or 3 and never returns into the harness. If the alarm
    // kills it, WIFEXITED is false and the parent's check fails.
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);  // a hang kills the child, which the parent sees
        _exit(covers_once(100000) ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // After the fork the parent's own pool must still run loops.
    CHECK(covers_once(1000));
}

CASE("resizing: the count is clamped and later loops use it") {
    // A count of 0 is raised to 1, and 100000 is lowered to 1024.
    set_num_threads(0);
    CHECK(num_threads() == 1);
    set_num_threads(100000);
    CHECK(num_threads() == 1024);
    set_num_threads(1);
    CHECK(covers_once(5000));
}

CASE("never more than the set count of threads inside one loop at once") {
    set_num_threads(2);
    std::atomic<int> inside{0}, most{0};
    parallel_for(64, [&](size_t) {
        int now = ++inside;
        int m = most.load();
        // Raises the recorded peak to now; on failure compare_exchange_weak reloads m and the loop
        // retries until m is at least now.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        // The sleep keeps bodies inside long enough to overlap, so a third concurrent thread would
        // show up in the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
    });
    CHECK(most.load() >= 1 && most.load() <= 2);
}

CASE("loops started from other threads keep working while the count changes under them") {
    std::atomic<bool> stop{false};
    std::atomic<int> good{0};
    std::vector<std::thread> loops;
    for (int t = 0; t < 3; ++t)
        loops.emplace_back([&] {
            bool g = true;
            while (!stop.load()) g &= covers_once(3000);
            if (g) ++good;
        });
    // The count changes while the three background loops keep running. The 20 ms pause lets them
    // finish loops at each setting, and the main thread checks a loop of its own each time.
    for (int n : {6, 1, 3, 8, 2, 5, 1, 4}) {
        set_num_threads(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CHECK(covers_once(20000));
    }
    // Each background thread finishes its current loop, sees stop, and adds to good only if every
    // loop it ran was correct.
    stop = true;
    for (auto& t : loops) t.join();
    CHECK(good == 3);
}

int main() { return run_cases(); }
