#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/StoreFileDamage.h"

namespace lumasift {
namespace {

using concurrency::TaskContext;
using testing::ReviewModelTest;
using testing::smallReport;

ReviewPreferences thaiRules() {
    ReviewPreferences preferences;
    preferences.language = ReviewLanguage::thai;
    preferences.mode = ReviewAutoMode::rules;
    preferences.protectAlbums = false;
    return preferences;
}

class ReviewModelPreferencesTest : public ReviewModelTest {
protected:
    // A live synthetic result of three groups, bound to the ledger, with no session yet.
    std::shared_ptr<ReviewModel> readyModel() {
        auto model = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
        if (!model->startScan()) throw std::runtime_error("the scan did not start");
        answer(client_->waitForCall(), smallReport());
        if (model->phase() != ReviewPhase::ready()) throw std::runtime_error("the scan did not finish");
        return model;
    }
    // Runs the main thread until the session change and every session read have ended.
    void settleSessions(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && model->sessionsSettled(); }));
    }
    // Starts or ends a session and waits for its outcome; false when the model refused the call.
    bool startSettled(const std::shared_ptr<ReviewModel>& model, const std::string& title) {
        if (!model->startSession(title)) return false;
        settleSessions(model);
        return true;
    }
    bool endSettled(const std::shared_ptr<ReviewModel>& model) {
        if (!model->endSession()) return false;
        settleSessions(model);
        return true;
    }
    std::filesystem::path preferencesFolder() const { return folder_.path() / "Results" / kPreferencesFolderName; }
    ReviewPreferences storedPreferences() const { return ReviewPreferencesStore(preferencesFolder()).load(); }
};

TEST_F(ReviewModelPreferencesTest, FailedSaveKeepsTheEarlierPreferencesInMemoryAndOnDisk) {
    auto model = makeModel(resultStore());
    ASSERT_TRUE(model->savePreferences(thaiRules()));
    EXPECT_EQ(model->preferences(), thaiRules());
    EXPECT_EQ(storedPreferences(), thaiRules());

    ReviewPreferences manual;
    manual.mode = ReviewAutoMode::manual;
    // The new file is complete but never replaces the old one.
    model->preferencesStore()->beforeCommit = [] { throw std::runtime_error("disk full"); };
    EXPECT_FALSE(model->savePreferences(manual));
    EXPECT_EQ(model->preferencesNotice(), kPreferencesUnsavedNotice);
    EXPECT_EQ(model->preferences(), thaiRules());
    EXPECT_EQ(storedPreferences(), thaiRules());

    // The next save that works clears the notice, and a new model reads what it saved.
    model->preferencesStore()->beforeCommit = nullptr;
    ASSERT_TRUE(model->savePreferences(manual));
    EXPECT_FALSE(model->preferencesNotice());
    EXPECT_EQ(makeModel(resultStore())->preferences(), manual);

    // Without a store the preferences live in memory only.
    auto memoryOnly = makeModel(nullptr);
    EXPECT_TRUE(memoryOnly->savePreferences(thaiRules()));
    EXPECT_EQ(memoryOnly->preferences(), thaiRules());
}

