#pragma once
// A pause inside a main-thread task that leaves the main thread free: the task suspends, a TimerService
// item posts its resumption after the delay, and the task goes on on the main thread. On a ManualClock
// the pause ends when a test advances the clock past it, so no test waits in real time.
//
//   co_await sleepFor(timers, std::chrono::milliseconds(10));
//
// Cancelling the task during the pause ends it at once with CancellationError (the timer item is
// dropped); a task already cancelled does not pause at all.
// Thread rules: awaited by a MainTask coroutine only; the timer service and the task's executor must
// outlive the pause.
#include <coroutine>
#include <memory>
#include <mutex>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/TimerService.h"

namespace lumasift::concurrency {

class [[nodiscard]] SleepAwaiter {
public:
    SleepAwaiter(TimerService& timers, Clock::Duration delay) : timers_(&timers), delay_(delay) {}

    bool await_ready() const noexcept { return false; }
    template <detail::MainTaskPromise Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        auto wake = std::make_shared<Wake>();
        wake->frame = frame;
        wake->main = frame.promise().context().main;
        wake_ = wake;
        // The timer and the cancellation race to wake the task; the first one posts its resumption.
        const TimerHandle timer = timers_->scheduleAfter(delay_, [wake] { wake->post(false); });
        link_ = onCancel(frame.promise().stopToken(), [wake, timers = timers_, timer] {
            timers->cancel(timer);
            wake->post(true);
        });
    }
    void await_resume() {
        link_.reset();
        if (wake_->cancelled) throw CancellationError();
    }

private:
    struct Wake {
        std::mutex mutex;
        bool posted = false;
        bool cancelled = false;
        std::coroutine_handle<> frame;
        MainExecutor* main = nullptr;

        void post(bool byCancel) {
            {
                std::lock_guard lock(mutex);
                if (posted) return;
                posted = true;
                cancelled = byCancel;
            }
            main->post([handle = frame] { handle.resume(); });
        }
    };

    TimerService* timers_;
    Clock::Duration delay_;
    std::shared_ptr<Wake> wake_;
    CancelRegistration link_;
};

inline SleepAwaiter sleepFor(TimerService& timers, Clock::Duration delay) { return SleepAwaiter(timers, delay); }

}  // namespace lumasift::concurrency
