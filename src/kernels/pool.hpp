// The opt-in worker pool: the thread setting read from VARNELLE_NUM_THREADS, and one
// process-wide set of worker threads shared by every call. Plain C++: the workers never
// see Python objects or the interpreter lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace varnelle {

// What VARNELLE_NUM_THREADS asks for. Unset (or empty): disabled, the engine runs on the
// calling thread alone and no thread is ever started.
struct ThreadSetting {
    bool enabled = false;
    unsigned threads = 1;            // participants of one call, the calling thread included
    std::size_t parallel_from = 0;   // images of this many bytes or more use the pool
    std::string error;               // non-empty when a variable holds a value that is not accepted
};

inline constexpr unsigned kMaxThreads = 1024;
// From here on the pool pays for its dispatch and the lock-free copy: below, one thread
// counts and remaps a whole image in well under a millisecond.
inline constexpr std::size_t kDefaultParallelFrom = std::size_t{4} << 20;

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus() noexcept;

// The setting for these values of VARNELLE_NUM_THREADS and VARNELLE_PARALLEL_FROM (null
// when unset); `cpus` stands for `auto`.
ThreadSetting parse_thread_setting(const char* num_threads, const char* parallel_from, unsigned cpus);

// The setting of this process, read from its environment on first use and kept.
const ThreadSetting& process_thread_setting();

// A condition variable over std::mutex, straight on pthreads: std::condition_variable's
// wait is versioned GLIBCXX_3.4.30 by GCC 12's runtime, which would keep the wheel from
// the manylinux platforms older C++ runtimes are on.
class WaitCondition {
public:
    WaitCondition() noexcept { pthread_cond_init(&cond_, nullptr); }
    ~WaitCondition() { pthread_cond_destroy(&cond_); }
    WaitCondition(const WaitCondition&) = delete;
    WaitCondition& operator=(const WaitCondition&) = delete;

    // Waits until ready() holds; `lock` must hold the mutex.
    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ready()) {
            pthread_cond_wait(&cond_, lock.mutex()->native_handle());
        }
    }
    void notify_one() noexcept { pthread_cond_signal(&cond_); }

private:
    pthread_cond_t cond_;
};

// A fixed set of worker threads. A call hands one job to the calling thread and to the
// workers that are idle at that moment, never waiting for a busy one: many calls at once
// share the workers without starting more threads than the pool has.
class WorkerPool {
public:
    // Starts `workers` threads (fewer when the system refuses more).
    explicit WorkerPool(unsigned workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs work(slot) on the calling thread (slot 0) and on up to `helpers` idle workers
    // (slots 1, 2, ...); returns once every one of them that started has returned. A
    // worker that has not started when the calling thread's work(0) returns is let go
    // without running: `work` must share its pieces out as they are taken, so that the
    // calling thread returns only when none is left to start. `work` must not throw.
    template <class Work>
    void run(unsigned helpers, Work& work) {
        run_job(helpers, [](void* w, unsigned slot) noexcept { (*static_cast<Work*>(w))(slot); }, &work);
    }

    unsigned workers() const noexcept { return static_cast<unsigned>(threads_.size()); }

    // The pool of this process with `workers` threads, started on first use. A child made
    // by fork() (or a grandchild, even one given the id of an ancestor that has exited)
    // gets a pool of its own on its first call: the parent's workers do not
    // exist in it, and their pool (whose lock one of them may have held) is left alone.
    static WorkerPool& process_pool(unsigned workers);

private:
    using JobFunction = void (*)(void*, unsigned) noexcept;
    struct Job;
    struct Worker {
        WaitCondition wake;
        std::atomic<Job*> job{nullptr};  // set by a caller, under mutex_; cleared by the worker
        // The job while it is on offer: the worker that starts it, or the caller that takes
        // it back, swaps it for null, and only one of them can. A caller checks it against
        // its own job, so that it never takes back one that another caller handed later.
        std::atomic<Job*> offer{nullptr};
        unsigned slot = 0;
        bool sleeping = false;  // waiting on `wake`; under mutex_
    };

    void run_job(unsigned helpers, JobFunction function, void* context);
    void serve(Worker& worker);
    Job* next_job(Worker& worker);

    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Worker>> slots_;
    std::vector<Worker*> idle_;
    std::vector<std::thread> threads_;
};

}  // namespace varnelle
