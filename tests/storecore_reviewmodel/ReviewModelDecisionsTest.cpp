#include "tests/storecore_reviewmodel/ReviewModelFixture.h"

#include <gtest/gtest.h>

namespace lumasift {
namespace {

using testing::groupIDs;
using testing::ReviewModelTest;
using lumasift::testing::smallReport;

TEST_F(ReviewModelTest, RestoredFixtureResultRefusesDecisionsUntilItsFixtureIsScannedAgain) {
    {
        auto first = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
        ASSERT_TRUE(first->startScan());
        answer(client_->waitForCall(), smallReport());
    }
    auto restored = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(restored->restoredResult());
    // Read-only: no draft, save or undo; the fixture can be validated by scanning it again.
    const std::string group = "SAVED-GROUP-1";
    restored->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    EXPECT_EQ(restored->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(restored->canSaveDecision(group));
    EXPECT_FALSE(restored->canUndoDecision(group));
    EXPECT_FALSE(restored->saveDecision(group));
    EXPECT_EQ(restored->decisionMessage(), "Decision cannot be saved without a fresh trusted snapshot binding.");
    ASSERT_TRUE(restored->canValidateSavedFixture());
    restored->setScenario(FixtureScenario::noMatches);
    ASSERT_TRUE(restored->validateSavedFixture());
    EXPECT_EQ(restored->scenario(), FixtureScenario::matches);
    auto call = client_->waitForCall();
    EXPECT_EQ(call->scenario, FixtureScenario::matches);
    answer(call, smallReport());
    EXPECT_FALSE(restored->restoredResult());
    EXPECT_TRUE(restored->canSaveDecision(testing::hex64('1')));
}

TEST_F(ReviewModelTest, DecisionSaveYieldsThenSavesTheDraftAndUndoOfTheOnlyChangeLeavesTheGroupUndecided) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('3');
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->canUndoDecision(group));
    EXPECT_FALSE(model->undoDecision(group));  // nothing to undo: refused silently
    EXPECT_FALSE(model->decisionMessage());

    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
    ASSERT_TRUE(model->canSaveDecision(group));
    ASSERT_TRUE(model->saveDecision(group));
    // Running until the task's first turn: the screen sees the running state, the ledger is not written yet.
    EXPECT_TRUE(model->decisionSaveInProgress());
    EXPECT_FALSE(model->canSaveDecision(group));
    EXPECT_FALSE(model->saveDecision(group));  // one save at a time
    EXPECT_EQ(model->decisionMessage(), "Decision cannot be saved without a fresh trusted snapshot binding.");
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);  // ignored while saving
    EXPECT_TRUE(model->savedDecisions().empty());
    executor_.drain();
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->heldTaskCount(), 0u);
    EXPECT_EQ(model->decisionMessage(), "Local decision saved. No Photos changes.");
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(group), *store),
              LocalReviewDecision::reviewLater);
    model->setDecisionFilter(ResultDecisionFilter::reviewLater);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>{group});

    ASSERT_TRUE(model->saveDecision(group));
    executor_.drain();
    EXPECT_EQ(model->decisionMessage(), "This decision was already saved.");

    model->setDecisionFilter(ResultDecisionFilter::undecided);
    EXPECT_EQ(groupIDs(model->visibleGroups()), (std::vector<std::string>{testing::hex64('1'), testing::hex64('2')}));
    ASSERT_TRUE(model->canUndoDecision(group));
    ASSERT_TRUE(model->undoDecision(group));
    EXPECT_TRUE(model->decisionSaveInProgress());
    executor_.drain();
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->heldTaskCount(), 0u);
    EXPECT_EQ(model->decisionMessage(), "Local decision undone. Undoing does not reverse Photos changes.");
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(group), *store), std::nullopt);
    EXPECT_EQ(groupIDs(model->visibleGroups()),
              (std::vector<std::string>{testing::hex64('1'), testing::hex64('2'), group}));
}