// A preferences file the start could not read, or that could not be read since, may still hold what the user
// chose. A change meanwhile is refused and names the file, so what the model shows is never written over it;
// the same change made once the way out is followed keeps what the file holds and changes only the one field.
TEST_F(ReviewModelPreferencesTest, AChangeIsRefusedWhileTheFileCannotBeReadAndOnceItCanKeepsWhatItHolds) {
    namespace fs = std::filesystem;
    ReviewPreferences stored;
    stored.language = ReviewLanguage::thai;
    stored.mode = ReviewAutoMode::safeExact;
    stored.protectAlbums = false;
    stored.preferHigherResolution = true;
    const fs::path file = preferencesFolder() / ReviewPreferencesStore::kFileName;
    struct Row {
        const char* name;
        std::function<void()> refuse;
        std::function<void()> wayOut;  // as the line words it
        std::string line;
        bool fileKept;  // the way out leaves the stored file in place
    };
    const std::vector<Row> rows = {
        // Mode 000 refuses an account other than root; the seam refuses root the same way.
        {"unreadable",
         [&] {
             fs::permissions(file, fs::perms::none);
             setStoredFileReadFaultForTesting(file, EACCES);
         },
         [&] {
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
             setStoredFileReadFaultForTesting(file, 0);
         },
         testing::unreadableLine(file), true},
        {"a socket in its place",
         [&] {
             fs::rename(file, file.string() + ".kept");
             testing::bindSocketAt(file);
         },
         [&] { fs::rename(file, file.string() + ".moved"); }, testing::notRegularLine(file), false},
    };
    // Each row with the file refused before the start, then with it refused while the model runs.
    for (std::size_t pass = 0; pass < 2 * rows.size(); ++pass) {
        const Row& row = rows[pass % rows.size()];
        const bool whileRunning = pass >= rows.size();
        SCOPED_TRACE(std::string(row.name) + (whileRunning ? ", while running" : ", at start"));
        fs::remove_all(folder_.path() / "Results");
        ReviewPreferencesStore(preferencesFolder()).save(stored);
        if (!whileRunning) row.refuse();
        auto model = makeModel(resultStore());
        ReviewPreferences shown = model->preferences();
        if (whileRunning) {
            EXPECT_FALSE(model->preferencesNotice());
            EXPECT_EQ(shown, stored);
            row.refuse();
        } else {
            EXPECT_EQ(model->preferencesNotice(), testing::joined(kPreferencesUnverifiedNotice, row.line));
            EXPECT_EQ(shown.mode, ReviewAutoMode::manual);
        }

        // One control moved, as the settings panel changes one field of what is shown.
        ReviewPreferences chosen = shown;
        chosen.preferHigherResolution = !shown.preferHigherResolution;
        EXPECT_FALSE(model->savePreferences(chosen));
        EXPECT_EQ(model->preferencesNotice(), testing::joined(kPreferencesUnsavedNotice, row.line));
        EXPECT_EQ(model->preferences(), shown);
        EXPECT_FALSE(model->savePreferences(chosen)) << "refused again while the cause stands";

        row.wayOut();
        if (row.fileKept) {
            EXPECT_EQ(storedPreferences(), stored) << "nothing was lost";
        }
        ASSERT_TRUE(model->savePreferences(chosen));
        EXPECT_FALSE(model->preferencesNotice());
        ReviewPreferences expected = row.fileKept || whileRunning ? stored : shown;
        expected.preferHigherResolution = !shown.preferHigherResolution;
        EXPECT_EQ(model->preferences(), expected);
        EXPECT_EQ(storedPreferences(), expected);
        EXPECT_EQ(makeModel(resultStore())->preferences(), expected);
        drain(model);
    }
}

