/*
 * Drives a review model from start to shutdown against a fake scan client and checks what it
 * shows, saves and restores. A typical test starts a scan, takes the client's pending call with
 * waitForCall, feeds it progress and ends it with answer, then reads the model; work posted back
 * to the main thread runs when executor_ is drained or run until a condition holds. Tests about
 * restoring save a review first and then make another model over the same folder, since a saved
 * review is read while a model is being made. The temporary folder, the client's switches and gLog
 * are shared state within a test, so a switch has to be set before the scan or model it is meant
 * to affect.
 */
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/power/Activity.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/StoreFileDamage.h"

namespace lumasift {
namespace {

using concurrency::MainTask;
using concurrency::TaskContext;
using lumasift::testing::smallCoverage;
using lumasift::testing::smallReport;
using testing::FakeScanClient;
using testing::gLog;
using testing::groupIDs;
using testing::memberIDs;
using testing::ReviewModelTest;
using testing::seventeenGroups;

TEST_F(ReviewModelTest, ModelWithoutStoresStartsIdleWithDefaultsAndNoScan) {
    // Having no result store is an ordinary setup, not a failed one: the stores that depend on it
    // are absent, the preferences are the defaults and no notice is shown.
    auto model = makeModel(nullptr, ReviewScope::photosLibrary);
    EXPECT_EQ(model->phase(), ReviewPhase::idle());
    EXPECT_EQ(model->route(), ReviewRoute::scan());
    EXPECT_EQ(model->preferences(), ReviewPreferences{});
    EXPECT_FALSE(model->albumQueueStore());
    EXPECT_FALSE(model->preferencesStore());
    EXPECT_FALSE(model->persistenceNotice());
    EXPECT_EQ(model->scansStarted(), 0);
    EXPECT_EQ(model->statusText(), "Ready to scan visible Photos assets");
}

TEST_F(ReviewModelTest, SyntheticStoreWithoutContextStillGetsTheSyntheticAlbumQueue) {
    auto synthetic = makeModel(resultStore(), ReviewScope::synthetic);
    ASSERT_TRUE(synthetic->albumQueueStore());
    EXPECT_EQ(synthetic->albumQueueStore()->libraryContext(), "synthetic-native-v1");
    EXPECT_EQ(synthetic->albumQueueStore()->folder(), folder_.path() / "Results" / "PrivateAlbumQueue");
    // The same missing library context gives a different answer in this scope: without it there is
    // no album queue, while the preferences store is still made, because it does not depend on the
    // context.
    auto library = makeModel(resultStore(ReviewScope::photosLibrary), ReviewScope::photosLibrary);
    EXPECT_FALSE(library->albumQueueStore());
    EXPECT_TRUE(library->preferencesStore());
}

TEST_F(ReviewModelTest, ScanReportsClampedMonotonicProgressAndEndsReadySavedAndBound) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    EXPECT_FALSE(model->startScan());  // already scanning
    EXPECT_EQ(model->phase(), ReviewPhase::scanning());
    EXPECT_EQ(model->scansStarted(), 1);
    auto call = client_->waitForCall();
    EXPECT_EQ(call->scenario, FixtureScenario::matches);

    // NaN compares false with every number, so a clamp built on comparisons alone does not
    // reliably stop it. If it were stored, the list comparison below would fail, because NaN is
    // not equal even to itself.
    const double nan = std::nan("");
    // Each value is taken on the main thread before the next is sent. Work that ends around the scan's
    // start (a worker posting late on a busy machine) may announce at any point, so each accepted value
    // must announce, and what it leaves is read from the model.
    std::size_t announced = 0;
    // The callback refers to the counter, which is declared first so that it outlives the
    // subscription.
    auto subscription = model->changed().subscribe([&] { ++announced; });
    std::vector<double> seen;
    for (double value : {0.04, 0.05, 0.051, 0.5, 0.3, nan, 1.7}) {
        const std::size_t before = announced;
        call->progress(value);
        executor_.drain();
        seen.push_back(model->progress());
        // The 0.3 sent after 0.5 must announce too, although the progress it leaves is unchanged.
        // NaN is exempt from the check rather than expected to be silent, since unrelated work may
        // announce in the same drain.
        if (!std::isnan(value)) {
            EXPECT_GT(announced, before) << value;
        }
    }
    EXPECT_EQ(seen, (std::vector<double>{0.04, 0.05, 0.051, 0.5, 0.5, 0.5, 1.0}));  // clamped, never back, NaN ignored
    std::vector<std::string> progressLines;
    for (const auto& line : gLog) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind("scan progress", 0) == 0) progressLines.push_back(line);
    }
    // The log is coarser than the progress: 0.04 writes nothing, 0.05 writes 5%, 0.051 adds no
    // second line, 0.5 writes 50% and the clamped 1.7 writes 100%. Steps jumped over, such as
    // those between 5% and 50%, are not filled in, and the backward value and NaN add no line.
    EXPECT_EQ(progressLines, (std::vector<std::string>{"scan progress 5%", "scan progress 50%", "scan progress 100%"}));

    answer(call, smallReport());
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_EQ(model->route(), ReviewRoute::results());
    EXPECT_EQ(model->statusText(), "Preview ready");
    ASSERT_TRUE(model->report());
    EXPECT_EQ(*model->report(), smallReport());
    EXPECT_EQ(model->coverage(), smallCoverage());
    EXPECT_FALSE(model->persistenceNotice());
    EXPECT_FALSE(model->decisionBindingNotice());
    EXPECT_EQ(model->decisionGroups().size(), 3u);
    EXPECT_TRUE(model->decisionIndexAvailable());
    ASSERT_TRUE(model->savedSnapshot());
    EXPECT_TRUE(model->savedSnapshot()->decisionBinding);
    // The loaded review must equal the one in memory, whose decision binding is set, so the
    // binding has reached the disk as well and not just the scan result.
    EXPECT_EQ(store->load(), model->savedSnapshot());
    EXPECT_EQ(model->heldTaskCount(), 0u);
    // The elapsed time stands between these two pieces of text and differs from run to run, so the
    // start and the end of the line are checked apart.
    EXPECT_EQ(gLog.back().rfind("result saved and decisions bound in ", 0), 0u);
    EXPECT_NE(gLog.back().find(" for 3 groups"), std::string::npos);
}

