// Applying and saving a finished result: what a failed binding, an incomplete publication and a result
// dropped during its identity preparation leave behind, and which members get presentations from a live
// catalog.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/storecore_reviewmodel/ReviewModelFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using concurrency::MainTask;
using concurrency::TaskContext;
using testing::gLog;
using testing::ReviewModelTest;
using testing::smallReport;

std::vector<std::string> resultSavedLines() {
    std::vector<std::string> lines;
    for (const std::string& line : gLog) {
        if (line.rfind("result saved and decisions bound in ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> keysOf(const std::map<std::string, NativePresentation>& presentations) {
    std::vector<std::string> keys;
    for (const auto& entry : presentations) keys.push_back(entry.first);
    return keys;
}

// Holds the first caller of hold() on its worker until the test lets it go; later callers pass.
class ResultWorkerGate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        if (entered_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    bool entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    bool waitUntilEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Holds the first bulk revision check of the library, the start of an identity preparation.
class PreparationGate : public ResultWorkerGate {
public:
    explicit PreparationGate(catalogtest::FakeLibrary& library) {
        library.onBulkCheck = [this] { hold(); };
    }
};

class ReviewModelResultTest : public ReviewModelTest {
protected:
    // A live catalog over library holding groups of the given member counts; every member has a
    // presentation. Group g has the id of 64 hex digits spelling g + 1; member m of it the asset
    // "asset-g-m".
    PreviewReport liveReport(const std::vector<int>& memberCounts,
                             std::shared_ptr<LocalReviewPresentationProvider> provider = nullptr) {
        if (!provider) provider = std::make_shared<catalogtest::LiveProvider>(library_);
        client_->nativeCatalog = NativeReviewCatalog::make(
            std::move(provider), std::string(NativeReviewCatalog::kLiveLibraryContext), std::nullopt);
        PreviewReport report;
        for (std::size_t g = 0; g < memberCounts.size(); ++g) {
            char id[65];
            std::snprintf(id, sizeof id, "%064zx", g + 1);
            std::vector<PreviewMember> members;
            for (int m = 0; m < memberCounts[g]; ++m) {
                const NativeAssetSource source =
                    catalogtest::source("asset-" + std::to_string(g) + "-" + std::to_string(m), 'a', 100);
                library_->add(source);
                library_->presentations[source.nativeID] = {catalogtest::pngOfSize(16),
                                                            catalogtest::knownMetadata(m % 2 == 0)};
                members.push_back(catalogtest::memberOf(
                    client_->nativeCatalog->registerSource(source, catalogtest::scanKey(), std::nullopt, std::nullopt),
                    source));
            }
            report.exactResourceGroups.push_back(catalogtest::groupOf(members, id));
            report.resourceCount += memberCounts[g];
        }
        report.assetCount = report.resourceCount;
        client_->scanCoverage = testing::imagesCoverage(report.resourceCount);
        return report;
    }
    std::shared_ptr<ReviewModel> libraryModel(std::shared_ptr<ReviewResultStore> store,
                                              std::shared_ptr<TrialDecisionStore> decisions = nullptr) {
        if (!decisions) decisions = decisionStore(ReviewScope::photosLibrary);
        auto model = lumasift::testing::makeReviewModel(executor_, TaskContext(executor_), client_, std::move(store),
                                                        ReviewScope::photosLibrary, std::move(decisions),
                                                        std::string(NativeReviewCatalog::kLiveLibraryContext));
        models_.push_back(model);
        return model;
    }

    std::shared_ptr<catalogtest::FakeLibrary> library_ = std::make_shared<catalogtest::FakeLibrary>();
};

TEST_F(ReviewModelResultTest, UnboundResultIsStillSavedWithoutReceiptAndBindsNoGroup) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ReviewModel>(const std::shared_ptr<ReviewResultStore>&)> model;
        ReviewScope scope;
        std::function<PreviewReport()> report;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {"synthetic result, ledger of another scope",
         [&](const auto& store) {
             return makeModel(store, ReviewScope::synthetic, decisionStore(ReviewScope::photosLibrary));
         },
         ReviewScope::synthetic, [] { return smallReport(); }, std::string(kBindingFailedNotice)},
        {"library result whose identities cannot be prepared", [&](const auto& store) { return libraryModel(store); },
         ReviewScope::photosLibrary,
         [&] {
             PreviewReport report = liveReport({2, 2});
             // The library changed after the scan read it: the revision check refuses the preparation.
             library_->add(catalogtest::source("asset-1-1", 'a', 100, "original-photo-0", "rev-2"));
             return report;
         },
         std::string(kBindingFailedNotice) + "\nThe photo library " + library_->folder.string() +
             " changed during the scan: photos it had read were deleted or edited before the scan ended. Scan again "
             "to review the library as it is now; nothing was lost."},
        {"library result without a library context, never bound",
         [&](const auto& store) {
             return makeModel(store, ReviewScope::photosLibrary, decisionStore(ReviewScope::photosLibrary));
         },
         ReviewScope::photosLibrary,
         [&] {
             return liveReport({2, 2});
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gLog.clear();
        testing::TempFolder folder;
        auto store = std::make_shared<ReviewResultStore>(folder.path() / "Results", c.scope);
        auto model = c.model(store);
        const PreviewReport report = c.report();
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));

        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        ASSERT_TRUE(model->report());
        EXPECT_EQ(*model->report(), report);
        EXPECT_EQ(model->decisionBindingNotice(), c.notice);
        EXPECT_FALSE(model->persistenceNotice());
        // Nothing a decision could be saved for, and no index to filter by.
        EXPECT_TRUE(model->decisionGroups().empty());
        EXPECT_FALSE(model->decisionIndexAvailable());
        ASSERT_TRUE(model->savedSnapshot());
        EXPECT_FALSE(model->savedSnapshot()->decisionBinding);
        EXPECT_EQ(store->load(), model->savedSnapshot());
        const std::vector<std::string> lines = resultSavedLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" for 0 groups"), std::string::npos) << lines[0];
        drain(model);
    }
}

