#include <atomic>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/storecore_reviewmodel/ReviewModelFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

namespace cat = lumasift::catalogtest;
using concurrency::TaskContext;
using testing::ReviewModelTest;

constexpr std::string_view kLibrary = NativeReviewCatalog::kLiveLibraryContext;
constexpr std::string_view kSavedFiveThreeKept =
    "Selection saved: 3 selected, 2 kept. Choose a review album, then "
    "prepare and send.";

// The live provider, with a hook run before every single-asset check, on whatever thread checks.
class HookedProvider final : public cat::LiveProvider {
public:
    explicit HookedProvider(std::shared_ptr<cat::FakeLibrary> library) : LiveProvider(std::move(library)) {}
    void verifyUnchanged(const NativeAssetSource& source) override {
        if (beforeCheck) beforeCheck(source);
        LiveProvider::verifyUnchanged(source);
    }
    std::function<void(const NativeAssetSource&)> beforeCheck;
};

// A whole-library result of live assets, bound to the ledger: groups A and B of five members and group C of
// two members blocked by an exact group. In every group only the second member is a favorite, so the review
// suggests keeping it.
class ReviewModelSelectionTest : public ReviewModelTest {
protected:
    void SetUp() override {
        ReviewModelTest::SetUp();
        library_ = std::make_shared<cat::FakeLibrary>();
        provider_ = std::make_shared<HookedProvider>(library_);
        client_->nativeCatalog = NativeReviewCatalog::make(provider_, std::string(kLibrary), std::nullopt);
        addGroup('a', 5, false);
        addGroup('b', 5, false);
        addGroup('c', 2, true);
        report_.resourceCount = 12;
        report_.assetCount = 12;
        client_->scanCoverage = testing::imagesCoverage(12);
        store_ = resultStore(ReviewScope::photosLibrary);
        model_ = lumasift::testing::makeReviewModel(executor_, TaskContext(executor_), client_, store_,
                                                    ReviewScope::photosLibrary, decisionStore(ReviewScope::photosLibrary),
                                                    std::string(kLibrary));
        models_.push_back(model_);
        ASSERT_TRUE(model_->startScan());
        answer(client_->waitForCall(), report_);
        // The bound groups come first; the scan ends once their saved decisions are read back, so no post of
        // the result's is still on its way when a test counts posts.
        ASSERT_TRUE(
            executor_.runUntil([&] { return model_->decisionGroups().size() == 3 && !model_->scanTaskInProgress(); }));
    }

    void addGroup(char id, int count, bool blocked) {
        std::vector<PreviewMember> members;
        for (int m = 0; m < count; ++m) {
            const NativeAssetSource source = cat::source(std::string(1, id) + std::to_string(m), id, 100);
            library_->add(source);
            members.push_back(cat::memberOf(client_->nativeCatalog->registerSource(
                                                source, cat::scanKey(), cat::completeMetadata(m == 1), std::nullopt),
                                            source));
        }
        PreviewGroup group = cat::groupOf(std::move(members), cat::hex64(id));
        if (blocked) group.blockedByExact = true;
        report_.exactResourceGroups.push_back(std::move(group));
    }

