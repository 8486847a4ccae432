// The resumable synthetic scan against the bundled engine: the walk, cancellation, resume in a fresh
// runner, a superseded attempt, the report checks and the publication through the journal.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Recovery/SyntheticRecoveryRunner.h"
#include "platform/core/Hex.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using concurrency::CancellationSource;
using testing::failureOf;

// python3: hashlib.sha256(b"same synthetic resource").hexdigest()
constexpr const char* kSameDigest = "b2d9617044b90f9daad73f82fa2218a4151a33fa2f60444d8e7c28463be35e9a";
// python3: hashlib.sha256(b"different synthetic resource 999").hexdigest()
constexpr const char* kSlot999Digest = "69403b4feb91ef00d9799f294a5b49ffc54cc65bc2a81cfa8ca64e8bb7f1f7f2";

// Progress reported at a cursor of the 1,000-slot walk, which takes up the first 0.85 of the
// scale: 250 gives 0.2125 and 1000 gives 0.85. ProgressGate compares with its stop value exactly,
// so this expression has to yield the same double as the runner's own report, not just a close
// one.
double walked(std::int64_t cursor) { return static_cast<double>(cursor) / 1000.0 * 0.85; }

// A progress closure that stops the walk at one value until the test lets it go on.
class ProgressGate {
public:
    // The value must be one the run really reports, such as walked(250). Anything between two
    // batches is never matched, and waitUntilReached() then fails after its two minutes.
    explicit ProgressGate(double stopAt) : stopAt_(stopAt) {}
    // The closure keeps a pointer to this gate, so the gate must outlive the run that uses it. It
    // blocks inside the progress call, which holds the run at that batch while the test's thread
    // inspects the journal.
    SyntheticRecoveryRunner::Progress progress() {
        return [this](double value) {
            std::unique_lock lock(mutex_);
            values_.push_back(value);
            if (value != stopAt_) return;
            reached_ = true;
            changed_.notify_all();
            // The wait gives up the mutex, so the test's thread can get into waitUntilReached()
            // and release(). As released_ stays true, a release that comes before the stop value
            // lets the walk pass without stopping.
            changed_.wait(lock, [&] { return released_; });
        };
    }
    void waitUntilReached() {
        std::unique_lock lock(mutex_);
        // The time limit turns a walk that ends or fails before the stop value into a test failure
        // instead of a hang. A failed ASSERT leaves just this function; the calling test goes on.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::minutes(2), [&] { return reached_; }));
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<double> values() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    double stopAt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
    std::vector<double> values_;
};

// A run on a thread of its own; whatever a test asserts, the walk is let go on and the thread joined.
class BackgroundRun {
public:
    // The gate is held by reference and must be declared before this object. The thread starts
    // during construction, so whatever the closure refers to has to exist by then and live until
    // finish().
    BackgroundRun(ProgressGate& gate, std::function<void()> run)
        : gate_(gate), thread_([this, run = std::move(run)] {
              try {
                  run();
              } catch (...) {
                  // An exception leaving a thread's function would end the whole process, so it is
                  // kept here for the test to rethrow on its own thread.
                  outcome_ = std::current_exception();
              }
          }) {}
    ~BackgroundRun() { finish(); }
    // Lets the walk go on and waits for the run's end; its error, or none.
    std::exception_ptr finish() {
        gate_.release();
        // finish() runs twice when a test calls it and the destructor follows; the second call
        // finds nothing to join and returns the same outcome. Reading outcome_ needs no lock,
        // because the join comes first.
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    ProgressGate& gate_;
    std::exception_ptr outcome_;
    // Declared last on purpose: members are initialized in declaration order, and the thread may
    // write outcome_ as soon as it starts.
    std::thread thread_;
};

// Gives each test its own temporary folder, journal and engine host. Tests talk to the journal on
// disk through stored(), which lets them check what a run recorded independently of the runner
// object that wrote it.
class SyntheticRecoveryRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment variable wins over the build folder compiled into the test.
        const char* binary = ::getenv("LUMASIFT_BINARY_DIR");
        host_.bundle = fs::path(binary != nullptr ? binary : LUMASIFT_BUILD_DIR) / "Lumasift.app";
        host_.killGrace = std::chrono::milliseconds(500);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // an engine; TearDown still runs.
        ASSERT_TRUE(fs::exists(host_.helperExecutable())) << "the engine is not built";
        ::setenv("LUMASIFT_APP_SUPPORT", support_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("LUMASIFT_APP_SUPPORT");
        // Checked after the test body, when its local runners and threads are gone, so completed,
        // failed and cancelled runs alike must have removed their cache.
        EXPECT_TRUE(cacheFolders().empty()) << "a recovery cache folder was left behind";
    }

