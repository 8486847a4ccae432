#pragma once
// The scan back end that the review model drives. The model never reads a library itself: it asks its
// one client to scan, shows the client's coverage, takes over the client's native catalog and asks the
// client to release that catalog when it shuts down.
//
// Threads: the long-running requirements (scan, releaseCatalog, resumeScan) are blocking calls, made
// from a worker thread and cancelled through the token they take; the progress closure is called
// synchronously on the scanning thread. What a client returns or throws is the caller's to carry to the main thread.
// Errors: a scan throws its client's Failure<E>, Failure<ReviewFailure> or CancellationError.
//
// The saved-review requirements (recovery checkpoint, publishing a result) join this interface with the
// saved review store; the resumable fixture client is the only one that overrides them.
#include <functional>
#include <memory>

#include "platform/concurrency/Cancellation.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

class NativeReviewCatalog;

class PreviewScanClient {
public:
    // Takes a fraction in [0, 1]; may be called any number of times.
    using Progress = std::function<void(double fraction)>;

    virtual ~PreviewScanClient() = default;

    // A validated report of a whole scan; library clients ignore the scenario.
    virtual PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                               concurrency::CancellationToken cancel = {}) = 0;
    // The coverage to publish beside a finished report.
    virtual ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const = 0;
    // The native catalog of the last finished scan, or none.
    virtual std::shared_ptr<NativeReviewCatalog> catalog() const = 0;
    // Closes and drops the client's catalog; does nothing without one. Never fails.
    virtual void releaseCatalog() = 0;
    // Only the resumable fixture client resumes; every other client has nothing to resume.
    virtual PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel = {}) {
        (void)progress;
        (void)cancel;
        throw Failure<ReviewFailure>(ReviewFailure::recoveryUnavailable);
    }
};

}  // namespace lumasift