// Counts the activities begun and still held, and their reasons.
struct FakeActivities final : power::ActivityProvider {
    // Ties the count to object lifetime: it rises on construction and falls on destruction, so
    // held equals the number of activities still owned by someone.
    struct Held final : power::Activity {
        explicit Held(std::atomic<int>& count) : count(count) { ++count; }
        ~Held() override { --count; }
        // Refers to the provider's own counter, so the provider has to outlive the activities it
        // hands out.
        std::atomic<int>& count;
    };
    std::unique_ptr<power::Activity> begin(std::string_view reason) override {
        // The reasons are guarded because a scan may begin its activity on another thread than the
        // one that reads them.
        std::lock_guard lock(mutex);
        reasons.emplace_back(reason);
        return std::make_unique<Held>(held);
    }
    // Returns a copy made under the lock, so the caller can compare it after the lock is released.
    std::vector<std::string> begun() {
        std::lock_guard lock(mutex);
        return reasons;
    }
    std::mutex mutex;
    std::vector<std::string> reasons;
    // Atomic because an activity may be released on a different thread from the one on which the
    // test reads the count.
    std::atomic<int> held{0};
};

TEST_F(ReviewModelTest, AScanHoldsOneActivityUntilItsTaskEndsOnEveryWayOut) {
    auto activities = std::make_shared<FakeActivities>();
    auto model = makeModel(resultStore());
    model->setActivityProvider(activities);
    // Waits until the model holds no task, which includes the save after a finished scan. An
    // assertion that fails in here leaves the lambda and not the whole test, so the expectations
    // after the call still run.
    auto settle = [&] { ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; })); };

    // A finished scan holds it until its result is saved.
    ASSERT_TRUE(model->startScan());
    auto finished = client_->waitForCall();
    // Read after waitForCall, when the scan has certainly reached the client; the activity must be
    // held by then.
    EXPECT_EQ(activities->held.load(), 1);
    answer(finished, smallReport());
    settle();
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_EQ(activities->held.load(), 0);

    // A failed one until it fails.
    ASSERT_TRUE(model->startScan());
    auto failed = client_->waitForCall();
    EXPECT_EQ(activities->held.load(), 1);
    // The error travels as an exception pointer in place of a report, which is how a scan that
    // throws on its worker ends.
    answer(failed, std::nullopt, std::make_exception_ptr(Failure<ReviewFailure>(ReviewFailure::timedOut)));
    settle();
    EXPECT_EQ(activities->held.load(), 0);

    // A cancelled one until its client has stopped, not at the cancel.
    ASSERT_TRUE(model->startScan());
    auto cancelled = client_->waitForCall();
    model->cancelScan();
    EXPECT_EQ(activities->held.load(), 1);
    answer(cancelled, smallReport());
    // Waits on the activity count itself, because the point here is its release once the stopped
    // client has returned, while the line above shows it still held after the cancel.
    ASSERT_TRUE(executor_.runUntil([&] { return activities->held.load() == 0; }));

    // Three scans were started and three activities begun, so neither the cancel nor the failure
    // asked for a second one. The parentheses select the constructor that makes three copies of
    // the text.
    EXPECT_EQ(activities->begun(), (std::vector<std::string>(3, "Scanning photos")));
}

TEST_F(ReviewModelTest, WithoutALoginManagerScansGoOnAndTheLogSaysSoOnce) {
    // The value is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string kept = previous ? previous : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_.path() / "no-bus").string()).c_str(), 1);
    auto model = makeModel(resultStore());
    // Uses the real provider, with the bus address pointing at a socket path inside the temporary
    // folder that the test does not create, so connecting must fail whatever the machine offers.
    model->setActivityProvider(power::loginManagerActivities());
    // Two scans are needed to tell a message given once from a message given per scan; both must
    // still end ready.
    for (int scan = 0; scan < 2; ++scan) {
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), smallReport());
        ASSERT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == 0; }));
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
    }
    // The environment belongs to the whole process, so it is put back for the tests that run
    // later. A variable that was not set is removed rather than set to an empty value, which is a
    // different state.
    if (previous) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    int said = 0;
    // The comparison yields 0 or 1, so the sum is the number of lines that start with this text.
    for (const auto& line : gLog) said += line.rfind("no sleep inhibitor from the login manager", 0) == 0;
    EXPECT_EQ(said, 1);
}

TEST_F(ReviewModelTest, CancelledScansLateReportErrorAndProgressChangeNothing) {
    auto store = resultStore();
    auto model = makeModel(store);
    ASSERT_TRUE(model->startScan());
    auto first = client_->waitForCall();
    // Progress is moved off zero first, so that the 0.0 expected after the cancel shows a reset
    // and not just the starting value.
    first->progress(0.4);
    executor_.drain();
    model->cancelScan();
    EXPECT_EQ(model->phase(), ReviewPhase::cancelled());
    EXPECT_EQ(model->progress(), 0.0);
    EXPECT_EQ(model->statusText(), "Scan cancelled. No results were accepted.");

    // The client carries on after the cancel and even delivers a full report. Neither may change
    // the phase or the progress, and nothing may be written to the store.
    first->progress(0.9);
    answer(first, smallReport());
    EXPECT_EQ(model->phase(), ReviewPhase::cancelled());
    EXPECT_EQ(model->progress(), 0.0);
    EXPECT_FALSE(model->report());
    EXPECT_FALSE(store->load());

    // A superseded scan: the second starts while the first's answer is still to come.
    ASSERT_TRUE(model->startScan());
    auto second = client_->waitForCall();
    model->cancelScan();
    ASSERT_TRUE(model->startScan());
    auto third = client_->waitForCall();
    // Sent by the superseded scan while the third is running. If results were not tied to their
    // own scan, the 0.8 would show as the third's progress and the timeout would end it as failed.
    second->progress(0.8);
    answer(second, std::nullopt, std::make_exception_ptr(Failure<ReviewFailure>(ReviewFailure::timedOut)));
    EXPECT_EQ(model->phase(), ReviewPhase::scanning());
    EXPECT_EQ(model->progress(), 0.0);
    answer(third, smallReport());
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    // Counts starts, not results: the two cancelled scans are included.
    EXPECT_EQ(model->scansStarted(), 3);
}