TEST_F(ReviewModelPreferencesTest, SavedModeDraftsTheOpenGroupOnceItsAdviceIsReadWhenTheNewModeAllowsIt) {
    // One live group of two members that differ only in size: only the rules mode lets that through,
    // keeping the larger second member and sending the first to review.
    auto library = std::make_shared<catalogtest::FakeLibrary>();
    client_->nativeCatalog = NativeReviewCatalog::make(std::make_shared<catalogtest::LiveProvider>(library),
                                                       std::string(NativeReviewCatalog::kLiveLibraryContext),
                                                       std::nullopt);
    std::vector<PreviewMember> members;
    for (std::int64_t width : {3000, 4000}) {
        PhotoSafetyMetadata metadata;
        metadata.knownFields = {"favorite", "edited",      "raw",      "livePhoto",  "albums",
                                "keywords", "captureDate", "location", "dimensions", "title"};
        metadata.favorite = metadata.edited = metadata.raw = metadata.livePhoto = false;
        metadata.albums = metadata.keywords = std::vector<std::string>{};
        metadata.title = "";
        metadata.captureDate = "2024-05-01T10:00:00Z";
        metadata.width = width;
        metadata.height = 3000;
        const NativeAssetSource source = catalogtest::source("asset-" + std::to_string(width), 'a', 100);
        library->add(source);
        members.push_back(
            catalogtest::memberOf(client_->nativeCatalog->registerSource(source, catalogtest::scanKey(), metadata,
                                                                         catalogtest::evidenceFor(source)),
                                  source));
    }
    const PreviewGroup group = catalogtest::groupOf(members);
    PreviewReport report;
    report.exactResourceGroups = {group};
    report.resourceCount = report.assetCount = 2;
    client_->scanCoverage = testing::imagesCoverage(2);
    auto model = lumasift::testing::makeReviewModel(
        executor_, TaskContext(executor_), client_, resultStore(ReviewScope::photosLibrary), ReviewScope::photosLibrary,
        decisionStore(ReviewScope::photosLibrary), std::string(NativeReviewCatalog::kLiveLibraryContext));
    models_.push_back(model);
    ReviewPreferences preferences;
    preferences.mode = ReviewAutoMode::manual;
    ASSERT_TRUE(model->savePreferences(preferences));
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    ASSERT_TRUE(executor_.runUntil([&] { return model->decisionIndexAvailable(); }));
    model->navigate(ReviewRoute::group(group.id()));
    // The group screen asks for its history, which is read on a worker.
    EXPECT_TRUE(model->decisionHistory(group.id()).empty());
    ASSERT_TRUE(executor_.runUntil([&] { return model->groupStoreViewCurrent(group.id()); }));

    // The group's advice under each new mode is read on a worker; the draft follows when it lands.
    preferences.mode = ReviewAutoMode::safeExact;
    ASSERT_TRUE(model->savePreferences(preferences));
    ASSERT_TRUE(executor_.runUntil([&] { return model->adviceSettled(); }));
    EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->selectedAlbumMembers().contains(group.id()));

    preferences.mode = ReviewAutoMode::rules;
    ASSERT_TRUE(model->savePreferences(preferences));
    ASSERT_TRUE(executor_.runUntil([&] { return model->adviceSettled(); }));
    EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::reviewLater);
    EXPECT_EQ(model->selectedAlbumMembers().at(group.id()), std::set<std::string>{members[0].id()});
    EXPECT_EQ(model->decisionMessage(), kAutomaticSafeDraftMessage);
    EXPECT_TRUE(model->savedDecisions().empty());
}

TEST_F(ReviewModelPreferencesTest, NothingIsSavedOrStartedWhileAScanRuns) {
    auto model = readyModel();
    ASSERT_TRUE(startSettled(model, "Evening"));
    ASSERT_TRUE(model->activeSession());
    ASSERT_TRUE(model->startScan());
    // The open session is closed on a worker first; the scan begins once it is.
    ASSERT_TRUE(executor_.runUntil([&] { return model->phase() == ReviewPhase::scanning(); }));
    auto call = client_->waitForCall();
    executor_.drain();
    ASSERT_EQ(model->reviewSessions().size(), 1u);
    EXPECT_FALSE(model->activeSession());
    EXPECT_TRUE(decisionStore()->reviewSessions().front().session.endedAt);

    EXPECT_FALSE(model->savePreferences(thaiRules()));
    EXPECT_EQ(model->preferences(), ReviewPreferences{});
    EXPECT_FALSE(std::filesystem::exists(preferencesFolder() / ReviewPreferencesStore::kFileName));
    EXPECT_FALSE(model->startSession("Night"));
    EXPECT_FALSE(model->endSession());
    EXPECT_EQ(model->reviewSessions().size(), 1u);
    EXPECT_FALSE(model->preferencesNotice());
    EXPECT_FALSE(model->sessionNotice());

    answer(call, smallReport());
    EXPECT_TRUE(model->savePreferences(thaiRules()));
    EXPECT_EQ(storedPreferences(), thaiRules());
    EXPECT_TRUE(startSettled(model, "Night"));
    EXPECT_EQ(model->reviewSessions().size(), 2u);
}

TEST_F(ReviewModelPreferencesTest, NothingIsSavedStartedOrClosedWhileADecisionSaveWaits) {
    auto model = readyModel();
    const std::string group = testing::hex64('3');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    ASSERT_TRUE(model->decisionSaveInProgress());
    EXPECT_FALSE(model->savePreferences(thaiRules()));
    EXPECT_FALSE(model->startSession("Evening"));
    EXPECT_EQ(model->preferences(), ReviewPreferences{});
    EXPECT_TRUE(model->reviewSessions().empty());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));

    ASSERT_TRUE(model->startSession("Evening"));
    // While the start is written, nothing else starts.
    EXPECT_FALSE(model->startSession("Night"));
    EXPECT_FALSE(model->saveDecision(group));
    settleSessions(model);
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group);
    ASSERT_TRUE(model->saveDecision(group));
    EXPECT_FALSE(model->endSession());
    EXPECT_TRUE(model->activeSession());
    EXPECT_FALSE(model->sessionNotice());
    settleSessions(model);
    // The save reloaded the list, so the open session counts it.
    EXPECT_EQ(model->activeSession()->savedChoices, 1);
    EXPECT_TRUE(endSettled(model));
    EXPECT_TRUE(model->savePreferences(thaiRules()));
}

