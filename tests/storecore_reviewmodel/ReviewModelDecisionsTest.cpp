#include "tests/storecore_reviewmodel/ReviewModelFixture.h"

#include "platform/concurrency/StoreLockCheck.h"
#include "tests/support/MakeReviewModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumasift {
namespace {

using concurrency::TaskContext;
using lumasift::testing::smallReport;
using testing::groupIDs;
using testing::ReviewModelTest;

// Decision changes run on a worker: a test waits until the change's outcome reached the main thread.
class DecisionTest : public ReviewModelTest {
protected:
    void settle(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        // The views of the groups shown are read again after the change.
        ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
    }
    // The line under a step refused because the ledger went away while the review showed its decisions.
    std::string ledgerGoneLine() const {
        return "The decision ledger " + (folder_.path() / "Trial" / TrialDecisionStore::kFileName).string() +
               " is gone, so decisions cannot be saved or undone; those shown stay as they are. Put it back and try "
               "again; nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved review "
               "drafts\" under \"Review settings and sessions\"), then scan again: the scan starts a new ledger "
               "without the decisions it held.";
    }
};

TEST_F(DecisionTest, RestoredFixtureResultRefusesDecisionsUntilItsFixtureIsScannedAgain) {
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

TEST_F(DecisionTest, DecisionSaveYieldsThenSavesTheDraftAndUndoOfTheOnlyChangeLeavesTheGroupUndecided) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('3');
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->canUndoDecision(group));
    EXPECT_FALSE(model->undoDecision(group));  // nothing to undo: refused silently
    EXPECT_FALSE(model->decisionMessage());

    // A draft back at its saved decision is no unsaved draft.
    EXPECT_FALSE(model->hasUnsavedDrafts());
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    EXPECT_TRUE(model->hasUnsavedDrafts());
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);
    EXPECT_FALSE(model->hasUnsavedDrafts());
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
    settle(model);
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->heldTaskCount(), 0u);
    EXPECT_EQ(model->decisionMessage(), "Local decision saved. No Photos changes.");
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_FALSE(model->hasUnsavedDrafts());
    // Against the saved decision, keep both is now the unsaved draft; discarding puts the saved one back.
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);
    EXPECT_TRUE(model->hasUnsavedDrafts());
    model->discardDrafts();
    EXPECT_FALSE(model->hasUnsavedDrafts());
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(group), *store),
              LocalReviewDecision::reviewLater);
    model->setDecisionFilter(ResultDecisionFilter::reviewLater);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>{group});

    ASSERT_TRUE(model->saveDecision(group));
    settle(model);
    EXPECT_EQ(model->decisionMessage(), "This decision was already saved.");

    model->setDecisionFilter(ResultDecisionFilter::undecided);
    EXPECT_EQ(groupIDs(model->visibleGroups()), (std::vector<std::string>{testing::hex64('1'), testing::hex64('2')}));
    ASSERT_TRUE(model->canUndoDecision(group));
    ASSERT_TRUE(model->undoDecision(group));
    EXPECT_TRUE(model->decisionSaveInProgress());
    settle(model);
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->heldTaskCount(), 0u);
    EXPECT_EQ(model->decisionMessage(), "Local decision undone. Undoing does not reverse Photos changes.");
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->hasUnsavedDrafts());
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(group), *store), std::nullopt);
    EXPECT_EQ(groupIDs(model->visibleGroups()),
              (std::vector<std::string>{testing::hex64('1'), testing::hex64('2'), group}));
}

