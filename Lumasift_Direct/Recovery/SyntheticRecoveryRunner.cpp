/*
 * Runs a resumable scan over made-up slots and hands its accepted result to a store. The run first
 * walks the slots in batches, recording each batch in the journal under the attempt's lease, then
 * rebuilds the whole selection as files and gives them to the engine. Success leaves a lease and a
 * coverage behind, and publish uses both to finalize the journal around the save. The attempt ID
 * held under the fields mutex tells an overlapping run in the same object that it was superseded,
 * while the journal's lease checks do so for other holders.
 */
#include "Lumasift_Direct/Recovery/SyntheticRecoveryRunner.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "platform/concurrency/Compute.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace fs = std::filesystem;
using concurrency::CancellationToken;

namespace {

constexpr double kWalkShare = 0.85;
constexpr double kCachedProgress = 0.9;

bool unavailable(std::int64_t slot) { return (slot + 1) % SyntheticCheckpoint::kUnavailableEvery == 0; }

// Maps the cursor onto the first 0.85 of the progress range: 500 of 1000 slots gives 0.425. The
// count must be positive, as it is the divisor.
double walked(std::int64_t cursor, std::int64_t count) {
    return static_cast<double>(cursor) / static_cast<double>(count) * kWalkShare;
}

// Sleeps for pause unless cancel fires first.
void pace(std::chrono::microseconds pause, const CancellationToken& cancel) {
    if (pause.count() <= 0) return;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up goes back to waiting and only the timeout
    // or a stop request ends the wait. Neither throws, so the caller has to check the token
    // afterwards.
    never.wait_for(lock, cancel, pause, [] { return false; });
}

// Removes the folder and everything in it; a clean-up never fails the scan.
struct FolderRemoval {
    fs::path folder;
    ~FolderRemoval() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Creates the file (an existing one is an error, a link is never followed) and writes bytes.
void writeNewFile(const fs::path& path, std::string_view bytes) {
    UniqueFd handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!handle.valid()) throw std::system_error(errno, std::generic_category(), "cannot create a synthetic resource");
    handle.write(asBytes(bytes));
}

// The integer division counts the slots that unavailable() rejects: with a count of 1000 and every
// 17th slot missing it gives 58, the last being slot 985. Title and keywords are reported as
// unknown once per resource.
ScanCoverage coverageOf(std::int64_t count, std::int64_t resources) {
    ScanCoverage coverage;
    coverage.selectionCount = count;
    coverage.visitedCount = count;
    coverage.skipped = {{"resource_unavailable", count / SyntheticCheckpoint::kUnavailableEvery}};
    coverage.observedTypes = {{"images", count}};
    coverage.unknownMetadata = {{"title", resources}, {"keywords", resources}};
    return coverage;
}

// The failure of a run that could not open its attempt.
[[noreturn]] void failOpening(const std::exception_ptr& error) {
    // Rethrowing lets the handlers sort the error by type. A fail() inside one handler leaves the
    // function and is not caught by the catch-all beside it.
    try {
        std::rethrow_exception(error);
    } catch (const Failure<ScanRecoveryError>& failure) {
        if (failure.code() == ScanRecoveryError::unavailable) fail(ReviewFailure::recoveryUnavailable);
        if (failure.code() == ScanRecoveryError::resumeRequired) fail(ReviewFailure::resumeRequired);
        fail(ReviewFailure::recoveryInvalid);
    } catch (...) {
        rethrowProgrammingError();
        // A damaged or refused checkpoint file, or the file system's own error.
        fail(ReviewFailure::recoveryInvalid);
    }
}

}  // namespace

SyntheticRecoveryRunner::SyntheticRecoveryRunner(std::optional<fs::path> folder, EngineRun engine)
    : journal_(folder ? *folder : paths::applicationSupport() / kFixturesFolder / kJournalFolder),
      engine_(std::move(engine)) {
    if (!engine_) {
        engine_ = [](const PhotoScanSnapshot& snapshot, const fs::path& cacheRoot, CancellationToken cancel) {
            return runEngineSnapshot(EngineHost::standard(), snapshot, cacheRoot, false, std::move(cancel));
        };
    }
}

std::optional<ScanCoverage> SyntheticRecoveryRunner::lastCoverage() const {
    std::lock_guard guard(fieldsMutex_);
    return lastCoverage_;
}

