/*
 * Checks coroutine tasks bound to a main executor. A task starts at once on the calling thread,
 * runs to its first suspension, and after that moves only when the test drains the executor, to
 * which yields and finished offloads post their resumption. Work passed to offload runs on a pool
 * thread with the task's stop token, and its result or exception comes back through the awaiting
 * coroutine. A shared trace string and a count of destroyed frames make order and lifetime
 * visible. The closing tests check that a programming error no awaiter has taken is thrown out of
 * the drain once.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Concurrency.h"
#include "tests/support/WatchedExecutor.h"

using namespace lumasift;
using namespace lumasift::concurrency;
using lumasift::testing::WatchedExecutor;

namespace {

// Counts the frames whose locals were destroyed.
struct FrameProbe {
    explicit FrameProbe(int& ended) : ended(ended) {}
    ~FrameProbe() { ++ended; }
    int& ended;
};

// The thread ids seen on either side of an offload: one written by the offloaded function, the
// other by the coroutine after it resumes.
struct Threads {
    std::thread::id worker;
    std::thread::id resumed;
};

// The body does not use the TaskContext by name; offload and yieldNow work through the task, which
// was given it as a parameter. The pointer is taken by value, so the frame and the lambda each own
// a copy until they end.
MainTask<int> offloadPlusOne(TaskContext, Threads& threads, std::shared_ptr<int> base) {
    auto read = [&threads, base](std::stop_token) {
        threads.worker = std::this_thread::get_id();
        return *base;
    };
    int value = co_await offload(read);
    threads.resumed = std::this_thread::get_id();
    co_return value + 1;
}

MainTask<void> offloadThrowing(TaskContext) {
    // Throws on the pool thread; the exception surfaces at the co_await below, on the main thread.
    auto failing = [](std::stop_token) { fail(7, "from the worker"); };
    co_await offload(failing);
}

// Blocks its worker until the task's token is cancelled; started tells the test the work is running.
MainTask<std::string> offloadUntilCancelled(TaskContext, std::latch& started, int& ended) {
    FrameProbe probe(ended);
    auto block = [&started](std::stop_token token) {
        // Counted down before the wait, so a test that has seen it knows a cancel will meet work
        // that has begun.
        started.count_down();
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, token, [] { return false; });
        // Turns the wake-up into a CancellationError, so the co_return after the offload is not
        // reached.
        throwIfCancelled(token);
    };
    co_await offload(block);
    co_return "not cancelled";
}

MainTask<int> yieldThenReturn(TaskContext, int value, std::string& trace, int& ended) {
    FrameProbe probe(ended);
    trace += "i";
    co_await yieldNow();
    // The lower-case letter marks the part before the suspension and the capital the part after,
    // so a trace shows what ran in between.
    trace += "I";
    co_return value;
}

MainTask<void> failAfterYield(TaskContext, int& ended) {
    FrameProbe probe(ended);
    co_await yieldNow();
    throw std::runtime_error("inner failed");
}

}  // namespace

TEST(MainTask, OffloadedWorkResumesOnTheMainThreadOnlyThroughTheExecutor) {
    WatchedExecutor main;
    WorkerPool pool(1, "test-offload");
    Threads threads;
    auto base = std::make_shared<int>(41);
    auto task = offloadPlusOne(TaskContext(main, pool), threads, base);
    // Waits for the worker's post without running it, which is what lets the next checks see
    // finished work and a task that is not done.
    ASSERT_TRUE(main.waitForPosts(1));
    // The worker has finished and posted; the continuation has not run on it.
    EXPECT_FALSE(task.done());
    EXPECT_NE(threads.worker, std::this_thread::get_id());
    // The resumption is the only job posted, and it carries the task to its end: 41 + 1 = 42.
    EXPECT_EQ(main.drain(), 1u);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(threads.resumed, std::this_thread::get_id());
    EXPECT_EQ(task.get(), 42);
    EXPECT_EQ(base.use_count(), 1) << "the frame and the offloaded function released their copies once";
}

TEST(MainTask, YieldRunsTheJobsPostedBeforeIt) {
    WatchedExecutor main;
    std::string trace;
    int ended = 0;
    main.post([&] { trace += "a"; });
    auto task = yieldThenReturn(TaskContext(main), 3, trace, ended);
    main.post([&] { trace += "b"; });
    EXPECT_EQ(trace, "i");  // started eagerly, up to its first suspension
    main.drain();
    EXPECT_EQ(trace, "iaIb");
    EXPECT_EQ(task.get(), 3);
    EXPECT_EQ(ended, 1);
}

TEST(MainTask, ExceptionsReachTheAwaiterAndJoinNeverThrows) {
    WatchedExecutor main;
    WorkerPool pool(1, "test-offload");
    TaskContext context(main, pool);
    int ended = 0;

    auto offloaded = offloadThrowing(context);
    // The resumption has to be run by this thread, so the test pumps the executor instead of
    // simply blocking.
    ASSERT_TRUE(main.runUntil([&] { return offloaded.done(); }));
    try {
        offloaded.get();
        ADD_FAILURE() << "the worker's exception was lost";
    } catch (const Failure<int>& failure) {
        EXPECT_EQ(failure.code(), 7);
        EXPECT_EQ(failure.detail(), "from the worker");
    }

    // The closure is a temporary that is gone once this statement ends, while the coroutine lives
    // on. It therefore captures nothing and takes what it needs as parameters, which the frame
    // keeps.
    auto outer = [](TaskContext context, int& ended) -> MainTask<std::string> {
        auto inner = failAfterYield(context, ended);
        TaskHandle handle = inner.handle();
        co_await handle.join();  // ends with an exception, and join does not pass it on
        std::string caught;
        try {
            // The join left the exception in the task, so awaiting the result still throws it.
            co_await std::move(inner);
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        co_return caught;
    }(context, ended);
    main.drain();
    ASSERT_TRUE(outer.done());
    EXPECT_EQ(outer.get(), "inner failed");
    EXPECT_EQ(ended, 1);
}

TEST(MainTask, AwaitingATaskGivesItsResultAfterItsFrameIsGone) {
    WatchedExecutor main;
    std::string trace;
    int ended = 0;
    auto outer = [](TaskContext context, std::string& trace, int& ended) -> MainTask<int> {
        auto inner = yieldThenReturn(context, 20, trace, ended);
        // By the time the value arrives the inner frame has been destroyed and its probe has set
        // ended to 1, so the trace gets <gone>.
        int value = co_await std::move(inner);
        trace += ended == 1 ? "<gone>" : "<alive>";
        co_return value + 1;
    }(TaskContext(main), trace, ended);
    EXPECT_FALSE(outer.done());
    main.drain();
    ASSERT_TRUE(outer.done());
    EXPECT_EQ(outer.get(), 21);
    EXPECT_EQ(trace, "iI<gone>");
    EXPECT_THROW(outer.get(), std::logic_error);  // the result was moved out
}

TEST(MainTask, CancelReachesTheOffloadedWorkAndTheAwaitedTask) {
    WatchedExecutor main;
    WorkerPool pool(2, "test-offload");
    TaskContext context(main, pool);
    int ended = 0;

    std::latch started(1);
    auto direct = offloadUntilCancelled(context, started, ended);
    // Makes sure that the cancel hits running work; a queued offload would be a different case.
    started.wait();
    direct.handle().cancel();
    ASSERT_TRUE(main.runUntil([&] { return direct.done(); }));
    EXPECT_THROW(direct.get(), CancellationError);

    // Cancelling the awaiting task cancels the task it awaits, and so the inner offloaded work.
    std::latch innerStarted(1);
    auto outer = [](TaskContext context, std::latch& started, int& ended) -> MainTask<bool> {
        // The outer task's own token: reading it after the catch shows that the outer task was
        // cancelled too, not only the inner one.
        auto token = co_await currentStopToken();
        auto inner = offloadUntilCancelled(context, started, ended);
        try {
            co_await std::move(inner);
        } catch (const CancellationError&) {
            co_return token.stop_requested();
        }
        co_return false;
    }(context, innerStarted, ended);
    innerStarted.wait();
    outer.handle().cancel();
    ASSERT_TRUE(main.runUntil([&] { return outer.done(); }));
    EXPECT_TRUE(outer.get());
    // One frame for the direct task and one for the inner task, both ended by cancellation.
    EXPECT_EQ(ended, 2);
}

TEST(MainTask, DrainJoinsEveryKeptHandleWhateverItEndsWith) {
    WatchedExecutor main;
    WorkerPool pool(2, "test-offload");
    TaskContext context(main, pool);
    std::string trace;
    int ended = 0;
    std::latch started(1);

    std::vector<TaskHandle> kept;
    // The task object is a temporary destroyed at the end of the statement. The started coroutine
    // runs on regardless, and the handle is enough to join, cancel or query it.
    kept.push_back(yieldThenReturn(context, 1, trace, ended).handle());
    kept.push_back(failAfterYield(context, ended).handle());
    kept.push_back(offloadUntilCancelled(context, started, ended).handle());
    started.wait();
    // The third task ends only when cancelled; without this the drain below would wait for it
    // forever.
    kept.back().cancel();

    // The handles are passed by value so that the frame has its own vector to walk across
    // suspensions.
    auto drain = [](TaskContext, std::vector<TaskHandle> handles) -> MainTask<void> {
        for (const auto& handle : handles) co_await handle.join();
    }(context, kept);
    ASSERT_TRUE(main.runUntil([&] { return drain.done(); }));
    // One task ended in a runtime_error and one in cancellation, and join passed on neither.
    EXPECT_NO_THROW(drain.get());
    for (const auto& handle : kept) EXPECT_TRUE(handle.done());
    EXPECT_TRUE(kept.back().cancelled());
    EXPECT_EQ(ended, 3);  // no task outlives the drain
}

TEST(MainTask, RefusedOffloadAndStartOffTheMainThreadFail) {
    WatchedExecutor main;
    WorkerPool pool(1, "test-offload");
    pool.shutdown();
    int calls = 0;
    auto refused = [](TaskContext, int& calls) -> MainTask<void> {
        auto count = [&calls](std::stop_token) { ++calls; };
        co_await offload(count);
    }(TaskContext(main, pool), calls);
    // Done without any drain: a pool that refuses the work fails the co_await on the spot, with no
    // post to the executor.
    ASSERT_TRUE(refused.done());
    EXPECT_THROW(refused.get(), CancellationError);
    EXPECT_EQ(calls, 0);

    std::string trace;
    int ended = 0;
    // The call itself throws, before the body runs, so the trace stays empty and nothing is
    // posted.
    std::thread other([&] { EXPECT_THROW((void)yieldThenReturn(TaskContext(main), 1, trace, ended), std::logic_error); });
    other.join();
    EXPECT_EQ(trace, "");
    EXPECT_EQ(main.posts(), 0u);
}

namespace {

MainTask<void> throwAfterYield(TaskContext, std::exception_ptr error) {
    // Suspends first, so the error is thrown later, inside a drain, when the caller has already
    // decided what it keeps of the task.
    co_await yieldNow();
    std::rethrow_exception(error);
}

// The co_return is never reached, but it makes the function a coroutine. Without it the exception
// would leave the call itself instead of being stored in the task.
MainTask<void> throwAtOnce(TaskContext, std::exception_ptr error) { std::rethrow_exception(error); co_return; }

// Awaits inner and says whether it ended in a logic_error, which it catches.
MainTask<bool> catchLogicError(TaskContext, MainTask<void> inner) {
    try {
        co_await std::move(inner);
    } catch (const std::logic_error&) {
        co_return true;
    }
    co_return false;
}

}  // namespace

// A task kept only as a handle (to check done() or to cancel) must not swallow a fault of the program: the
// main executor raises it. Failures and cancellation stay in the task for whoever asks.
TEST(MainTask, AProgrammingErrorNobodyAwaitsIsRaisedOnTheMainThread) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        // Whether the drain is expected to throw the error when only a handle to the task is kept.
        bool raised;
    };
    // bad_optional_access does not derive from logic_error, so it needs its own row; the last
    // three are outcomes a caller may expect, and they stay in the task.
    const std::vector<Case> cases = {
        {"logic_error", std::make_exception_ptr(std::logic_error("broken precondition")), true},
        {"store-lock violation", std::make_exception_ptr(StoreLockViolation("a wait inside the task")), true},
        {"bad_optional_access", std::make_exception_ptr(std::bad_optional_access()), true},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("disk full")), false},
        {"failure", std::make_exception_ptr(Failure<int>(3, "refused")), false},
        {"cancellation", std::make_exception_ptr(CancellationError()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedExecutor main;
        TaskHandle kept = throwAfterYield(TaskContext(main), c.error).handle();
        if (c.raised) {
            try {
                main.drain();
                ADD_FAILURE() << "the task's fault stayed unseen";
            } catch (...) {
                // Two exception pointers are equal only if they refer to the same exception
                // object, so a copy or a wrapper would fail here.
                EXPECT_EQ(std::current_exception(), c.error) << "the task's own exception is raised";
            }
        } else {
            EXPECT_NO_THROW(main.drain());
        }
        EXPECT_TRUE(kept.done());
        // The throwing drain left no job behind that could raise the error again.
        EXPECT_EQ(main.drain(), 0u) << "raised once";
    }
}

TEST(MainTask, AProgrammingErrorIsRaisedOnceWhateverWaitsForIt) {
    const auto fault = std::make_exception_ptr(std::logic_error("broken precondition"));
    {
        SCOPED_TRACE("an awaiter of the result takes it and may pass it on");
        WatchedExecutor main;
        auto outer = catchLogicError(TaskContext(main), throwAfterYield(TaskContext(main), fault));
        EXPECT_NO_THROW(main.drain());
        ASSERT_TRUE(outer.done());
        EXPECT_TRUE(outer.get());
    }
    {
        SCOPED_TRACE("an awaiter that resumes on another executor takes it there");
        WatchedExecutor innerMain;
        WatchedExecutor outerMain;
        auto outer = catchLogicError(TaskContext(outerMain), throwAfterYield(TaskContext(innerMain), fault));
        // Inner executor first: the task fails there without raising, because its awaiter will
        // take the error, and only then has the outer executor a resumption to run.
        EXPECT_NO_THROW(innerMain.drain());
        EXPECT_NO_THROW(outerMain.drain());
        ASSERT_TRUE(outer.done());
        EXPECT_TRUE(outer.get());
    }
    {
        SCOPED_TRACE("a task that fails before it suspends, awaited at once");
        WatchedExecutor main;
        auto outer = catchLogicError(TaskContext(main), throwAtOnce(TaskContext(main), fault));
        // The inner task had failed before the outer one started, so the await needs no drain. The
        // drain below checks that no late report was posted for an error already caught.
        ASSERT_TRUE(outer.done());
        EXPECT_TRUE(outer.get());
        EXPECT_NO_THROW(main.drain());
    }
    {
        SCOPED_TRACE("an awaiter that lets it out: raised from the outermost task");
        WatchedExecutor main;
        // The inner error has an awaiter, which lets it pass; it then belongs to the outer task,
        // which has none. It must be raised for that one alone, so the second drain finds nothing.
        TaskHandle kept = [](TaskContext context, std::exception_ptr error) -> MainTask<void> {
            auto inner = throwAfterYield(context, error);
            co_await std::move(inner);
        }(TaskContext(main), fault).handle();
        EXPECT_THROW(main.drain(), std::logic_error);
        EXPECT_TRUE(kept.done());
        EXPECT_EQ(main.drain(), 0u);
    }
    {
        SCOPED_TRACE("a join does not take it; get() afterwards still gives it");
        WatchedExecutor main;
        auto inner = throwAfterYield(TaskContext(main), fault);
        auto joining = [](TaskContext, TaskHandle handle) -> MainTask<void> {
            co_await handle.join();
        }(TaskContext(main), inner.handle());
        EXPECT_THROW(main.drain(), std::logic_error);
        // The exception cut the first drain short, so a second one runs whatever was left, and the
        // joining task can finish.
        main.drain();
        EXPECT_TRUE(joining.done());
        // Being raised did not use the error up: the test still owns the task, and get() throws it
        // again.
        EXPECT_THROW(inner.get(), std::logic_error);
    }
}