TEST_F(ReviewModelTest, FailuresBecomePhasesWithTheirTexts) {
    struct Case {
        // An exception pointer lets one table carry errors of unrelated types, in the form in
        // which answer takes them.
        std::exception_ptr error;
        ReviewPhase phase;
        std::string_view status;
    };
    // Photo library errors, a saved review error and a plain runtime error all end in the same
    // phase, engineRejected, and differ only in text. The notFound case appends its detail after a
    // line break, while ioFailure drops its detail, "disk I/O". Cancellation arriving as an error
    // becomes the cancelled phase, not a failure.
    const Case cases[] = {
        {std::make_exception_ptr(Failure<ReviewFailure>(ReviewFailure::insufficientStorage)),
         ReviewPhase::failed(ReviewFailure::insufficientStorage),
         "Not enough local storage is available for this scan. No partial result was accepted."},
        // A refusal shows its own notice; the next failure shows its own text again.
        {std::make_exception_ptr(ScanRefusedError("Remove the folder /x to go on.")),
         ReviewPhase::failed(ReviewFailure::engineRejected), "Remove the folder /x to go on."},
        // A library that cannot be opened or read adds its reason under the failure; its other failures do not.
        {std::make_exception_ptr(
             Failure<photos::PhotoLibraryError>(photos::PhotoLibraryError::notFound, "no photo library at /gone/Lib")),
         ReviewPhase::failed(ReviewFailure::engineRejected),
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again.\n"
         "The photo library could not be read: no photo library at /gone/Lib"},
        {std::make_exception_ptr(Failure<photos::PhotoLibraryError>(photos::PhotoLibraryError::ioFailure, "disk I/O")),
         ReviewPhase::failed(ReviewFailure::engineRejected),
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again."},
        {std::make_exception_ptr(std::runtime_error("undecodable")), ReviewPhase::failed(ReviewFailure::engineRejected),
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again."},
        {std::make_exception_ptr(Failure<SavedReviewError>(SavedReviewError::invalid)),
         ReviewPhase::failed(ReviewFailure::engineRejected),
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again."},
        {std::make_exception_ptr(CancellationError()), ReviewPhase::cancelled(),
         "Scan cancelled. No results were accepted."},
    };
    // One model runs through all the cases, so each case also checks that a notice or detail from
    // the one before it is gone. The order of the table therefore matters: an ordinary failure has
    // to come after the refusal.
    auto model = makeModel(nullptr, ReviewScope::photosLibrary);
    for (const Case& c : cases) {
        ASSERT_TRUE(model->startScan());
        auto call = client_->waitForCall();
        call->progress(0.85);
        // Delivered before the answer, so the grouping text can be seen and the failure has a
        // progress value to leave standing.
        executor_.drain();
        EXPECT_EQ(model->statusText(), "Grouping matching photos… Large libraries can take several minutes.");
        answer(call, std::nullopt, c.error);
        EXPECT_EQ(model->phase(), c.phase);
        EXPECT_EQ(model->statusText(), c.status);
        EXPECT_FALSE(model->report());
        EXPECT_EQ(model->progress(), 0.85);  // a failure leaves the progress where it was
        EXPECT_EQ(model->heldTaskCount(), 0u);
    }
}

TEST_F(ReviewModelTest, ResumeStartsFromTheCheckpointAndOnlyWhenOneIsOpen) {
    client_->checkpoint =
        SyntheticCheckpoint{.selectionCount = 1000, .cursor = 250, .skippedCount = 14, .stage = RecoveryStage::paused};
    auto model = makeModel(nullptr, ReviewScope::synthetic);
    EXPECT_EQ(model->scenario(), FixtureScenario::largeResumable);  // preselected for the open checkpoint
    // Moved away from the preselected scenario so that the check after resumeScan shows that
    // resuming sets it again.
    model->setScenario(FixtureScenario::matches);
    ASSERT_TRUE(model->resumeScan());
    EXPECT_EQ(model->scenario(), FixtureScenario::largeResumable);
    // The progress starts at 0.2125 before the client has reported anything: 250 of 1000 is 0.25,
    // and 0.25 × 0.85 = 0.2125. The comparison allows for floating-point rounding.
    EXPECT_DOUBLE_EQ(model->progress(), 0.2125);
    auto call = client_->waitForCall();
    EXPECT_TRUE(call->resume);
    answer(call, smallReport());
    EXPECT_EQ(model->phase(), ReviewPhase::ready());

    // Changing the client's checkpoint is not enough, as the model keeps what it last read: it has
    // to be refreshed, and the read has to settle, before resumeScan can judge the new stage.
    client_->checkpoint->stage = RecoveryStage::complete;
    model->refreshRecovery();
    ASSERT_TRUE(executor_.runUntil([&] { return model->recoverySettled(); }));
    EXPECT_FALSE(model->resumeScan());
    // Set back to a stage that can be resumed, so that the refusal below comes from the failed
    // read and not from a completed run.
    client_->checkpoint->stage = RecoveryStage::paused;
    client_->checkpointFails = true;
    model->refreshRecovery();
    ASSERT_TRUE(executor_.runUntil([&] { return model->recoverySettled(); }));
    EXPECT_EQ(model->recoveryNotice(), kRecoveryUnopenedNotice);
    // A failed read also discards the checkpoint known before, so a resume cannot start from
    // outdated data.
    EXPECT_FALSE(model->recovery());
    EXPECT_FALSE(model->resumeScan());
    // Reading works again from here on, so the refusal of the next model is due to its scope
    // alone. That model still preselects the resumable scenario, which shows that it did see the
    // checkpoint.
    client_->checkpointFails = false;
    auto library = makeModel(nullptr, ReviewScope::boundedPhotos);
    EXPECT_EQ(library->scenario(), FixtureScenario::largeResumable);
    EXPECT_FALSE(library->resumeScan());  // only synthetic selections resume
    EXPECT_EQ(library->scansStarted(), 0);
}

// The journal's lock is never waited for on the main thread: the checkpoint is read on a worker, so a
// refresh run wholly on the marked main thread reads it like any other.
TEST_F(ReviewModelTest, RefreshingRecoveryTakesNoJournalLockOnTheMainThread) {
    client_->checkpoint =
        SyntheticCheckpoint{.selectionCount = 1000, .cursor = 250, .skippedCount = 14, .stage = RecoveryStage::paused};
    auto model = makeModel(nullptr, ReviewScope::synthetic);
    ASSERT_TRUE(model->recovery());
    // Switched on after the model has been made, so just the refresh below reads with the lock.
    client_->checkpointTakesJournalLock = true;
    // The new cursor proves that the refresh read the checkpoint again: with 250 still showing, a
    // skipped read would go unnoticed.
    client_->checkpoint->cursor = 500;
    {
        // The mark covers both the request and the loop that delivers its result, and ends with
        // this block. A lock taken in either part would surface as a recovery notice or as an
        // unchanged cursor.
        concurrency::MainThreadMark mainThread;
        model->refreshRecovery();
        ASSERT_TRUE(executor_.runUntil([&] { return model->recoverySettled(); }));
    }
    EXPECT_FALSE(model->recoveryNotice());
    ASSERT_TRUE(model->recovery());
    EXPECT_EQ(model->recovery()->cursor, 500);
}

TEST_F(ReviewModelTest, CompleteCheckpointLeavesTheScenarioAndClientsWithoutResumeFailRecoveryUnavailable) {
    client_->checkpoint =
        SyntheticCheckpoint{.selectionCount = 1000, .cursor = 1000, .skippedCount = 58, .stage = RecoveryStage::complete};
    auto model = makeModel(nullptr, ReviewScope::synthetic);
    // A checkpoint alone does not preselect the resumable scenario; it must also be unfinished,
    // and this one has its cursor at 1000 of 1000.
    EXPECT_EQ(model->scenario(), FixtureScenario::matches);

    // The defaults of a client that keeps no resumable run.
    struct PlainClient final : PreviewScanClient {
        // Just these three methods are overridden, so the calls below for the checkpoint,
        // resuming, releasing the catalog and publishing run the base class's versions.
        PreviewReport scan(FixtureScenario, const Progress&, concurrency::CancellationToken) override { return {}; }
        ScanCoverage coverage(const PreviewReport&, FixtureScenario) const override { return {}; }
        std::shared_ptr<NativeReviewCatalog> catalog() const override { return nullptr; }
    } plain;
    EXPECT_FALSE(plain.loadRecoveryCheckpoint());
    try {
        plain.resumeScan([](double) {});
        // Reached if resumeScan returns instead of throwing. An exception of another type is not
        // caught below, and the test framework reports it as a failure.
        FAIL() << "resumed";
    } catch (const Failure<ReviewFailure>& failure) {
        EXPECT_EQ(failure.code(), ReviewFailure::recoveryUnavailable);
    }
    plain.releaseCatalog();  // no catalog: nothing to do
    ReviewResultStore store(folder_.path() / "Plain", ReviewScope::synthetic);
    const SavedReviewResult saved =
        SavedReviewResult::fromReport(smallReport(), ReviewScope::synthetic, testing::kNow, smallCoverage(), {});
    // The inherited publish writes to the store it is given, so loading from that store must
    // return the same review.
    plain.publish(saved, store);
    EXPECT_EQ(store.load(), saved);
}

TEST_F(ReviewModelTest, RestoredSavedReviewShowsReadOnlyWithItsNotices) {
    {
        auto store = resultStore();
        auto first = makeModel(store, ReviewScope::synthetic, decisionStore());
        ASSERT_TRUE(first->startScan());
        answer(client_->waitForCall(), smallReport());
        // Opening a group changes what is saved: the third of the three groups is stored as index
        // 2, counted from zero.
        first->navigate(ReviewRoute::group(testing::hex64('3')));
        ASSERT_EQ(first->savedSnapshot()->selectedGroup, 2);
        // The changed selection must be on disk before the next model reads the folder, or that
        // model would restore the review without it.
        settleNavigation(first);
    }
    auto restored = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    EXPECT_EQ(restored->phase(), ReviewPhase::ready());
    EXPECT_TRUE(restored->restoredResult());
    // The restored group has a name made from its position instead of its scanned ID: the saved
    // index 2 becomes SAVED-GROUP-3, counted from one.
    EXPECT_EQ(restored->route(), ReviewRoute::group("SAVED-GROUP-3"));
    EXPECT_EQ(restored->statusText(), "Saved review · historical snapshot");
    EXPECT_EQ(restored->decisionBindingNotice(), kSavedFixtureHistoricalNotice);
    EXPECT_EQ(restored->decisionGroups().size(), 3u);
    EXPECT_FALSE(restored->hasUnsavedDrafts());
    EXPECT_FALSE(restored->persistenceNotice());
    EXPECT_EQ(restored->scansStarted(), 0);

    // Without the ledger the binding cannot be restored; the result still shows.
    std::filesystem::remove_all(folder_.path() / "Trial");
    // The result and the decisions live in separate folders, so losing the ledger costs the
    // decision groups and changes the notice, but the review itself is still restored.
    auto unbound = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    EXPECT_TRUE(unbound->restoredResult());
    EXPECT_EQ(unbound->decisionBindingNotice(), kSavedResultUnboundNotice);
    EXPECT_TRUE(unbound->decisionGroups().empty());
}

TEST_F(ReviewModelTest, LibraryReviewWithoutReceiptShowsWithoutDecisionsAndDamagedFileIsLeftAlone) {
    auto store = resultStore(ReviewScope::photosLibrary);
    // Built and saved directly, without a scan or a ledger, so the saved review carries no binding
    // that a model could restore decisions from.
    SavedReviewResult saved =
        SavedReviewResult::fromReport(smallReport(), ReviewScope::photosLibrary, testing::kNow, smallCoverage(), {});
    store->save(saved);
    auto model = makeModel(resultStore(ReviewScope::photosLibrary), ReviewScope::photosLibrary,
                           decisionStore(ReviewScope::photosLibrary));
    EXPECT_TRUE(model->restoredResult());
    EXPECT_EQ(model->route(), ReviewRoute::results());
    // Saved while its binding failed, with no decision in the ledger: the line under the notice says none
    // was saved, not that a scan brings some back.
    EXPECT_EQ(model->decisionBindingNotice(),
              std::string(kDecisionIndexUnauthenticatedNotice) + "\n" + std::string(kUnboundWithoutDecisionsNotice));
    EXPECT_TRUE(model->savedDecisions().empty());
    EXPECT_FALSE(model->decisionIndexAvailable());

    const auto file = store->resultFileURL();
    {
        // Opening for both reading and writing keeps the existing content; opening for writing
        // alone would empty the file. One byte at offset 20 is then overwritten, which leaves the
        // length as it was.
        std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
        damage.seekp(20);
        damage.put('#');
    }
    // Read after the damage and before the model is made, so the comparison at the end covers the
    // damaged bytes: the restore may neither repair nor rewrite nor remove the file.
    std::ifstream in(file, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(in)), {});
    auto damaged = makeModel(resultStore(ReviewScope::photosLibrary), ReviewScope::photosLibrary);
    EXPECT_EQ(damaged->phase(), ReviewPhase::idle());
    EXPECT_EQ(damaged->persistenceNotice(),
              std::string(kSavedReviewUnopenedNotice) + "\nThe file " + file.string() +
                  " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or "
                  "move it aside to start it anew; what it held stays in the moved file.");
    // A new stream is needed because the first one has already been read to its end.
    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

// The stores' locks are held by workers across reads, writes and fsync, so the main thread (marked before
// any model is made: a store lock taken on it throws) makes and restores a model only through workers: each
// restore ends as it does unmarked, with no notice.
TEST_F(ReviewModelTest, MakingAndRestoringAModelTakeNoStoreLockOnTheMainThread) {
    // Saved before the thread is marked, since this save runs directly on the test's own thread
    // and takes the store's lock there.
    const auto library = std::make_shared<ReviewResultStore>(folder_.path() / "Library", ReviewScope::photosLibrary);
    library->save(
        SavedReviewResult::fromReport(smallReport(), ReviewScope::photosLibrary, testing::kNow, smallCoverage(), {}));

    {
        // The review restored below, saved unmarked.
        auto first = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
        ASSERT_TRUE(first->startScan());
        answer(client_->waitForCall(), smallReport());
        ASSERT_TRUE(first->hasSavedSnapshot());
    }
    // Stands after the last direct use of a store and lasts to the end of the test, so the making
    // of all three models below is covered.
    concurrency::MainThreadMark mainThread;

    // The folder holds no review yet: the restore has to finish with nothing restored, and must
    // not report the absence as a problem.
    auto fresh = makeModel(std::make_shared<ReviewResultStore>(folder_.path() / "Fresh", ReviewScope::synthetic),
                           ReviewScope::synthetic, decisionStore());
    EXPECT_FALSE(fresh->restoring());
    EXPECT_FALSE(fresh->restoredResult());
    EXPECT_FALSE(fresh->preferencesNotice());
    EXPECT_FALSE(fresh->sessionNotice());
    EXPECT_FALSE(fresh->recoveryNotice());

    auto restored = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    EXPECT_TRUE(restored->restoredResult());
    EXPECT_FALSE(restored->persistenceNotice());
    EXPECT_EQ(restored->decisionBindingNotice(), kSavedFixtureHistoricalNotice);
    EXPECT_EQ(restored->decisionGroups().size(), 3u);
    EXPECT_FALSE(restored->preferencesNotice());
    EXPECT_FALSE(restored->sessionNotice());

    // A new store over the folder saved to above, so the review comes from disk and not from the
    // state of the earlier store object.
    auto libraryModel =
        makeModel(std::make_shared<ReviewResultStore>(folder_.path() / "Library", ReviewScope::photosLibrary),
                  ReviewScope::photosLibrary);
    EXPECT_TRUE(libraryModel->restoredResult());
    EXPECT_FALSE(libraryModel->persistenceNotice());
    EXPECT_EQ(libraryModel->route(), ReviewRoute::results());
}

TEST_F(ReviewModelTest, DamagedLedgerLockIsNamedAtRestoreAndRemovingItBringsTheDecisionsBack) {
    {
        auto first = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
        ASSERT_TRUE(first->startScan());
        answer(client_->waitForCall(), smallReport());
    }
    const std::filesystem::path lock = folder_.path() / "Trial" / ".trial-lock";
    for (const testing::LockFileDamage& damage : testing::lockFileDamages()) {
        SCOPED_TRACE(damage.name);
        // Clears what the round before, or the first model, left at this path, so that each kind
        // of damage is made from the same starting point.
        testing::removeLockEntry(lock);
        damage.make(lock);
        // The damaged lock blocks the ledger but not the saved result: the review is restored,
        // without decision groups, and the notice names the file to remove.
        auto refused = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
        EXPECT_TRUE(refused->restoredResult());
        EXPECT_EQ(refused->decisionBindingNotice(),
                  std::string(kSavedResultUnboundNotice) + "\nThe lock file " + lock.string() +
                      " is damaged: it must be a small regular file. Remove it; it is made again and nothing else "
                      "is lost.");
        EXPECT_TRUE(refused->decisionGroups().empty());

        testing::removeLockEntry(lock);
        // The lock is read while a model is being made, so checking the cure takes another model.
        // With the lock file gone, all three groups are back, which shows that the file held
        // nothing of the decisions.
        auto mended = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
        EXPECT_EQ(mended->decisionBindingNotice(), kSavedFixtureHistoricalNotice);
        EXPECT_EQ(mended->decisionGroups().size(), 3u);
    }
}

// A full disk during the save of a finished result: the result stays in memory, the earlier saved review
// on disk, and the notice says the disk is full and where.
TEST_F(ReviewModelTest, AFullDiskAtTheResultsSaveSaysSoAndKeepsTheEarlierReview) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    // Taken from disk after a scan that saved normally; the failing scans below must leave exactly
    // this review in place.
    const std::optional<SavedReviewResult> earlier = store->load();
    ASSERT_TRUE(earlier);

    // A full disk and a used-up quota are different system errors but lead to the same notice.
    for (const int error : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(error);
        // Set after the earlier review has been saved and before the scan starts, so it meets the
        // save of the new result.
        setBoundedWriteFaultForTesting(error);
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), smallReport());
        // Cleared as soon as the scan has been answered, because the fault is not tied to this
        // model or store: left on, it would also hit later writes.
        setBoundedWriteFaultForTesting(0);
        EXPECT_EQ(model->persistenceNotice(), std::string(kResultUnsavedNotice) +
                                                  "\nThe disk is full: " + store->folder().string() +
                                                  " could not be written. Free some space and try again; nothing "
                                                  "was lost.");
        ASSERT_TRUE(model->report());
        EXPECT_EQ(store->load(), earlier);
    }
}