    static std::string group(char id) { return cat::hex64(id); }
    std::string key(char id, int member) const {
        for (const PreviewGroup& each : report_.exactResourceGroups) {
            if (each.id() == group(id)) return each.members.at(static_cast<std::size_t>(member)).id();
        }
        throw std::logic_error("no such group");
    }
    std::set<std::string> keys(char id, std::initializer_list<int> members) const {
        std::set<std::string> out;
        for (int m : members) out.insert(key(id, m));
        return out;
    }
    void tick(char id, std::initializer_list<int> members, bool selected = true) {
        for (int m : members) model_->setAlbumMember(key(id, m), selected, group(id));
    }
    // Saved through the ledger and read back the way a saved decision comes into the model.
    void decide(char id, LocalReviewDecision decision) {
        model_->decisionPolicy()->saveDecision(decision, model_->decisionGroups().at(group(id)), *store_);
        std::vector<BoundDecisionGroup> bound;
        for (const auto& entry : model_->decisionGroups()) bound.push_back(entry.second);
        model_->applyDecisionBinding(bound);
    }
    std::optional<std::set<std::string>> selection(char id) const {
        auto found = model_->selectedAlbumMembers().find(group(id));
        if (found == model_->selectedAlbumMembers().end()) return std::nullopt;
        return found->second;
    }
    void finish() {
        ASSERT_TRUE(model_->decisionSaveInProgress());
        ASSERT_TRUE(executor_.runUntil([&] { return !model_->decisionSaveInProgress(); }));
        // The store views the screens asked for meanwhile are read on a worker too.
        ASSERT_TRUE(executor_.runUntil([&] { return model_->storeViewsSettled(); }));
    }
    bool save(char id) {
        if (!model_->saveAlbumSelection(group(id))) return false;
        finish();
        return true;
    }
    std::vector<AlbumQueuedGroup> queued() { return model_->albumQueueStore()->queuedGroups(); }
    std::string queueFile() {
        std::ifstream in(model_->albumQueueStore()->fileURL(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::shared_ptr<cat::FakeLibrary> library_;
    std::shared_ptr<HookedProvider> provider_;
    PreviewReport report_;
    std::shared_ptr<ReviewResultStore> store_;
    std::shared_ptr<ReviewModel> model_;
};

TEST_F(ReviewModelSelectionTest, SelectionsSaveUndoAndRecoverThroughTheQueueAndCountInTheSession) {
    model_->decisionPolicy()->startReviewSession("Morning");
    model_->reloadSessions();
    decide('a', LocalReviewDecision::reviewLater);
    decide('b', LocalReviewDecision::reviewLater);

    tick('a', {0, 2, 3});
    EXPECT_EQ(model_->albumDraftBaselines().at(group('a')), std::set<std::string>{});
    EXPECT_TRUE(model_->hasUnsavedDrafts());
    ASSERT_TRUE(model_->canSaveAlbumSelection(group('a')));
    ASSERT_TRUE(save('a'));
    EXPECT_EQ(model_->albumGateMessage(), std::string(kSavedFiveThreeKept));
    EXPECT_FALSE(model_->hasUnsavedDrafts());
    EXPECT_EQ(model_->heldTaskCount(), 0u);
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].selectedCount(), 3);

    // 3 of 5 and 1 of 5 saved: 4 selected and 6 kept over the queue.
    tick('b', {0});
    ASSERT_TRUE(save('b'));
    EXPECT_EQ(model_->persistedAlbumMemberCount(), 4);
    EXPECT_EQ(model_->persistedAlbumKeeperCount(), 6);

    tick('a', {3}, false);
    EXPECT_EQ(model_->albumDraftBaselines().at(group('a')), keys('a', {0, 2, 3}));
    ASSERT_TRUE(save('a'));
    EXPECT_EQ(model_->persistedAlbumMemberCount(), 3);
    std::vector<SelectionHistoryEntry> history = model_->selectionHistory(group('a'));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].beforeCount, 3);
    EXPECT_EQ(history[0].afterCount, 2);
    EXPECT_EQ(model_->lastAlbumSelectionChangeID(group('a')), history[0].id);

    // Undo goes back to the first save.
    tick('a', {4});  // a draft the undo replaces
    ASSERT_TRUE(model_->undoAlbumSelection(group('a')));
    finish();
    EXPECT_EQ(model_->albumGateMessage(), std::string(kSelectionUndoneNotice));
    EXPECT_EQ(selection('a'), keys('a', {0, 2, 3}));
    EXPECT_FALSE(model_->albumDraftBaselines().contains(group('a')));
    EXPECT_EQ(model_->persistedAlbumMemberCount(), 4);
    EXPECT_EQ(model_->persistedAlbumKeeperCount(), 6);

    // Recovering the second save, against the undo row as the newest.
    history = model_->selectionHistory(group('a'));
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].kind, LocalDecisionHistoryKind::undo);
    ASSERT_TRUE(model_->recoverAlbumSelection(group('a'), history[1].id));
    finish();
    EXPECT_EQ(model_->albumGateMessage(), std::string(kSelectionRecoveredNotice));
    EXPECT_EQ(selection('a'), keys('a', {0, 2}));
    EXPECT_EQ(model_->persistedAlbumMemberCount(), 3);
    EXPECT_EQ(model_->persistedAlbumKeeperCount(), 7);
    history = model_->selectionHistory(group('a'));
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].recoveredFrom, history[2].id);
    EXPECT_TRUE(model_->canUndoAlbumSelection(group('a')));

    // Four saves (one of them the recovery), one recovery, one undo in the open session.
    ASSERT_TRUE(executor_.runUntil([&] { return model_->sessionsSettled(); }));
    ASSERT_TRUE(model_->activeSession());
    EXPECT_EQ(model_->activeSession()->memberSelectionSaves, 4);
    EXPECT_EQ(model_->activeSession()->memberSelectionRecoveries, 1);
    EXPECT_EQ(model_->activeSession()->memberSelectionUndo, 1);
}