// The ledger's and the album queue's locks are held by workers across writes and fsync, so the main thread
// (marked here: a store lock taken on it throws) starts, closes and lists sessions only through workers.
TEST_F(ReviewModelPreferencesTest, SessionsAreStartedClosedAndListedOffTheMainThread) {
    auto model = readyModel();
    concurrency::MainThreadMark mainThread;
    ASSERT_TRUE(model->startSession("Evening"));
    EXPECT_TRUE(model->decisionSaveInProgress());
    EXPECT_FALSE(model->activeSession());
    settleSessions(model);
    ASSERT_TRUE(model->activeSession());
    EXPECT_EQ(model->activeSession()->session.title, "Evening");
    EXPECT_FALSE(model->sessionNotice());

    const std::string group = testing::hex64('3');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    settleSessions(model);
    EXPECT_EQ(model->activeSession()->savedChoices, 1);

    ASSERT_TRUE(model->endSession());
    settleSessions(model);
    EXPECT_FALSE(model->activeSession());
    EXPECT_FALSE(model->sessionNotice());

    ASSERT_TRUE(model->startSession("Night"));
    settleSessions(model);
    ASSERT_TRUE(model->activeSession());
    model->reloadSessions();
    settleSessions(model);
    EXPECT_FALSE(model->sessionNotice());
    ASSERT_EQ(model->reviewSessions().size(), 2u);

    // A new scan closes the open session on a worker before it begins.
    ASSERT_TRUE(model->startScan());
    ASSERT_TRUE(executor_.runUntil([&] { return model->phase() == ReviewPhase::scanning(); }));
    answer(client_->waitForCall(), smallReport());
    EXPECT_FALSE(model->activeSession());
    EXPECT_FALSE(model->sessionNotice());
    ASSERT_EQ(model->reviewSessions().size(), 2u);
}

// A scan that cannot close the open session is refused: the shown result, its decisions, its catalog and
// its saved review stay as they were, and only the session notice says why.
TEST_F(ReviewModelPreferencesTest, AScanThatCannotCloseTheOpenSessionLeavesTheResultAsItWas) {
    auto catalog = NativeReviewCatalog::make(
        std::make_shared<catalogtest::LiveProvider>(std::make_shared<catalogtest::FakeLibrary>()),
        std::string(NativeReviewCatalog::kLiveLibraryContext), std::nullopt);
    client_->nativeCatalog = catalog;
    auto model = readyModel();
    ASSERT_TRUE(startSettled(model, "Evening"));
    const std::string group = testing::hex64('3');
    model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(model->saveDecision(group));
    settleSessions(model);
    model->navigate(ReviewRoute::group(group));
    settleNavigation(model);
    ASSERT_EQ(model->savedDecisions().at(group), LocalReviewDecision::reviewLater);
    ASSERT_EQ(model->nativeCatalog(), catalog);
    const std::shared_ptr<const PreviewReport> report = model->report();
    const std::map<std::string, LocalReviewDecision> saved = model->savedDecisions();
    const std::map<std::string, LocalReviewDecision> drafts = model->decisionDrafts();
    const std::size_t bound = model->decisionGroups().size();
    const std::optional<SavedReviewResult> snapshot = model->savedSnapshot();
    ASSERT_TRUE(snapshot);
    const std::uint64_t generation = model->generation();

    model->decisionPolicy()->store().beforeCommit = [] { throw std::runtime_error("disk full"); };
    ASSERT_TRUE(model->startScan());
    // While the close is written the result stays on screen and no second start is taken.
    EXPECT_TRUE(model->scanStartPending());
    EXPECT_EQ(model->report(), report);
    EXPECT_FALSE(model->startScan());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->scanStartPending(); }));
    model->decisionPolicy()->store().beforeCommit = nullptr;

    EXPECT_EQ(model->sessionNotice(), kSessionNotClosedNotice);
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_EQ(model->route(), ReviewRoute::group(group));
    EXPECT_EQ(model->report(), report);
    EXPECT_EQ(model->savedDecisions(), saved);
    EXPECT_EQ(model->decisionDrafts(), drafts);
    EXPECT_EQ(model->decisionGroups().size(), bound);
    EXPECT_TRUE(model->decisionIndexAvailable());
    EXPECT_EQ(model->nativeCatalog(), catalog);
    EXPECT_TRUE(catalog->active());
    EXPECT_EQ(model->savedSnapshot(), snapshot);
    EXPECT_FALSE(model->restoredResult());
    EXPECT_FALSE(model->decisionSaveInProgress());
    EXPECT_EQ(model->scansStarted(), 1);
    EXPECT_EQ(model->generation(), generation);
    ASSERT_TRUE(model->activeSession());
    EXPECT_FALSE(decisionStore()->reviewSessions().front().session.endedAt);
    // The bound result still takes decisions.
    EXPECT_TRUE(model->canSaveDecision(group));

    // Once the ledger writes again, the same start closes the session and scans.
    ASSERT_TRUE(model->startScan());
    ASSERT_TRUE(executor_.runUntil([&] { return model->phase() == ReviewPhase::scanning(); }));
    EXPECT_FALSE(model->sessionNotice());
    EXPECT_FALSE(model->activeSession());
    EXPECT_TRUE(decisionStore()->reviewSessions().front().session.endedAt);
    answer(client_->waitForCall(), smallReport());
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_EQ(model->scansStarted(), 2);
}