TEST_F(DecisionTest, DecisionActionsRefuseWithoutAReadyBoundResult) {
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

TEST_F(DecisionTest, ScanStartedWhileASaveWaitsForItsTurnDropsTheSave) {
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

TEST_F(DecisionTest, RecoveringAHistoryEntryRestoresItsDecisionAndAnUnknownEntryIsRejected) {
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
    settle(model);
    ASSERT_TRUE(model->undoDecision(group));
    settle(model);
    const std::vector<LocalDecisionHistoryEntry> history = model->decisionHistory(group);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].kind, LocalDecisionHistoryKind::undo);  // newest first
    EXPECT_EQ(history[1].after, LocalReviewDecision::reviewLater);

    ASSERT_TRUE(model->recoverDecision("no-such-entry", group));
    settle(model);
    EXPECT_EQ(model->decisionMessage(), "Recovery rejected. The current snapshot, source and history must be valid.");
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);

    model->setDecisionFilter(ResultDecisionFilter::reviewLater);
    ASSERT_TRUE(model->recoverDecision(history[1].id, group));
    EXPECT_TRUE(model->decisionSaveInProgress());
    settle(model);
    EXPECT_EQ(model->decisionMessage(), "Local decision recovered. Undo remains available; Photos is unchanged.");
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>{group});
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(group), *store),
              LocalReviewDecision::reviewLater);
    EXPECT_TRUE(model->canUndoDecision(group));
}

TEST_F(DecisionTest, RejectedDecisionSaveKeepsTheSavedDecisionAndTheDraft) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('2');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    settle(model);
    ASSERT_TRUE(model->canUndoDecision(group));
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);

    // The ledger goes away after the save started: the policy rejects it and the notice names the ledger;
    // the buttons stay, for the ledger may be put back.
    ASSERT_TRUE(model->saveDecision(group));
    std::filesystem::remove_all(folder_.path() / "Trial");
    settle(model);
    EXPECT_FALSE(model->decisionSaveInProgress());
    // Headed by what did not happen, over the line's own way out; the decisions saved stay shown, as it says.
    EXPECT_EQ(model->decisionMessage(),
              "Decision was not saved. The saved decision is unchanged. No Photos changes.\n" + ledgerGoneLine());
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
    EXPECT_TRUE(model->canSaveDecision(group));
    EXPECT_TRUE(model->canUndoDecision(group));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "Trial" / TrialDecisionStore::kFileName))
        << "no ledger is made in place of the one gone";
    EXPECT_EQ(model->heldTaskCount(), 0u);
}

TEST_F(DecisionTest, UndoTheLedgerRejectsShowsTheRejectionAndKeepsTheSavedDecisionAndTheDraft) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    const std::string group = testing::hex64('1');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    settle(model);
    ASSERT_TRUE(model->undoDecision(group));
    // The ledger goes away after the undo started.
    std::filesystem::remove_all(folder_.path() / "Trial");
    settle(model);
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->decisionMessage(),
              "Decision was not undone. The saved decision is unchanged. No Photos changes.\n" + ledgerGoneLine());
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
    EXPECT_EQ(model->heldTaskCount(), 0u);
}

// Whole-library results of live assets whose every member carries complete-asset evidence, so the
// protection review can settle the group from the catalog.
class LiveDecisionTest : public DecisionTest {
protected:
    // Every compared field known and equal.
    static PhotoSafetyMetadata plain(std::int64_t width = 4000) {
        PhotoSafetyMetadata out;
        out.knownFields = {"favorite", "edited", "raw",         "livePhoto", "albums",
                           "keywords", "title",  "captureDate", "location",  "dimensions"};
        out.favorite = out.edited = out.raw = out.livePhoto = false;
        out.albums = std::vector<std::string>{};
        out.keywords = std::vector<std::string>{};
        out.title = "";
        out.captureDate = "2024-05-01T10:00:00Z";
        out.width = width;
        out.height = 3000;
        return out;
    }

