/*
 * Moves a hand-driven clock and then notifies its listeners. advance() and set() change now_ under
 * mutex_, release it and call fire(), so a callback that reads now() already sees the new time.
 */
#include "platform/concurrency/Clock.h"

#include <algorithm>

namespace lumasift::concurrency {

SteadyClock& SteadyClock::instance() {
    // Never deleted, so code still running during static destruction can use it.
    static SteadyClock* clock = new SteadyClock();
    return *clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(Duration d) {
    {
        std::lock_guard lock(mutex_);
        if (d > Duration::zero()) now_ += d;
    }
    fire();
}

void ManualClock::set(TimePoint t) {
    {
        std::lock_guard lock(mutex_);
        // An earlier t leaves now_ as it is, but the listeners are still called.
        if (t > now_) now_ = t;
    }
    fire();
}

std::uint64_t ManualClock::attach(std::function<void()> fireDue) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    listeners_.emplace_back(id, std::move(fireDue));
    return id;
}

void ManualClock::detach(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& entry) { return entry.first == id; });
}

void ManualClock::fire() {
    // Callbacks run from a copy without mutex_, which is not recursive: now() or detach() inside
    // one would otherwise deadlock.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (auto& [id, fireDue] : listeners) {
        bool stillAttached;
        {
            std::lock_guard lock(mutex_);
            // An earlier callback may have detached this id since the copy was made.
            stillAttached =
                std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& entry) { return entry.first == id; });
        }
        if (stillAttached) fireDue();
    }
}

}  // namespace lumasift::concurrency