// A whole library's exact and similar groups are prepared in slices that cut across the two lists where
// they meet; every group is bound at its own place in the report, whatever slice prepared it.
TEST_F(ReviewModelResultTest, LibraryResultWithBothKindsOfGroupsBindsEveryGroupAtItsPlace) {
    const std::size_t exactCount = 300;
    const std::size_t similarCount = 400;
    PreviewReport report = liveReport(std::vector<int>(exactCount, 2));
    report.nearSettings = kLiveNearSettings;
    report.similarGroups.emplace();
    for (std::size_t g = 0; g < similarCount; ++g) {
        char id[65];
        std::snprintf(id, sizeof id, "%064zx", exactCount + g + 1);
        std::vector<PreviewMember> members;
        for (int m = 0; m < 2; ++m) {
            const NativeAssetSource source =
                catalogtest::source("similar-" + std::to_string(g) + "-" + std::to_string(m), 'b', 100);
            library_->add(source);
            PreviewMember member = catalogtest::memberOf(
                client_->nativeCatalog->registerSource(source, catalogtest::scanKey(), std::nullopt, std::nullopt),
                source);
            member.distance = m;
            member.similarity = 100.0 * (1.0 - m / 64.0);
            members.push_back(std::move(member));
        }
        PreviewGroup group = catalogtest::groupOf(std::move(members), id, kSimilarMatchScope);
        group.nearSettings = kLiveNearSettings;
        group.blockedByExact = false;
        report.similarGroups->push_back(std::move(group));
        report.resourceCount += 2;
    }
    report.assetCount = report.resourceCount;
    client_->scanCoverage = testing::imagesCoverage(report.resourceCount);
    report.validate();

    auto store = resultStore(ReviewScope::photosLibrary);
    auto model = libraryModel(store);
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));

    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_FALSE(model->decisionBindingNotice());
    EXPECT_TRUE(model->decisionIndexAvailable());
    ASSERT_EQ(model->decisionGroups().size(), exactCount + similarCount);
    for (std::size_t i = 0; i < exactCount + similarCount; ++i) {
        const std::string& id = report.groupID(i);
        const auto bound = model->decisionGroups().find(id);
        ASSERT_NE(bound, model->decisionGroups().end()) << i;
        EXPECT_EQ(bound->second.viewID, id);
        EXPECT_EQ(bound->second.index, static_cast<std::int64_t>(i));
    }
    drain(model);
}

