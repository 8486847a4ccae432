// The checks' check and polls, on the manual main thread and a manual clock: a poll that finds the model
// idle returns without sleeping, a poll whose model stays busy fails with its message after exactly its
// budget of sleeps and leaves the work running, and a cancelled poll ends at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/TimerService.h"
#include "platform/concurrency/WorkerPool.h"
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using concurrency::MainTask;
using concurrency::TaskContext;
using qa::ReviewUIFixtureChecks;
using qa::ReviewUIFixtureError;

// The message of the check failure the task ended with; empty when it ended otherwise.
std::string failureMessage(MainTask<void>& task) {
    try {
        task.get();
    } catch (const std::exception& error) {
        return qa::checkFailureMessage(error).value_or("other error: " + std::string(error.what()));
    }
    return {};
}

TEST(ReviewUIFixtureCheckTest, AFalseConditionFailsWithExactlyItsMessageAndATrueOneReturns) {
    int evaluations = 0;
    EXPECT_NO_THROW(ReviewUIFixtureChecks::check([&] { return ++evaluations > 0; }, "unused"));
    EXPECT_EQ(evaluations, 1);
    try {
        ReviewUIFixtureChecks::check([&] { return ++evaluations < 0; }, "repeat scan rejected");
        FAIL() << "a false condition returned";
    } catch (const Failure<ReviewUIFixtureError>& failure) {
        EXPECT_EQ(failure.code(), ReviewUIFixtureError::checkFailed);
        EXPECT_EQ(failure.detail(), "repeat scan rejected");
        EXPECT_EQ(qa::checkFailureMessage(failure), "repeat scan rejected");
    }
    EXPECT_EQ(evaluations, 2);  // no retry
    EXPECT_FALSE(qa::checkFailureMessage(Failure<ReviewUIFixtureError>(ReviewUIFixtureError::renderingFailed)));
}

TEST(ReviewUIFixtureCheckTest, TheSummaryIsIndentedWithSortedKeysAndEndsInOneLineFeed) {
    json::Json summary;
    summary["passed"] = true;
    summary["renderedViews"] = 34;
    summary["scenarios"] = {{"noMatches", "Preview ready"}, {"matches", "ready"}};
    summary["fixtureOnly"] = true;
    summary["screenshotsDirectory"] = std::string("/data/UIQA-\xff");  // not UTF-8: repaired, not refused
    EXPECT_EQ(ReviewUIFixtureChecks::summaryText(summary),
              "{\n"
              "  \"fixtureOnly\": true,\n"
              "  \"passed\": true,\n"
              "  \"renderedViews\": 34,\n"
              "  \"scenarios\": {\n"
              "    \"matches\": \"ready\",\n"
              "    \"noMatches\": \"Preview ready\"\n"
              "  },\n"
              "  \"screenshotsDirectory\": \"/data/UIQA-\xEF\xBF\xBD\"\n"
              "}\n");
}

class ReviewUIFixturePollTest : public testing::ReviewModelTest {
protected:
    void TearDown() override {
        release();
        ReviewModelTest::TearDown();
    }

    // A model over the fake client whose blocking work runs on the test's one-thread pool.
    std::shared_ptr<ReviewModel> model(bool decisions = false) {
        auto made = lumasift::testing::makeReviewModel(executor_, context(), client_, resultStore(),
                                                       ReviewScope::synthetic, decisions ? decisionStore() : nullptr);
        models_.push_back(made);
        return made;
    }
    // A model showing the small report, bound to a decision store.
    std::shared_ptr<ReviewModel> boundModel() {
        auto made = model(true);
        EXPECT_TRUE(made->startScan());
        answer(client_->waitForCall(), testing::smallReport());
        EXPECT_TRUE(executor_.runUntil([&] { return !made->resultPreparationInProgress(); }));
        EXPECT_TRUE(made->canSaveDecision(testing::hex64('1')));
        return made;
    }
    TaskContext context() { return TaskContext(executor_, pool_); }

    // Occupies the pool's one thread until release(), so work handed to it waits.
    void blockPool() {
        pool_.post([this] {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [this] { return open_; });
        });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }

    // Ends one sleep of the poll and runs the main thread until the poll has read the model again.
    void elapse(std::chrono::milliseconds interval) {
        ASSERT_EQ(timers_.pendingCount(), 1u);
        clock_.advance(interval);
        executor_.drain();
    }

    concurrency::ManualClock clock_;
    concurrency::TimerService timers_{clock_};
    concurrency::WorkerPool pool_{1, "qa-poll-test"};
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