// The outcome of a save, undo or recovery speaks of the selection it left; a new tick makes a draft, and the
// outcome goes, as a new decision choice clears the decision's. A refusal still stands after a tick: what it
// asks for has not been saved yet.
TEST_F(ReviewModelSelectionTest, ANewTickRetiresTheLastChangesOutcomeButNotARefusal) {
    decide('a', LocalReviewDecision::reviewLater);
    tick('a', {0, 2});
    ASSERT_TRUE(save('a'));
    tick('a', {3});
    ASSERT_TRUE(save('a'));
    const std::string recoverable = model_->selectionHistory(group('a')).at(1).id;
    struct Case {
        const char* name;
        std::function<bool()> change;
        std::string outcome;
    };
    const Case cases[] = {
        {"save",
         [&] {
             tick('a', {3}, false);
             return save('a');
         },
         "Selection saved: 2 selected, 3 kept. Choose a review album, then prepare and send."},
        {"undo",
         [&] {
             if (!model_->undoAlbumSelection(group('a'))) return false;
             finish();
             return true;
         },
         std::string(kSelectionUndoneNotice)},
        {"recovery",
         [&] {
             if (!model_->recoverAlbumSelection(group('a'), recoverable)) return false;
             finish();
             return true;
         },
         std::string(kSelectionRecoveredNotice)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.change()) << c.name;
        ASSERT_EQ(model_->albumGateMessage(), c.outcome) << c.name;
        tick('a', {4});
        EXPECT_FALSE(model_->albumGateMessage()) << c.name;
        tick('a', {4}, false);
    }

    // The suggested keeper sent without a reason: the refusal stays while the user goes on ticking.
    tick('a', {1});
    ASSERT_TRUE(save('a'));
    ASSERT_EQ(model_->albumGateMessage(), std::string(kSelectionSaveFailedNotice));
    tick('a', {4});
    EXPECT_EQ(model_->albumGateMessage(), std::string(kSelectionSaveFailedNotice));
}

TEST_F(ReviewModelSelectionTest, SendingTheSuggestedKeeperNeedsAReasonWhichTheChangeKeeps) {
    decide('a', LocalReviewDecision::reviewLater);
    tick('a', {0, 1});  // member 1 is the favorite the review suggests keeping
    ASSERT_TRUE(model_->canSaveAlbumSelection(group('a')));
    ASSERT_TRUE(save('a'));
    EXPECT_EQ(model_->albumGateMessage(), std::string(kSelectionSaveFailedNotice));
    EXPECT_TRUE(model_->albumDraftBaselines().contains(group('a')));
    EXPECT_EQ(selection('a'), keys('a', {0, 1}));
    EXPECT_TRUE(queued().empty());

    model_->setOverrideReason(group('a'), KeeperOverrideReason::recommendationIncorrect);
    ASSERT_TRUE(save('a'));
    EXPECT_EQ(model_->albumGateMessage(),
              "Selection saved: 2 selected, 3 kept. Choose a review album, then prepare and send.");
    const std::vector<SelectionHistoryEntry> history = model_->selectionHistory(group('a'));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].overrideReason, KeeperOverrideReason::recommendationIncorrect);
}

TEST_F(ReviewModelSelectionTest, OnlyAProperSelectionOfAnUnblockedReviewLaterGroupCanBeSaved) {
    decide('b', LocalReviewDecision::keepBoth);
    decide('c', LocalReviewDecision::reviewLater);
    // Only the blocked group can't be saved whatever the user does next, and only it says so.
    struct Case {
        const char* name;
        char group;
        std::function<void()> ticks;
        bool blocked;
    };
    const Case cases[] = {
        {"no saved decision", 'a', [&] { tick('a', {0}); }, false},
        {"every member selected", 'a',
         [&] {
             decide('a', LocalReviewDecision::reviewLater);
             tick('a', {0, 1, 2, 3, 4});
         },
         false},
        {"empty selection", 'a',
         [&] {
             tick('a', {0});
             tick('a', {0}, false);
         },
         false},
        {"saved Keep both", 'b', [&] { tick('b', {0}); }, false},
        {"blocked by an exact group", 'c', [&] { tick('c', {0}); }, true},
    };
    for (const Case& c : cases) {
        model_->discardDrafts();
        c.ticks();
        EXPECT_EQ(model_->albumSelectionBlockedNotice(group(c.group)),
                  c.blocked ? std::optional<std::string_view>(
                                  "This Similar Moment holds exact copies, so its members can't be sent to a review "
                                  "album. Review the copies in Exact resource groups; after you delete them in "
                                  "Photos, scan again.")
                            : std::nullopt)
            << c.name;
        EXPECT_FALSE(model_->albumSelectionValid(group(c.group))) << c.name;
        EXPECT_FALSE(model_->canSaveAlbumSelection(group(c.group))) << c.name;
        const auto before = selection(c.group);
        EXPECT_FALSE(model_->saveAlbumSelection(group(c.group))) << c.name;
        EXPECT_EQ(model_->albumGateMessage(), std::string(kSelectionSaveFailedNotice)) << c.name;
        EXPECT_FALSE(model_->decisionSaveInProgress()) << c.name;
        EXPECT_EQ(selection(c.group), before) << c.name;
        EXPECT_TRUE(queued().empty()) << c.name;
        // Everything else the group's saving stands on is in place: one member fewer saves.
        if (std::string_view(c.name) == "every member selected") {
            tick('a', {4}, false);
            EXPECT_TRUE(model_->canSaveAlbumSelection(group('a')));
        }
    }
    EXPECT_FALSE(model_->albumSelectionBlockedNotice(group('z')));
}

