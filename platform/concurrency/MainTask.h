#pragma once
// Main-thread tasks: the models' long operations written as C++20 coroutines that suspend while blocking
// work runs on a worker pool and resume on the main thread, so model state needs no lock.
//
// A coroutine returning MainTask<T> takes a TaskContext parameter (by value, in any position, unnamed
// when the body has no use for it), which names its main executor and its worker pool. It starts
// eagerly, on the calling thread, which must be the main thread; every later resumption is posted to
// the MainExecutor and never runs inline on a worker.
//
// Ownership: the frame owns itself and is destroyed at its final suspension, before any awaiter of the
// task resumes. The shared state (result or exception, a std::stop_source, the waiters) is held by the
// MainTask, by every TaskHandle and by the frame; dropping the MainTask does not stop the task.
// A frame suspended when its executor drops its jobs unrun (shutdown) is never resumed nor destroyed:
// drain the tasks (join their handles) before the executor goes away.
// A programming error (isProgrammingError) that ends a task is a fault of this program and must not stay
// unseen in a state that only done() or cancel() ever looks at: unless an awaiter of the task's result
// takes it, a job posted to the task's main executor rethrows it there. Failures and cancellation stay in
// the state for whoever awaits or get()s the task.
// Thread rules: everything runs on the main thread, except TaskHandle::cancel() and the function given
// to offload(), which runs on a worker.
//
// Awaitables, each for a MainTask coroutine only:
//   co_await offload(fn)        fn(std::stop_token) runs on the pool; its result or exception comes back
//                               (fn is a named variable: see offload())
//   co_await yieldNow()         lets the jobs posted before it run first
//   co_await handle.join()      waits for the task's end; never throws
//   co_await std::move(task)    the task's result, or its exception rethrown; while waiting, cancelling
//                               the awaiting task cancels the awaited one
//   co_await currentStopToken() the running task's own token, without suspending
// Keep each co_await in a simple statement (`auto x = co_await ...;` or `co_await ...;`): GCC 12 has
// mishandled temporaries inside larger co_await expressions.
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/core/Failure.h"
#include "platform/core/ProgrammingError.h"

namespace lumasift::concurrency {

// Where a task resumes and where its offloaded work runs. Both must outlive the task.
struct TaskContext {
    TaskContext(MainExecutor& mainExecutor, WorkerPool& workerPool = WorkerPool::shared())
        : main(&mainExecutor), pool(&workerPool) {}
    MainExecutor* main;
    WorkerPool* pool;
};

namespace detail {

struct TaskStateBase {
    struct Waiter {
        std::coroutine_handle<> handle;
        MainExecutor* main;
    };
    std::stop_source stop;
    bool finished = false;
    std::exception_ptr error;
    // Whether an awaiter or get() has rethrown the error.
    bool errorTaken = false;
    // Whether an awaiter of the result (not a join) waits: it will take the error.
    bool resultAwaited = false;
    std::vector<Waiter> waiters;

    void addWaiter(std::coroutine_handle<> handle, MainExecutor& main) { waiters.push_back({handle, &main}); }
    // Marks the end and posts every waiter's resumption.
    void finish() noexcept {
        finished = true;
        auto woken = std::move(waiters);
        waiters.clear();
        for (const auto& waiter : woken) waiter.main->post([handle = waiter.handle] { handle.resume(); });
    }
    // A programming error that nobody waits to take.
    bool faultUnclaimed() const noexcept { return error && !resultAwaited && isProgrammingError(error); }
};

// Rethrows the task's programming error on the main thread, unless the caller that started the task took
// it first (a task that failed before its first suspension is awaited without waiting).
inline void raiseUnclaimedFault(MainExecutor& main, std::shared_ptr<TaskStateBase> state) noexcept {
    main.post([state = std::move(state)] {
        if (!state->errorTaken) std::rethrow_exception(state->error);
    });
}

template <typename T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {};

template <typename Arg>
constexpr bool isTaskContext = std::is_same_v<std::remove_cvref_t<Arg>, TaskContext>;

template <typename... Args>
const TaskContext& findTaskContext(const Args&... args) {
    static_assert((isTaskContext<Args> || ...), "a MainTask coroutine takes a TaskContext parameter");
    const TaskContext* found = nullptr;
    auto pick = [&found](const auto& arg) {
        if constexpr (isTaskContext<decltype(arg)>) {
            if (found == nullptr) found = &arg;
        }
    };
    (pick(args), ...);
    return *found;
}

class PromiseBase {
public:
    PromiseBase(const TaskContext& context, std::shared_ptr<TaskStateBase> state)
        : context_(context), state_(std::move(state)) {
        if (!context_.main->isMainThread()) throw std::logic_error("a MainTask starts on the main thread");
    }