TEST_F(ReviewModelTest, FailedPreferencesFallBackToManualOnly) {
    const auto folder = folder_.path() / "Results" / "Preferences";
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the model is made and reads it.
    std::ofstream(folder / ReviewPreferencesStore::kFileName) << "{\"version\":1}";
    auto model = makeModel(resultStore(ReviewScope::photosLibrary), ReviewScope::photosLibrary);
    // The fallback is the defaults with the mode set to manual; nothing from the rejected file is
    // taken over.
    ReviewPreferences expected;
    expected.mode = ReviewAutoMode::manual;
    EXPECT_EQ(model->preferences(), expected);
    EXPECT_EQ(model->preferencesNotice(),
              std::string(kPreferencesUnverifiedNotice) + "\nThe file " +
                  (folder / ReviewPreferencesStore::kFileName).string() +
                  " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or "
                  "move it aside to start it anew; what it held stays in the moved file.");
}

TEST_F(ReviewModelTest, FailedPublishKeepsTheResultInMemoryAndTheEarlierSavedReview) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    // Gives the earlier review a selection, index 1, that a new result would not have. Without it,
    // the earlier and the later review could look alike and an overwrite might pass unnoticed.
    model->navigate(ReviewRoute::group(testing::hex64('2')));
    settleNavigation(model);
    const std::optional<SavedReviewResult> earlier = store->load();
    ASSERT_TRUE(earlier && earlier->selectedGroup == 1);

    client_->publishFails = true;
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    EXPECT_EQ(model->phase(), ReviewPhase::ready());
    EXPECT_EQ(model->route(), ReviewRoute::results());
    ASSERT_TRUE(model->report());
    EXPECT_EQ(*model->report(), smallReport());
    EXPECT_EQ(model->persistenceNotice(), kResultUnsavedNotice);
    // Decisions need a saved result to be bound to: although the report is shown and a ledger
    // exists, there are no decision groups and no snapshot.
    EXPECT_TRUE(model->decisionGroups().empty());
    EXPECT_FALSE(model->savedSnapshot());
    EXPECT_EQ(store->load(), earlier);
}

