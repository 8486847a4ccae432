/*
 * Puts an acceptance flag between callers and the catalog of the wrapped scan client. scan lowers
 * the flag, runs the wrapped scan, has the source revalidate, compares the counts and raises the
 * flag as its last step. catalog answers from the wrapped client only while the flag is up, and
 * releaseCatalog lowers it again.
 */
#include "StoreCore/IsolatedQA/IsolatedReadOnlyQAClient.h"

namespace lumasift {

IsolatedReadOnlyQAClient::IsolatedReadOnlyQAClient(std::shared_ptr<PreviewScanClient> base,
                                                   std::shared_ptr<IsolatedReadOnlyQASource> source)
    : base_(std::move(base)), source_(std::move(source)) {}

bool IsolatedReadOnlyQAClient::accepted() const {
    std::lock_guard guard(mutex_);
    return accepted_;
}

// Called while an error is on its way out, so it must not throw a second one; noexcept would end
// the process instead. Without a catalog it does nothing.
void IsolatedReadOnlyQAClient::closeBaseCatalog() noexcept {
    // The wrapped client keeps its reference; a closed catalog no longer validates any handle.
    if (std::shared_ptr<NativeReviewCatalog> held = base_->catalog()) held->close();
}

PreviewReport IsolatedReadOnlyQAClient::scan(FixtureScenario scenario, const Progress& progress,
                                             concurrency::CancellationToken cancel) {
    {
        std::lock_guard guard(mutex_);
        // Lowered before the scan starts, so an earlier acceptance does not expose a catalog while
        // the new scan runs. The mutex is not held during the scan, and readers of the flag need
        // not wait for it.
        accepted_ = false;
    }
    PreviewReport report;
    try {
        report = base_->scan(scenario, progress, std::move(cancel));
    } catch (...) {
        closeBaseCatalog();
        throw;
    }
    const ScanCoverage coverage = base_->coverage(report, scenario);
    try {
        source_->revalidate();
    } catch (...) {
        closeBaseCatalog();
        throw;
    }
    constexpr std::int64_t kCount = ReadOnlyQACorpus::kAssetCount;
    const auto locked = source_->locked();
    const auto checked = source_->checked();
    // Equal sizes plus every checked ID being locked make the two sets equal, as neither can hold
    // an ID twice.
    bool everyLockedAssetRead = static_cast<std::int64_t>(checked.size()) == kCount && checked.size() == locked.size();
    for (const auto& id : checked) everyLockedAssetRead = everyLockedAssetRead && locked.contains(id);
    if (!everyLockedAssetRead || report.resourceCount != kCount || report.assetCount != kCount ||
        coverage.selectionCount != kCount || coverage.visitedCount != kCount || coverage.skippedTotal() != 0) {
        closeBaseCatalog();
        throw Failure<ReviewFailure>(ReviewFailure::engineRejected, "isolated scan did not read exactly the corpus");
    }
    std::lock_guard guard(mutex_);
    accepted_ = true;
    return report;
}

ScanCoverage IsolatedReadOnlyQAClient::coverage(const PreviewReport& report, FixtureScenario scenario) const {
    return base_->coverage(report, scenario);
}

std::shared_ptr<NativeReviewCatalog> IsolatedReadOnlyQAClient::catalog() const {
    {
        // The lock covers the flag alone and is released before the wrapped client is called.
        std::lock_guard guard(mutex_);
        if (!accepted_) return nullptr;
    }
    return base_->catalog();
}

void IsolatedReadOnlyQAClient::releaseCatalog() {
    {
        std::lock_guard guard(mutex_);
        // Lowered first, so that a catalog() call starting after this gets null and not a catalog
        // about to be dropped.
        accepted_ = false;
    }
    base_->releaseCatalog();
}

}  // namespace lumasift