    // Group g (id: 64 hex digits spelling g + 1) has one member per metadata entry, in order.
    PreviewReport liveReport(const std::vector<std::vector<PhotoSafetyMetadata>>& groups) {
        auto library = library_ = std::make_shared<catalogtest::FakeLibrary>();
        client_->nativeCatalog = NativeReviewCatalog::make(std::make_shared<catalogtest::LiveProvider>(library),
                                                           std::string(NativeReviewCatalog::kLiveLibraryContext),
                                                           std::nullopt);
        PreviewReport report;
        std::int64_t count = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            std::vector<PreviewMember> members;
            for (std::size_t m = 0; m < groups[g].size(); ++m) {
                const NativeAssetSource source =
                    catalogtest::source("asset-" + std::to_string(g) + "-" + std::to_string(m), 'a', 100);
                library->add(source);
                members.push_back(catalogtest::memberOf(
                    client_->nativeCatalog->registerSource(source, catalogtest::scanKey(), groups[g][m],
                                                           catalogtest::evidenceFor(source)),
                    source));
                ++count;
            }
            char id[65];
            std::snprintf(id, sizeof id, "%064zx", g + 1);
            report.exactResourceGroups.push_back(catalogtest::groupOf(members, id));
        }
        report.resourceCount = count;
        report.assetCount = count;
        client_->scanCoverage = testing::imagesCoverage(count);
        return report;
    }

    std::shared_ptr<catalogtest::FakeLibrary> library_;  // of the last live report

    // A whole-library model in its own folder, reading the given review mode from its preferences.
    std::shared_ptr<ReviewModel> liveModel(const std::string& name, ReviewAutoMode mode) {
        const std::filesystem::path folder = folder_.path() / name;
        ReviewPreferences preferences;
        preferences.mode = mode;
        ReviewPreferencesStore(folder / "Results" / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(
            executor_, TaskContext(executor_), client_,
            std::make_shared<ReviewResultStore>(folder / "Results", ReviewScope::photosLibrary),
            ReviewScope::photosLibrary, std::make_shared<TrialDecisionStore>(folder / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext));
        models_.push_back(model);
        return model;
    }

    // Scans the report and waits until its groups are bound to the ledger.
    void scan(const std::shared_ptr<ReviewModel>& model, const PreviewReport& report) {
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        ASSERT_TRUE(executor_.runUntil([&] { return model->decisionIndexAvailable(); }));
        // The groups on screen are asked about on a worker (their histories and advice decide the automatic
        // drafts).
        ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled() && model->adviceSettled(); }));
    }

    // The group's advice once the library's answer, read on a worker, has landed.
    ProtectionReviewAdvice readAdvice(const std::shared_ptr<ReviewModel>& model, const PreviewGroup& group) {
        model->protectionAdvice(group);
        EXPECT_TRUE(executor_.runUntil([&] { return model->adviceSettled(); }));
        return model->protectionAdvice(group);
    }
};