TEST_F(ReviewModelTest, OnlyAnIncompletePublicationCountsAsSaved) {
    struct Case {
        ScanRecoveryError error;
        std::string_view notice;
        bool saved;
    };
    // The first error still leaves a complete review on disk, so the model has a snapshot and
    // merely adds a notice. With the other two, neither the model nor the store has one.
    for (const Case& c : {Case{ScanRecoveryError::publicationIncomplete, kPublicationIncompleteNotice, true},
                          Case{ScanRecoveryError::invalid, kResultUnsavedNotice, false},
                          Case{ScanRecoveryError::staleAttempt, kResultUnsavedNotice, false}}) {
        SCOPED_TRACE(failureName(c.error));
        // A new folder for each case: the review saved in the first one would otherwise still be
        // found by load in the cases that expect none.
        testing::TempFolder folder;
        auto store = std::make_shared<ReviewResultStore>(folder / "Results", ReviewScope::synthetic);
        client_->publishRecoveryError = c.error;
        auto model = makeModel(store, ReviewScope::synthetic);
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), smallReport());
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        EXPECT_EQ(model->persistenceNotice(), c.notice);
        EXPECT_EQ(model->savedSnapshot().has_value(), c.saved);
        EXPECT_EQ(store->load().has_value(), c.saved);
    }
}