TEST_F(ReviewModelResultTest, IncompletePublicationKeepsTheResultBoundBesideItsNotice) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    client_->publishRecoveryError = ScanRecoveryError::publicationIncomplete;
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());

    EXPECT_EQ(model->persistenceNotice(), kPublicationIncompleteNotice);
    EXPECT_FALSE(model->decisionBindingNotice());
    EXPECT_EQ(model->decisionGroups().size(), 3u);
    EXPECT_TRUE(model->decisionIndexAvailable());
    ASSERT_TRUE(model->savedSnapshot());
    EXPECT_TRUE(model->savedSnapshot()->decisionBinding);
    EXPECT_EQ(store->load(), model->savedSnapshot());
    ASSERT_EQ(resultSavedLines().size(), 1u);
    EXPECT_NE(resultSavedLines()[0].find(" for 3 groups"), std::string::npos);
}

TEST_F(ReviewModelResultTest, ResultDroppedWhileItsIdentitiesArePreparedSavesNothing) {
    // A library result whose identity preparation is held on its worker.
    auto preparing = [&](PreparationGate& gate, const std::shared_ptr<ReviewResultStore>& store) {
        auto model = libraryModel(store);
        EXPECT_TRUE(model->startScan());
        answer(client_->waitForCall(), liveReport({2, 3}));
        EXPECT_TRUE(gate.waitUntilEntered());
        EXPECT_TRUE(model->resultPreparationInProgress());
        return model;
    };
    auto expectNothingSaved = [&](const ReviewModel& model, ReviewResultStore& store) {
        EXPECT_FALSE(model.resultPreparationInProgress());
        EXPECT_FALSE(model.savedSnapshot());
        EXPECT_FALSE(model.persistenceNotice());
        EXPECT_FALSE(model.decisionBindingNotice());
        EXPECT_FALSE(store.load());
        EXPECT_TRUE(resultSavedLines().empty());
    };

    // Shut down: the task is cancelled and the drain leaves the cancelled phase.
    {
        PreparationGate gate(*library_);
        auto store = resultStore(ReviewScope::photosLibrary);
        auto model = preparing(gate, store);
        MainTask<void> drained = model->drain();
        executor_.drain();
        gate.release();
        ASSERT_TRUE(executor_.runUntil([&] { return drained.done(); }));
        EXPECT_EQ(model->phase(), ReviewPhase::cancelled());
        expectNothingSaved(*model, *store);
    }
    // Superseded by a new scan, which then fails: nothing of the first result reaches the store.
    library_ = std::make_shared<catalogtest::FakeLibrary>();
    PreparationGate gate(*library_);
    auto store = resultStore(ReviewScope::photosLibrary);
    auto model = preparing(gate, store);
    ASSERT_TRUE(model->startScan());
    EXPECT_EQ(model->heldTaskCount(), 2u);  // the new scan, and the old task kept for the drain
    answer(client_->waitForCall(), std::nullopt, std::make_exception_ptr(Failure<ReviewFailure>(ReviewFailure::timedOut)));
    EXPECT_EQ(model->phase(), ReviewPhase::failed(ReviewFailure::timedOut));
    // The drain waits for the old task, still held on its worker.
    MainTask<void> drained = model->drain();
    executor_.drain();
    EXPECT_FALSE(drained.done());
    gate.release();
    ASSERT_TRUE(executor_.runUntil([&] { return drained.done(); }));
    expectNothingSaved(*model, *store);
}