    const TaskContext& context() const noexcept { return context_; }
    std::stop_token stopToken() const noexcept { return state_->stop.get_token(); }

    std::suspend_never initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> frame) noexcept {
            // The frame goes first, so an awaiter that resumes finds the task's locals destroyed.
            auto& promise = static_cast<PromiseBase&>(frame.promise());
            std::shared_ptr<TaskStateBase> state = promise.state_;
            MainExecutor& main = *promise.context_.main;
            frame.destroy();
            state->finish();
            if (state->faultUnclaimed()) raiseUnclaimedFault(main, std::move(state));
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { state_->error = std::current_exception(); }

private:
    TaskContext context_;
    std::shared_ptr<TaskStateBase> state_;
};

template <typename Promise>
concept MainTaskPromise = std::is_base_of_v<PromiseBase, Promise>;

// Posts the frame's resumption to its main executor.
inline void postResume(std::coroutine_handle<> frame, const PromiseBase& promise) {
    promise.context().main->post([frame] { frame.resume(); });
}

}  // namespace detail

// A shared handle to a started task. An empty (default) handle names a task that is done.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}

    // Requests stop on the task's token; thread-safe. The task decides when it ends.
    void cancel() const noexcept {
        if (state_) state_->stop.request_stop();
    }
    bool cancelled() const noexcept { return state_ && state_->stop.stop_requested(); }
    bool done() const noexcept { return !state_ || state_->finished; }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    friend bool operator==(const TaskHandle&, const TaskHandle&) = default;

    class JoinAwaiter {
    public:
        explicit JoinAwaiter(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return !state_ || state_->finished; }
        template <detail::MainTaskPromise Promise>
        void await_suspend(std::coroutine_handle<Promise> frame) {
            state_->addWaiter(frame, *frame.promise().context().main);
        }
        void await_resume() const noexcept {}

    private:
        std::shared_ptr<detail::TaskStateBase> state_;
    };
    // Awaits the task's end, whatever it ends with; never throws.
    JoinAwaiter join() const { return JoinAwaiter(state_); }

private:
    std::shared_ptr<detail::TaskStateBase> state_;
};

template <typename T>
class [[nodiscard]] MainTask {
    using State = detail::TaskState<T>;

    struct PromiseCommon : detail::PromiseBase {
        template <typename... Args>
        explicit PromiseCommon(std::shared_ptr<State> state, const Args&... args)
            : detail::PromiseBase(detail::findTaskContext(args...), state), typed(std::move(state)) {}
        MainTask get_return_object() { return MainTask(typed); }
        std::shared_ptr<State> typed;
    };

    struct ValuePromise : PromiseCommon {
        template <typename... Args>
        explicit ValuePromise(const Args&... args) : PromiseCommon(std::make_shared<State>(), args...) {}
        template <typename U = T>
        requires std::is_constructible_v<T, U&&>
        void return_value(U&& value) { this->typed->value.emplace(std::forward<U>(value)); }
    };
    struct VoidPromise : PromiseCommon {
        template <typename... Args>
        explicit VoidPromise(const Args&... args) : PromiseCommon(std::make_shared<State>(), args...) {}
        void return_void() noexcept {}
    };

public:
    using promise_type = std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise>;

    TaskHandle handle() const { return TaskHandle(state_); }
    bool done() const noexcept { return state_->finished; }
    void cancel() const noexcept { state_->stop.request_stop(); }