void SyntheticRecoveryRunner::reset() {
    std::lock_guard guard(fieldsMutex_);
    publicationLease_.reset();
    activeAttemptID_.reset();
    lastCoverage_.reset();
}

std::string SyntheticRecoveryRunner::resourceContent(std::int64_t slot) {
    if (slot == 0 || slot == 1) return "same synthetic resource";
    return "different synthetic resource " + std::to_string(slot);
}

std::optional<crypto::Digest> SyntheticRecoveryRunner::resourceDigest(std::int64_t slot) {
    // The range is checked before availability, because slot -1 would otherwise pass as an
    // unavailable slot: (-1 + 1) % 17 is 0.
    if (slot < 0 || slot > kLargestSlot) fail(ReviewFailure::engineRejected, "slot out of range");
    if (unavailable(slot)) return std::nullopt;
    const std::string content = resourceContent(slot);
    if (content.empty()) fail(ReviewFailure::engineRejected, "empty synthetic resource");
    return crypto::sha256(content);
}

void SyntheticRecoveryRunner::clearIfActive(const RecoveryLease& lease) {
    // The comparison and the clearing share one hold of the lock, so a newer run cannot store its
    // attempt between them.
    std::lock_guard guard(fieldsMutex_);
    // A run that was superseded leaves the newer run's state alone.
    if (activeAttemptID_ != lease.attemptID) return;
    publicationLease_.reset();
    activeAttemptID_.reset();
    lastCoverage_.reset();
}

PreviewReport SyntheticRecoveryRunner::run(bool resume, const Progress& progress, CancellationToken cancel) {
    concurrency::throwIfCancelled(cancel);
    // Dropped before the journal is opened, so a run that fails to open leaves no earlier lease
    // for publish to use.
    reset();

    SyntheticCheckpoint opened;
    try {
        opened = resume ? journal_.resume() : journal_.begin(kSelectionCount);
    } catch (...) {
        failOpening(std::current_exception());
    }
    const RecoveryLease lease = opened.lease();
    {
        std::lock_guard guard(fieldsMutex_);
        activeAttemptID_ = lease.attemptID;
    }
    const std::int64_t count = opened.selectionCount;

    // The lease is captured by value, so a pause moved to the compute pool works on its own copy.
    auto pauseQuietly = [this, lease] {
        try {
            journal_.pause(lease);
        } catch (...) {
            rethrowProgrammingError();
        }
    };
    // The pause a cancellation from the main thread handed to the compute pool; set only by the
    // cancellation's callback, read once its registration has ended.
    concurrency::Joinable<void> pausedOffMain;
    try {
        // The journal records the pause the moment the attempt is cancelled, before the walk notices; a
        // lease that is already stale fails quietly. The main thread waits for no journal lock: its
        // cancellation has the pause made on the compute pool, and the walk joins it before it ends.
        concurrency::CancelRegistration pauseOnCancel = concurrency::onCancel(cancel, [&pausedOffMain, pauseQuietly] {
            if (concurrency::isMarkedMainThread()) {
                pausedOffMain = concurrency::startJoinable(pauseQuietly);
            } else {
                pauseQuietly();
            }
        });
        progress(walked(opened.cursor, count));
        for (std::int64_t from = opened.cursor; from < count; from += SyntheticCheckpoint::kBatchSize) {
            const std::int64_t to = std::min(count, from + SyntheticCheckpoint::kBatchSize);
            for (std::int64_t slot = from; slot < to; ++slot) {
                concurrency::throwIfCancelled(cancel);
                // The digest is not kept. Nothing but the cursor carries over from the walk, since
                // finalizeRun rebuilds the contents from the slot numbers, and that is why a
                // resume can skip the batches already recorded.
                resourceDigest(slot);
                pace(slotPause, cancel);
            }
            // pace() returns early on a cancellation without throwing, so the batch's last slot
            // needs this check before the batch is recorded.
            concurrency::throwIfCancelled(cancel);
            // Recorded before it is reported, so the progress shown does not run ahead of what a
            // resume would find.
            journal_.advance(lease, from, to);
            progress(walked(to, count));
        }
        // Still inside the scope of pauseOnCancel, so a cancellation during the engine's run
        // pauses the journal too.
        return finalizeRun(lease, count, progress, cancel);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        clearIfActive(lease);
        // Only a programming error leaves the pause; it is raised here rather than lost with the piece.
        if (pausedOffMain.valid()) pausedOffMain.get();
        // Covers failures that were not cancellations, for which no callback has paused the
        // attempt.
        pauseQuietly();
        // A step that lost a race with the cancellation (its attempt already paused) is a cancellation too.
        if (cancel.stop_requested()) throw CancellationError();
        // Only the journal's own failures are translated; every other error passes through
        // unchanged.
        try {
            std::rethrow_exception(error);
        } catch (const Failure<ScanRecoveryError>&) {
            fail(ReviewFailure::recoveryUnavailable);
        }
    }
}