TEST_F(ReviewModelResultTest, ResultDroppedWhileItsWorkerSavesItPublishesNothingAndANewerOneSavesAfterIt) {
    // A library result whose worker step has bound it and is held in the middle of saving it.
    struct Held {
        testing::TempFolder folder;
        ResultWorkerGate gate;
        std::shared_ptr<ReviewResultStore> store;
        std::shared_ptr<ReviewModel> model;
    };
    auto saving = [&](Held& held) {
        held.store = std::make_shared<ReviewResultStore>(held.folder.path() / "Results", ReviewScope::photosLibrary);
        held.store->setBeforeCommit([&gate = held.gate] { gate.hold(); });
        held.model = libraryModel(
            held.store, std::make_shared<TrialDecisionStore>(held.folder.path() / "Trial", ReviewScope::photosLibrary));
        ASSERT_TRUE(held.model->startScan());
        answer(client_->waitForCall(), liveReport({2, 3}));
        ASSERT_TRUE(executor_.runUntil([&] { return held.gate.entered(); }));
    };

    // Shut down: the step ends on its worker, and the model takes nothing from it.
    {
        Held held;
        saving(held);
        MainTask<void> drained = held.model->drain();
        executor_.drain();
        held.gate.release();
        ASSERT_TRUE(executor_.runUntil([&] { return drained.done(); }));
        EXPECT_EQ(held.model->phase(), ReviewPhase::cancelled());
        EXPECT_FALSE(held.model->savedSnapshot());
        EXPECT_TRUE(held.model->decisionGroups().empty());
        EXPECT_FALSE(held.model->decisionIndexAvailable());
        EXPECT_FALSE(held.model->persistenceNotice());
        EXPECT_FALSE(held.model->decisionBindingNotice());
        EXPECT_TRUE(resultSavedLines().empty());
        // What the step wrote is whole: the saved review with the binding the ledger holds.
        const std::optional<SavedReviewResult> saved = held.store->load();
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->decisionBinding);
        held.store->setBeforeCommit(nullptr);
    }
    // Superseded by a new scan: the newer result is bound and saved only after the older step ended, so
    // the store and the ledger end with the newer one.
    library_ = std::make_shared<catalogtest::FakeLibrary>();
    Held held;
    saving(held);
    ASSERT_TRUE(held.model->startScan());
    const PreviewReport newer = liveReport({2, 2, 2});
    answer(client_->waitForCall(), newer);
    held.gate.release();
    ASSERT_TRUE(
        executor_.runUntil([&] { return held.model->savedSnapshot().has_value() && !held.model->scanTaskInProgress(); }));
    EXPECT_EQ(held.model->decisionGroups().size(), 3u);
    EXPECT_TRUE(held.model->decisionIndexAvailable());
    EXPECT_FALSE(held.model->decisionBindingNotice());
    EXPECT_FALSE(held.model->persistenceNotice());
    EXPECT_EQ(held.store->load(), held.model->savedSnapshot());
    EXPECT_TRUE(held.model->canSaveDecision(newer.exactResourceGroups[0].id()));
    drain(held.model);
    held.store->setBeforeCommit(nullptr);
}