TEST_F(ReviewModelSelectionTest, DraftsFollowTheirBaselineAndDiscardPutsTheSavedSelectionBack) {
    // A tick and its untick leave no draft.
    tick('a', {0});
    tick('a', {0}, false);
    EXPECT_TRUE(model_->albumDraftBaselines().empty());
    EXPECT_FALSE(model_->hasUnsavedDrafts());
    EXPECT_EQ(selection('a'), std::set<std::string>{});

    // An untick without an entry drafts against the empty set until the entry is back to empty.
    tick('b', {0}, false);
    EXPECT_FALSE(selection('b'));
    EXPECT_EQ(model_->albumDraftBaselines().at(group('b')), std::set<std::string>{});
    EXPECT_TRUE(model_->hasUnsavedDrafts());
    tick('b', {0});
    tick('b', {0}, false);
    EXPECT_FALSE(model_->hasUnsavedDrafts());

    // Keys name members of the group only, and of the whole group.
    model_->setAlbumMember(key('b', 0), true, group('a'));
    model_->setAlbumMember(key('a', 0), true, cat::hex64('f'));
    EXPECT_FALSE(model_->hasUnsavedDrafts());
    tick('a', {4});
    EXPECT_EQ(selection('a'), keys('a', {4}));

    decide('a', LocalReviewDecision::reviewLater);
    tick('a', {0});
    tick('a', {4}, false);
    ASSERT_TRUE(save('a'));
    tick('a', {2, 3});
    EXPECT_TRUE(model_->hasUnsavedDrafts());
    model_->discardDrafts();
    EXPECT_EQ(selection('a'), keys('a', {0}));
    EXPECT_TRUE(model_->albumDraftBaselines().empty());
}

TEST_F(ReviewModelSelectionTest, NothingChangesSelectionsWhileAChangeRuns) {
    decide('a', LocalReviewDecision::reviewLater);
    tick('a', {0});
    ASSERT_TRUE(save('a'));
    tick('a', {2});
    ASSERT_TRUE(model_->saveAlbumSelection(group('a')));
    ASSERT_TRUE(model_->decisionSaveInProgress());

    tick('a', {3});
    EXPECT_EQ(selection('a'), keys('a', {0, 2}));
    EXPECT_FALSE(model_->saveAlbumSelection(group('a')));
    EXPECT_FALSE(model_->undoAlbumSelection(group('a')));
    EXPECT_FALSE(model_->recoverAlbumSelection(group('a'), model_->selectionHistory(group('a'))[0].id));
    EXPECT_FALSE(model_->lastAlbumSelectionChangeID(group('a')));
    model_->discardDrafts();
    EXPECT_TRUE(model_->albumDraftBaselines().contains(group('a')));
    finish();
    EXPECT_EQ(model_->albumGateMessage(),
              "Selection saved: 2 selected, 3 kept. Choose a review album, then prepare and send.");
    EXPECT_EQ(model_->selectionHistory(group('a')).size(), 2u);
}

TEST_F(ReviewModelSelectionTest, RefusedUndoAndRecoveryLeaveTheNoticeAlone) {
    decide('a', LocalReviewDecision::reviewLater);
    EXPECT_FALSE(model_->canUndoAlbumSelection(group('a')));
    EXPECT_FALSE(model_->undoAlbumSelection(group('a')));
    EXPECT_FALSE(model_->recoverAlbumSelection(group('a'), "8D1A0B5E-9C2F-4E51-9A7D-3B6C2E1F0A94"));
    EXPECT_FALSE(model_->albumGateMessage());
    EXPECT_FALSE(model_->decisionSaveInProgress());
}