TEST_F(ReviewModelTest, DrainAwaitsEveryTaskTwiceSafelyAndLeavesNothingRunning) {
    auto model = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    auto cancelled = client_->waitForCall();
    model->cancelScan();
    ASSERT_TRUE(model->startScan());
    auto running = client_->waitForCall();
    // The album queue's totals read counts as held work until it has ended.
    ASSERT_TRUE(executor_.runUntil([&] { return model->recoverySettled() && model->storeViewsSettled(); }));
    // The cancelled scan counts as much as the running one, because its client has not returned
    // yet. The wait above lets the other background work end, so that exactly these two remain.
    EXPECT_EQ(model->heldTaskCount(), 2u);

    // Both drains are started before either can finish, so the second has to join a shutdown that
    // is already under way.
    MainTask<void> first = model->drain();
    MainTask<void> second = model->drain();
    executor_.drain();
    EXPECT_TRUE(model->isShutdown());
    EXPECT_FALSE(first.done());  // both scans are still on their workers
    // Shutdown refuses new scans from its beginning, while it is still waiting for the old ones;
    // otherwise the wait might not come to an end.
    EXPECT_FALSE(model->startScan());

    answer(cancelled, smallReport());
    EXPECT_FALSE(first.done());
    // Work arriving during the shutdown is waited for but not taken: despite this progress and a
    // complete report, the model ends cancelled, with progress 0.0 and no report.
    running->progress(0.7);
    answer(running, smallReport());
    ASSERT_TRUE(executor_.runUntil([&] { return first.done() && second.done(); }));
    EXPECT_EQ(model->phase(), ReviewPhase::cancelled());
    EXPECT_EQ(model->statusText(), "Scan cancelled. No results were accepted.");
    EXPECT_FALSE(model->report());
    EXPECT_EQ(model->progress(), 0.0);
    EXPECT_EQ(model->heldTaskCount(), 0u);
    EXPECT_FALSE(model->decisionSaveInProgress() || model->albumExecutionInProgress() ||
                 model->albumPlanningInProgress() || model->resultPreparationInProgress());
    EXPECT_FALSE(model->nativeCatalog());
    EXPECT_FALSE(model->albumPicker());
    // Two drains were awaited and the catalog was released once; the third drain below must not
    // release it again.
    EXPECT_EQ(client_->releases, 1);

    MainTask<void> third = model->drain();
    EXPECT_TRUE(third.done());  // the finished shutdown is awaited at once
    EXPECT_EQ(client_->releases, 1);
}

TEST_F(ReviewModelTest, LibraryResultShowsEightGroupsAndSixteenMembersAPage) {
    auto model = makeModel(nullptr, ReviewScope::photosLibrary);
    EXPECT_TRUE(model->visibleGroups().empty());
    EXPECT_EQ(model->visibleGroupCount(), 0);
    EXPECT_EQ(model->undecidedGroupCount(), 0);
    // With no result at all there is still one page, an empty one, so the page count does not drop
    // to zero.
    EXPECT_EQ(model->resultPageCount(), 1);

    const PreviewReport report = seventeenGroups();
    const std::vector<std::string> all = groupIDs(report.allGroups());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    EXPECT_EQ(model->visibleGroupCount(), 17);
    EXPECT_EQ(model->undecidedGroupCount(), 17);
    EXPECT_EQ(model->decidedGroupCount(), 0);
    // Seventeen groups at eight a page make pages of 8, 8 and 1.
    EXPECT_EQ(model->resultPageCount(), 3);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>(all.begin(), all.begin() + 8));
    model->showResultPage(1);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>(all.begin() + 8, all.begin() + 16));
    model->showResultPage(2);
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>{all[16]});
    // A page outside the range is ignored, not moved to the nearest valid one: clamping would turn
    // -1 into page 0, but page 2 stays open.
    for (std::int64_t outside : {3, -1}) {
        model->showResultPage(outside);
        EXPECT_EQ(model->resultPage(), 2) << outside;
    }

    // The two groups sit on either side of the limit: sixteen members fill one page, and the
    // seventeenth opens a second.
    const PreviewGroup sixteen = report.allGroups()[0];
    const PreviewGroup seventeen = report.allGroups()[16];
    EXPECT_EQ(model->memberPageCount(sixteen), 1);
    EXPECT_EQ(model->memberPageCount(seventeen), 2);
    EXPECT_EQ(memberIDs(model->visibleMembers(seventeen)),
              memberIDs({seventeen.members.begin(), seventeen.members.begin() + 16}));
    model->navigate(ReviewRoute::group(seventeen.id()));
    model->showMemberPage(1, seventeen);
    EXPECT_EQ(model->memberPage(), 1);
    EXPECT_EQ(memberIDs(model->visibleMembers(seventeen)), std::vector<std::string>{"A16-17|R16-17"});
    // With two pages, 0 and 1, both calls are out of range and page 1 stays open.
    model->showMemberPage(2, seventeen);
    model->showMemberPage(-1, seventeen);
    EXPECT_EQ(model->memberPage(), 1);
    model->showMemberPage(0, seventeen);
    model->showMemberPage(1, sixteen);  // sixteen members fill one page
    EXPECT_EQ(model->memberPage(), 0);
    model->showMemberPage(1, seventeen);
    model->navigate(ReviewRoute::results());
    EXPECT_EQ(model->memberPage(), 0);  // every group opens on its first members

    // Without a decision index only "all" is accepted; choosing it starts again on the first page.
    model->showResultPage(2);
    // The model was made without stores, so there are no saved decisions to filter by. The refused
    // filter leaves the page alone as well.
    model->setDecisionFilter(ResultDecisionFilter::undecided);
    EXPECT_EQ(model->decisionFilter(), ResultDecisionFilter::all);
    EXPECT_EQ(model->resultPage(), 2);
    // The filter is already "all", yet choosing it again is not ignored: it returns the list from
    // page 2 to the first page.
    model->setDecisionFilter(ResultDecisionFilter::all);
    EXPECT_EQ(model->resultPage(), 0);

    // A new result starts on the first page, and paging waits for it.
    model->showResultPage(2);
    model->navigate(ReviewRoute::group(seventeen.id()));
    model->showMemberPage(1, seventeen);
    ASSERT_TRUE(model->startScan());
    // Both pages are reset when the scan starts, before any answer has come.
    EXPECT_EQ(model->resultPage(), 0);
    EXPECT_EQ(model->memberPage(), 0);
    auto call = client_->waitForCall();
    int announced = 0;
    auto subscription = model->changed().subscribe([&] { ++announced; });
    // During a scan these calls are dropped without an announcement, although both ask for values
    // that would be valid otherwise.
    model->setDecisionFilter(ResultDecisionFilter::all);
    model->showResultPage(0);
    EXPECT_EQ(announced, 0);
    answer(call, smallReport());
    EXPECT_EQ(model->resultPageCount(), 1);
    EXPECT_EQ(model->visibleGroups(), smallReport().allGroups());
}

