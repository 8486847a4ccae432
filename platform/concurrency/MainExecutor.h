#pragma once
// The main thread's job queue. The application posts to the Qt event loop; tests use
// ManualMainExecutor and drain the queue explicitly.
//
// Thread rules: post() may be called from any thread and never runs the job inline; jobs run on the main
// thread, one at a time, in posting order. Never block the main thread waiting for a worker: use a
// callback posted back instead. runOnMainAndWait() is for workers only (on the main thread it runs the
// job inline instead of deadlocking).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Failure.h"

namespace lumasift::concurrency {

class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Queues the job for the main thread. A job that is never run (the executor is shut down) is
    // destroyed without running.
    virtual void post(std::function<void()> job) = 0;
    // Whether the calling thread is the main thread of this executor.
    virtual bool isMainThread() const = 0;
};

// A queue drained by hand. The thread that constructs it is its main thread. drain(), runOne() and
// runUntil() must be called on the main thread.
class ManualMainExecutor final : public MainExecutor {
public:
    ManualMainExecutor();
    ~ManualMainExecutor() override;  // pending jobs are destroyed without running

    void post(std::function<void()> job) override;
    bool isMainThread() const override;

    // Runs the oldest pending job, if any; true when one ran.
    bool runOne();
    // Runs jobs until the queue is empty, including jobs posted while draining; returns how many ran.
    std::size_t drain();
    // Runs jobs as they arrive (waiting for posts from other threads) until pred() holds; pred is checked
    // before the first job and after each one. False when it still does not hold after timeout
    // (real time; the default only keeps a hung test from blocking forever, and is long enough for a whole
    // scan under the sanitizers on a busy two-core machine).
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
    std::thread::id mainThread_;
};

// From a worker: runs fn on the main thread and returns its result (or rethrows its exception).
// On the main thread: runs fn inline. If the executor destroys the job without running it, throws
// CancellationError. A worker that holds a store lock is refused (StoreLockViolation): the main thread may
// be waiting for that very lock.
template <typename F>
auto runOnMainAndWait(MainExecutor& main, F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (main.isMainThread()) return fn();
    requireNoStoreLock("runOnMainAndWait");
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    // The queue holds the only reference, so a dropped job breaks the promise.
    main.post([task = std::move(task)] { (*task)(); });
    try {
        return future.get();
    } catch (const std::future_error& error) {
        if (error.code() == std::future_errc::broken_promise) throw CancellationError();
        throw;
    }
}

}  // namespace lumasift::concurrency
