#include "platform/concurrency/WorkerPool.h"
#include "platform/core/ProgrammingError.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "platform/concurrency/TimerService.h"
#include "platform/core/Cores.h"

namespace lumasift::concurrency {

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)), owner_(::getpid()) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // A thread the system refused (too many threads): those made are joined, or destroying them while
        // they run would end the process with std::terminate.
        shutdown();
        throw;
    }
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(std::function<void()> job) {
    // A forked child has none of the threads, and the pool's lock and wake-up may be left mid-use by them.
    if (::getpid() != owner_) return false;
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
    stop_.request_stop();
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

namespace {

std::mutex gSharedPoolsMutex;
WorkerPool* gShared = nullptr;   // under gSharedPoolsMutex
WorkerPool* gCompute = nullptr;  // under gSharedPoolsMutex
bool gSharedStopped = false;     // under gSharedPoolsMutex
pid_t gOwner = 0;                // the process that registered the handler

// The shared pools and timer service stop in that order (a pool's job may be waiting for a compute piece or a
// time-out) and are joined; the objects stay, refusing work, for whatever runs after. Registered after the
// crypto library's own exit handler, so it runs first: a thread ending after that handler would leave behind
// what the crypto library keeps per thread. That handler is registered as the configuration is loaded, so
// the configuration is loaded before this one is registered.
void stopSharedAtExit() {
    // A forked child that calls exit has none of the threads to join.
    if (::getpid() != gOwner) return;
    WorkerPool* pools[2];
    {
        std::lock_guard lock(gSharedPoolsMutex);
        gSharedStopped = true;
        pools[0] = gShared;
        pools[1] = gCompute;
    }
    for (WorkerPool* pool : pools) {
        // A pool's own thread calling exit cannot join the pool; its threads end with the process.
        if (pool != nullptr && !pool->isWorkerThread()) pool->shutdown();
    }
    detail::stopSharedTimerService();
}

WorkerPool& sharedPool(WorkerPool*& slot, std::size_t threads, const char* name) {
    detail::registerSharedStop();
    std::lock_guard lock(gSharedPoolsMutex);
    if (slot == nullptr) {
        slot = new WorkerPool(threads, name);
        if (gSharedStopped) slot->shutdown();
    }
    return *slot;
}

}  // namespace

namespace detail {

void registerSharedStop() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        gOwner = ::getpid();
        std::atexit(stopSharedAtExit);
    });
}

bool sharedStopped() {
    std::lock_guard lock(gSharedPoolsMutex);
    return gSharedStopped;
}

}  // namespace detail

WorkerPool& WorkerPool::shared() {
    static WorkerPool& pool =
        sharedPool(gShared, std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()), "lumasift-pool");
    return pool;
}

WorkerPool& WorkerPool::compute() {
    static WorkerPool& pool = sharedPool(gCompute, std::max<std::size_t>(1, allowedCoreCount()), "lumasift-calc");
    return pool;
}

}  // namespace lumasift::concurrency
