#include "platform/concurrency/MainExecutor.h"

#include <algorithm>

namespace lumasift::concurrency {

ManualMainExecutor::ManualMainExecutor() : mainThread_(std::this_thread::get_id()) {}

ManualMainExecutor::~ManualMainExecutor() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(jobs_);
    }
    // Destroyed outside the lock: a job's captures may post or wake waiters when they die.
}

void ManualMainExecutor::post(std::function<void()> job) {
    // Notified under the lock: once a destructor holds the lock, no post() is still touching us.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    posted_.notify_all();
}

bool ManualMainExecutor::isMainThread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == mainThread_;
}

bool ManualMainExecutor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    job();
    return true;
}

std::size_t ManualMainExecutor::drain() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

bool ManualMainExecutor::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (runOne()) continue;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        // pred may turn true without a post (a worker finishing), so look again every few milliseconds.
        std::unique_lock lock(mutex_);
        posted_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                           [&] { return !jobs_.empty(); });
    }
    return true;
}

std::size_t ManualMainExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace lumasift::concurrency