TEST_F(ReviewModelTest, DecisionActionsRefuseWithoutAReadyBoundResult) {
    auto model = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    const std::string group = testing::hex64('1');
    // No result yet.
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->canSaveDecision(group));
    EXPECT_FALSE(model->saveDecision(group));
    EXPECT_EQ(model->decisionMessage(), "Decision cannot be saved without a fresh trusted snapshot binding.");

    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    // A group the result does not hold.
    const std::string unknown = testing::hex64('9');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, unknown);
    EXPECT_EQ(model->decisionDraft(unknown), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->canSaveDecision(unknown));
    EXPECT_FALSE(model->saveDecision(unknown));
    EXPECT_FALSE(model->decisionSaveInProgress());
    // A draft change clears the refusal.
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    EXPECT_FALSE(model->decisionMessage());

    // Without a decision store nothing is bound, so nothing can be saved.
    auto unbound = makeModel(resultStore(), ReviewScope::synthetic);
    ASSERT_TRUE(unbound->startScan());
    answer(client_->waitForCall(), smallReport());
    EXPECT_FALSE(unbound->canSaveDecision(group));
    EXPECT_FALSE(unbound->saveDecision(group));
    EXPECT_FALSE(unbound->canUndoDecision(group));
}

TEST_F(ReviewModelTest, ScanStartedWhileASaveWaitsForItsTurnDropsTheSave) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('2');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    // The draft is still unsaved while the save waits, so only a scan that discards drafts may start.
    EXPECT_FALSE(model->startScan());
    ASSERT_TRUE(model->startScan(true));
    EXPECT_FALSE(model->decisionSaveInProgress());
    executor_.drain();
    EXPECT_FALSE(model->decisionMessage());
    EXPECT_TRUE(model->savedDecisions().empty());
    answer(client_->waitForCall(), smallReport());
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->decisionMessage());
}

TEST_F(ReviewModelTest, RecoveringAHistoryEntryRestoresItsDecisionAndAnUnknownEntryIsRejected) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('1');
    EXPECT_TRUE(model->decisionHistory(group).empty());
    EXPECT_FALSE(model->recoverDecision("anything", group));  // no history: refused without a message
    EXPECT_FALSE(model->decisionMessage());
    EXPECT_TRUE(model->decisionHistory(testing::hex64('9')).empty());

    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    executor_.drain();
    ASSERT_TRUE(model->undoDecision(group));
    executor_.drain();
    const std::vector<LocalDecisionHistoryEntry> history = model->decisionHistory(group);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].kind, LocalDecisionHistoryKind::undo);  // newest first
    EXPECT_EQ(history[1].after, LocalReviewDecision::reviewLater);

    EXPECT_FALSE(model->recoverDecision("no-such-entry", group));
    EXPECT_EQ(model->decisionMessage(), "Recovery rejected. The current snapshot, source and history must be valid.");
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);

    model->setDecisionFilter(ResultDecisionFilter::reviewLater);
    ASSERT_TRUE(model->recoverDecision(history[1].id, group));
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->decisionMessage(), "Local decision recovered. Undo remains available; Photos is unchanged.");
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>{group});
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(group), *store),
              LocalReviewDecision::reviewLater);
    EXPECT_TRUE(model->canUndoDecision(group));
}

TEST_F(ReviewModelTest, RejectedDecisionSaveKeepsTheSavedDecisionAndTheDraft) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('2');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    executor_.drain();
    ASSERT_TRUE(model->canUndoDecision(group));
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);

    // The ledger goes away after the save started: the policy rejects it.
    ASSERT_TRUE(model->saveDecision(group));
    std::filesystem::remove_all(folder_.path() / "Trial");
    executor_.drain();
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->decisionMessage(), std::string(kDecisionSaveFailedMessage));
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->canSaveDecision(group));
    EXPECT_FALSE(model->canUndoDecision(group));
    EXPECT_EQ(model->heldTaskCount(), 0u);
}

}  // namespace
}  // namespace lumasift
