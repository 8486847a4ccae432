#pragma once
// An injectable monotonic clock. SteadyClock reads std::chrono::steady_clock; ManualClock stands still
// until a test advances it, and its advance() fires the due items of every TimerService built on it,
// synchronously on the advancing thread, so no test waits out a real 20-second deadline.
//
// Thread rules: now() is thread-safe on both clocks. ManualClock::advance()/set() may be called from any
// thread, but by one thread at a time; it holds no lock while timer items run, so an item may schedule
// or cancel other items (an item scheduled at or before the new time fires within the same advance).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace lumasift::concurrency {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    // A process-wide instance (stateless, never destroyed).
    static SteadyClock& instance();
};

class TimerService;

class ManualClock final : public Clock {
public:
    // Starts at an arbitrary fixed point well after the epoch.
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1000)));
    ~ManualClock() override;  // every TimerService on this clock must be destroyed first
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    TimePoint now() const override;
    // Moves time forward by d (negative durations are ignored) and fires every due item, in deadline
    // order (ties in scheduling order), on the calling thread.
    void advance(Duration d);
    // Moves time to t when t is later than now, then fires due items as advance() does.
    void set(TimePoint t);

private:
    friend class TimerService;
    std::uint64_t attach(std::function<void()> fireDue);
    void detach(std::uint64_t id);
    void fire();

    mutable std::mutex mutex_;
    TimePoint now_;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
};

}  // namespace lumasift::concurrency
