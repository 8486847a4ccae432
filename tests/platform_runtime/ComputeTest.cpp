/*
 * Checks pieces of work that a worker pool and the thread joining them can both run. A piece is
 * queued on the pool, and get() on it either runs it on the joining thread, if no pool thread has
 * begun it, or waits for its result. Since that choice depends on timing, the tests fix it with
 * latches: one counted down inside a piece shows that the pool has begun it, and a Gate keeps the
 * only pool thread busy so that the joiner must step in. Failures, stop requests and the count of
 * held store locks are followed through the same path.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/concurrency/Compute.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Failure.h"

using namespace lumasift;
using namespace lumasift::concurrency;

namespace {

std::string threadName() {
    // Linux thread names take at most 15 characters and a terminator, so 16 bytes hold any of
    // them. Zeroing the buffer keeps the string terminated even if the call writes nothing.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Occupies a pool thread until released, so what is queued behind it waits for its joiner.
struct Gate {
    std::latch running{1};
    std::latch open{1};
    // Declared after the latches because its piece uses both: they exist before the piece can
    // start and outlive this member.
    Joinable<void> hold;
    explicit Gate(WorkerPool& pool)
        : hold(startJoinable(
              [this] {
                  running.count_down();
                  open.wait();
              },
              pool)) {
        // Returns only once the pool thread is inside the piece, so whatever is started next on a
        // one-thread pool has to queue.
        running.wait();
    }
    void release() {
        // Opens before joining, since get() would otherwise wait for a piece that is itself
        // waiting here. Call it once: counting a latch below zero is undefined.
        open.count_down();
        hold.get();
    }
};

}  // namespace

TEST(Compute, WorkThatWaitsForItsOwnPiecesFinishesOnAOneThreadPool) {
    WorkerPool pool(1, "test-nest");
    std::latch outerOnPool(1);
    // The outer piece takes the only thread; its inner pieces can only run if their joiner runs them.
    Joinable<int> outer = startJoinable(
        [&] {
            outerOnPool.count_down();
            Joinable<int> inner = startJoinable([] { return 7; }, pool);
            std::atomic<int> sliced{0};
            // Summing the slice lengths gives 40 however the range is cut.
            runInSlices(
                40, 1, [&](std::size_t begin, std::size_t end) { sliced += static_cast<int>(end - begin); }, pool);
            return inner.get() + sliced.load();
        },
        pool);
    // Without this wait the joiner could claim the outer piece itself, and the pool's only thread
    // would not be the one waiting for the inner pieces. The result is 7 + 40 = 47.
    outerOnPool.wait();
    EXPECT_EQ(outer.get(), 47);
}

TEST(Compute, APieceClaimedByItsJoinerIsSkippedByThePool) {
    WorkerPool pool(1, "test-claim");
    Gate gate(pool);
    std::atomic<int> runs{0};
    std::string ranOn;
    Joinable<void> piece = startJoinable(
        [&] {
            ++runs;
            ranOn = threadName();
        },
        pool);
    piece.get();  // the pool thread is held: the joiner runs it
    gate.release();
    std::latch passed(1);  // queued behind the claimed piece on the one thread
    // Once this job has run, the pool thread has gone past the claimed piece, so a count of 1
    // means skipped and not merely still queued.
    ASSERT_TRUE(pool.post([&] { passed.count_down(); }));
    passed.wait();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(ranOn, "test-claim");
}

TEST(Compute, TheMainThreadLeavesItsPiecesToThePool) {
    WorkerPool pool(1, "test-main");
    MainThreadMark mainThread;
    // With this thread marked as main, get() waits instead of claiming the piece, so the name that
    // comes back is the pool thread's.
    Joinable<std::string> piece = startJoinable([] { return threadName(); }, pool);
    EXPECT_EQ(piece.get(), "test-main");
}

TEST(Compute, FailuresReachTheJoinerEarliestPieceFirst) {
    WorkerPool pool(2, "test-fail");
    {
        Joinable<int> failing = startJoinable([]() -> int { throw std::runtime_error("piece"); }, pool);
        EXPECT_THROW(
            {
                try {
                    failing.get();
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "piece");
                    // Rethrown so that the outer check sees the exception type after the message
                    // has been compared.
                    throw;
                }
            },
            std::runtime_error);
    }
    struct Case {
        std::vector<int> throwing;  // indexes of the pieces that throw, each with its index
        int reported;               // -1 when nothing is reported
    };
    // The lowest index wins, not the order of listing or of finishing: with {3, 1} throwing, 1 is
    // reported.
    const Case cases[] = {{{}, -1}, {{0}, 0}, {{2}, 2}, {{3, 1}, 1}, {{0, 1, 2, 3}, 0}};
    for (const Case& each : cases) {
        std::atomic<int> ran{0};
        std::vector<std::function<void()>> pieces;
        for (int i = 0; i < 4; ++i) {
            const bool throws = std::find(each.throwing.begin(), each.throwing.end(), i) != each.throwing.end();
            // The index and flag are copied because the pieces run after their loop iteration has
            // ended.
            pieces.emplace_back([&ran, i, throws] {
                ++ran;
                if (throws) throw std::runtime_error(std::to_string(i));
            });
        }
        int reported = -1;
        try {
            runSideBySide(pieces, pool);
        } catch (const std::runtime_error& error) {
            reported = std::stoi(error.what());
        }
        EXPECT_EQ(reported, each.reported);
        EXPECT_EQ(ran.load(), 4) << "every piece runs to its end";
    }
}

TEST(Compute, StopLeavesQueuedPiecesUnrunAndTellsRunningOnes) {
    WorkerPool pool(1, "test-stop");
    std::latch running(1);
    Joinable<bool> waiting = startJoinable(
        [&](std::stop_token stop) {
            running.count_down();
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // The predicate stays false, so only a stop request ends this wait.
            never.wait(lock, stop, [] { return false; });
            return stop.stop_requested();
        },
        pool);
    // The one thread is now taken, so the next piece stays queued until the shutdown.
    running.wait();
    std::atomic<int> runs{0};
    Joinable<void> queued = startJoinable([&] { ++runs; }, pool);
    pool.shutdown();
    EXPECT_TRUE(waiting.get());
    // Before the shutdown this get() could have run the piece on this thread; now it reports
    // cancellation and leaves it unrun.
    EXPECT_THROW(queued.get(), CancellationError);
    Joinable<void> late = startJoinable([&] { ++runs; }, pool);
    // Starting a piece on a stopped pool does not throw; the refusal shows at the join.
    EXPECT_THROW(late.get(), CancellationError);
    EXPECT_EQ(runs.load(), 0);
}

TEST(Compute, StoreLocksOfTheStartingThreadFollowThePiece) {
    WorkerPool pool(1, "test-locks");
    StoreMutex store("test store");
    const auto onPool = [&] {
        std::latch ran(1);
        Joinable<std::size_t> piece = startJoinable(
            [&] {
                // Counted down before the check that may throw, or the starting thread would wait
                // forever.
                ran.count_down();
                const std::size_t held = heldStoreLocks();
                requireNoStoreLock("a wait inside the piece");
                return held;
            },
            pool);
        ran.wait();  // begun by the pool thread, not by this joiner
        return piece.get();
    };
    {
        std::lock_guard lock(store);
        // The lock belongs to the test thread, yet the check fails inside the piece on the pool
        // thread, and get() brings the violation back.
        EXPECT_THROW(onPool(), StoreLockViolation);
    }
    EXPECT_EQ(onPool(), 0u) << "the count does not stay on the pool thread";
    {
        std::lock_guard lock(store);
        std::latch ran(1);
        Joinable<std::size_t> piece = startJoinable(
            [&] {
                ran.count_down();
                return heldStoreLocks();
            },
            pool);
        ran.wait();
        EXPECT_EQ(piece.get(), 1u);
    }
}

TEST(Compute, PoolThreadsCarryTheirNames) {
    const auto nameOnPool = [](WorkerPool& pool) {
        std::latch ran(1);
        Joinable<std::string> piece = startJoinable(
            [&] {
                ran.count_down();
                return threadName();
            },
            pool);
        // Keeps the joiner from claiming the piece and reporting its own name.
        ran.wait();
        return piece.get();
    };
    WorkerPool longName(1, "a-name-longer-than-fifteen");
    // The 26-character name is cut to its first 15, the longest the platform stores.
    EXPECT_EQ(nameOnPool(longName), "a-name-longer-t");
    EXPECT_EQ(nameOnPool(WorkerPool::compute()), "lumasift-calc");
    EXPECT_EQ(nameOnPool(WorkerPool::shared()), "lumasift-pool");
}