// While a session start is still being written, whether a session will be open is not known: a scan is
// refused without a notice, so no session the ledger opens is left open behind the new scan.
TEST_F(ReviewModelPreferencesTest, AScanIsRefusedWhileASessionStartIsWritten) {
    auto model = readyModel();
    ASSERT_TRUE(model->startSession("Evening"));
    EXPECT_FALSE(model->startScan());
    EXPECT_FALSE(model->scanStartPending());
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_FALSE(model->sessionNotice());
    EXPECT_FALSE(model->decisionMessage());
    settleSessions(model);
    ASSERT_TRUE(model->activeSession());

    ASSERT_TRUE(model->startScan());
    ASSERT_TRUE(executor_.runUntil([&] { return model->phase() == ReviewPhase::scanning(); }));
    EXPECT_TRUE(decisionStore()->reviewSessions().front().session.endedAt);
    answer(client_->waitForCall(), smallReport());
}

TEST_F(ReviewModelPreferencesTest, SessionTitlesAreTrimmedAndAnUnstorableOneShowsTheStartNotice) {
    // 53 three-byte letters and a tail: 161 bytes are one too many, whatever surrounds them.
    const std::string letters = [] {
        std::string text;
        for (int i = 0; i < 53; ++i) text += "\xE0\xB8\x81";
        return text;
    }();
    struct Case {
        const char* name;
        std::string title;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"surrounding whitespace and newlines", " \n\t Week one\u2003\r\n", "Week one"},
        {"longest title once trimmed", "  " + letters + "a \n", letters + "a"},
        {"one byte too long", letters + "aa", std::nullopt},
        {"nothing but whitespace", " \n ", std::nullopt},
        {"a control character inside", "Week\tone", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder_.path() / "Results");
        std::filesystem::remove_all(folder_.path() / "Trial");
        auto model = readyModel();
        ASSERT_TRUE(startSettled(model, c.title));
        if (c.stored) {
            ASSERT_TRUE(model->activeSession());
            EXPECT_EQ(model->activeSession()->session.title, *c.stored);
            EXPECT_FALSE(model->sessionNotice());
        } else {
            EXPECT_TRUE(model->reviewSessions().empty());
            EXPECT_EQ(model->sessionNotice(), kSessionNotStartedNotice);
        }
        // Its work ends before the next case removes its files.
        drain(model);
    }
}