TEST_F(LiveDecisionTest, AutomaticSafeDraftFollowsTheReviewModeAndSavesNothing) {
    // Group 1: identical members, the first is the keeper. Group 2: the second member is larger, a
    // difference that only the rules mode lets through, keeping the larger member.
    const std::string identical = std::string(63, '0') + "1";
    const std::string larger = std::string(63, '0') + "2";
    struct Row {
        ReviewAutoMode mode;
        std::map<std::string, std::set<std::string>> selected;  // drafted groups: the members sent to review
    };
    const Row rows[] = {
        {ReviewAutoMode::manual, {}},
        {ReviewAutoMode::safeExact, {{identical, {"m1"}}}},
        {ReviewAutoMode::rules, {{identical, {"m1"}}, {larger, {"m0"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(reviewAutoModeName(row.mode)));
        auto model = liveModel(std::string(reviewAutoModeName(row.mode)), row.mode);
        const PreviewReport report = liveReport({{plain(), plain()}, {plain(3000), plain(4000)}});
        scan(model, report);
        std::map<std::string, std::set<std::string>> selected;
        for (const PreviewGroup& group : report.allGroups()) {
            auto members = model->selectedAlbumMembers().find(group.id());
            if (members == model->selectedAlbumMembers().end()) {
                EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);
                continue;
            }
            EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::reviewLater);
            EXPECT_EQ(model->albumDraftBaselines().at(group.id()), std::set<std::string>{});
            for (std::size_t m = 0; m < group.members.size(); ++m) {
                if (members->second.contains(group.members[m].id())) {
                    selected[group.id()].insert("m" + std::to_string(m));
                }
            }
        }
        EXPECT_EQ(selected, row.selected);
        if (row.selected.empty()) {
            EXPECT_FALSE(model->decisionMessage());
        } else {
            EXPECT_EQ(model->decisionMessage(),
                      "Safe draft prepared. Review it and save it explicitly; Photos has not been changed yet.");
            EXPECT_TRUE(model->hasUnsavedDrafts());
        }
        // Nothing was saved.
        EXPECT_TRUE(model->savedDecisions().empty());
        EXPECT_TRUE(model->decisionHistory(identical).empty());
        EXPECT_TRUE(model->albumQueueStore()->queuedGroups().empty());
    }
}

TEST_F(LiveDecisionTest, NewResultThatIsNotSavedLeavesTheEarlierReviewWithItsDecisions) {
    struct Case {
        const char* name;
        std::function<void(ReviewResultStore&)> fault;
    };
    const Case cases[] = {
        {"the new file is complete but cannot replace the earlier one",
         [](ReviewResultStore& store) { store.setBeforeCommit([] { throw std::runtime_error("read-only Results"); }); }},
        {"the client refuses the publication", [this](ReviewResultStore&) { client_->publishFails = true; }},
    };
    const std::string group = std::string(63, '0') + "2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_->publishFails = false;
        auto model = liveModel(c.name, ReviewAutoMode::manual);
        scan(model, liveReport({{plain(), plain()}, {plain(), plain()}}));
        model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
        ASSERT_TRUE(model->saveDecision(group));
        settle(model);
        ASSERT_EQ(model->savedDecisions().size(), 1u);

        const std::filesystem::path folder = folder_.path() / c.name;
        auto store = std::make_shared<ReviewResultStore>(folder / "Results", ReviewScope::photosLibrary);
        c.fault(*store);
        auto failing = lumasift::testing::makeReviewModel(
            executor_, TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(folder / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext));
        models_.push_back(failing);
        ASSERT_TRUE(failing->startScan());
        answer(client_->waitForCall(), liveReport({{plain(), plain()}, {plain(), plain()}, {plain(), plain()}}));
        ASSERT_TRUE(executor_.runUntil([&] { return failing->heldTaskCount() == 0; }));
        EXPECT_EQ(failing->persistenceNotice(), kResultUnsavedNotice);
        drain(failing);
        drain(model);

        // The next start restores the earlier review, and its decision index still authenticates.
        client_->publishFails = false;
        auto restarted = liveModel(c.name, ReviewAutoMode::manual);
        ASSERT_TRUE(restarted->restoredResult());
        ASSERT_TRUE(restarted->report());
        EXPECT_EQ(restarted->report()->allGroups().size(), 2u);
        EXPECT_FALSE(restarted->decisionBindingNotice());
        EXPECT_TRUE(restarted->decisionIndexAvailable());
        EXPECT_EQ(restarted->savedDecisions(),
                  (std::map<std::string, LocalReviewDecision>{{"SAVED-GROUP-2", LocalReviewDecision::reviewLater}}));
    }
}

