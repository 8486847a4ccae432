/*
 * Checks the primitives that hand results, cancellation and jobs from one thread to another. A
 * continuation takes one outcome and gives it to its waiter, a cancelled token runs its registered
 * handlers, and a main executor runs posted jobs only when its own thread drains it, so workers
 * can block on it for a result. Worker pool and timer tests cover order, failure and shutdown,
 * with a manual clock wherever real time is not the point. The store lock tests tie these
 * together: each thread's count of held locks decides whether a wait may begin.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/concurrency/Concurrency.h"
#include "platform/concurrency/StoreLockCheck.h"

using namespace lumasift;
using namespace lumasift::concurrency;
using namespace std::chrono_literals;

TEST(Continuation, ResumesExactlyOnceAndReportsLaterResumes) {
    Continuation<int> continuation("read(_:timeoutSeconds:)");
    EXPECT_FALSE(continuation.isResumed());
    // The first outcome settles it: resume(2) and cancel() both return false, and the value stays
    // 1.
    EXPECT_TRUE(continuation.resume(1));
    EXPECT_FALSE(continuation.resume(2));
    EXPECT_FALSE(continuation.cancel());
    EXPECT_TRUE(continuation.isResumed());
    EXPECT_EQ(continuation.wait(), 1);
    EXPECT_EQ(continuation.name(), "read(_:timeoutSeconds:)");
}

TEST(Continuation, RacingResumersHaveExactlyOneWinner) {
    // Repeated so that the threads get a chance to meet in different orders.
    for (int round = 0; round < 50; ++round) {
        Continuation<int> continuation;
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                if (continuation.resume(i)) ++winners;
            });
        }
        // Can return while the losing threads are still trying, so the winners are counted only
        // after the joins.
        int value = continuation.wait();
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
        // Which thread wins is open, so only the range 0 to 3 is checked.
        EXPECT_GE(value, 0);
        EXPECT_LT(value, 4);
    }
}

TEST(Continuation, DeliversErrorsAndWaitsWithADeadline) {
    Continuation<void> continuation;
    EXPECT_FALSE(continuation.waitFor(10ms));
    // The continuation is captured by value; copies share one state, so failing the copy reaches
    // the waiter on the original.
    std::thread worker([continuation] { continuation.fail(42, "detail"); });
    // True means that an outcome has arrived, even an error; only wait() throws it.
    EXPECT_TRUE(continuation.waitUntil(std::chrono::steady_clock::now() + 10s));
    worker.join();
    try {
        continuation.wait();
        ADD_FAILURE() << "the error was not delivered";
    } catch (const Failure<int>& failure) {
        EXPECT_EQ(failure.code(), 42);
        EXPECT_EQ(failure.detail(), "detail");
    }

    Continuation<std::string> cancelled;
    cancelled.cancel();
    // Cancelling is an outcome as well, so a later value is turned away.
    EXPECT_FALSE(cancelled.resume("late"));
    EXPECT_THROW(cancelled.wait(), CancellationError);
}

TEST(Cancellation, HandlerOnAnAlreadyCancelledTokenRunsAtOnce) {
    CancellationSource source;
    EXPECT_TRUE(source.cancel());
    EXPECT_FALSE(source.cancel());
    int calls = 0;
    // The token is cancelled already, so the handler runs inside onCancel, before the registration
    // is returned.
    auto registration = onCancel(source.token(), [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(throwIfCancelled(source.token()), CancellationError);
}

TEST(Cancellation, HandlerRunsOnCancelAndNotAfterRemoval) {
    CancellationSource source;
    int calls = 0;
    {
        // The registration ends with this block and takes its handler with it. The handlers add
        // 10, 1 and 100, so the final total of 1 shows which one ran.
        auto removed = onCancel(source.token(), [&] { calls += 10; });
    }
    auto registration = onCancel(source.token(), [&] { ++calls; });
    EXPECT_TRUE(registration.active());
    EXPECT_EQ(calls, 0);
    source.cancel();
    EXPECT_EQ(calls, 1);
    // A default token belongs to no source and is never cancelled, so this handler cannot run.
    auto never = onCancel(CancellationToken{}, [&] { calls += 100; });
    EXPECT_EQ(calls, 1);
    EXPECT_NO_THROW(throwIfCancelled(CancellationToken{}));
}

TEST(Cancellation, HandlerResumesAWaitingContinuation) {
    CancellationSource source;
    Continuation<int> continuation;
    // The registration has to live until the cancel, or its handler would be removed. Whether the
    // cancel comes before or during the wait, the wait ends in CancellationError.
    auto registration = onCancel(source.token(), [continuation] { continuation.cancel(); });
    std::thread canceller([&] { source.cancel(); });
    EXPECT_THROW(continuation.wait(), CancellationError);
    canceller.join();
}

TEST(ManualMainExecutor, RunsPostedJobsInOrderOnlyWhenDrained) {
    ManualMainExecutor main;
    std::vector<int> order;
    main.post([&] { order.push_back(1); });
    main.post([&] {
        order.push_back(2);
        main.post([&] { order.push_back(3); });
    });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(main.pending(), 2u);
    // The drain also runs the job posted by the second job, so it counts 3 although only 2 were
    // pending.
    EXPECT_EQ(main.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(main.runOne());
}

TEST(ManualMainExecutor, WorkerWaitsForTheMainThreadResult) {
    ManualMainExecutor main;
    EXPECT_TRUE(main.isMainThread());
    EXPECT_EQ(runOnMainAndWait(main, [] { return 5; }), 5);  // inline on the main thread
    std::atomic<bool> done{false};
    int result = 0;
    // The worker blocks in each call until this thread runs the posted job, so runUntil below must
    // keep serving it until done is set.
    std::thread worker([&] {
        EXPECT_FALSE(main.isMainThread());
        result = runOnMainAndWait(main, [&] { return main.isMainThread() ? 7 : -1; });
        // An exception thrown by the job on the main thread is rethrown in the worker that waits
        // for it.
        EXPECT_THROW(runOnMainAndWait(main, []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
        done = true;
    });
    EXPECT_TRUE(main.runUntil([&] { return done.load(); }));
    worker.join();
    // The plain int can be read here because the join comes first.
    EXPECT_EQ(result, 7);
}

// A worker that would wait for the main thread, or for a continuation, while it holds a store lock is
// refused before it waits, and the main thread may not take a store lock at all: a would-be deadlock is an
// error, not a hang. Without the lock, or off the main thread, the same calls go through.
TEST(StoreLockCheck, WaitsUnderAStoreLockAndStoreLocksOnTheMainThreadAreRefused) {
    ManualMainExecutor main;
    StoreMutex store("test store");
    RecursiveStoreMutex service("test service");
    std::atomic<bool> done{false};
    std::thread worker([&] {
        {
            std::lock_guard held(store);
            EXPECT_EQ(heldStoreLocks(), 1u);
            EXPECT_THROW(runOnMainAndWait(main, [] { return 1; }), StoreLockViolation);
            Continuation<int> resumed;
            resumed.resume(1);
            // The continuation is already resumed and the wait would return at once, yet it is
            // refused: the check looks at the lock count, not at whether the call would block.
            EXPECT_THROW(resumed.wait(), StoreLockViolation);
            EXPECT_THROW(resumed.waitFor(1ms), StoreLockViolation);
        }
        {
            std::lock_guard outer(service);
            std::lock_guard inner(service);
            // A recursive lock counts once per acquisition, so two guards on the same mutex give
            // 2.
            EXPECT_EQ(heldStoreLocks(), 2u);
        }
        EXPECT_EQ(heldStoreLocks(), 0u);
        EXPECT_EQ(runOnMainAndWait(main, [] { return 2; }), 2);
        done = true;
    });
    // While the lock is held the worker's call is refused; this loop serves the one made after the
    // locks are released.
    EXPECT_TRUE(main.runUntil([&] { return done.load(); }));
    worker.join();

    {
        MainThreadMark mark;
        // The refusal comes before the mutex is taken: the count stays 0 and the try_lock below
        // still succeeds.
        EXPECT_THROW(std::lock_guard held(store), StoreLockViolation);
        EXPECT_EQ(heldStoreLocks(), 0u);
        // Taking it without waiting is allowed.
        ASSERT_TRUE(store.try_lock());
        store.unlock();
    }
    // With the mark gone, the same thread may block on the store lock again.
    std::lock_guard held(store);
    EXPECT_EQ(heldStoreLocks(), 1u);
}

// A store lock that is not a mutex (a file lock) is held through a StoreLockHold: counted like a mutex for
// as long as it lives, wherever it is moved, and refused on the main thread.
TEST(StoreLockCheck, AHoldCountsAsAStoreLockAndIsRefusedOnTheMainThread) {
    {
        StoreLockHold hold("test file lock");
        EXPECT_EQ(heldStoreLocks(), 1u);
        EXPECT_THROW(requireNoStoreLock("a wait"), StoreLockViolation);
        // The count goes along with the move, so two hold objects still make 1, and when both are
        // destroyed it drops by 1 and not by 2.
        StoreLockHold moved(std::move(hold));
        EXPECT_EQ(heldStoreLocks(), 1u);
        StoreMutex store("test store");
        std::lock_guard both(store);
        EXPECT_EQ(heldStoreLocks(), 2u);
    }
    EXPECT_EQ(heldStoreLocks(), 0u);
    {
        MainThreadMark mark;
        // The constructor throws, so no hold exists and nothing is counted.
        EXPECT_THROW(StoreLockHold("test file lock"), StoreLockViolation);
        EXPECT_EQ(heldStoreLocks(), 0u);
    }
}

TEST(ManualMainExecutor, DroppedJobCancelsTheWaitingWorker) {
    // Held by pointer so that the test can destroy the executor while the worker is waiting on it.
    auto main = std::make_unique<ManualMainExecutor>();
    std::atomic<bool> posted{false};
    std::thread worker([&] { EXPECT_THROW(runOnMainAndWait(*main, [&] { return 1; }), CancellationError); });
    while (main->pending() == 0) std::this_thread::sleep_for(1ms);
    // The loop above has seen the job queued. Destroying the executor drops it unrun, which must
    // wake the worker with CancellationError instead of leaving it blocked.
    main.reset();
    worker.join();
}

TEST(ManualMainExecutor, RunUntilGivesUpAfterItsTimeout) {
    ManualMainExecutor main;
    EXPECT_FALSE(main.runUntil([] { return false; }, 20ms));
}

TEST(WorkerPool, DeliversResultsAndExceptions) {
    WorkerPool pool(3, "test-pool");
    EXPECT_EQ(pool.threadCount(), 3u);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 20; ++i) results.push_back(pool.submit([i] { return i * i; }));
    // Each future belongs to its own job, so results match by index whichever of the three threads
    // ran them.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
    auto failing = pool.submit([]() -> int { throw std::runtime_error("job"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    auto onWorker = pool.submit([&] { return pool.isWorkerThread(); });
    EXPECT_TRUE(onWorker.get());
    EXPECT_FALSE(pool.isWorkerThread());
}

TEST(WorkerPool, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
    WorkerPool pool(1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        pool.post([&] {
            // The pause keeps most jobs queued when shutdown is called, so the count of 10 shows
            // that it ran them out before returning.
            std::this_thread::sleep_for(1ms);
            ++ran;
        });
    pool.shutdown();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(pool.post([] {}));
    // post() reports the refusal by its return value, submit() through the future it returns.
    EXPECT_THROW(pool.submit([] { return 1; }).get(), CancellationError);
    pool.shutdown();
}

TEST(TimerService, ManualClockFiresDueItemsInDeadlineOrder) {
    ManualClock clock;
    TimerService timers(clock);
    std::vector<std::string> fired;
    auto start = clock.now();
    // Scheduled latest first, so the firing order must come from the deadlines; the two items due
    // at 5s fire in the order they were scheduled.
    timers.schedule(start + 20s, [&] { fired.push_back("20s"); });
    timers.schedule(start + 5s, [&] { fired.push_back("5s"); });
    timers.schedule(start + 5s, [&] { fired.push_back("5s-second"); });
    EXPECT_EQ(timers.pendingCount(), 3u);
    clock.advance(4s);
    EXPECT_TRUE(fired.empty());
    // The clock now stands at exactly 5s, and an item is due when its deadline is reached, not
    // only once it has passed. The items have run by the time advance() returns.
    clock.advance(1s);
    EXPECT_EQ(fired, (std::vector<std::string>{"5s", "5s-second"}));
    clock.advance(15s);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired.back(), "20s");
    EXPECT_EQ(timers.pendingCount(), 0u);
}

TEST(TimerService, CancelReportsWhetherItPreventedTheRun) {
    ManualClock clock;
    TimerService timers(clock);
    int runs = 0;
    auto first = timers.scheduleAfter(10s, [&] { ++runs; });
    auto second = timers.scheduleAfter(10s, [&] { ++runs; });
    EXPECT_TRUE(timers.cancel(first));
    EXPECT_FALSE(timers.cancel(first));
    clock.advance(10s);
    // Both were due at 10s; only the second was left to run.
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(timers.cancel(second));  // it ran already
    EXPECT_FALSE(timers.cancel(TimerHandle{}));
}

TEST(TimerService, ItemsMayScheduleAndCancelFromInsideAnItem) {
    ManualClock clock;
    TimerService timers(clock);
    std::vector<int> fired;
    // Captured by reference and assigned after the first item is scheduled. That works because no
    // item runs before advance().
    TimerHandle later;
    timers.scheduleAfter(1s, [&] {
        fired.push_back(1);
        timers.scheduleAfter(0s, [&] { fired.push_back(2); });  // due now: fires in the same advance
        EXPECT_TRUE(timers.cancel(later));
    });
    later = timers.scheduleAfter(2s, [&] { fired.push_back(99); });
    // At 1s the first item records 1, adds an item that records 2, and cancels the one due at 2s,
    // so 99 is never recorded.
    clock.advance(5s);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(TimerService, DestructionDropsPendingItems) {
    ManualClock clock;
    int runs = 0;
    {
        // Declared in an inner block so that the service goes before its clock; the clock must
        // then advance without running the dropped item.
        TimerService timers(clock);
        timers.scheduleAfter(1s, [&] { ++runs; });
    }
    clock.advance(5s);
    EXPECT_EQ(runs, 0);
}

TEST(TimerService, SteadyClockRunsItemsOnItsThread) {
    TimerService timers;
    // The timer thread is held in a first item until the cancel is done, so the cancelled item, due
    // before the one that fires, cannot have run first on a slow machine.
    Continuation<void> held;
    Continuation<void> release;
    timers.scheduleAfter(0ms, [held, release] {
        held.resume();
        release.wait();
    });
    // From here the timer thread sits in the first item until release is resumed.
    ASSERT_TRUE(held.waitFor(10s));
    Continuation<std::thread::id> fired;
    auto start = std::chrono::steady_clock::now();
    timers.scheduleAfter(30ms, [fired] { fired.resume(std::this_thread::get_id()); });
    auto cancelled = timers.scheduleAfter(20ms, [] { ADD_FAILURE() << "cancelled item ran"; });
    EXPECT_TRUE(timers.cancel(cancelled));
    release.resume();
    // Must be an ASSERT: the wait() below has no deadline and would hang if the item had not
    // fired.
    ASSERT_TRUE(fired.waitFor(10s));
    EXPECT_NE(fired.wait(), std::this_thread::get_id());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // An earlier deadline scheduled later still wakes the thread in time.
    Continuation<void> early;
    // Due in an hour and so still pending at the end of the test, where destroying the service
    // drops it.
    timers.scheduleAfter(1h, [] {});
    timers.scheduleAfter(1ms, [early] { early.resume(); });
    EXPECT_TRUE(early.waitFor(10s));
}
