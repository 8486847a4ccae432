#pragma once
// Cancellable work items run at a deadline of an injectable Clock, so that time-outs run on a manual
// clock in tests.
//
// Ownership: the service owns its pending items and, on a real clock, one timer thread. The destructor
// cancels every pending item (none runs afterwards) and joins the thread; an item running at that
// moment is waited for, so never destroy the service from inside one of its items.
// Thread rules: schedule() and cancel() are thread-safe and may be called from inside an item. Items
// run without any service lock held: on the timer thread for a real clock (one at a time, deadline
// order), or on the thread calling ManualClock::advance() for a manual clock. cancel() never waits for
// a running item.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/concurrency/Clock.h"

namespace lumasift::concurrency {

namespace detail {
// Stops the shared service when it was made (the exit handler of WorkerPool.h calls it).
void stopSharedTimerService();
}  // namespace detail

// Identifies one scheduled item; a default handle names nothing.
struct TimerHandle {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(TimerHandle, TimerHandle) = default;
};

class TimerService {
public:
    explicit TimerService(Clock& clock = SteadyClock::instance());
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // Runs fn once at (or soon after) deadline; a deadline already passed runs as soon as possible (on a
    // manual clock: at the next advance(), even of zero).
    TimerHandle schedule(Clock::TimePoint deadline, std::function<void()> fn);
    TimerHandle scheduleAfter(Clock::Duration delay, std::function<void()> fn) {
        return schedule(clock_.now() + delay, std::move(fn));
    }
    // True when this call prevented the item from running (it was still pending); false when it has
    // run, is running, was cancelled already, or the handle names nothing.
    bool cancel(TimerHandle handle);

    std::size_t pendingCount() const;
    Clock& clock() const { return clock_; }

    // What the destructor does, early: cancels every pending item, waits for a running one, joins the
    // thread; later schedule() calls are refused (a default handle). Idempotent; never from an item.
    void stop();

    // A process-wide service on the steady clock, made on first use and stopped at exit (after the shared
    // worker pools, whose jobs may be waiting for one of its items).
    static TimerService& shared();

private:
    using Key = std::pair<Clock::TimePoint, std::uint64_t>;
    void threadLoop();
    void fireDue();  // runs every item due at clock_.now() (manual clock)
    bool popDue(std::function<void()>& fn);

    Clock& clock_;
    class ManualClock* manual_ = nullptr;
    std::uint64_t listenerId_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::function<void()>> items_;
    std::map<std::uint64_t, Clock::TimePoint> deadlines_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    std::uint64_t running_ = 0;  // id of the item running now, 0 when none
    std::condition_variable idle_;
    std::thread thread_;
};

}  // namespace lumasift::concurrency
