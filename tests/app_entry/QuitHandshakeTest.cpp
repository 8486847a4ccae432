// The quit: without a session or with one already shut down the application ends at once; with a running
// session the first request drains it and then lets the application go on, a second request during the
// drain starts nothing new, and a failed clean-up still lets the application end.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Lumasift_Direct/App/ApplicationLifecycle.h"
#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_entry/AppEntryFixture.h"

namespace lumasift {
namespace {

using Reply = CustomerLifecycleDelegate::TerminateReply;
using State = CustomerReviewSession::ShutdownState;

class QuitHandshakeTest : public testing::AppEntryTest {
protected:
    CustomerLifecycleDelegate::ReplyToApplication recordReply() {
        return [this](bool terminate) {
            EXPECT_TRUE(main_.isMainThread());
            replies_.push_back(terminate);
        };
    }

    CustomerLifecycleDelegate delegate_{context()};
    std::vector<bool> replies_;
};

TEST_F(QuitHandshakeTest, WithoutASessionTheApplicationEndsAtOnce) {
    EXPECT_TRUE(CustomerLifecycleDelegate::applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_EQ(delegate_.applicationShouldTerminate(recordReply()), Reply::now);
    EXPECT_FALSE(delegate_.terminationPending());
    EXPECT_FALSE(delegate_.terminationTask());
    main_.drain();
    EXPECT_TRUE(replies_.empty());
}

TEST_F(QuitHandshakeTest, ARunningSessionDrainsOnceAndASecondRequestStartsNothingNew) {
    int drained = 0;
    auto session = makeSession([&] { ++drained; });
    ASSERT_TRUE(session->review()->startScan());  // the drain waits for the scan's worker to stop
    delegate_.setSession(session);

    EXPECT_EQ(delegate_.applicationShouldTerminate(recordReply()), Reply::later);
    EXPECT_TRUE(delegate_.terminationPending());
    EXPECT_EQ(session->shutdownState(), State::draining);
    const concurrency::TaskHandle first = delegate_.terminationTask();
    ASSERT_TRUE(first);

    // The window stays: until the drain has ended nobody is told to go on.
    EXPECT_EQ(delegate_.applicationShouldTerminate(recordReply()), Reply::later);
    EXPECT_EQ(delegate_.terminationTask(), first);
    EXPECT_TRUE(replies_.empty());

    ASSERT_TRUE(main_.runUntil([&] { return !replies_.empty(); }));
    main_.drain();
    EXPECT_EQ(replies_, std::vector<bool>{true});
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(session->shutdownState(), State::complete);
    EXPECT_TRUE(first.done());

    // Once the session has shut down, a further request answers at once.
    EXPECT_EQ(delegate_.applicationShouldTerminate(recordReply()), Reply::now);
    main_.drain();
    EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(QuitHandshakeTest, ASessionAlreadyShutDownLetsTheApplicationEndAtOnceEvenAfterAFailedCleanUp) {
    for (bool cleanUpFails : {false, true}) {
        SCOPED_TRACE(cleanUpFails);
        auto session = makeSession([cleanUpFails] {
            if (cleanUpFails) throw std::runtime_error("the runtime cache is still marked in use");
        });
        drainSession(session);
        EXPECT_EQ(session->cleanupFailed(), cleanUpFails);
        CustomerLifecycleDelegate delegate(context());
        delegate.setSession(session);
        EXPECT_EQ(delegate.applicationShouldTerminate(recordReply()), Reply::now);
        EXPECT_FALSE(delegate.terminationPending());
    }
    EXPECT_TRUE(replies_.empty());
}

TEST_F(QuitHandshakeTest, AFailedCleanUpDuringTheDrainStillLetsTheApplicationEnd) {
    auto session = makeSession([] { throw std::runtime_error("the runtime cache is still marked in use"); });
    delegate_.setSession(session);
    EXPECT_EQ(delegate_.applicationShouldTerminate(recordReply()), Reply::later);
    ASSERT_TRUE(main_.runUntil([&] { return !replies_.empty(); }));
    EXPECT_EQ(replies_, std::vector<bool>{true});
    EXPECT_TRUE(session->shutdownComplete());
    EXPECT_TRUE(session->cleanupFailed());
    EXPECT_EQ(session->shutdownState(), State::cleanupFailed);
}

TEST_F(QuitHandshakeTest, TheSessionRegisteredLastIsTheOneDrained) {
    auto earlier = makeSession();
    auto later = makeSession();
    delegate_.setSession(earlier);
    delegate_.setSession(later);
    EXPECT_EQ(delegate_.applicationShouldTerminate(recordReply()), Reply::later);
    ASSERT_TRUE(main_.runUntil([&] { return !replies_.empty(); }));
    EXPECT_TRUE(later->shutdownComplete());
    EXPECT_EQ(earlier->shutdownState(), State::active);
    drainSession(earlier);
}

}  // namespace
}  // namespace lumasift
