#pragma once
// IsolatedReadOnlyQAClient: the scan client of an isolated read-only QA run. It runs the wrapped library
// scan client (which must read through the isolated source; this is not checked) and accepts the report
// only when, after the scan, the source still verifies and every one of the six locked assets was read
// and matched, the report counts six resources and six assets, the coverage selected and visited six and
// nothing was skipped. Only an accepted scan exposes the wrapped client's native catalog; a refused or
// failed scan closes it.
//
// Threads: scan() blocks its worker thread like the wrapped client's; the acceptance flag is behind a
// mutex, so catalog() may be read from another thread at any time.
// Errors: scan() passes on the wrapped scan's error and the source's revalidation error unchanged, and
// throws Failure<ReviewFailure>(engineRejected) for wrong counts or skips.
#include <memory>
#include <mutex>

#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/IsolatedQA/IsolatedReadOnlyQASource.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"

namespace lumasift {

class IsolatedReadOnlyQAClient final : public PreviewScanClient {
public:
    // base: the library scan client; its coverage() is its current coverage whatever the arguments.
    IsolatedReadOnlyQAClient(std::shared_ptr<PreviewScanClient> base, std::shared_ptr<IsolatedReadOnlyQASource> source);

    bool accepted() const;

    // The scenario is ignored; only the progress closure reaches the wrapped scan.
    PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel = {}) override;
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const override;
    // The wrapped client's catalog while the last scan stands accepted; otherwise none.
    std::shared_ptr<NativeReviewCatalog> catalog() const override;
    // Withdraws the acceptance, then closes and drops the wrapped client's catalog.
    void releaseCatalog() override;

private:
    void closeBaseCatalog() noexcept;

    std::shared_ptr<PreviewScanClient> base_;
    std::shared_ptr<IsolatedReadOnlyQASource> source_;

    mutable std::mutex mutex_;  // guards accepted_
    bool accepted_ = false;
};

}  // namespace lumasift