    // The bundled engine; each snapshot it is sent is kept in snapshots_.
    SyntheticRecoveryRunner::EngineRun engine() {
        return [this](const PhotoScanSnapshot& snapshot, const fs::path& root, concurrency::CancellationToken cancel) {
            {
                // The closure may be called from a BackgroundRun thread as well as the test's own,
                // so the list is guarded. The lock ends before the engine starts and does not hold
                // up another run.
                std::lock_guard lock(snapshotsMutex_);
                snapshots_.push_back(snapshot);
            }
            return runEngineSnapshot(host_, snapshot, root, false, std::move(cancel));
        };
    }
    // An empty function counts as false, so calling this without an argument gives the recording
    // engine; tests that alter the reply or cancel inside the engine pass their own.
    std::unique_ptr<SyntheticRecoveryRunner> runner(SyntheticRecoveryRunner::EngineRun run = {}) {
        return std::make_unique<SyntheticRecoveryRunner>(journalFolder_, run ? std::move(run) : engine());
    }
    // Opens a new journal object on the folder each time, so the answer comes from what was
    // written there and not from a runner's memory. Empty when nothing is recorded.
    std::optional<SyntheticCheckpoint> stored() { return SyntheticRecoveryJournal(journalFolder_).load(); }

    std::vector<fs::path> cacheFolders() const {
        std::vector<fs::path> found;
        std::error_code error;
        // With the error code, a root that cannot be opened yields an end iterator and an empty
        // list instead of an exception.
        for (const auto& entry : fs::recursive_directory_iterator(root_.path(), error)) {
            if (entry.path().filename().string().starts_with("RecoveryCache-")) found.push_back(entry.path());
        }
        return found;
    }

    SavedReviewResult resultOf(const PreviewReport& report, const ScanCoverage& coverage) {
        return SavedReviewResult::fromReport(report, ReviewScope::synthetic, 1767225600, coverage, std::nullopt);
    }

