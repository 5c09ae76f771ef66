#include "kernels/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace varnelle {

namespace {

// A whole decimal number from `low` to `high`, digits only; false for anything else.
bool parse_count(const char* text, unsigned long long low, unsigned long long high, unsigned long long& out) {
    if (text[0] == '\0') {
        return false;
    }
    unsigned long long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long long>(*p - '0');
        if (value > high) {
            return false;  // also keeps the arithmetic from wrapping
        }
    }
    out = value;
    return value >= low;
}

// Blocks every signal on the thread that creates the workers while it does, so that the
// workers inherit a full mask: signals go to the interpreter's own threads. (sigprocmask
// acts on the calling thread on Linux, as pthread_sigmask does, and is not re-versioned
// by newer glibc.)
class SignalsBlocked {
public:
    SignalsBlocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        blocked_ = sigprocmask(SIG_SETMASK, &all, &saved_) == 0;
    }
    ~SignalsBlocked() {
        if (blocked_) {
            sigprocmask(SIG_SETMASK, &saved_, nullptr);
        }
    }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_{};
    bool blocked_ = false;
};

// How long a caller whose own share is done looks for its helpers to finish before it
// sleeps: they finish within a piece's time of each other, and waking a sleeping thread
// takes tens of microseconds. It yields the CPU while it looks.
constexpr std::chrono::microseconds kCallerSpin{500};
// How long a worker that has finished a job looks for the next before it sleeps: the passes
// of one call follow each other within tens of microseconds, and on a virtual machine a
// sleeping thread took 30 us to wake, and the last of 14 woken one after another 270 us.
constexpr std::chrono::microseconds kWorkerSpin{200};