TEST_F(LiveDecisionTest, ARestoredReviewShowsEachGroupsSavedDecisionAsItsChoice) {
    const std::string group = std::string(63, '0') + "2";
    auto model = liveModel("restored choice", ReviewAutoMode::manual);
    scan(model, liveReport({{plain(), plain()}, {plain(), plain()}}));
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    settle(model);
    drain(model);

    auto restarted = liveModel("restored choice", ReviewAutoMode::manual);
    ASSERT_TRUE(restarted->restoredResult());
    ASSERT_EQ(restarted->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{"SAVED-GROUP-2", LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(restarted->decisionDraft("SAVED-GROUP-2"), LocalReviewDecision::reviewLater);
    EXPECT_EQ(restarted->decisionDraft("SAVED-GROUP-1"), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(restarted->hasUnsavedDrafts());
}

TEST_F(LiveDecisionTest, AutomaticSafeDraftIsOfferedOnceAndNeverForAGroupJudgedBefore) {
    const PreviewReport report = liveReport({{plain(), plain()}, {plain(), plain()}});
    const std::string first = std::string(63, '0') + "1";
    const std::string second = std::string(63, '0') + "2";
    {
        // In manual mode the user saves and undoes a decision for the second group.
        auto manual = liveModel("Review", ReviewAutoMode::manual);
        scan(manual, report);
        EXPECT_TRUE(manual->selectedAlbumMembers().empty());
        manual->setDecisionDraft(LocalReviewDecision::reviewLater, second);
        ASSERT_TRUE(manual->saveDecision(second));
        settle(manual);
        ASSERT_TRUE(manual->undoDecision(second));
        settle(manual);
        ASSERT_TRUE(manual->savedDecisions().empty());
        drain(manual);
    }
    // The same library reviewed again in safe exact mode.
    auto model = liveModel("Review", ReviewAutoMode::safeExact);
    scan(model, liveReport({{plain(), plain()}, {plain(), plain()}}));
    EXPECT_EQ(model->decisionDraft(first), LocalReviewDecision::reviewLater);
    EXPECT_EQ(model->decisionDraft(second), LocalReviewDecision::keepBoth);  // its history is not empty
    EXPECT_FALSE(model->selectedAlbumMembers().contains(second));

    // The user puts the draft back; opening the group again does not redo it.
    model->setDecisionDraft(LocalReviewDecision::keepBoth, first);
    model->navigate(ReviewRoute::group(first));
    model->navigate(ReviewRoute::results());
    EXPECT_EQ(model->decisionDraft(first), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->decisionMessage());
}

// The automatic safe draft is an unsaved draft like any the user makes: whether left as it was made or
// acted on, it refuses a new scan, which would drop it silently, until it is saved or discarded.
TEST_F(LiveDecisionTest, AnAutomaticDraftRefusesAScanUntilItIsDiscardedWhateverTheUserDidWithIt) {
    const std::string group = std::string(63, '0') + "1";
    struct Row {
        const char* name;
        std::function<void(ReviewModel&, const PreviewGroup&)> act;
    };
    const Row rows[] = {
        {"opened and left as it was", [](ReviewModel&, const PreviewGroup&) {}},
        {"a member ticked",
         [](ReviewModel& model, const PreviewGroup& shown) {
             model.setAlbumMember(shown.members[0].id(), true, shown.id());
         }},
        {"the same decision chosen again",
         [](ReviewModel& model, const PreviewGroup& shown) {
             model.setDecisionDraft(LocalReviewDecision::reviewLater, shown.id());
         }},
        {"a keeper reason given",
         [](ReviewModel& model, const PreviewGroup& shown) {
             model.setOverrideReason(shown.id(), KeeperOverrideReason::personalContext);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = liveModel(row.name, ReviewAutoMode::safeExact);
        const PreviewReport report = liveReport({{plain(), plain()}});
        scan(model, report);
        model->navigate(ReviewRoute::group(group));
        ASSERT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
        ASSERT_TRUE(model->hasUnsavedDrafts());
        row.act(*model, report.allGroups()[0]);
        const std::shared_ptr<const PreviewReport> shown = model->report();
        EXPECT_FALSE(model->startScan());
        EXPECT_EQ(model->decisionMessage(), kDraftsBlockScanMessage);
        EXPECT_EQ(model->report(), shown);
        EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
        EXPECT_EQ(model->scansStarted(), 1);

        model->discardDrafts();
        EXPECT_FALSE(model->hasUnsavedDrafts());
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), liveReport({{plain(), plain()}}));
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
    }
}

TEST_F(LiveDecisionTest, ProtectionAdviceReadsTheCatalogForALiveGroupAndFallsBackOtherwise) {
    PreviewReport report = liveReport({{plain(), plain()}, {plain(), plain()}});
    auto model = liveModel("Review", ReviewAutoMode::manual);
    // Before the result is ready only the presentations count: nothing is known.
    const PreviewGroup group = report.allGroups()[0];
    ProtectionReviewAdvice early = model->protectionAdvice(group);
    EXPECT_FALSE(early.suggestedKeeper);
    EXPECT_TRUE(early.requiresCompleteAssetVerification);
    EXPECT_FALSE(early.unknownFields.empty());

    // A member missing companion resources is settled by the group's evidence.
    report.exactResourceGroups[1].members[0].missingMetadata = {"raw_companion_resources"};
    report.exactResourceGroups[1].decision = {"unknown", false, "keep_both"};
    scan(model, report);
    for (const PreviewGroup& live : model->report()->allGroups()) {
        SCOPED_TRACE(live.id());
        const ProtectionReviewAdvice advice = readAdvice(model, live);
        EXPECT_EQ(advice.suggestedKeeper, live.members[0].id());
        EXPECT_FALSE(advice.requiresCompleteAssetVerification);
        EXPECT_TRUE(advice.unknownFields.empty());
        EXPECT_EQ(advice.mode, ReviewAutoMode::manual);
    }
    // Any other missing metadata leaves the catalog out: the advice comes from the presentations alone.
    PreviewGroup missing = model->report()->allGroups()[0];
    missing.members[1].missingMetadata = {"keywords"};
    const ProtectionReviewAdvice fallback = model->protectionAdvice(missing);
    EXPECT_TRUE(fallback.requiresCompleteAssetVerification);
    EXPECT_FALSE(fallback.suggestedKeeper);
    EXPECT_TRUE(std::find(fallback.unknownFields.begin(), fallback.unknownFields.end(), "keywords") !=
                fallback.unknownFields.end());
}

TEST_F(LiveDecisionTest, ProtectionAdviceIsReadOnceAndAgainAfterAMemberChangedOrTheModeChanged) {
    auto model = liveModel("Review", ReviewAutoMode::manual);
    scan(model, liveReport({{plain(), plain(8000)}}));
    const PreviewGroup group = model->report()->allGroups()[0];
    model->navigate(ReviewRoute::group(group.id()));
    // The members' presentations, read on a worker, check their revisions too: count after them.
    ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));
    executor_.drain();

    // The screen's question checks nothing in the library itself: until a worker step has read the advice,
    // the presentations stand in (no keeper).
    ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));
    const int beforeAsked = library_->revisionChecks;
    EXPECT_FALSE(model->protectionAdvice(group).suggestedKeeper);
    EXPECT_EQ(library_->revisionChecks, beforeAsked);
    EXPECT_FALSE(model->adviceSettled());
    // Every refresh of the open group asks for its advice; only the first one reads the library, on a worker.
    const ProtectionReviewAdvice first = readAdvice(model, group);
    EXPECT_EQ(first.suggestedKeeper, group.members[1].id());  // the larger one
    const int checks = library_->revisionChecks;
    for (int refresh = 0; refresh < 5; ++refresh) {
        EXPECT_EQ(model->protectionAdvice(group), first);
    }
    EXPECT_EQ(library_->revisionChecks, checks);

    // Another review mode is read anew, once.
    ReviewPreferences rules = model->preferences();
    rules.mode = ReviewAutoMode::rules;
    rules.preferHigherResolution = false;
    ASSERT_TRUE(model->savePreferences(rules));
    ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));
    executor_.drain();
    const ProtectionReviewAdvice ruled = readAdvice(model, group);
    EXPECT_EQ(ruled.mode, ReviewAutoMode::rules);
    const int afterRules = library_->revisionChecks;
    EXPECT_EQ(model->protectionAdvice(group), ruled);
    EXPECT_EQ(library_->revisionChecks, afterRules);

    // The first member is edited in the library: the next refresh of the group finds it changed, and the
    // advice is read again and no longer rests on the catalog (no keeper, verification asked).
    NativeAssetSource& edited = library_->current.begin()->second;
    edited.metadataRevision = "rev-2";
    const int beforeChange = library_->revisionChecks;
    model->navigate(ReviewRoute::results());
    model->navigate(ReviewRoute::group(group.id()));
    // The members' presentations are read on a worker; the changed one is found there.
    ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));
    executor_.drain();
    const ProtectionReviewAdvice changed = readAdvice(model, group);
    EXPECT_GT(library_->revisionChecks, beforeChange);
    EXPECT_FALSE(changed.suggestedKeeper);
    EXPECT_TRUE(changed.requiresCompleteAssetVerification);
}

