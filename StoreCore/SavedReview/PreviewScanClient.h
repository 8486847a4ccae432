#pragma once
// The scan back end that the review model drives. The model never reads a library itself: it asks its
// one client to scan (or to resume an unfinished synthetic run), shows the client's coverage, takes over
// the client's native catalog, reads the client's recovery checkpoint, publishes each finished result
// through the client, and asks the client to release its catalog when it shuts down.
//
// Threads: the long-running requirements (scan, resumeScan) are blocking calls, made from a worker
// thread and cancelled through the token they take; the progress closure is called synchronously on the
// scanning thread. publish is called on a worker for the library scopes, whose results can hold a whole
// library, and on the model's thread otherwise; the other requirements are called on the model's thread.
// What a client returns or throws is the caller's to carry to the main thread.
// Errors: a scan throws its client's Failure<E>, Failure<ReviewFailure> or CancellationError; publish
// throws the saved review store's errors, or Failure<ScanRecoveryError>(publicationIncomplete) when the
// result was stored but the client's run could not be marked complete.
//
// Defaults, for the clients that keep no resumable run: no checkpoint, a resume that fails with
// recoveryUnavailable, a publish that is the store's save, and a release that closes catalog().
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/concurrency/Cancellation.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/SyntheticCheckpoint.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

// What a scan throws when the client refuses to scan until the user has done something no new scan can do
// for them: the scan fails as any other error does (engineRejected), but its status is this notice, an
// English text for the localization with its values composed in, saying what is wrong and what to do.
class ScanRefusedError : public std::runtime_error {
public:
    explicit ScanRefusedError(const std::string& notice) : std::runtime_error(notice) {}
    std::string_view notice() const noexcept { return what(); }
};

class PreviewScanClient {
public:
    // Takes a fraction in [0, 1]; may be called any number of times.
    using Progress = std::function<void(double fraction)>;

    virtual ~PreviewScanClient() = default;

    // 1. A validated report of a whole scan; library clients ignore the scenario.
    virtual PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                               concurrency::CancellationToken cancel = {}) = 0;
    // 2. The coverage to publish beside a finished report.
    virtual ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const = 0;
    // 3. The native catalog of the last finished scan, or none.
    virtual std::shared_ptr<NativeReviewCatalog> catalog() const = 0;
    // 4. Closes and drops the client's catalog; does nothing without one. Never fails.
    virtual void releaseCatalog() {
        if (std::shared_ptr<NativeReviewCatalog> held = catalog()) held->close();
    }
    // 5. The checkpoint of an unfinished synthetic run, or none.
    virtual std::optional<SyntheticCheckpoint> loadRecoveryCheckpoint() { return std::nullopt; }
    // 6. Resumes the unfinished synthetic selection.
    virtual PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel = {}) {
        (void)progress;
        (void)cancel;
        throw Failure<ReviewFailure>(ReviewFailure::recoveryUnavailable);
    }
    // 7. Stores a finished result.
    virtual void publish(const SavedReviewResult& result, ReviewResultStore& store) { store.save(result); }
    // 8. Whether the library scanned is gone from its folder or was replaced there by another one, or Photos
    // access to it was turned off, as it stands now: a libraryMissing, libraryReplaced or libraryAccessOff
    // cause naming the folder, or none. Blocking (it looks at the library's files): called on a worker, after
    // a step failed, and only when tellsLibraryCause().
    virtual bool tellsLibraryCause() const noexcept { return false; }
    virtual std::optional<StoreFileCause> libraryCause() const { return std::nullopt; }
    // 9. The command that turns Photos access to the library back on, as the access screen shows it, for a
    // libraryAccessOff cause; empty when there is none (and then that cause gets no line).
    virtual std::string libraryAccessCommand() const { return {}; }
    // 10. Whether Photos access to the library is limited to selected photos now, which adding to an album
    // may not do. Blocking: called on a worker, after an album step failed, and only when tellsLibraryCause().
    virtual bool libraryAccessLimited() const { return false; }
};

}  // namespace lumasift
