#include "platform/concurrency/WorkerPool.h"
#include "platform/core/ProgrammingError.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

namespace lumasift::concurrency {

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

void WorkerPool::shutdown() {
    if (isWorkerThread()) throw std::logic_error("WorkerPool::shutdown from one of its own threads");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::size_t WorkerPool::pendingCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

bool WorkerPool::isWorkerThread() const {
    auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void WorkerPool::workerLoop() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping and nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            rethrowProgrammingError();
            // post() jobs own their errors; submit() jobs keep them in the future.
        }
    }
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = [] {
        std::size_t threads = std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
        return new WorkerPool(threads, "lumasift-pool");
    }();
    return *pool;
}

}  // namespace lumasift::concurrency
