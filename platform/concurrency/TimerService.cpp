#include "platform/concurrency/TimerService.h"
#include "platform/core/ProgrammingError.h"

#include <pthread.h>

#include <mutex>

#include "platform/concurrency/WorkerPool.h"

namespace lumasift::concurrency {

TimerService::TimerService(Clock& clock) : clock_(clock) {
    manual_ = dynamic_cast<ManualClock*>(&clock);
    if (manual_ != nullptr) {
        listenerId_ = manual_->attach([this] { fireDue(); });
    } else {
        thread_ = std::thread([this] { threadLoop(); });
    }
}

TimerService::~TimerService() { stop(); }

void TimerService::stop() {
    if (manual_ != nullptr) {
        manual_->detach(listenerId_);
        manual_ = nullptr;
    }
    std::map<Key, std::function<void()>> dropped;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        dropped.swap(items_);
        deadlines_.clear();
        changed_.notify_all();
        idle_.wait(lock, [&] { return running_ == 0; });
    }
    if (thread_.joinable()) thread_.join();
}

TimerHandle TimerService::schedule(Clock::TimePoint deadline, std::function<void()> fn) {
    TimerHandle handle;
    std::lock_guard lock(mutex_);
    if (stopping_) return handle;
    handle.id = nextId_++;
    const auto item = items_.emplace(Key{deadline, handle.id}, std::move(fn)).first;
    deadlines_.emplace(handle.id, deadline);
    // The thread sleeps until the first deadline: only a new first one needs to wake it. Most timers are
    // time-outs, later than every one before them, and waking the thread for each cost a read a switch.
    if (item == items_.begin()) changed_.notify_all();
    return handle;
}

bool TimerService::cancel(TimerHandle handle) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto found = deadlines_.find(handle.id);
    if (found == deadlines_.end()) return false;
    auto item = items_.find(Key{found->second, handle.id});
    if (item != items_.end()) {
        dropped = std::move(item->second);
        items_.erase(item);
    }
    deadlines_.erase(found);
    // Not woken: a thread waiting for this deadline wakes then, finds nothing due and waits for the next.
    return true;
}

std::size_t TimerService::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// With mutex_ held: takes the first item when it is due.
bool TimerService::popDue(std::function<void()>& fn) {
    if (stopping_ || items_.empty()) return false;
    auto first = items_.begin();
    if (first->first.first > clock_.now()) return false;
    running_ = first->first.second;
    fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    items_.erase(first);
    return true;
}

namespace {
void runItem(std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        rethrowProgrammingError();
        // A throwing item must not take the timer thread (or the advancing test) down with it.
    }
    fn = nullptr;  // captures die before the item counts as finished
}
}  // namespace

void TimerService::fireDue() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (!popDue(fn)) return;
        }
        runItem(fn);
        {
            std::lock_guard lock(mutex_);
            running_ = 0;
        }
        idle_.notify_all();
    }
}

void TimerService::threadLoop() {
    pthread_setname_np(pthread_self(), "lumasift-timer");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::function<void()> fn;
        if (popDue(fn)) {
            lock.unlock();
            runItem(fn);
            lock.lock();
            running_ = 0;
            idle_.notify_all();
            continue;
        }
        if (items_.empty()) {
            changed_.wait(lock);
        } else {
            auto wait = items_.begin()->first.first - clock_.now();
            changed_.wait_for(lock, wait);
        }
    }
}

namespace {
std::mutex gSharedTimerMutex;
TimerService* gSharedTimer = nullptr;  // under gSharedTimerMutex
}  // namespace

TimerService& TimerService::shared() {
    static TimerService& service = []() -> TimerService& {
        detail::registerSharedStop();
        std::lock_guard lock(gSharedTimerMutex);
        gSharedTimer = new TimerService(SteadyClock::instance());
        if (detail::sharedStopped()) gSharedTimer->stop();
        return *gSharedTimer;
    }();
    return service;
}

namespace detail {

void stopSharedTimerService() {
    TimerService* service = nullptr;
    {
        std::lock_guard lock(gSharedTimerMutex);
        service = gSharedTimer;
    }
    if (service != nullptr) service->stop();
}

}  // namespace detail

}  // namespace lumasift::concurrency