    // The order of these fields matters: support_ is built from root_ and journalFolder_ from
    // support_. The temporary folder is also destroyed after the fields below it.
    testing::TempFolder root_;
    fs::path support_ = root_ / "Support";
    fs::path journalFolder_ = support_ / "LumasiftReviewFixtures" / "Recovery-v1";
    EngineHost host_;
    std::mutex snapshotsMutex_;
    std::vector<PhotoScanSnapshot> snapshots_;
};

TEST_F(SyntheticRecoveryRunnerTest, FreshRunWalksTheSelectionAndPublishesOnce) {
    auto scan = runner();
    std::vector<double> progress;
    const PreviewReport report = scan->run(false, [&](double value) { progress.push_back(value); });

    std::vector<double> expected;
    // The start is reported as well as each batch of 25, which makes 41 values from 0 to 1000;
    // with 0.9 and 1.0 the run reports 43.
    for (std::int64_t cursor = 0; cursor <= 1000; cursor += 25) expected.push_back(walked(cursor));
    expected.push_back(0.9);
    expected.push_back(1.0);
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
    // A literal value, 25 / 1000 × 0.85, so that the check does not rest on walked() alone.
    EXPECT_DOUBLE_EQ(progress[1], 0.02125);

    // Unavailable slots come 17 apart, starting 16, 33, 50. That makes 58 below 1,000 and leaves
    // 942 resources.
    EXPECT_EQ(report.resourceCount, 942);
    ASSERT_EQ(report.exactResourceGroups.size(), 1u);
    // Slots 0 and 1 share their content, while later slots carry their own number in it, so
    // exactly one pair can match.
    ASSERT_EQ(report.exactResourceGroups[0].members.size(), 2u);
    EXPECT_EQ(report.exactResourceGroups[0].sha256, kSameDigest);
    const ScanCoverage coverage{
        1000, 1000, {{"resource_unavailable", 58}}, {{"images", 1000}}, {{"title", 942}, {"keywords", 942}}};
    EXPECT_EQ(scan->lastCoverage(), coverage);

    // The engine is called once with the whole selection, not once for each batch.
    ASSERT_EQ(snapshots_.size(), 1u);
    const PhotoScanSnapshot& sent = snapshots_[0];
    ASSERT_EQ(sent.resources.size(), 942u);
    EXPECT_FALSE(sent.nearSettings);
    EXPECT_EQ(sent.resources[0].assetID, "SYNTHETIC-0");
    EXPECT_EQ(sent.resources[0].sha256, kSameDigest);
    EXPECT_EQ(sent.resources[1].sha256, kSameDigest);
    EXPECT_EQ(sent.resources[16].assetID, "SYNTHETIC-17");  // slot 16 is unavailable
    // Indexes fall behind slot numbers by the unavailable slots passed: index 941 holds slot 999,
    // as 58 slots before it were left out.
    EXPECT_EQ(sent.resources[941].assetID, "SYNTHETIC-999");
    EXPECT_EQ(sent.resources[941].cachePath, "synthetic-999.bin");
    EXPECT_EQ(sent.resources[941].sha256, kSlot999Digest);
    // The length of "different synthetic resource 999".
    EXPECT_EQ(sent.resources[941].byteCount, 32);
    // Title and keywords are absent here; they are the two fields the coverage above counts for
    // all 942 resources.
    EXPECT_EQ(sent.resources[941].metadata.knownFields,
              (std::vector<std::string>{"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location",
                                        "dimensions"}));

    SyntheticCheckpoint checkpoint = *stored();
    // A successful run() stops short of complete. The journal stays at finalizing until publish()
    // has the result saved.
    EXPECT_EQ(checkpoint.stage, RecoveryStage::finalizing);
    EXPECT_EQ(checkpoint.cursor, 1000);

    // Only the accepted result may finish the run.
    ReviewResultStore store(root_ / "Results", ReviewScope::synthetic);
    const SavedReviewResult result = resultOf(report, coverage);
    SavedReviewResult foreign = result;
    foreign.scope = ReviewScope::photosLibrary;
    SavedReviewResult shorter = result;
    shorter.coverage.selectionCount = 999;
    // One result has the wrong scope, the other a selection of 999 instead of 1,000. Each refusal
    // must come before any write, leaving both the result file and the journal as they were, so
    // the right result can still be published afterwards.
    for (const SavedReviewResult* refused : {&foreign, &shorter}) {
        EXPECT_EQ(failureOf<ScanRecoveryError>([&] { scan->publish(*refused, store); }), ScanRecoveryError::invalid);
        EXPECT_FALSE(fs::exists(store.resultFileURL()));
        EXPECT_EQ(stored(), checkpoint);
    }

    scan->publish(result, store);
    EXPECT_EQ(store.load(), result);
    checkpoint = *stored();
    EXPECT_EQ(checkpoint.stage, RecoveryStage::complete);
    // Published once: the next publish is a plain save and leaves the journal alone.
    fs::remove(store.resultFileURL());
    scan->publish(result, store);
    EXPECT_TRUE(fs::exists(store.resultFileURL()));
    EXPECT_EQ(stored(), checkpoint);
}

TEST_F(SyntheticRecoveryRunnerTest, CancelAt250PausesBeforeCancelReturnsAndAFreshRunnerResumes) {
    {
        auto scan = runner();
        CancellationSource source;
        ProgressGate gate(walked(250));
        // Declared after the runner, source and gate, so it is destroyed before them: the thread
        // is joined while everything it refers to still exists.
        BackgroundRun worker(gate, [&] { scan->run(false, gate.progress(), source.token()); });
        gate.waitUntilReached();
        source.cancel();
        // Read while the worker is still held inside its progress call. The walk cannot have
        // reacted to the cancel yet, so the paused stage must have been recorded by the time
        // cancel() returned.
        const SyntheticCheckpoint paused = *stored();
        const std::exception_ptr outcome = worker.finish();
        EXPECT_EQ(paused.stage, RecoveryStage::paused);
        EXPECT_EQ(paused.cursor, 250);
        // Rethrowing a null exception pointer is undefined behaviour, so the test must stop here
        // if the run ended without an error.
        ASSERT_TRUE(outcome);
        EXPECT_THROW(std::rethrow_exception(outcome), CancellationError);
        // The worker's own way out, after the gate lets it go, must not change the checkpoint that
        // the cancel recorded.
        EXPECT_EQ(stored(), paused);
        EXPECT_FALSE(scan->lastCoverage());
        EXPECT_TRUE(snapshots_.empty());
    }

    // A new runner, as a new process would make, goes on from the recorded batch.
    auto resumed = runner();
    std::vector<double> progress;
    const PreviewReport report = resumed->run(true, [&](double value) { progress.push_back(value); });
    ASSERT_GE(progress.size(), 2u);
    // The resumed run first reports where it starts, 250 / 1000 × 0.85, and then goes on with the
    // next batch at 275. Slots before 250 are not reported again.
    EXPECT_DOUBLE_EQ(progress[0], 0.2125);
    EXPECT_DOUBLE_EQ(progress[1], walked(275));
    EXPECT_EQ(progress.size(), 30u + 2u + 1u);  // 250...1000 by 25, then 0.9 and 1.0
    // The report covers the whole selection, including the slots walked before the pause.
    EXPECT_EQ(report.resourceCount, 942);

    ReviewResultStore store(root_ / "Results", ReviewScope::synthetic);
    resumed->publish(resultOf(report, *resumed->lastCoverage()), store);
    const SyntheticCheckpoint complete = *stored();
    EXPECT_EQ(complete.stage, RecoveryStage::complete);
    EXPECT_EQ(complete.resumeCount, 1);
}

TEST_F(SyntheticRecoveryRunnerTest, AnAttemptWhoseLeaseWentStaleIsRefusedAndLeavesTheNewerRunAlone) {
    auto scan = runner();
    scan->slotPause = std::chrono::microseconds(0);
    ProgressGate gate(walked(100));
    // Both attempts use the same runner object. This one is held at cursor 100 while the resume
    // below runs on the test's thread with a progress closure that never blocks.
    BackgroundRun first(gate, [&] { scan->run(false, gate.progress()); });
    gate.waitUntilReached();

    // A resume takes over the run the first attempt still works on, and finishes its walk.
    const PreviewReport report = scan->run(true, [](double) {});
    const SyntheticCheckpoint taken = *stored();
    EXPECT_EQ(taken.stage, RecoveryStage::finalizing);
    EXPECT_EQ(taken.resumeCount, 1);

    // Only now does the first attempt move on from cursor 100. Its lease belongs to the state
    // before the resume, so its next step in the journal is refused and the run ends with
    // recoveryUnavailable.
    const std::exception_ptr outcome = first.finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { std::rethrow_exception(outcome); }), ReviewFailure::recoveryUnavailable);
    // Its pause failed quietly and it left the newer attempt's state alone.
    EXPECT_EQ(stored(), taken);
    // The coverage left by the newer run must survive the older attempt's failure, because
    // publishing below depends on it.
    ASSERT_TRUE(scan->lastCoverage());

    ReviewResultStore store(root_ / "Results", ReviewScope::synthetic);
    scan->publish(resultOf(report, *scan->lastCoverage()), store);
    EXPECT_EQ(stored()->stage, RecoveryStage::complete);
}