// Looks for ready() for up to `spin`, yielding the CPU now and then; returns ready().
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned i = 1; !ready(); ++i) {
        if (i % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            sched_yield();
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

}  // namespace

unsigned available_cpus() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

ThreadSetting parse_thread_setting(const char* num_threads, const char* parallel_from, unsigned cpus) {
    ThreadSetting setting;
    if (num_threads == nullptr || num_threads[0] == '\0') {
        return setting;
    }
    if (std::strcmp(num_threads, "auto") == 0) {
        setting.threads = cpus < 1 ? 1 : (cpus > kMaxThreads ? kMaxThreads : cpus);
    } else {
        unsigned long long n = 0;
        if (!parse_count(num_threads, 1, kMaxThreads, n)) {
            setting.error = "VARNELLE_NUM_THREADS must be 'auto' or a whole number from 1 to " +
                            std::to_string(kMaxThreads) + ", got '" + num_threads + "'";
            return setting;
        }
        setting.threads = static_cast<unsigned>(n);
    }
    setting.parallel_from = kDefaultParallelFrom;
    if (parallel_from != nullptr && parallel_from[0] != '\0') {
        unsigned long long bytes = 0;
        constexpr unsigned long long kMaxFrom = 1ULL << 62;
        if (!parse_count(parallel_from, 0, kMaxFrom, bytes)) {
            setting.error = "VARNELLE_PARALLEL_FROM must be a whole number of bytes from 0 to " +
                            std::to_string(kMaxFrom) + ", got '" + parallel_from + "'";
            return setting;
        }
        setting.parallel_from = static_cast<std::size_t>(bytes);
    }
    setting.enabled = true;
    return setting;
}

const ThreadSetting& process_thread_setting() {
    static const ThreadSetting setting = parse_thread_setting(
        std::getenv("VARNELLE_NUM_THREADS"), std::getenv("VARNELLE_PARALLEL_FROM"), available_cpus());
    return setting;
}

// One call's job: shared by its participants, alive on the caller's stack until all are done.
struct WorkerPool::Job {
    JobFunction function = nullptr;
    void* context = nullptr;
    unsigned helpers = 0;               // workers handed the job, less those taken back; under mutex_
    std::atomic<unsigned> finished{0};  // of those, how many have returned; changed under mutex_
    WaitCondition done;
};

WorkerPool::WorkerPool(unsigned workers) {
    slots_.reserve(workers);
    idle_.reserve(workers);
    threads_.reserve(workers);
    const SignalsBlocked blocked;
    for (unsigned i = 0; i < workers; ++i) {
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        try {
            threads_.emplace_back([this, w] { serve(*w); });
        } catch (const std::system_error&) {
            break;  // the system gives no more threads: the pool works with those it has
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        slots_.push_back(std::move(worker));
        idle_.push_back(w);
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
        for (const auto& worker : slots_) {
            worker->wake.notify_one();
        }
    }
    for (std::thread& t : threads_) {
        t.join();
    }
}

WorkerPool::Job* WorkerPool::next_job(Worker& worker) {
    const auto handed = [&] {
        return worker.job.load(std::memory_order_acquire) != nullptr || stopping_.load(std::memory_order_relaxed);
    };
    if (!spin_until(handed, kWorkerSpin)) {
        std::unique_lock<std::mutex> lock(mutex_);
        worker.sleeping = true;
        worker.wake.wait(lock, handed);
        worker.sleeping = false;
    }
    return worker.job.load(std::memory_order_acquire);
}

void WorkerPool::serve(Worker& worker) {
    for (;;) {
        Job* const job = next_job(worker);
        if (job == nullptr) {
            return;  // stopping, and nothing handed over
        }
        Job* offered = job;
        if (!worker.offer.compare_exchange_strong(offered, nullptr, std::memory_order_acq_rel)) {
            // Taken back: the caller may have left, and the job with it; it is not touched.
            const std::lock_guard<std::mutex> lock(mutex_);
            worker.job.store(nullptr, std::memory_order_relaxed);
            idle_.push_back(&worker);
            continue;
        }
        job->function(job->context, worker.slot);  // the slot was written before the job
        const std::lock_guard<std::mutex> lock(mutex_);
        worker.job.store(nullptr, std::memory_order_relaxed);
        idle_.push_back(&worker);
        // Under the lock: the caller takes it before it leaves, so the job outlives this.
        if (job->finished.fetch_add(1, std::memory_order_release) + 1 == job->helpers) {
            job->done.notify_one();
        }
    }
}

void WorkerPool::run_job(unsigned helpers, JobFunction function, void* context) {
    Job job;
    job.function = function;
    job.context = context;
    std::vector<Worker*> handed;
    std::vector<Worker*> sleepers;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        handed.reserve(std::min<std::size_t>(helpers, idle_.size()));
        sleepers.reserve(handed.capacity());
        // The last to come back first: it is the likeliest to be still looking for work, and
        // one that looks needs no wake-up.
        while (job.helpers < helpers && !idle_.empty()) {
            Worker* w = idle_.back();
            idle_.pop_back();
            w->slot = ++job.helpers;
            handed.push_back(w);
            if (w->sleeping) {
                sleepers.push_back(w);
            }
            w->offer.store(&job, std::memory_order_relaxed);
            w->job.store(&job, std::memory_order_release);
        }
    }
    // Woken outside the lock, so that they do not wake only to wait for it; all by the caller,
    // since after a long idle spell a thread can take a millisecond to wake, and a chain of
    // wake-ups would add those up. A sleeping worker re-checks its job under the lock, so
    // none misses the call.
    for (Worker* w : sleepers) {
        w->wake.notify_one();
    }
    function(context, 0);  // the calling thread always works
    if (handed.empty()) {
        return;
    }
    // Nothing is left to start once the calling thread's share is done. A worker that has
    // not started by now would find no piece; it is let go rather than waited for (after
    // an idle spell the system can take milliseconds to run a sleeping thread again).
    unsigned withdrawn = 0;
    for (Worker* w : handed) {
        // Fails when the worker started this job (it may since have taken another's).
        Job* expected = &job;
        withdrawn += w->offer.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel) ? 1U : 0U;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    job.helpers -= withdrawn;
    const unsigned started = job.helpers;
    lock.unlock();
    if (started == 0) {
        return;
    }
    spin_until([&] { return job.finished.load(std::memory_order_acquire) == started; }, kCallerSpin);
    lock.lock();
    job.done.wait(lock, [&] { return job.finished.load(std::memory_order_relaxed) == job.helpers; });
    // Holding the lock here means the last worker has left its critical section too.
}

namespace {

// Bumped in every child of fork(): a pool made before the last fork belongs to an ancestor,
// whatever the process ids say (a grandchild can be given the id of an ancestor that has
// exited).
std::atomic<unsigned long> fork_generation{0};

void count_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

WorkerPool& WorkerPool::process_pool(unsigned workers) {
    // Never destroyed: a call in flight in a thread that outlives the interpreter (a daemon
    // thread at exit) may still use it; the idle workers end with the process.
    struct Owned {
        WorkerPool* pool;
        pid_t pid;
        unsigned long generation;
        Owned* parent;  // a forked parent's pool, kept reachable, never touched
    };
    static std::atomic<Owned*> current{nullptr};
    // Registered before the first pool exists, so that every fork after it is counted. Should
    // the registration fail, the process id alone tells a child from its parent.
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, count_fork_in_child);
    const pid_t pid = getpid();
    const unsigned long generation = fork_generation.load(std::memory_order_relaxed);
    const auto ours = [&](const Owned* owned) {
        return owned != nullptr && owned->pid == pid && owned->generation == generation;
    };
    Owned* seen = current.load(std::memory_order_acquire);
    if (ours(seen)) {
        return *seen->pool;
    }
    auto fresh = std::make_unique<Owned>(Owned{nullptr, pid, generation, seen});
    auto pool = std::make_unique<WorkerPool>(workers);
    fresh->pool = pool.get();
    while (!current.compare_exchange_weak(seen, fresh.get(), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        if (ours(seen)) {
            return *seen->pool;  // another thread of this process was first; ours stops here
        }
        fresh->parent = seen;
    }
    pool.release();
    return *fresh.release()->pool;
}

}  // namespace varnelle