TEST_F(ReviewModelResultTest, PreparationProgressRisesStepByStepAndNoDecisionIsSavedBeforeTheBindingIsDone) {
    // A library result held at the start of its identities, then inside the saved review's write, whose
    // last step before the rename is the ledger's binding.
    PreparationGate preparing(*library_);
    ResultWorkerGate writing;
    auto store = resultStore(ReviewScope::photosLibrary);
    store->setBeforeCommit([&] { writing.hold(); });
    auto model = libraryModel(store);
    std::vector<double> seen;
    auto subscription = model->changed().subscribe([&] {
        if (seen.empty() || seen.back() != model->resultPreparationProgress()) {
            seen.push_back(model->resultPreparationProgress());
        }
    });
    ASSERT_TRUE(model->startScan());
    const PreviewReport report = liveReport({2, 3, 2});
    const std::string first = report.exactResourceGroups[0].id();
    answer(client_->waitForCall(), report);
    ASSERT_TRUE(preparing.waitUntilEntered());
    EXPECT_TRUE(model->resultPreparationInProgress());
    EXPECT_EQ(model->resultPreparationProgress(), 0.0);

    preparing.release();
    ASSERT_TRUE(executor_.runUntil(
        [&] { return writing.entered() && model->resultPreparationProgress() >= ReviewModel::kBindingCheckedProgress; }));
    // The saved review is being written: the ledger does not name it yet, so nothing can be saved for it.
    EXPECT_TRUE(model->resultPreparationInProgress());
    EXPECT_TRUE(model->decisionGroups().empty());
    model->setDecisionDraft(LocalReviewDecision::reviewLater, first);
    EXPECT_FALSE(model->saveDecision(first));
    EXPECT_EQ(model->decisionMessage(), std::string(kDecisionSaveRefusedMessage));
    EXPECT_FALSE(model->decisionSaveInProgress());

    writing.release();
    ASSERT_TRUE(executor_.runUntil([&] { return !model->resultPreparationInProgress(); }));
    EXPECT_EQ(model->decisionGroups().size(), 3u);
    ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress(); }));
    EXPECT_TRUE(model->decisionIndexAvailable());
    EXPECT_EQ(model->decidedGroupCount(), 0);
    // Every step's end is shown once, in order, and the last is the whole.
    EXPECT_EQ(seen, (std::vector<double>{0.0, ReviewModel::kIdentitiesPreparedProgress,
                                         ReviewModel::kBindingCheckedProgress, ReviewModel::kReviewWrittenProgress, 1.0}));
    store->setBeforeCommit(nullptr);
}

TEST_F(ReviewModelResultTest, ADecisionSavedOnceTheBindingIsDoneIsKeptWhenTheSavedDecisionsAreReadBackAfterIt) {
    const PreviewReport report = liveReport({2, 3, 2});
    const std::string first = report.exactResourceGroups[0].id();
    const std::string second = report.exactResourceGroups[1].id();
    const std::string third = report.exactResourceGroups[2].id();
    auto store = resultStore(ReviewScope::photosLibrary);
    auto model = libraryModel(store);

    // The first scan of the library saves "Keep both" for the third group.
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress(); }));
    ASSERT_TRUE(model->saveDecision(third));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
    ASSERT_EQ(model->savedDecisions().at(third), LocalReviewDecision::keepBoth);

    // The same library scanned again (a catalog of its own, as each scan has): the main thread runs
    // nothing between the binding's end and the drafts and the save, so the bound groups' decisions are
    // still being read back when they are made.
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), liveReport({2, 3, 2}));
    ASSERT_TRUE(model->resultPreparationInProgress());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->resultPreparationInProgress(); }));
    EXPECT_EQ(model->decisionGroups().size(), 3u);
    EXPECT_FALSE(model->decisionIndexAvailable());
    model->setDecisionDraft(LocalReviewDecision::reviewLater, first);
    model->setDecisionDraft(LocalReviewDecision::reviewLater, second);
    EXPECT_TRUE(model->saveDecision(first));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && !model->scanTaskInProgress(); }));

    // The save is in the ledger and shown; the earlier scan's decision is read back beside it; the draft
    // made meanwhile is still the user's.
    EXPECT_EQ(model->decisionPolicy()->decision(model->decisionGroups().at(first), *store),
              LocalReviewDecision::reviewLater);
    EXPECT_TRUE(model->decisionIndexAvailable());
    EXPECT_EQ(model->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{first, LocalReviewDecision::reviewLater},
                                                          {third, LocalReviewDecision::keepBoth}}));
    EXPECT_EQ(model->decisionDraft(second), LocalReviewDecision::reviewLater);
    EXPECT_EQ(model->decisionDraft(third), LocalReviewDecision::keepBoth);
    EXPECT_TRUE(model->hasUnsavedDrafts());
    EXPECT_EQ(model->decidedGroupCount(), 2);
}