TEST_F(ReviewModelPreferencesTest, OnlyOneSessionOpensAndOnlyTheOpenOneCloses) {
    auto model = readyModel();
    // Nothing to close: refused without a notice.
    EXPECT_FALSE(model->endSession());
    EXPECT_FALSE(model->sessionNotice());

    ASSERT_TRUE(startSettled(model, "First"));
    const std::string first = model->activeSession()->session.id;
    ASSERT_TRUE(startSettled(model, "Second"));
    EXPECT_EQ(model->sessionNotice(), kSessionNotStartedNotice);
    ASSERT_EQ(model->reviewSessions().size(), 1u);
    EXPECT_EQ(model->activeSession()->session.id, first);

    ASSERT_TRUE(endSettled(model));
    EXPECT_FALSE(model->activeSession());
    EXPECT_TRUE(model->reviewSessions().front().session.endedAt);
    EXPECT_FALSE(model->sessionNotice());  // the reload cleared the start notice

    // A session closed behind the model's back: the ledger refuses and the list stays as it was.
    ASSERT_TRUE(startSettled(model, "Third"));
    const std::vector<ReviewSessionSummary> listed = model->reviewSessions();
    decisionStore()->endSession(model->activeSession()->session.id);
    ASSERT_TRUE(endSettled(model));
    EXPECT_EQ(model->sessionNotice(), kSessionNotClosedNotice);
    EXPECT_EQ(model->reviewSessions(), listed);
}

TEST_F(ReviewModelPreferencesTest, StartingNeedsALiveReadyResultAndALedgerWithoutANotice) {
    {
        auto live = readyModel();
        live->navigate(ReviewRoute::group(testing::hex64('2')));
    }
    auto restored = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(restored->restoredResult());
    auto idle = makeModel(nullptr, ReviewScope::synthetic, decisionStore());
    ASSERT_EQ(idle->phase(), ReviewPhase::idle());
    auto withoutLedger = makeModel(nullptr);
    ASSERT_TRUE(withoutLedger->startScan());
    answer(client_->waitForCall(), smallReport());
    ASSERT_EQ(withoutLedger->phase(), ReviewPhase::ready());
    auto shutDown = readyModel();
    shutDown->beginShutdown();

    for (const auto& model : {restored, idle, withoutLedger, shutDown}) {
        EXPECT_FALSE(model->startSession("Evening"));
        EXPECT_FALSE(model->sessionNotice());
    }
    EXPECT_TRUE(decisionStore()->reviewSessions().empty());
}

TEST_F(ReviewModelPreferencesTest, UnreadableHistoryKeepsTheListedSessions) {
    auto model = readyModel();
    ASSERT_TRUE(startSettled(model, "Evening"));
    const std::vector<ReviewSessionSummary> listed = model->reviewSessions();
    ASSERT_EQ(listed.size(), 1u);

    // The ledger still reads, but the album queue that gives the member-selection counts does not.
    const auto queue = model->albumQueueStore()->fileURL();
    std::filesystem::create_directories(queue.parent_path());
    std::ofstream(queue) << "{";
    model->reloadSessions();
    settleSessions(model);
    EXPECT_EQ(model->sessionNotice(),
              std::string(kSessionHistoryUnavailableNotice) + "\nThe album queue " + queue.string() +
                  " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or "
                  "move it aside to start a new queue; what it held stays in the moved file. A new queue does not "
                  "know the albums sent from this one: to add photos to one of them, choose it under \"Use an "
                  "existing album\".");
    EXPECT_EQ(model->reviewSessions(), listed);

    std::filesystem::remove(queue);
    model->reloadSessions();
    settleSessions(model);
    EXPECT_FALSE(model->sessionNotice());
    EXPECT_EQ(model->reviewSessions(), listed);

    const std::filesystem::path ledger = model->decisionPolicy()->store().fileURL();
    std::ofstream(ledger, std::ios::trunc) << "{";
    model->reloadSessions();
    settleSessions(model);
    EXPECT_EQ(model->sessionNotice(), std::string(kSessionHistoryUnavailableNotice) + "\nThe decision ledger " +
                                          ledger.string() +
                                          " is damaged or was changed outside Lumasift, and was kept as it is. Put "
                                          "back a copy you kept, or move it aside: the next scan starts a new "
                                          "ledger, and the earlier decisions stay in the moved file.");
    EXPECT_EQ(model->reviewSessions(), listed);
}

}  // namespace
}  // namespace lumasift