TEST_F(LiveDecisionTest, DecisionChangeAsksTheLibraryHoldingNoLockAndAScanStartedMeanwhileDropsItsOutcome) {
    auto model = liveModel("Review", ReviewAutoMode::manual);
    const PreviewReport report = liveReport({{plain(), plain()}, {plain(), plain()}});
    scan(model, report);
    const std::string group = report.allGroups()[0].id();
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);

    // A library check away from the main thread probes from a third thread whether the service's and the
    // ledger's locks are free (a live library waits for the main thread there, so a held lock could
    // deadlock the main thread's next service call), then starts a new scan on the main thread.
    std::shared_ptr<DecisionPolicyService> policy = model->decisionPolicy();
    std::vector<bool> locksFree;
    bool scanStarted = false;
    library_->onBulkCheck = [&] {
        if (executor_.isMainThread()) return;
        auto probed = std::make_shared<std::promise<void>>();
        std::future<void> done = probed->get_future();
        std::thread([policy, probed] {
            (void)policy->sessionID();
            policy->store().withLock([] {});
            probed->set_value();
        }).detach();
        const bool free = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        locksFree.push_back(free);
        if (free) concurrency::runOnMainAndWait(executor_, [&] { scanStarted = model->startScan(true); });
    };
    ASSERT_TRUE(model->saveDecision(group));
    ASSERT_TRUE(executor_.runUntil([&] { return scanStarted; }));
    EXPECT_EQ(locksFree, std::vector<bool>{true});
    EXPECT_FALSE(model->decisionSaveInProgress());

    // The new scan reset the decision session, so the ledger refuses the change; its outcome is dropped.
    library_->onBulkCheck = nullptr;
    answer(client_->waitForCall(), std::nullopt, std::make_exception_ptr(std::runtime_error("scan failed")));
    drain(model);
    EXPECT_FALSE(model->decisionMessage());
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_EQ(model->heldTaskCount(), 0u);
    std::optional<TrialLedger> ledger = policy->store().withLock([&] { return policy->store().load(); });
    ASSERT_TRUE(ledger);
    for (const auto& [key, record] : ledger->records) EXPECT_FALSE(record.decision) << key;
}

