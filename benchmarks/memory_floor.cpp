// What the memory system allows a parallel monochrome call on this machine: the time of the
// passes that any implementation needs, run by N threads over a 24 MP image (72 MB).
//
//   g++ -O3 -std=c++20 -pthread benchmarks/memory_floor.cpp -o /tmp/memory_floor
//   /tmp/memory_floor            # 1 thread and every usable CPU
//   /tmp/memory_floor 2 8 15     # chosen thread counts
//
// Printed, medians of 15 rounds, milliseconds:
//   fresh copy  copy into a new mapping advised for huge pages (page faults, zeroing, copy):
//               what a call that copies the input into its result must pay at least;
//   rewrite     one read and write of the same buffer in place: a second pass, as the remap;
//   read        one read of the buffer: a pass that only looks, as a count on its own.
// A neutral image needs fresh copy + rewrite (the count rides on the copy); an unchanged one
// needs the fresh copy. Threads are started once and released together by a barrier, so
// thread creation is not timed.
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = std::size_t{4000} * 6000 * 3;
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr int kRounds = 15;

// Runs `work(first, last)` on `threads` threads over [0, kBytes), `kRounds` times after one
// untimed round; `before` runs untimed ahead of each round. Returns the median in ms.
double timed(unsigned threads, const std::function<void()>& before,
             const std::function<void(std::size_t, std::size_t)>& work) {
    std::vector<double> ms;
    std::barrier start(static_cast<std::ptrdiff_t>(threads) + 1);
    std::barrier stop(static_cast<std::ptrdiff_t>(threads) + 1);
    std::atomic<bool> quit{false};
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            for (;;) {
                start.arrive_and_wait();
                if (quit.load()) {
                    return;
                }
                work(kBytes * k / threads, kBytes * (k + 1) / threads);
                stop.arrive_and_wait();
            }
        });
    }
    for (int r = 0; r <= kRounds; ++r) {
        before();
        const auto t0 = Clock::now();
        start.arrive_and_wait();
        stop.arrive_and_wait();
        const auto t1 = Clock::now();
        if (r > 0) {
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    }
    quit = true;
    start.arrive_and_wait();
    for (auto& t : pool) {
        t.join();
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> counts;
    for (int i = 1; i < argc; ++i) {
        counts.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (counts.empty()) {
        counts = {1, usable_cpus()};
    }
    std::vector<unsigned char> source(kBytes, 7);
    std::vector<unsigned char> buffer(kBytes, 9);
    std::printf("24 MP image, %zu bytes; medians of %d rounds, ms\n", kBytes, kRounds);
    std::printf("%8s %12s %10s %8s\n", "threads", "fresh copy", "rewrite", "read");
    for (unsigned threads : counts) {
        char* mapped = nullptr;
        char* fresh = nullptr;
        const double copy_ms = timed(
            threads,
            [&] {
                if (mapped != nullptr) {
                    munmap(mapped, kBytes + kHuge);
                }
                mapped = static_cast<char*>(
                    mmap(nullptr, kBytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                fresh = reinterpret_cast<char*>((reinterpret_cast<std::size_t>(mapped) + kHuge - 1) & ~(kHuge - 1));
                madvise(fresh, kBytes, MADV_HUGEPAGE);
            },
            [&](std::size_t a, std::size_t b) { std::memcpy(fresh + a, source.data() + a, b - a); });
        munmap(mapped, kBytes + kHuge);
        unsigned char* const bytes = buffer.data();
        const double rewrite_ms = timed(threads, [] {}, [bytes](std::size_t a, std::size_t b) {
            // A local copy: a char store could alias a captured pointer and keep the loop scalar.
            unsigned char* const p = bytes;
            for (std::size_t i = a; i < b; ++i) {
                p[i] = static_cast<unsigned char>(p[i] + 1);
            }
        });
        std::atomic<unsigned long> sink{0};
        const double read_ms = timed(threads, [] {}, [bytes, &sink](std::size_t a, std::size_t b) {
            unsigned long s = 0;
            for (std::size_t i = a; i < b; i += 8) {
                s += bytes[i];
            }
            sink += s;
        });
        std::printf("%8u %12.2f %10.2f %8.2f\n", threads, copy_ms, rewrite_ms, read_ms);
    }
    return 0;
}