TEST_F(SyntheticRecoveryRunnerTest, AReportOf941ResourcesIsRejectedAndTheRunResumesAtTheEnd) {
    auto scan = runner([this](const PhotoScanSnapshot& snapshot, const fs::path& root, auto cancel) {
        json::Json reply = runEngineSnapshot(host_, snapshot, root, false, std::move(cancel));
        // The real engine's reply is changed to one resource fewer than the 942 it was sent, so
        // the report is well formed but disagrees with the snapshot.
        reply["resourceCount"] = 941;
        reply["assetCount"] = 941;
        return reply;
    });
    scan->slotPause = std::chrono::microseconds(0);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { scan->run(false, [](double) {}); }), ReviewFailure::engineRejected);
    const SyntheticCheckpoint paused = *stored();
    EXPECT_EQ(paused.stage, RecoveryStage::paused);
    // The walk was already complete when the report was refused, so the pause keeps the cursor at
    // the end and a resume need not walk again.
    EXPECT_EQ(paused.cursor, 1000);
    EXPECT_FALSE(scan->lastCoverage());

    // The resume skips the walk and rebuilds the whole selection.
    auto resumed = runner();
    std::vector<double> progress;
    const PreviewReport report = resumed->run(true, [&](double value) { progress.push_back(value); });
    // The single walk report is the starting one, 1000 / 1000 × 0.85; then come the two
    // finalization values.
    EXPECT_EQ(progress, (std::vector<double>{0.85, 0.9, 1.0}));
    EXPECT_EQ(report.resourceCount, 942);
    EXPECT_EQ(stored()->stage, RecoveryStage::finalizing);

    // After a reset (another scenario was scanned) publishing is a plain save, whatever the journal says.
    resumed->reset();
    ReviewResultStore store(root_ / "Results", ReviewScope::synthetic);
    const ScanCoverage coverage{
        1000, 1000, {{"resource_unavailable", 58}}, {{"images", 1000}}, {{"title", 942}, {"keywords", 942}}};
    resumed->publish(resultOf(report, coverage), store);
    EXPECT_TRUE(fs::exists(store.resultFileURL()));
    // Still finalizing although the file now exists: after reset() the runner no longer ties a
    // publish to the recorded run.
    EXPECT_EQ(stored()->stage, RecoveryStage::finalizing);
}