// A gate a worker waits at (for at most ten seconds, so a test that never opens it fails instead of hanging)
// while the main thread goes on.
struct WorkerGate {
    std::promise<void> reached;
    std::shared_future<void> reachedSignal = reached.get_future().share();
    std::promise<void> opened;
    std::shared_future<void> openedSignal = opened.get_future().share();
    std::atomic<bool> armed{true};
    std::atomic<bool> timedOut{false};

    // Waits once, on the first call while armed.
    void pass() {
        if (!armed.exchange(false)) return;
        reached.set_value();
        if (openedSignal.wait_for(std::chrono::seconds(10)) != std::future_status::ready) timedOut = true;
    }
    bool isReached() const { return reachedSignal.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// While a save holds the ledger through its write, the open group's history and buttons are answered at
// once from what the ledger last verified, and the screen shows the save running; no store lock is taken
// on the main thread.
TEST_F(LiveDecisionTest, HistoryQuestionsAreAnsweredWhileASaveHoldsTheLedger) {
    auto model = liveModel("Review", ReviewAutoMode::manual);
    const PreviewReport report = liveReport({{plain(), plain()}});
    scan(model, report);
    const std::string group = report.allGroups()[0].id();
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
    const std::vector<LocalDecisionHistoryEntry> before = model->decisionHistory(group);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(model->canUndoDecision(group));

    WorkerGate gate;
    model->decisionPolicy()->store().beforeCommit = [&] {
        if (!executor_.isMainThread()) gate.pass();
    };
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);
    ASSERT_TRUE(model->saveDecision(group));
    ASSERT_TRUE(executor_.runUntil([&] { return gate.isReached(); }));
    {
        concurrency::MainThreadMark mainThread;
        EXPECT_TRUE(model->decisionSaveInProgress());
        EXPECT_EQ(model->decisionHistory(group), before);
        EXPECT_TRUE(model->selectionHistory(group).empty());
        EXPECT_FALSE(model->canSaveDecision(group));
        EXPECT_FALSE(model->canUndoDecision(group));
        EXPECT_FALSE(model->canUndoAlbumSelection(group));
    }
    gate.opened.set_value();
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
    model->decisionPolicy()->store().beforeCommit = nullptr;
    EXPECT_FALSE(gate.timedOut);
    EXPECT_EQ(model->decisionMessage(), kDecisionSavedMessage);
    const std::vector<LocalDecisionHistoryEntry> after = model->decisionHistory(group);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], before[0]);
    EXPECT_TRUE(model->canUndoDecision(group));
}

