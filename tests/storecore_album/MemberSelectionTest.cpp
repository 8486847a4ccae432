/*
 * Drives a group's member selection through service_ and checks that the queue and the recorded
 * history stay in step as selections are saved, undone and restored. The fixture helpers pass the
 * same group, catalog, results and queue to the service, so a test supplies just the member keys
 * or row ids it cares about. Row ids come from rows(), newest first, and go back into undo and
 * recover as the state the caller believes is current; an outdated id must fail with staleHistory.
 * The last two tests cover the locks held while the ledger is read and what verifyQueuedGroups
 * demands of a queued group.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "tests/storecore_album/ReviewLaterFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using lumasift::testing::failureOf;
using lumasift::testing::kLibrary;
namespace fs = std::filesystem;

namespace {

using lumasift::testing::kSave;
using lumasift::testing::kUndo;

// N2 is the suggested keeper, so the selections here send N1 (member 0) and N3 (member 2).
class MemberSelectionTest : public lumasift::testing::ReviewLaterFixture {
protected:
    AlbumQueuedGroup save(const std::set<std::string>& selection) { return queue(selection, std::nullopt); }
    // Gives nullopt when the group is not queued. That differs from undo(), which reports the same
    // state as an empty set.
    std::optional<std::set<std::string>> persisted() {
        return service_->persistedAlbumSelection(bound_, reportGroup(), catalog_, *results_, *queue_);
    }
    std::optional<std::string> undoTarget() {
        return service_->selectionUndoTarget(bound_, reportGroup(), catalog_, *results_, *queue_);
    }
    // The expected id must match the current undo target. The result is the selection in force
    // after the undo.
    std::set<std::string> undo(const std::string& expected) {
        return service_->undoSelection(bound_, reportGroup(), expected, catalog_, *results_, *queue_);
    }
    // Source is the row whose selection comes back, while expectedLatest must name the newest row,
    // so a caller holding an old history is refused.
    std::set<std::string> recover(const std::string& source, const std::string& expectedLatest) {
        return service_->recoverSelection(bound_, reportGroup(), source, expectedLatest, catalog_, *results_, *queue_);
    }
    std::vector<SelectionHistoryEntry> rows() { return service_->selectionHistory(bound_, *results_, *queue_); }
    // Raw file contents, so a test can show that a refused call left the queue file's bytes
    // unchanged.
    std::string queueFile() { return read(queueFolder_ / AlbumQueueStore::kFileName); }
};

std::vector<LocalDecisionHistoryKind> kinds(const std::vector<SelectionHistoryEntry>& rows) {
    std::vector<LocalDecisionHistoryKind> out;
    for (const auto& row : rows) out.push_back(row.kind);
    return out;
}

}  // namespace

TEST_F(MemberSelectionTest, UndoWalksBackThroughTheSavedSelectionsUntilTheGroupLeavesTheQueue) {
    EXPECT_EQ(persisted(), std::nullopt);
    EXPECT_EQ(undoTarget(), std::nullopt);

    save({key(0)});
    save({key(0), key(2)});
    EXPECT_EQ(persisted(), (std::set<std::string>{key(0), key(2)}));
    const std::vector<SelectionHistoryEntry> saved = rows();
    ASSERT_EQ(kinds(saved), (std::vector{kSave, kSave}));
    // Rows are newest first, so index 1 holds the save of member 0 alone and index 0 the save of
    // members 0 and 2.
    const std::string first = saved[1].id, second = saved[0].id;
    EXPECT_EQ(undoTarget(), second);

    const std::string before = queueFile();
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { undo(first); }), DecisionHistoryError::staleHistory);
    EXPECT_EQ(queueFile(), before);

    EXPECT_EQ(undo(second), (std::set<std::string>{key(0)}));
    EXPECT_EQ(persisted(), (std::set<std::string>{key(0)}));
    // The newest row is now an undo, yet the target is the first save: undo rows and saves already
    // undone are passed over.
    EXPECT_EQ(undoTarget(), first);

    EXPECT_EQ(undo(first), std::set<std::string>{});
    EXPECT_EQ(persisted(), std::nullopt);
    EXPECT_EQ(undoTarget(), std::nullopt);
    EXPECT_TRUE(queue_->queuedGroups().empty());
    const std::vector<SelectionHistoryEntry> all = rows();
    // Undoing appends rows instead of deleting the saves, so two saves and two undos leave four
    // rows.
    EXPECT_EQ(kinds(all), (std::vector{kUndo, kUndo, kSave, kSave}));
    // The newest row undid the one-member save. Its after count is nullopt, not 0, because the
    // group has left the queue.
    EXPECT_EQ(all[0].beforeCount, 1);
    EXPECT_EQ(all[0].afterCount, std::nullopt);
}

TEST_F(MemberSelectionTest, RestoringAnEarlierSelectionRequeuesItOnceAndRefusesAStaleOrUndoRow) {
    save({key(0)});
    const AlbumQueuedGroup latest = save({key(2)});
    std::vector<SelectionHistoryEntry> history = rows();
    const std::string first = history[1].id, second = history[0].id;

    // The source row is valid here, but the newest row is second, so the call fails on
    // expectedLatest.
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { recover(first, first); }), DecisionHistoryError::staleHistory);

    // Restoring adds a new save row that points back to its source, and the group is queued under
    // a new id in place of the latest one.
    EXPECT_EQ(recover(first, second), (std::set<std::string>{key(0)}));
    history = rows();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].kind, kSave);
    EXPECT_EQ(history[0].recoveredFrom, first);
    const std::vector<AlbumQueuedGroup> queued = queue_->queuedGroups();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].id, latest.id);

    // The same selection again: the queued group stays as it is and nothing is recorded.
    EXPECT_EQ(recover(first, history[0].id), (std::set<std::string>{key(0)}));
    EXPECT_EQ(rows().size(), 3u);
    EXPECT_EQ(queue_->queuedGroups()[0].id, queued[0].id);

    // An undo row is not a selection to restore.
    undo(history[0].id);
    const std::string undoRow = rows()[0].id;
    // The undo row is also the newest row, so expectedLatest is right and the refusal can come
    // only from the source.
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { recover(undoRow, undoRow); }), DecisionHistoryError::staleHistory);
}

TEST_F(MemberSelectionTest, ALaterScanReadsTheSelectionWithItsOwnTokensUnlessTheSourcesChanged) {
    save({key(0)});
    const std::string firstScanKey = key(0);
    const std::string saved = rows()[0].id;

    scan(9);
    // Without different keys between the scans, the next check could not show that the saved
    // selection is translated into the current scan's keys.
    ASSERT_NE(key(0), firstScanKey);
    EXPECT_EQ(persisted(), (std::set<std::string>{key(0)}));

    scan(11, "rev-2");  // N1 was edited: the group keeps its record key, its sources moved on
    // Changed sources raise an error instead of giving nullopt, which would read as a group that
    // was never queued.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { persisted(); }), AlbumWorkflowError::staleQueue);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { undoTarget(); }), AlbumWorkflowError::staleQueue);
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { recover(saved, saved); }), DecisionHistoryError::staleHistory);

    // Folder and scope match queue_'s group, leaving the library name as the reason for the
    // unbound error.
    AlbumQueueStore otherLibrary(queueFolder_, ReviewScope::photosLibrary, "another-library");
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->persistedAlbumSelection(bound_, reportGroup(), catalog_, *results_, otherLibrary); }),
              DecisionBindingError::unbound);
}

// Every read of the ledger by the service's queue calls takes the service's operation lock first, then the
// decision store's mutex and its file lock: three store locks held while the store reads its file.
TEST_F(MemberSelectionTest, QueueCallsReadTheLedgerUnderTheOperationLockThenTheStoreLock) {
    // Saved before the clock is replaced, so reads made while saving are not sampled.
    const std::vector<AlbumQueuedGroup> groups{save({key(0)})};
    TrialDecisionStore& store = service_->store();
    std::vector<std::size_t> held;
    const auto began = store.readingClock;
    // The store calls this clock while reading, which makes it a probe for the lock count at that
    // moment. It forwards to the original clock, so the store still gets its usual value.
    store.readingClock = [&] {
        held.push_back(concurrency::heldStoreLocks());
        return began();
    };
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"verifyQueuedGroups", [&] { service_->verifyQueuedGroups(groups, ReviewScope::photosLibrary); }},
        {"persistedAlbumSelection", [&] { persisted(); }},
        {"selectionHistory", [&] { rows(); }},
        {"selectionUndoTarget", [&] { undoTarget(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held.clear();
        c.call();
        // An empty list would equal a vector of zero threes, so the comparison below would pass
        // without a single read.
        ASSERT_FALSE(held.empty());
        // A call may read more than once, and each read must hold three locks: two reads must give
        // 3, 3.
        EXPECT_EQ(held, std::vector<std::size_t>(held.size(), 3));
    }
    store.readingClock = began;
}

TEST_F(MemberSelectionTest, QueuedGroupsMustStillBeBoundAndSavedAsReviewLater) {
    const AlbumQueuedGroup queued = save({key(0)});
    const std::vector<AlbumQueuedGroup> groups{queued};
    EXPECT_NO_THROW(service_->verifyQueuedGroups(groups, ReviewScope::photosLibrary));
    // With the session bound, an empty list passes. The same empty list fails later in this test,
    // once the session or its ledger no longer holds.
    EXPECT_NO_THROW(service_->verifyQueuedGroups({}, ReviewScope::photosLibrary));

    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->verifyQueuedGroups(groups, ReviewScope::boundedPhotos); }),
              DecisionBindingError::scopeMismatch);
    AlbumQueuedGroup foreign = queued;
    foreign.groupToken = std::string(64, 'e');
    EXPECT_EQ(
        failureOf<DecisionBindingError>([&] { service_->verifyQueuedGroups({foreign}, ReviewScope::photosLibrary); }),
        DecisionBindingError::unbound);

    // The group is still in the queue, but its saved decision is no longer reviewLater, which is
    // enough to make it stale.
    service_->saveDecision(LocalReviewDecision::keepBoth, bound_, *results_);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { service_->verifyQueuedGroups(groups, ReviewScope::photosLibrary); }),
              AlbumWorkflowError::staleQueue);
    // Puts the decision back so that the next failure comes from the other service's binding
    // alone.
    service_->saveDecision(LocalReviewDecision::reviewLater, bound_, *results_);

    // Another window binds the next scan: this session's receipt is no longer the ledger's binding.
    DecisionPolicyService other(std::make_shared<TrialDecisionStore>(folder_, ReviewScope::photosLibrary));
    other.bindNativeSavedReview(
        report_,
        SavedReviewResult::fromReport(report_, ReviewScope::photosLibrary, lumasift::testing::kNow - 60,
                                      lumasift::testing::imagesCoverage(3), std::nullopt),
        catalog_, kLibrary, std::nullopt);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { service_->verifyQueuedGroups(groups, ReviewScope::photosLibrary); }),
              AlbumWorkflowError::staleQueue);
    // The same groups pass through the service that bound last, so the groups themselves are still
    // good.
    EXPECT_NO_THROW(other.verifyQueuedGroups(groups, ReviewScope::photosLibrary));

    catalog_->close();
    EXPECT_EQ(failureOf<NativeReviewError>([&] { other.verifyQueuedGroups(groups, ReviewScope::photosLibrary); }),
              NativeReviewError::stale);
    // The catalog is still closed, yet the error changes from stale to unbound, so the missing
    // binding is reported first.
    other.resetSession();
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { other.verifyQueuedGroups({}, ReviewScope::photosLibrary); }),
              DecisionBindingError::unbound);

    fs::remove(file_);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { service_->verifyQueuedGroups({}, ReviewScope::photosLibrary); }),
              AlbumWorkflowError::staleQueue);
}