TEST_F(SyntheticRecoveryRunnerTest, CancelDuringTheFinalizationPausesAtTheEndAndRemovesTheCache) {
    CancellationSource source;
    std::size_t cachedFiles = 0;
    auto scan = runner([&](const PhotoScanSnapshot& snapshot, const fs::path& root, auto cancel) {
        // Counted when the engine is called, because the cache folder is gone once the run has
        // ended. There should be one entry for each of the 942 available resources.
        cachedFiles = static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
        // Cancels after the walk and before the engine starts, so the cancellation has to be
        // noticed during finalization. The cursor is then already 1000.
        source.cancel();
        return runEngineSnapshot(host_, snapshot, root, false, std::move(cancel));
    });
    scan->slotPause = std::chrono::microseconds(0);
    EXPECT_THROW(scan->run(
                     false, [](double) {}, source.token()),
                 CancellationError);
    // Also proves that the engine closure was reached; a run cancelled earlier would leave the
    // count at 0.
    EXPECT_EQ(cachedFiles, 942u);
    const SyntheticCheckpoint paused = *stored();
    EXPECT_EQ(paused.stage, RecoveryStage::paused);
    EXPECT_EQ(paused.cursor, 1000);
}

TEST_F(SyntheticRecoveryRunnerTest, ARunThatCannotOpenChangesNothing) {
    auto scan = runner();
    // Nothing recorded: nothing to resume.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { scan->run(true, [](double) {}); }), ReviewFailure::recoveryUnavailable);
    // The refused resume must not even create a journal file.
    EXPECT_FALSE(fs::exists(journalFolder_ / SyntheticRecoveryJournal::kFileName));

    // A fresh run begins 1,000 slots; a cancel at its first report pauses it at 0.
    CancellationSource source;
    // The first report is made at cursor 0, before any batch is recorded, but the run has already
    // been entered in the journal, so there is something to pause.
    EXPECT_THROW(scan->run(
                     false, [&](double) { source.cancel(); }, source.token()),
                 CancellationError);
    const SyntheticCheckpoint first = *stored();
    EXPECT_EQ(first.selectionCount, 1000);
    EXPECT_EQ(first.stage, RecoveryStage::paused);
    EXPECT_EQ(first.cursor, 0);

    // An unfinished run blocks a fresh one.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { scan->run(false, [](double) {}); }), ReviewFailure::resumeRequired);
    EXPECT_EQ(stored(), first);

    // A damaged checkpoint blocks both.
    const fs::path file = journalFolder_ / SyntheticRecoveryJournal::kFileName;
    // The temporary stream is closed at the end of this statement, so the damaged text is on disk
    // before the next run reads it.
    std::ofstream(file, std::ios::trunc) << "damaged";
    EXPECT_EQ(failureOf<ReviewFailure>([&] { scan->run(true, [](double) {}); }), ReviewFailure::recoveryInvalid);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { scan->run(false, [](double) {}); }), ReviewFailure::recoveryInvalid);

    // A completed run is replaced by a new one.
    fs::remove(file);
    SyntheticRecoveryJournal journal(journalFolder_);
    // Builds a completed run directly in the journal, without walking or calling the engine: 25
    // slots begun, the cursor moved from 0 to 25, then finalized with a publication step that does
    // nothing.
    const RecoveryLease done = journal.begin(25).lease();
    journal.advance(done, 0, 25);
    journal.finalize(done, [] {});
    CancellationSource again;
    EXPECT_THROW(scan->run(
                     false, [&](double) { again.cancel(); }, again.token()),
                 CancellationError);
    // Two signs that the completed run was replaced and not continued: a new run ID, and a
    // selection of 1,000 instead of 25.
    EXPECT_NE(stored()->runID, done.runID);
    EXPECT_EQ(stored()->selectionCount, 1000);
}

