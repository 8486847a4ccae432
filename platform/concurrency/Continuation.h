#pragma once
// A one-shot continuation: a worker (or any thread) waits on it, and the first resume() — with a value
// or an error — wakes it. Later resumes are ignored and report false, so racing paths (completion,
// time-out, cancellation) may all try to resume and exactly one wins.
//
// Ownership: Continuation is a cheap copyable handle to shared state; copies refer to the same
// continuation, so one copy can go to each path that may resume it.
// Thread rules: every member is thread-safe. resume() never runs user code and takes only the
// continuation's own lock, so it may be called from anywhere, but do not call it while holding one of
// your own locks (the woken waiter often goes straight for that lock): take the continuation out under
// the lock, resume after.
// The result is taken by one waiter: wait()/get() move the value out and may be called once.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Failure.h"

namespace lumasift::concurrency {

template <typename T>
class Continuation {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    // name is for diagnostics only: name a continuation after the operation it waits for.
    explicit Continuation(std::string name = {}) : state_(std::make_shared<State>()) { state_->name = std::move(name); }

    // True when this call resumed the continuation; false when it had been resumed already.
    template <typename U = Stored>
    requires(!std::is_void_v<T> && std::is_constructible_v<Stored, U&&>) bool resume(U&& value) const {
        return finish([&](State& s) { s.value.emplace(std::forward<U>(value)); });
    }
    bool resume() const requires std::is_void_v<T> {
        return finish([](State& s) { s.value.emplace(); });
    }
    bool resumeThrowing(std::exception_ptr error) const {
        return finish([&](State& s) { s.error = std::move(error); });
    }
    // Resumes with Failure<E>(code, detail).
    template <typename E>
    bool fail(E code, std::string detail = {}) const {
        return resumeThrowing(std::make_exception_ptr(Failure<E>(code, std::move(detail))));
    }
    bool cancel() const { return resumeThrowing(std::make_exception_ptr(CancellationError())); }

    bool isResumed() const {
        std::lock_guard lock(state_->mutex);
        return state_->resumed;
    }
    const std::string& name() const { return state_->name; }

    // Blocks until resumed, then returns the value or rethrows the error. Call once. Neither wait may be
    // entered holding a store lock (StoreLockViolation).
    T wait() const {
        requireNoStoreLock("a continuation wait");
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->resumed; });
        return take(lock);
    }
    T get() const { return wait(); }

    // Waits until resumed or until the deadline (real time); true when resumed (then call wait()).
    template <typename Clock, typename Duration>
    bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
        requireNoStoreLock("a continuation wait");
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_until(lock, deadline, [&] { return state_->resumed; });
    }
    template <typename Rep, typename Period>
    bool waitFor(const std::chrono::duration<Rep, Period>& timeout) const {
        return waitUntil(std::chrono::steady_clock::now() + timeout);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool resumed = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::string name;
    };

    template <typename Fill>
    bool finish(Fill&& fill) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->resumed) return false;
            fill(*state_);
            state_->resumed = true;
        }
        state_->changed.notify_all();
        return true;
    }

    T take(std::unique_lock<std::mutex>& lock) const {
        if (state_->error) {
            auto error = state_->error;
            lock.unlock();
            std::rethrow_exception(error);
        }
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            if (!state_->value) throw std::logic_error("continuation value already taken");
            T result = std::move(*state_->value);
            state_->value.reset();
            return result;
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace lumasift::concurrency