    // For a task that is done: its result, or its exception rethrown. The result is moved out.
    T get() {
        if (!state_->finished) throw std::logic_error("the task is still running");
        return take();
    }

    class ResultAwaiter {
    public:
        explicit ResultAwaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
        bool await_ready() const noexcept { return state_->finished; }
        template <detail::MainTaskPromise Promise>
        void await_suspend(std::coroutine_handle<Promise> frame) {
            state_->addWaiter(frame, *frame.promise().context().main);
            state_->resultAwaited = true;
            // A copy of the stop source: the handler may run on whichever thread cancels the awaiter.
            link_ = onCancel(frame.promise().stopToken(), [stop = state_->stop]() mutable { stop.request_stop(); });
        }
        T await_resume() {
            link_.reset();
            return MainTask(state_).take();
        }

    private:
        std::shared_ptr<State> state_;
        CancelRegistration link_;
    };
    ResultAwaiter operator co_await() && { return ResultAwaiter(state_); }

private:
    explicit MainTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

    T take() {
        if (state_->error) {
            state_->errorTaken = true;
            std::rethrow_exception(state_->error);
        }
        if constexpr (!std::is_void_v<T>) {
            if (!state_->value) throw std::logic_error("the task's result was already taken");
            T result = std::move(*state_->value);
            state_->value.reset();
            return result;
        }
    }

    std::shared_ptr<State> state_;
};

// Runs fn(std::stop_token) on the task's worker pool, with the awaiting task's token, and resumes the
// task on the main thread with fn's result or exception. A pool that refuses work gives
// CancellationError without running fn.
template <typename F>
class [[nodiscard]] OffloadAwaiter {
    using R = std::invoke_result_t<F&, std::stop_token>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

public:
    explicit OffloadAwaiter(F fn) : fn_(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }
    template <detail::MainTaskPromise Promise>
    bool await_suspend(std::coroutine_handle<Promise> frame) {
        const detail::PromiseBase& promise = frame.promise();
        // The worker touches only this awaiter, which lives in the suspended frame until the posted
        // resumption runs; after posting it touches nothing.
        bool queued = promise.context().pool->post([this, frame, &promise, token = promise.stopToken()] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn_(token);
                    value_.emplace(true);
                } else {
                    value_.emplace(fn_(token));
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            detail::postResume(frame, promise);
        });
        if (queued) return true;
        error_ = std::make_exception_ptr(CancellationError());
        return false;
    }
    R await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

private:
    F fn_;
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

// fn is a named function object, copied into the awaiter: GCC 12 destroys a closure made inside a
// co_await expression twice, so `co_await offload([p] {...})` would release p once too often.
template <typename F>
requires std::is_invocable_v < std::remove_cv_t<F>
&, std::stop_token > OffloadAwaiter<std::remove_cv_t<F>> offload(F& fn) { return OffloadAwaiter<std::remove_cv_t<F>>(fn); }
template <typename F>
requires(!std::is_lvalue_reference_v<F>) void offload(F&& fn) = delete;

// Posts the task's continuation behind the jobs already queued.
struct [[nodiscard]] YieldAwaiter {
    bool await_ready() const noexcept { return false; }
    template <detail::MainTaskPromise Promise>
    void await_suspend(std::coroutine_handle<Promise> frame) {
        detail::postResume(frame, frame.promise());
    }
    void await_resume() const noexcept {}
};
inline YieldAwaiter yieldNow() { return {}; }

// The running task's own stop token; never suspends.
struct [[nodiscard]] StopTokenAwaiter {
    bool await_ready() const noexcept { return false; }
    template <detail::MainTaskPromise Promise>
    bool await_suspend(std::coroutine_handle<Promise> frame) noexcept {
        token_ = frame.promise().stopToken();
        return false;
    }
    std::stop_token await_resume() const noexcept { return token_; }
    std::stop_token token_;
};
inline StopTokenAwaiter currentStopToken() { return {}; }

}  // namespace lumasift::concurrency
