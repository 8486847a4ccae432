#pragma once
// A fixed set of named threads. shared() is for blocking work (file copies, database reads, helper
// processes), compute() for work that keeps a core busy; Compute.h runs pieces of work on either.
//
// Ownership: the pool owns its threads; shutdown() (or the destructor) stops accepting work, requests stop
// on stopToken(), lets the queued and running jobs finish, and joins every thread. The two process-wide
// pools are shut down at exit.
// Thread rules: submit(), post() and pendingCount() are thread-safe. shutdown() and the destructor
// must not be called from one of the pool's own threads (that would join itself; it throws
// std::logic_error instead). Jobs run in submission order as threads free up. A job that throws
// through post() is swallowed (submit() keeps the exception in its future).
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/Failure.h"

namespace lumasift::concurrency {

namespace detail {
// Registers, once, the exit handler that stops the shared pools and the shared timer service.
void registerSharedStop();
// Whether that handler has run.
bool sharedStopped();
}  // namespace detail

class WorkerPool {
public:
    // threads is at least 1. name is given to the threads (pthread name, at most 15 characters used).
    explicit WorkerPool(std::size_t threads, std::string name = "lumasift-work");
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; false (and the job is destroyed unrun) when the pool is shut down, or when called in a
    // process forked from the one that made the pool.
    bool post(std::function<void()> job);

    // Queues fn; the future delivers its result or exception. After shutdown the future holds
    // CancellationError.
    template <typename F>
    auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto future = task->get_future();
        if (!post([task = std::move(task)] { (*task)(); })) {
            std::promise<R> refused;
            refused.set_exception(std::make_exception_ptr(CancellationError()));
            return refused.get_future();
        }
        return future;
    }

    // Stops accepting work, requests stop, runs what is queued, joins. Idempotent.
    void shutdown();
    // Stopped by shutdown(): queued pieces of Compute.h are then not started, and running work may look.
    std::stop_token stopToken() const noexcept { return stop_.get_token(); }
    std::size_t threadCount() const { return threads_.size(); }
    std::size_t pendingCount() const;
    // Whether the calling thread is one of this pool's threads.
    bool isWorkerThread() const;

    // A process-wide pool for blocking work (at least 8 threads, more on larger machines), named
    // "lumasift-pool", made on first use and shut down at exit.
    static WorkerPool& shared();
    // A process-wide pool for compute: one thread per allowed core, named "lumasift-calc", made on first
    // use and shut down at exit (after shared(), whose jobs may be waiting for it).
    static WorkerPool& compute();

private:
    void workerLoop();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::stop_source stop_;
    std::vector<std::thread> threads_;
    std::string name_;
    pid_t owner_;
};

}  // namespace lumasift::concurrency
