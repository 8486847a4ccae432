/*
 * Tests the engine twice with the same two-resource snapshot: first with a true copy of an
 * original on disk, then with that copy overwritten. The first run must return a cautious pair and
 * the second must be refused, so the order of the steps is the test itself. The snapshot is never
 * rebuilt in between, which is what makes its declared digest stale.
 */
#include "Lumasift_Direct/Bounded/ControlledCopyGuard.h"

#include "Lumasift_Direct/Fixture/FixtureFiles.h"
#include "platform/core/Failure.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace {

namespace fs = std::filesystem;

// Removes the controlled copy on every way out once it exists; a removal error never replaces the outcome.
struct CopyRemoval {
    fs::path copy;
    ~CopyRemoval() {
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor that may run during another exception.
        std::error_code ignored;
        fs::remove(copy, ignored);
    }
};

bool isCautiousExactPair(const PreviewReport& report) {
    if (report.exactResourceGroups.size() != 1) return false;
    const PreviewDecision& decision = report.exactResourceGroups.front().decision;
    return decision.risk == "unknown" && decision.recommended_action == "keep_both" && !decision.can_auto_queue;
}

}  // namespace

PhotoScanSnapshot ControlledCopyGuard::guardSnapshot(const PhotoResourceSnapshot& first) {
    // Only the asset identifier and the cache path differ from the first resource; equal digest
    // and size are what make the two an exact pair.
    PhotoResourceSnapshot controlled;
    controlled.assetID = std::string(kControlledAssetID);
    controlled.resourceID = first.resourceID;
    controlled.cachePath = std::string(kCopyName);
    controlled.sha256 = first.sha256;
    controlled.byteCount = first.byteCount;
    controlled.metadata = first.metadata;
    return PhotoScanSnapshot({first, std::move(controlled)});
}

std::string ControlledCopyGuard::run(const std::vector<PhotoResourceSnapshot>& resources, const fs::path& cacheFolder,
                                     const EngineRun& engine, concurrency::CancellationToken cancel) {
    if (resources.empty()) return std::string(kNotExercised);

    const PhotoResourceSnapshot& first = resources.front();
    const fs::path copy = cacheFolder / kCopyName;
    // Refuses to replace anything already at the copy's name, so nothing but our own copy is ever removed.
    fs::copy_file(cacheFolder / first.cachePath, copy, fs::copy_options::none);
    // Created after the copy succeeded, so a file that was already there and made the copy fail is
    // left alone.
    CopyRemoval removal{copy};

    const PhotoScanSnapshot snapshot = guardSnapshot(first);
    const PreviewReport report = previewReportFromJson(engine(snapshot, cacheFolder, cancel));
    report.validate();
    if (!isCautiousExactPair(report)) {
        fail(ReviewFailure::engineRejected, "the controlled copy was not one cautious exact group");
    }

    overwriteFile(copy, asBytes(kChangedContent));
    try {
        engine(snapshot, cacheFolder, cancel);
    } catch (const Failure<ReviewFailure>& failure) {
        // Only a rejection passes. A timeout or a missing helper also fails the run but proves
        // nothing about the changed bytes, so it goes on to the caller.
        if (failure.code() == ReviewFailure::engineRejected) return std::string(kPassed);
        throw;
    }
    // Stands outside the try block; inside it, this engineRejected would be caught above and
    // returned as a pass.
    fail(ReviewFailure::engineRejected, "the engine accepted a changed cached file");
}

}  // namespace lumasift