// A decision save racing the read-back of a new result's saved decisions, in both orders: the save's write
// reaches the ledger before the read-back reads it while its outcome reaches the main thread after the
// read-back's answer; or the read-back reads the ledger first and its older answer lands after the save's
// outcome. Either way the group ends saved, in the model and in the ledger as a fresh store reads it, and
// the save can be undone.
TEST_F(ReviewModelResultTest, ADecisionSaveRacingTheReadBackEndsSavedWhicheverOrderTheyLandIn) {
    struct Case {
        const char* name;
        bool readBackHeldAfterReading;  // else held before it reads, until the save is writing the ledger
        bool answeredDuringTheSave;     // the read-back's answer lands while the save is still running
    };
    const Case cases[] = {
        {"saved before the read-back reads, answered after it", false, true},
        {"saved after the read-back read, answered before it", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        library_ = std::make_shared<catalogtest::FakeLibrary>();
        auto store = std::make_shared<ReviewResultStore>(folder.path() / "Results", ReviewScope::photosLibrary);
        auto ledger = std::make_shared<TrialDecisionStore>(folder.path() / "Trial", ReviewScope::photosLibrary);
        auto model = libraryModel(store, ledger);
        const PreviewReport report = liveReport({2, 3});
        const std::string group = report.exactResourceGroups[0].id();

        ResultWorkerGate gate;
        // Where the read-back's answer is posted from, and how many posts came before it.
        std::promise<std::pair<std::thread::id, std::size_t>> answering;
        std::future<std::pair<std::thread::id, std::size_t>> answered = answering.get_future();
        model->setDecisionReadBackHookForTesting([&](bool read) {
            if (read) answering.set_value({std::this_thread::get_id(), executor_.posts()});
            if (read == c.readBackHeldAfterReading) gate.hold();
        });
        std::optional<bool> savingWhenAnswered;
        auto subscription = model->changed().subscribe([&] {
            if (!savingWhenAnswered && model->decisionIndexAvailable()) {
                savingWhenAnswered = model->decisionSaveInProgress();
            }
        });

        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        // A read-back held before it reads may be held before the model has the bound groups.
        ASSERT_TRUE(executor_.runUntil([&] { return gate.entered() && !model->decisionGroups().empty(); }));
        ASSERT_EQ(model->decisionGroups().size(), 2u);
        EXPECT_FALSE(model->decisionIndexAvailable());
        const std::string key = model->decisionGroups().at(group).token;
        model->setDecisionDraft(LocalReviewDecision::reviewLater, group);
        std::atomic<bool> writing{false};
        ledger->beforeCommit = [&] { writing = true; };
        ASSERT_TRUE(model->saveDecision(group));
        if (c.readBackHeldAfterReading) {
            // The save ends on the main thread while the read-back holds the ledger's older answer.
            ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
            EXPECT_FALSE(model->decisionIndexAvailable());
            gate.release();
        } else {
            // The save holds the ledger through its write when the read-back goes on, so the read-back reads
            // what the save wrote; its answer is posted before the main thread runs the save's next step.
            ASSERT_TRUE(executor_.runUntil([&] { return writing.load(); }));
            gate.release();
            ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            const auto [reader, postsBefore] = answered.get();
            ASSERT_TRUE(executor_.waitForPostFrom(reader, postsBefore));
            EXPECT_TRUE(model->decisionSaveInProgress());
        }
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && !model->scanTaskInProgress(); }));
        ledger->beforeCommit = nullptr;
        EXPECT_EQ(savingWhenAnswered, c.answeredDuringTheSave);

        // Saved in the model, with the draft it was saved from, and in the ledger.
        EXPECT_EQ(model->decisionMessage(), std::string(kDecisionSavedMessage));
        EXPECT_TRUE(model->decisionIndexAvailable());
        EXPECT_EQ(model->savedDecisions(),
                  (std::map<std::string, LocalReviewDecision>{{group, LocalReviewDecision::reviewLater}}));
        EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::reviewLater);
        EXPECT_FALSE(model->hasUnsavedDrafts());
        EXPECT_EQ(model->decidedGroupCount(), 1);
        auto freshDecision = [&] {
            TrialDecisionStore fresh(folder.path() / "Trial", ReviewScope::photosLibrary);
            const std::optional<TrialLedger> read = fresh.withLock([&] { return fresh.load(); });
            EXPECT_TRUE(read);
            std::optional<LocalReviewDecision> decision;
            if (!read) return decision;
            if (auto record = read->records.find(key); record != read->records.end()) decision = record->second.decision;
            return decision;
        };
        EXPECT_EQ(freshDecision(), LocalReviewDecision::reviewLater);

        // The save is the group's undoable change.
        ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
        ASSERT_TRUE(model->undoDecision(group));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        EXPECT_EQ(model->decisionMessage(), std::string(kDecisionUndoneMessage));
        EXPECT_TRUE(model->savedDecisions().empty());
        EXPECT_EQ(model->decisionDraft(group), LocalReviewDecision::keepBoth);
        EXPECT_EQ(freshDecision(), std::nullopt);
        drain(model);
        model->setDecisionReadBackHookForTesting(nullptr);
    }
}