TEST_F(ReviewModelTest, OtherScopesShowEveryGroupAndMemberOnOnePage) {
    const PreviewReport report = seventeenGroups();
    for (ReviewScope scope : {ReviewScope::synthetic, ReviewScope::boundedPhotos, ReviewScope::isolatedPhotos}) {
        // Paging belongs to the library scope. With the same 17 groups, the other three scopes
        // list them all at once, so page 1 does not exist for groups or for members and asking for
        // it changes nothing.
        auto model = makeModel(nullptr, scope);
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        EXPECT_EQ(model->resultPageCount(), 1);
        EXPECT_EQ(model->visibleGroups(), report.allGroups());
        model->showResultPage(1);
        EXPECT_EQ(model->resultPage(), 0);
        const PreviewGroup seventeen = report.allGroups()[16];
        EXPECT_EQ(model->memberPageCount(seventeen), 1);
        EXPECT_EQ(model->visibleMembers(seventeen), seventeen.members);
        model->showMemberPage(1, seventeen);
        EXPECT_EQ(model->memberPage(), 0);
    }
}

TEST_F(ReviewModelTest, DecisionFilterListsGroupsBySavedDecisionInResultOrder) {
    auto store = resultStore();
    auto model = makeModel(store, ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    ASSERT_TRUE(model->decisionIndexAvailable());
    EXPECT_EQ(model->undecidedGroupCount(), 3);
    // Saved through the ledger and read back the way a saved decision comes into the model.
    auto save = [&](char group, LocalReviewDecision decision) {
        // Looking up a group that is not bound throws, so a mistake in the test's group ID ends
        // the test here instead of saving nothing.
        model->decisionPolicy()->saveDecision(decision, model->decisionGroups().at(testing::hex64(group)), *store);
        // The groups are copied out of the model first, so the list handed to it does not refer to
        // the map it may be replacing.
        std::vector<BoundDecisionGroup> bound;
        for (const auto& entry : model->decisionGroups()) bound.push_back(entry.second);
        model->applyDecisionBinding(bound);
    };
    // Saved in the reverse of the result order, so the lists below would show it if they followed
    // the order of saving.
    save('3', LocalReviewDecision::reviewLater);
    save('1', LocalReviewDecision::keepBoth);
    EXPECT_EQ(model->decidedGroupCount(), 2);
    EXPECT_EQ(model->undecidedGroupCount(), 1);

    struct Case {
        ResultDecisionFilter filter;
        std::vector<std::string> groups;
    };
    // Between them the first three filters cover each group once: group 2 has no decision, group 1
    // is kept and group 3 is put off. The last filter lists all three.
    const Case cases[] = {
        {ResultDecisionFilter::undecided, {testing::hex64('2')}},
        {ResultDecisionFilter::keepBoth, {testing::hex64('1')}},
        {ResultDecisionFilter::reviewLater, {testing::hex64('3')}},
        {ResultDecisionFilter::all, {testing::hex64('1'), testing::hex64('2'), testing::hex64('3')}},
    };
    for (const Case& c : cases) {
        model->setDecisionFilter(c.filter);
        EXPECT_EQ(model->decisionFilter(), c.filter);
        EXPECT_EQ(groupIDs(model->visibleGroups()), c.groups) << resultDecisionFilterName(c.filter);
        EXPECT_EQ(model->visibleGroupCount(), static_cast<std::int64_t>(c.groups.size()));
    }

    // A later save moves the group between the filtered lists; the exact group stays before the similar one.
    model->setDecisionFilter(ResultDecisionFilter::reviewLater);
    // Saved while the filter is active, so the visible list has to take in the change without the
    // filter being chosen again.
    save('1', LocalReviewDecision::reviewLater);
    EXPECT_EQ(groupIDs(model->visibleGroups()), (std::vector<std::string>{testing::hex64('1'), testing::hex64('3')}));
    model->setDecisionFilter(ResultDecisionFilter::keepBoth);
    // Group 1 was the one kept group and has moved away. An empty filtered list still counts as
    // one page.
    EXPECT_TRUE(model->visibleGroups().empty());
    EXPECT_EQ(model->visibleGroupCount(), 0);
    EXPECT_EQ(model->resultPageCount(), 1);
}

TEST_F(ReviewModelTest, FullImageComparisonLoadsTwoMembersOfTheOpenPageInOrderAndResetsOtherwise) {
    // A live catalog of one group of 17 members; member m's image bytes are all 100 + m.
    auto library = std::make_shared<catalogtest::FakeLibrary>();
    client_->nativeCatalog = NativeReviewCatalog::make(std::make_shared<catalogtest::LiveProvider>(library),
                                                       std::string(NativeReviewCatalog::kLiveLibraryContext),
                                                       std::nullopt);
    std::vector<PreviewMember> members;
    for (int m = 1; m <= 17; ++m) {
        // The last argument is the value of the image bytes. It differs from member to member,
        // from 101 to 117, so a pixel tells whose image was loaded.
        const NativeAssetSource source = catalogtest::source("asset-" + std::to_string(m), 'a', 100 + m);
        library->add(source);
        members.push_back(catalogtest::memberOf(
            client_->nativeCatalog->registerSource(source, catalogtest::scanKey(), std::nullopt, std::nullopt), source));
    }
    const PreviewGroup group = catalogtest::groupOf(members);
    PreviewReport report;
    report.exactResourceGroups = {group};

    auto model = makeModel(nullptr, ReviewScope::photosLibrary);
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    ASSERT_TRUE(model->canCompareFullImages());
    const auto& comparison = model->imageComparison();

    // The left member comes later in the group than the right one, so the images must follow the
    // order of the arguments and not that of the group: 103 from members[2], then 101 from
    // members[0].
    model->loadFullImageComparison(group.id(), members[2].id(), members[0].id());
    ASSERT_TRUE(executor_.runUntil([&] { return comparison->state() == ImageComparisonState::ready; }));
    ASSERT_EQ(comparison->images().size(), 2u);
    EXPECT_EQ(comparison->images()[0].image.pixels.front(), 103);  // left first
    EXPECT_EQ(comparison->images()[1].image.pixels.front(), 101);

    struct Case {
        const char* name;
        std::string groupID;
        std::string left;
        std::string right;
    };
    const Case refused[] = {
        {"same member twice", group.id(), members[0].id(), members[0].id()},
        {"member on the second page", group.id(), members[0].id(), members[16].id()},
        {"unknown group", catalogtest::hex64('f'), members[0].id(), members[1].id()},
    };
    for (const Case& c : refused) {
        // A valid comparison is started before each refused one, so that idle means the refused
        // request dropped the load in progress. Without it, the state could simply have been idle
        // already.
        model->loadFullImageComparison(group.id(), members[0].id(), members[1].id());
        ASSERT_EQ(comparison->state(), ImageComparisonState::loading) << c.name;
        model->loadFullImageComparison(c.groupID, c.left, c.right);
        EXPECT_EQ(comparison->state(), ImageComparisonState::idle) << c.name;
    }
    model->navigate(ReviewRoute::group(group.id()));
    // With the second page open the roles are swapped: members[16] can now be compared and
    // members[0] cannot, so the pair is still refused.
    model->showMemberPage(1, group);
    model->loadFullImageComparison(group.id(), members[16].id(), members[0].id());  // now the first page is off
    EXPECT_EQ(comparison->state(), ImageComparisonState::idle);
}

TEST_F(ReviewModelTest, LibraryFilterKeepsTheResultPageWithinTheFilteredPagesAfterADecision) {
    // 17 groups of two live library assets each, bound to the ledger through the catalog.
    auto library = std::make_shared<catalogtest::FakeLibrary>();
    client_->nativeCatalog = NativeReviewCatalog::make(std::make_shared<catalogtest::LiveProvider>(library),
                                                       std::string(NativeReviewCatalog::kLiveLibraryContext),
                                                       std::nullopt);
    PreviewReport report;
    for (int g = 0; g < 17; ++g) {
        std::vector<PreviewMember> members;
        for (int m = 0; m < 2; ++m) {
            const NativeAssetSource source =
                catalogtest::source("asset-" + std::to_string(g) + "-" + std::to_string(m), 'a', 100);
            // The source goes both into the fake library, where the live catalog looks assets up,
            // and into the catalog, whose registration the member is made from.
            library->add(source);
            members.push_back(catalogtest::memberOf(
                client_->nativeCatalog->registerSource(source, catalogtest::scanKey(), std::nullopt, std::nullopt),
                source));
        }
        // Room for 64 hexadecimal digits and the terminating zero. The IDs are g + 1 padded with
        // zeros, so they are distinct and sort in the order of creation: the first is 63 zeros and
        // a 1.
        char id[65];
        std::snprintf(id, sizeof id, "%064x", g + 1);
        report.exactResourceGroups.push_back(catalogtest::groupOf(members, id));
    }
    // Seventeen groups of two make 34; both counts and the coverage below state the same number.
    report.resourceCount = 34;
    report.assetCount = 34;
    client_->scanCoverage = testing::imagesCoverage(34);
    auto store = resultStore(ReviewScope::photosLibrary);
    // Made directly rather than through makeModel, because this test passes a library context
    // along with the stores. It is therefore added to the fixture's models by hand.
    auto model = lumasift::testing::makeReviewModel(executor_, TaskContext(executor_), client_, store,
                                                    ReviewScope::photosLibrary, decisionStore(ReviewScope::photosLibrary),
                                                    std::string(NativeReviewCatalog::kLiveLibraryContext));
    models_.push_back(model);
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), report);
    // The decision identities are prepared on a worker before the result is bound, and the bound groups'
    // decisions are read back after.
    ASSERT_TRUE(
        executor_.runUntil([&] { return model->decisionGroups().size() == 17 && model->decisionIndexAvailable(); }));

    model->setDecisionFilter(ResultDecisionFilter::undecided);
    // All 17 groups are undecided, so the filter gives three pages, with a single group on the
    // last. That group is the one decided below.
    ASSERT_EQ(model->resultPageCount(), 3);
    model->showResultPage(2);
    const std::string last = report.allGroups()[16].id();
    EXPECT_EQ(groupIDs(model->visibleGroups()), std::vector<std::string>{last});

    model->decisionPolicy()->saveDecision(LocalReviewDecision::keepBoth, model->decisionGroups().at(last), *store);
    std::vector<BoundDecisionGroup> bound;
    for (const auto& entry : model->decisionGroups()) bound.push_back(entry.second);
    model->applyDecisionBinding(bound);
    EXPECT_EQ(model->decidedGroupCount(), 1);
    EXPECT_EQ(model->visibleGroupCount(), 16);
    EXPECT_EQ(model->resultPageCount(), 2);
    // Deciding the group takes it off the filtered list: 16 remain, which fill two pages, and the
    // open page 2 no longer exists. The model moves to the new last page, 1, with its 8 groups,
    // instead of showing an empty page or jumping to the first.
    EXPECT_EQ(model->resultPage(), 1);
    EXPECT_EQ(model->visibleGroups().size(), 8u);
}

}  // namespace
}  // namespace lumasift