// Builds the cache for the full selection, wherever the walk resumed, and runs the engine over it.
// The lease is checked before the engine starts, to spare a retired attempt the work, and again
// afterwards, because the attempt may have been retired meanwhile.
PreviewReport SyntheticRecoveryRunner::finalizeRun(const RecoveryLease& lease, std::int64_t count,
                                                   const Progress& progress, const CancellationToken& cancel) {
    const fs::path cache = paths::applicationSupport() / kFixturesFolder / (kCachePrefix + newUuid());
    if (!paths::makeDirectories(cache, 0700)) {
        // Copied at once, since setting up the removal may change errno.
        const int error = errno;
        // A half-made folder is ours too.
        FolderRemoval removal{cache};
        throw std::system_error(error, std::generic_category(), "cannot create the recovery cache");
    }
    FolderRemoval removal{cache};

    std::vector<PhotoResourceSnapshot> records;
    records.reserve(static_cast<std::size_t>(count));
    const PhotoSafetyMetadata metadata = syntheticSafetyMetadata(1280, 960);
    for (std::int64_t slot = 0; slot < count; ++slot) {
        // Unavailable slots leave gaps in the numbering: SYNTHETIC-15 is followed by SYNTHETIC-17.
        if (unavailable(slot)) continue;
        concurrency::throwIfCancelled(cancel);
        const std::string content = resourceContent(slot);
        PhotoResourceSnapshot record;
        record.assetID = "SYNTHETIC-" + std::to_string(slot);
        record.resourceID = "original";
        record.cachePath = "synthetic-" + std::to_string(slot) + ".bin";
        writeNewFile(cache / record.cachePath, content);
        record.sha256 = sha256DigestHex(content);
        record.byteCount = static_cast<std::int64_t>(content.size());
        record.metadata = metadata;
        records.push_back(std::move(record));
    }
    journal_.checkLease(lease);
    progress(kCachedProgress);

    const PhotoScanSnapshot snapshot(std::move(records));
    PreviewReport report = previewReportFromJson(engine_(snapshot, cache, cancel));
    report.validate();

    concurrency::throwIfCancelled(cancel);
    journal_.checkLease(lease);
    {
        // The attempt check and the storing of coverage and lease form one step, so a superseded
        // run cannot overwrite a newer one's fields. A failure here releases the lock while
        // unwinding, before run's handler takes it again in clearIfActive.
        std::lock_guard guard(fieldsMutex_);
        if (activeAttemptID_ != lease.attemptID) fail(ReviewFailure::recoveryUnavailable, "the run was taken over");
        // With 1000 slots and 58 unavailable, the engine has to report 942 resources.
        if (report.resourceCount != count - count / SyntheticCheckpoint::kUnavailableEvery) {
            fail(ReviewFailure::engineRejected, "resource count");
        }
        lastCoverage_ = coverageOf(count, report.resourceCount);
        publicationLease_ = lease;
    }
    progress(1.0);
    return report;
}

// Works on copies of the fields, so the mutex is free during the journal call and the save. If
// either throws, the lease stays in place; after a success it is gone, and a further publish is a
// plain save.
void SyntheticRecoveryRunner::publish(const SavedReviewResult& result, ReviewResultStore& store) {
    std::optional<RecoveryLease> lease;
    std::optional<ScanCoverage> coverage;
    {
        std::lock_guard guard(fieldsMutex_);
        lease = publicationLease_;
        coverage = lastCoverage_;
    }
    if (!lease) {
        store.save(result);
        return;
    }
    if (result.scope != ReviewScope::synthetic || !coverage ||
        result.coverage.selectionCount != coverage->selectionCount) {
        fail(ScanRecoveryError::invalid, "not the accepted synthetic result");
    }
    journal_.finalize(*lease, [&] { store.save(result); });
    std::lock_guard guard(fieldsMutex_);
    // Compared first, because a run started during the save may have put its own lease here.
    if (publicationLease_ == lease) publicationLease_.reset();
}

}  // namespace lumasift