TEST(SyntheticRecoveryRunnerSlots, ContentAndDigestsOfTheSlots) {
    EXPECT_EQ(SyntheticRecoveryRunner::resourceContent(0), "same synthetic resource");
    EXPECT_EQ(SyntheticRecoveryRunner::resourceContent(2), "different synthetic resource 2");
    EXPECT_EQ(hexLower(*SyntheticRecoveryRunner::resourceDigest(0)), kSameDigest);
    EXPECT_EQ(hexLower(*SyntheticRecoveryRunner::resourceDigest(1)), kSameDigest);
    EXPECT_EQ(hexLower(*SyntheticRecoveryRunner::resourceDigest(999)), kSlot999Digest);
    // An unavailable slot gives an empty digest, not an error. The last value follows the same
    // step of 17: 16 + 116 × 17 = 1988. It also shows that slots beyond the 1,000 of a normal run
    // are accepted.
    for (std::int64_t slot : {16, 33, 50, 1988}) {
        EXPECT_FALSE(SyntheticRecoveryRunner::resourceDigest(slot)) << slot;
    }
    EXPECT_TRUE(SyntheticRecoveryRunner::resourceDigest(17));
    // The nearest values outside the accepted range, 0 to 1999. These throw, which keeps a wrong
    // slot number apart from a slot that is merely unavailable.
    for (std::int64_t slot : {-1, 2000}) {
        EXPECT_EQ(failureOf<ReviewFailure>([&] { SyntheticRecoveryRunner::resourceDigest(slot); }),
                  ReviewFailure::engineRejected)
            << slot;
    }
}

}  // namespace
}  // namespace lumasift
