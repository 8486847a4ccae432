#pragma once
// The resumable synthetic scan behind the fixture scenario largeResumable: a selection of 1,000 synthetic
// slots walked in batches of 25 (2 ms a slot), each batch recorded in the recovery journal; at the end the
// whole selection is rebuilt as cache files below Application Support ("LumasiftReviewFixtures/
// RecoveryCache-<UUID>", removed on every way out), the engine runs once over it, and the validated report
// is handed back. Its result is published into the saved review store exactly once, inside the journal's
// lock, which also marks the run complete.
//
// Slot s is unavailable when s + 1 is a multiple of 17; slots 0 and 1 hold the same bytes, every other
// slot its own. A cancelled or failed attempt leaves the journal paused at its last recorded batch; a
// resume, in this or a later process, goes on from there. A resume in another runner or process retires
// this runner's attempt, whose next journal step then fails.
//
// Threads: run is a blocking call for a worker thread; the cancellation handler pauses the journal on
// whichever thread cancels, at once, before the walk notices. publish and reset are called on the owner's
// thread; the runner's own fields are guarded by a mutex that is never held across a journal call, the
// engine or a callback.
// Errors of run: CancellationError; Failure<ReviewFailure> (resumeRequired, recoveryUnavailable,
// recoveryInvalid when the run cannot open; recoveryUnavailable when its attempt went stale; engineRejected
// for a report that fails validation or counts the wrong resources); the engine's and file system's
// errors unchanged. publish throws Failure<ScanRecoveryError>(invalid) for a result that is not the
// accepted run's, and the journal's and store's errors, keeping the lease for a retry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/core/Bytes.h"
#include "platform/core/Crypto.h"
#include "StoreCore/Recovery/SyntheticRecoveryJournal.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

class SyntheticRecoveryRunner final {
public:
    using Progress = PreviewScanClient::Progress;
    // One snapshot run of the engine: the snapshot, its cache root, the caller's cancellation; the reply
    // object as the engine gave it.
    using EngineRun = std::function<json::Json(const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                                               concurrency::CancellationToken cancel)>;

    static constexpr std::int64_t kSelectionCount = 1000;
    static constexpr std::int64_t kLargestSlot = 1999;
    // Below Application Support.
    static constexpr const char* kFixturesFolder = "LumasiftReviewFixtures";
    static constexpr const char* kJournalFolder = "Recovery-v1";
    static constexpr const char* kCachePrefix = "RecoveryCache-";

    // The journal lives in folder, or else in Application Support/LumasiftReviewFixtures/Recovery-v1;
    // engine defaults to the bundled engine helper without a library selection. Touches no file.
    explicit SyntheticRecoveryRunner(std::optional<std::filesystem::path> folder = std::nullopt, EngineRun engine = {});
    SyntheticRecoveryRunner(const SyntheticRecoveryRunner&) = delete;
    SyntheticRecoveryRunner& operator=(const SyntheticRecoveryRunner&) = delete;

    SyntheticRecoveryJournal& journal() { return journal_; }
    std::optional<ScanCoverage> lastCoverage() const;
    // Forgets the accepted run, so that the next publish is a plain save.
    void reset();

    // Runs a new selection of 1,000 slots, or resumes the recorded one, to its validated report.
    PreviewReport run(bool resume, const Progress& progress, concurrency::CancellationToken cancel = {});
    // Saves result; the accepted run's result is saved inside the journal's finalize.
    void publish(const SavedReviewResult& result, ReviewResultStore& store);

    static std::string resourceContent(std::int64_t slot);
    // Nothing for an unavailable slot; Failure<ReviewFailure>(engineRejected) outside 0...1999.
    static std::optional<crypto::Digest> resourceDigest(std::int64_t slot);

    // The pause after each slot of the walk; tests only shorten it.
    std::chrono::microseconds slotPause{2000};

private:
    PreviewReport finalizeRun(const RecoveryLease& lease, std::int64_t count, const Progress& progress,
                              const concurrency::CancellationToken& cancel);
    void clearIfActive(const RecoveryLease& lease);

    SyntheticRecoveryJournal journal_;
    EngineRun engine_;
    mutable std::mutex fieldsMutex_;
    std::optional<RecoveryLease> publicationLease_;
    std::optional<std::string> activeAttemptID_;
    std::optional<ScanCoverage> lastCoverage_;
};

}  // namespace lumasift