// A new scan and then a quit, started while a result's binding holds the decision service and the ledger
// (another holder keeps it there), never wait for it: the session ends at once, the binding refuses to
// commit when it goes on, and the drain completes through its task once the binding has ended.
TEST_F(LiveDecisionTest, AScanAndAQuitStartedWhileABindingHoldsTheLedgerNeverWaitForIt) {
    auto model = liveModel("Review", ReviewAutoMode::manual);
    std::vector<std::vector<PhotoSafetyMetadata>> groups(40, {plain(), plain(), plain()});
    const PreviewReport report = liveReport(groups);
    client_->honourCancellation = true;
    TrialDecisionStore& ledger = model->decisionPolicy()->store();
    WorkerGate gate;
    std::atomic<std::size_t> locksAtGate{0};
    ledger.readingClock = [&] {
        if (!executor_.isMainThread() && gate.armed) {
            locksAtGate = concurrency::heldStoreLocks();
            gate.pass();
        }
        return readingBeganNow();
    };
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    ASSERT_TRUE(executor_.runUntil([&] { return gate.isReached(); }));
    // The binding waits inside the service's operation and the ledger's lock.
    EXPECT_GE(locksAtGate.load(), 2u);

    std::optional<concurrency::MainTask<void>> drained;
    {
        concurrency::MainThreadMark mainThread;
        ASSERT_TRUE(model->startScan(true));
        EXPECT_FALSE(model->decisionPolicy()->sessionID());
        drained.emplace(model->drain());
    }
    EXPECT_FALSE(gate.timedOut) << "the main thread waited for the binding";
    EXPECT_FALSE(drained->done());
    gate.opened.set_value();
    ASSERT_TRUE(executor_.runUntil([&] { return drained->done(); }));
    ledger.readingClock = readingBeganNow;
    EXPECT_FALSE(model->decisionPolicy()->sessionID());
    EXPECT_TRUE(model->decisionGroups().empty());
    EXPECT_EQ(model->heldTaskCount(), 0u);
}

}  // namespace
}  // namespace lumasift