TEST_F(ReviewModelSelectionTest, AChangeTheWorkerFindsStaleFailsWithItsNoticeAndChangesNothing) {
    decide('a', LocalReviewDecision::reviewLater);
    tick('a', {0});
    ASSERT_TRUE(save('a'));
    tick('a', {2});
    ASSERT_TRUE(save('a'));
    const std::vector<SelectionHistoryEntry> history = model_->selectionHistory(group('a'));
    ASSERT_EQ(history.size(), 2u);

    // Member a3 changes in the library when the change's worker first checks it; every check before it saw
    // it unchanged, and the group's store view, read after the change, sees it as it was again.
    const std::thread::id main = std::this_thread::get_id();
    std::atomic<bool> armed{false};
    provider_->beforeCheck = [this, main, &armed](const NativeAssetSource& source) {
        if (std::this_thread::get_id() == main || source.nativeID != "a3") return;
        NativeAssetSource edited = source;
        edited.metadataRevision = armed.exchange(false) ? "rev-2" : "rev-1";
        library_->add(edited);
    };
    struct Case {
        const char* name;
        std::function<bool()> start;
        std::string_view notice;
    };
    const Case cases[] = {
        {"save", [&] { return model_->saveAlbumSelection(group('a')); }, kSelectionSaveFailedNotice},
        {"undo", [&] { return model_->undoAlbumSelection(group('a')); }, kSelectionUndoFailedNotice},
        {"recovery", [&] { return model_->recoverAlbumSelection(group('a'), history[1].id); },
         kSelectionRecoveryFailedNotice},
    };
    tick('a', {3});  // a draft, which the failed save keeps
    for (const Case& c : cases) {
        library_->add(cat::source("a3", 'a', 100));
        const std::string file = queueFile();
        const auto before = selection('a');
        const auto baselines = model_->albumDraftBaselines();
        armed = true;
        ASSERT_TRUE(c.start()) << c.name;
        finish();
        EXPECT_EQ(model_->albumGateMessage(), std::string(c.notice)) << c.name;
        EXPECT_EQ(selection('a'), before) << c.name;
        EXPECT_EQ(model_->albumDraftBaselines(), baselines) << c.name;
        EXPECT_EQ(queueFile(), file) << c.name;
        EXPECT_EQ(model_->persistedAlbumMemberCount(), 2) << c.name;
    }
}

TEST_F(ReviewModelSelectionTest, ALateOutcomeAfterANewScanChangesNothing) {
    decide('a', LocalReviewDecision::reviewLater);
    tick('a', {0, 2});
    // The store view and the presentations the decision asked for are read first, so the next post is the
    // save's.
    ASSERT_TRUE(executor_.runUntil([&] { return model_->heldTaskCount() == 0; }));
    client_->honourCancellation = true;  // the new scan ends with the drain
    const std::size_t before = executor_.posts();
    ASSERT_TRUE(model_->saveAlbumSelection(group('a')));
    // The worker has written the queue and handed its outcome to the main thread, which has not run it yet.
    ASSERT_TRUE(executor_.waitForPosts(before + 1));
    ASSERT_TRUE(model_->startScan(true));
    EXPECT_FALSE(model_->decisionSaveInProgress());
    executor_.drain();
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_FALSE(model_->albumGateMessage());
    EXPECT_EQ(model_->persistedAlbumMemberCount(), 0);
    EXPECT_EQ(model_->persistedAlbumKeeperCount(), 0);
    EXPECT_TRUE(model_->selectedAlbumMembers().empty());
    EXPECT_TRUE(model_->albumDraftBaselines().empty());
    EXPECT_EQ(model_->phase(), ReviewPhase::scanning());
}

TEST_F(ReviewModelSelectionTest, WithoutLocalActionsNoMemberCanBeTicked) {
    for (auto [scope, context] : {std::pair{ReviewScope::isolatedPhotos, std::optional<std::string>()},
                                  std::pair{ReviewScope::photosLibrary, std::optional<std::string>()}}) {
        auto model = lumasift::testing::makeReviewModel(executor_, TaskContext(executor_), client_, nullptr, scope,
                                                        nullptr, context);
        models_.push_back(model);
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), report_);
        ASSERT_EQ(model->phase(), ReviewPhase::ready());
        ASSERT_TRUE(model->nativeCatalog());
        model->setAlbumMember(key('a', 0), true, group('a'));
        EXPECT_TRUE(model->selectedAlbumMembers().empty());
        EXPECT_TRUE(model->albumDraftBaselines().empty());
    }
}

}  // namespace
}  // namespace lumasift
