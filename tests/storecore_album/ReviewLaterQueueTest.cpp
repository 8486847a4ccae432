/*
 * Checks what queueing a group's selection stores and when it is refused. Each test starts from
 * the fixture's scan, queues through its helper or directly with another store, and then reads
 * back the groups and the history or looks at the disk. A refusal is therefore shown by what was
 * not written as well as by the error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/storecore_album/ReviewLaterFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using lumasift::testing::failureOf;
namespace cat = lumasift::catalogtest;
using lumasift::testing::kLibrary;
namespace fs = std::filesystem;

namespace {

class ReviewLaterQueueTest : public lumasift::testing::ReviewLaterFixture {};

}  // namespace

TEST_F(ReviewLaterQueueTest, TheSelectionIsQueuedUnderTheRecordKeyAndStampedWithTheOpenSession) {
    const std::optional<std::string> keeper = suggestedKeeper();
    ASSERT_TRUE(keeper);
    std::set<std::string> others;
    for (std::size_t i = 0; i < 3; ++i) {
        // Whichever member is suggested, two keys remain, and the smaller one is sent.
        if (key(i) != *keeper) others.insert(key(i));
    }
    const std::string sent = *others.begin();
    // The session is opened before queueing because the recorded change carries the session open
    // at that moment.
    const ReviewSessionRecord session = service_->startReviewSession("Morning");

    // The suggested keeper is not sent: a given reason is dropped.
    const AlbumQueuedGroup stored = queue({sent}, KeeperOverrideReason::format);
    EXPECT_EQ(stored.groupToken, bound_.token);
    ASSERT_EQ(stored.members.size(), 3u);
    EXPECT_EQ(stored.selectedCount(), 1);
    EXPECT_EQ(queue_->queuedGroups(), std::vector{stored});
    auto changes = history();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].overrideReason);
    EXPECT_EQ(changes[0].sessionID, session.id);

    // The same selection again keeps the group and records nothing.
    EXPECT_EQ(queue({sent}, std::nullopt).id, stored.id);
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(ReviewLaterQueueTest, SendingTheSuggestedKeeperNeedsAReasonWhichIsThenRecorded) {
    const std::optional<std::string> keeper = suggestedKeeper();
    ASSERT_TRUE(keeper);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { queue({*keeper}, std::nullopt); }), NativeReviewError::selectionRequired);
    // The refusal comes before the first write, so there is not even an empty queue file.
    EXPECT_FALSE(fs::exists(queueFolder_ / AlbumQueueStore::kFileName));

    // The same selection passes once a reason is given, so the reason alone made the difference.
    queue({*keeper}, KeeperOverrideReason::personalContext);
    auto changes = history();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].overrideReason, KeeperOverrideReason::personalContext);
    // No session was started in this test, so the change has no session ID.
    EXPECT_FALSE(changes[0].sessionID);
}

TEST_F(ReviewLaterQueueTest, AQueueOfAnotherLibraryIsRefusedBeforeTheDecisionStoreIsTouched) {
    // A lock file that cannot be locked: any use of the decision store would fail with another error.
    fs::remove(folder_ / ".trial-lock");
    // The file had to be removed first, as a directory cannot be created where a regular file
    // stands.
    fs::create_directories(folder_ / ".trial-lock");
    // Same folder and scope as the fixture's queue; only the context string differs.
    AlbumQueueStore other(queueFolder_, ReviewScope::photosLibrary, "other-library-v1");
    // A reason is passed so that a missing one cannot be what stops the call if key(0) is the
    // suggested keeper.
    EXPECT_EQ(failureOf<DecisionBindingError>([&] {
                  queueReviewLaterGroup(*service_, bound_, reportGroup(), {key(0)}, catalog_, other, *results_,
                                        preferences_, KeeperOverrideReason::format);
              }),
              DecisionBindingError::unbound);
    // Now the context matches and only the scope differs: either mismatch is enough.
    AlbumQueueStore bounded(queueFolder_, ReviewScope::boundedPhotos, std::string(kLibrary));
    EXPECT_EQ(failureOf<DecisionBindingError>([&] {
                  queueReviewLaterGroup(*service_, bound_, reportGroup(), {key(0)}, catalog_, bounded, *results_,
                                        preferences_, KeeperOverrideReason::format);
              }),
              DecisionBindingError::unbound);
    // Three stores were constructed on this folder by now, so constructing one does not create it
    // either.
    EXPECT_FALSE(fs::exists(queueFolder_));
}

TEST_F(ReviewLaterQueueTest, AGroupWhoseDecisionIsNoLongerReviewLaterIsNotQueued) {
    // Replaces the decision saved by the fixture's scan; bound_ itself is unchanged, so the
    // refusal has to come from the stored decision.
    service_->saveDecision(LocalReviewDecision::keepBoth, bound_, *results_);
    EXPECT_ANY_THROW(queue({key(0)}, KeeperOverrideReason::format));
    EXPECT_FALSE(fs::exists(queueFolder_ / AlbumQueueStore::kFileName));
}