TEST_F(ReviewModelResultTest, LibraryPresentationsCoverWhatIsOnScreenAndSkipMembersThatDoNotFit) {
    PreviewReport report = liveReport({3, 2});
    PreviewGroup& mismatched = report.exactResourceGroups[1];
    // The second member claims a digest its catalog entry does not have.
    mismatched.members[1].resourceSHA256 = catalogtest::hex64('b');
    const std::vector<PreviewMember>& first = report.exactResourceGroups[0].members;
    const std::vector<PreviewMember>& second = mismatched.members;

    auto model = makeModel(nullptr, ReviewScope::photosLibrary);
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    ASSERT_EQ(model->route(), ReviewRoute::results());
    // The results list shows two members a group.
    std::vector<std::string> expected = {first[0].id(), first[1].id(), second[0].id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(executor_.runUntil([&] { return keysOf(model->presentations()) == expected; }));
    EXPECT_EQ(model->presentations().at(first[0].id()).png, catalogtest::pngOfSize(16));
    EXPECT_EQ(model->presentations().at(first[1].id()).metadata.favorite, false);

    model->navigate(ReviewRoute::group(report.exactResourceGroups[0].id()));
    expected = {first[0].id(), first[1].id(), first[2].id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(executor_.runUntil([&] { return keysOf(model->presentations()) == expected; }));

    model->navigate(ReviewRoute::group(mismatched.id()));
    EXPECT_TRUE(
        executor_.runUntil([&] { return keysOf(model->presentations()) == std::vector<std::string>{second[0].id()}; }));

    // Every other scope presents every member of every group.
    auto bounded = makeModel(nullptr, ReviewScope::boundedPhotos);
    ASSERT_TRUE(bounded->startScan());
    answer(client_->waitForCall(), report);
    expected = {first[0].id(), first[1].id(), first[2].id(), second[0].id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(executor_.runUntil([&] { return keysOf(bounded->presentations()) == expected; }));
}

// A live provider that records which threads ask it for presentations and holds the calls for the
// members it was told to hold until the test releases them.
class RecordingProvider : public catalogtest::LiveProvider {
public:
    using LiveProvider::LiveProvider;

    NativePresentation presentation(const std::string& nativeID) override {
        wait(nativeID);
        return LiveProvider::presentation(nativeID);
    }
    Bytes thumbnailPNG(const std::string& nativeID) override {
        wait(nativeID);
        return LiveProvider::thumbnailPNG(nativeID);
    }

    void holdAll(std::set<std::string> ids) {
        std::lock_guard lock(mutex_);
        held_ = std::move(ids);
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    bool waitUntilHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !holding_.empty(); });
    }
    std::vector<std::pair<std::string, std::thread::id>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void wait(const std::string& nativeID) {
        std::unique_lock lock(mutex_);
        calls_.emplace_back(nativeID, std::this_thread::get_id());
        if (held_.count(nativeID) == 0) return;
        holding_.insert(std::this_thread::get_id());
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.count(nativeID) == 0; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::set<std::thread::id> holding_;
    std::vector<std::pair<std::string, std::thread::id>> calls_;
};

TEST_F(ReviewModelResultTest, LibraryPresentationsLoadOffTheMainThreadAndAPageLeftBehindIsNeitherLoadedNorInstalled) {
    // Ten groups of two: the first results page shows eight of them, the second two.
    auto provider = std::make_shared<RecordingProvider>(library_);
    const PreviewReport report = liveReport(std::vector<int>(10, 2), provider);
    std::set<std::string> firstPage, secondPage;
    for (std::size_t g = 0; g < report.exactResourceGroups.size(); ++g) {
        for (std::size_t m = 0; m < 2; ++m) {
            (g < 8 ? firstPage : secondPage).insert("asset-" + std::to_string(g) + "-" + std::to_string(m));
        }
    }
    provider->holdAll(firstPage);
    auto model = makeModel(nullptr, ReviewScope::photosLibrary);
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    // The first page's loads are under way and held; the user moves to the second page meanwhile.
    ASSERT_TRUE(provider->waitUntilHolding());
    model->showResultPage(1);
    std::vector<std::string> expected;
    for (const PreviewGroup& group : model->visibleGroups()) {
        for (const PreviewMember& member : group.members) expected.push_back(member.id());
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 4u);
    ASSERT_TRUE(executor_.runUntil([&] { return keysOf(model->presentations()) == expected; }));

    // The held loads of the first page now finish; what they deliver is dropped.
    provider->release();
    ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));
    executor_.drain();
    EXPECT_EQ(keysOf(model->presentations()), expected);

    std::size_t firstPageCalls = 0;
    for (const auto& [id, thread] : provider->calls()) {
        EXPECT_NE(thread, std::this_thread::get_id()) << "the main thread asked for " << id;
        firstPageCalls += firstPage.count(id);
    }
    // Only the loads already running when the page changed asked for a first-page member.
    EXPECT_GE(firstPageCalls, 1u);
    EXPECT_LE(firstPageCalls, ReviewModel::presentationLanes());
}

TEST_F(ReviewModelResultTest, EveryLibraryScopeReadsItsThumbnailsOffTheMainThread) {
    // A thumbnail decodes a photo: on the main thread it would stall the screens for each card.
    for (const ReviewScope scope : {ReviewScope::photosLibrary, ReviewScope::boundedPhotos, ReviewScope::isolatedPhotos}) {
        SCOPED_TRACE(static_cast<int>(scope));
        auto provider = std::make_shared<RecordingProvider>(library_);
        const PreviewReport report = liveReport({2}, provider);
        auto model = makeModel(nullptr, scope);
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        ASSERT_TRUE(executor_.runUntil([&] { return model->presentations().size() == 2; }));
        ASSERT_FALSE(provider->calls().empty());
        for (const auto& [id, thread] : provider->calls()) {
            EXPECT_NE(thread, std::this_thread::get_id()) << "the main thread asked for " << id;
        }
        drain(model);
    }
}

}  // namespace
}  // namespace lumasift