TEST_F(ReviewUIFixturePollTest, BothWaitsReturnAtOnceWithoutSleepingWhenTheModelIsIdle) {
    auto idle = model(true);
    MainTask<void> scan = ReviewUIFixtureChecks::waitForScan(context(), timers_, idle);
    MainTask<void> save = ReviewUIFixtureChecks::waitForDecisionSave(context(), timers_, idle);
    EXPECT_TRUE(scan.done());
    EXPECT_TRUE(save.done());
    EXPECT_EQ(failureMessage(scan), "");
    EXPECT_EQ(failureMessage(save), "");
    EXPECT_EQ(timers_.pendingCount(), 0u);
}

TEST_F(ReviewUIFixturePollTest, AScanThatNeverEndsFailsAfterExactlyAThousandSleepsOfTenMillisecondsAndKeepsRunning) {
    client_->honourCancellation = true;  // the drain at the end cancels it
    auto scanning = model();
    ASSERT_TRUE(scanning->startScan());
    (void)client_->waitForCall();
    MainTask<void> wait = ReviewUIFixtureChecks::waitForScan(context(), timers_, scanning);
    for (int sleep = 1; sleep < ReviewUIFixtureChecks::kPollBudget; ++sleep) {
        // A shorter step does not end a sleep.
        clock_.advance(std::chrono::milliseconds(9));
        executor_.drain();
        elapse(std::chrono::milliseconds(1));
        ASSERT_FALSE(wait.done()) << "after sleep " << sleep;
    }
    elapse(ReviewUIFixtureChecks::kScanPollInterval);
    ASSERT_TRUE(wait.done());
    EXPECT_EQ(failureMessage(wait), "UI scan timeout");
    EXPECT_EQ(scanning->phase(), ReviewPhase::scanning());  // the poll cancels nothing
    EXPECT_EQ(timers_.pendingCount(), 0u);
}

TEST_F(ReviewUIFixturePollTest, AScanThatEndsDuringTheWaitEndsItAtTheNextRead) {
    auto scanning = model();
    ASSERT_TRUE(scanning->startScan());
    auto call = client_->waitForCall();
    MainTask<void> wait = ReviewUIFixtureChecks::waitForScan(context(), timers_, scanning);
    elapse(ReviewUIFixtureChecks::kScanPollInterval);
    answer(call, std::nullopt, std::make_exception_ptr(Failure<ReviewFailure>(ReviewFailure::cloudOnly)));
    EXPECT_FALSE(wait.done());  // the poll reads only after its sleep
    elapse(ReviewUIFixtureChecks::kScanPollInterval);
    ASSERT_TRUE(wait.done());
    EXPECT_EQ(failureMessage(wait), "");  // any end of the scan ends the wait; the caller checks it
    EXPECT_EQ(scanning->phase(), ReviewPhase::failed(ReviewFailure::cloudOnly));
}

TEST_F(ReviewUIFixturePollTest, ADecisionSaveThatCannotFinishFailsAfterAThousandSleepsOfOneMillisecond) {
    auto bound = boundModel();
    blockPool();
    ASSERT_TRUE(bound->saveDecision(testing::hex64('1')));
    MainTask<void> wait = ReviewUIFixtureChecks::waitForDecisionSave(context(), timers_, bound);
    for (int sleep = 1; sleep < ReviewUIFixtureChecks::kPollBudget; ++sleep) {
        elapse(ReviewUIFixtureChecks::kDecisionSavePollInterval);
        ASSERT_FALSE(wait.done()) << "after sleep " << sleep;
    }
    elapse(ReviewUIFixtureChecks::kDecisionSavePollInterval);
    ASSERT_TRUE(wait.done());
    EXPECT_EQ(failureMessage(wait), "Decision save timeout");
    EXPECT_TRUE(bound->decisionSaveInProgress());  // still running, not cancelled

    release();
    ASSERT_TRUE(executor_.runUntil([&] { return !bound->decisionSaveInProgress(); }));
    EXPECT_EQ(bound->savedDecisions().size(), 1u);
}

TEST_F(ReviewUIFixturePollTest, CancellingAPollDuringASleepEndsItAtOnceWithTheCancellationError) {
    MainTask<bool> poll = ReviewUIFixtureChecks::poll(
        context(), timers_, [] { return false; }, std::chrono::milliseconds(10), 1000);
    ASSERT_EQ(timers_.pendingCount(), 1u);
    poll.cancel();
    executor_.drain();
    ASSERT_TRUE(poll.done());
    EXPECT_THROW(poll.get(), CancellationError);
    EXPECT_EQ(timers_.pendingCount(), 0u);
}

}  // namespace
}  // namespace lumasift
