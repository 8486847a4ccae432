/*
 * Builds a review session from a checked bundle of stores, hooks and clients, and takes it through
 * a shutdown that happens once. The bundle's constructor rejects mismatched pieces before a
 * session exists; the session then moves them into its review model, with the scan client wrapped
 * in an adapter. On shutdown the state flag admits the first caller only, and a single coroutine
 * drains the model before it runs the clean-up hook. Callers of shutdown() all wait on that one
 * task through its stored handle.
 */
#include "Lumasift_Direct/App/CustomerReviewSession.h"

#include <utility>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::TaskHandle;

namespace {

// Forwards every requirement to the session's scan client; only the catalog may come from the
// session's own closure instead.
class CustomerScanAdapter final : public PreviewScanClient {
public:
    // `base` is not null here: CustomerReviewDependencies refuses to be built without a scan
    // client, so the forwarding methods call it unchecked.
    CustomerScanAdapter(std::shared_ptr<PreviewScanClient> base, CustomerReviewDependencies::MetadataCatalog catalog)
        : base_(std::move(base)), catalog_(std::move(catalog)) {}

    PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel) override {
        return base_->scan(scenario, progress, cancel);
    }
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const override {
        return base_->coverage(report, scenario);
    }
    // The closure is asked again on every call, and its answer is final: if it returns null, that
    // null is handed on and the base client's catalog is not tried.
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return catalog_ ? catalog_() : base_->catalog(); }
    // Reaches the base client even when the catalog came from the closure; the adapter keeps no
    // catalog of its own to let go.
    void releaseCatalog() override { base_->releaseCatalog(); }
    std::optional<SyntheticCheckpoint> loadRecoveryCheckpoint() override { return base_->loadRecoveryCheckpoint(); }
    PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel) override {
        return base_->resumeScan(progress, cancel);
    }
    void publish(const SavedReviewResult& result, ReviewResultStore& store) override { base_->publish(result, store); }
    bool tellsLibraryCause() const noexcept override { return base_->tellsLibraryCause(); }
    std::optional<StoreFileCause> libraryCause() const override { return base_->libraryCause(); }
    std::string libraryAccessCommand() const override { return base_->libraryAccessCommand(); }
    bool libraryAccessLimited() const override { return base_->libraryAccessLimited(); }

private:
    std::shared_ptr<PreviewScanClient> base_;
    CustomerReviewDependencies::MetadataCatalog catalog_;
};

// Takes the handle by value, so the waiting coroutine owns its copy and does not depend on the
// session's member. Each shutdown() call gets its own waiter, all joined to the same task.
MainTask<void> awaitShutdown(TaskContext, TaskHandle task) { co_await task.join(); }

}  // namespace

CustomerReviewDependencies::CustomerReviewDependencies(CustomerReviewDataMode mode,
                                                       std::shared_ptr<ReviewResultStore> resultStore,
                                                       std::shared_ptr<TrialDecisionStore> trialStore, Hook shutdownBegan,
                                                       Hook shutdownDrained, std::shared_ptr<PreviewScanClient> scanClient,
                                                       std::optional<std::string> nativeActionContext,
                                                       std::shared_ptr<AlbumSelectionProvider> albumProvider,
                                                       MetadataCatalog metadataCatalog)
    : mode(mode),
      resultStore(std::move(resultStore)),
      trialStore(std::move(trialStore)),
      shutdownBegan(std::move(shutdownBegan)),
      shutdownDrained(std::move(shutdownDrained)),
      scanClient(std::move(scanClient)),
      nativeActionContext(std::move(nativeActionContext)),
      albumProvider(std::move(albumProvider)),
      metadataCatalog(std::move(metadataCatalog)) {
    const ReviewScope scope = reviewScope(mode);
    // `this->` matters: the parameters of the same names were moved from in the initializer list,
    // so testing them would find empty pointers. The null checks come first because the scope
    // comparisons dereference both stores.
    bool valid = this->resultStore && this->trialStore && this->scanClient && this->resultStore->scope() == scope &&
                 this->trialStore->scope() == scope;
    // A context brings its own conditions, and its absence rules out an album provider. For
    // example, fixtureTest with no context and no provider passes this step, the same with a
    // provider fails, and isolatedPhotosReadOnly with any context fails.
    if (this->nativeActionContext) {
        valid = valid && mode != CustomerReviewDataMode::isolatedPhotosReadOnly &&
                isValidToken(*this->nativeActionContext);
    } else {
        valid = valid && !this->albumProvider;
    }
    if (!valid) fail(CustomerDependencyError::scopeMismatch);
}

CustomerReviewDependencies CustomerReviewDependencies::make(CustomerReviewDataMode mode, const std::filesystem::path& root,
                                                            std::shared_ptr<PreviewScanClient> scanClient,
                                                            MetadataCatalog metadataCatalog,
                                                            std::optional<std::string> nativeActionContext,
                                                            std::shared_ptr<AlbumSelectionProvider> albumProvider,
                                                            Hook shutdownBegan, Hook shutdownDrained) {
    const ReviewScope scope = reviewScope(mode);
    // One scope value, derived from the mode, goes to both stores, so they cannot be given
    // different ones here. The constructor still checks the result.
    return CustomerReviewDependencies(
        mode, std::make_shared<ReviewResultStore>(root / "Results", scope),
        std::make_shared<TrialDecisionStore>(root / "Trial", scope), std::move(shutdownBegan), std::move(shutdownDrained),
        std::move(scanClient), std::move(nativeActionContext), std::move(albumProvider), std::move(metadataCatalog));
}

std::shared_ptr<CustomerReviewSession> CustomerReviewSession::create(TaskContext context,
                                                                     CustomerReviewDependencies dependencies) {
    // make_shared needs a public constructor; the Private tag keeps outside code from naming that
    // argument. Shared ownership is required, since beginShutdown calls shared_from_this().
    return std::make_shared<CustomerReviewSession>(Private{}, context, std::move(dependencies));
}

std::shared_ptr<CustomerReviewSession> CustomerReviewSession::fixture(TaskContext context,
                                                                      const std::filesystem::path& root,
                                                                      std::shared_ptr<PreviewScanClient> scanClient) {
    return create(context, CustomerReviewDependencies::make(
                               CustomerReviewDataMode::fixtureTest, root, std::move(scanClient), nullptr, std::nullopt,
                               nullptr, [] {}, [] {}));
}

CustomerReviewSession::CustomerReviewSession(Private, TaskContext context, CustomerReviewDependencies dependencies)
    : context_(context),
      mode_(dependencies.mode),
      shutdownBegan_(std::move(dependencies.shutdownBegan)),
      shutdownDrained_(std::move(dependencies.shutdownDrained)) {
    auto adapter =
        std::make_shared<CustomerScanAdapter>(std::move(dependencies.scanClient), std::move(dependencies.metadataCatalog));
    // The scope comes from mode_, the same source the dependencies were checked against. The
    // bundle is the constructor's own copy, so its parts can be moved out one by one.
    review_ = ReviewModel::create(context, std::move(adapter), std::move(dependencies.resultStore), reviewScope(mode_),
                                  std::move(dependencies.trialStore), std::move(dependencies.nativeActionContext),
                                  std::move(dependencies.albumProvider));
}

void CustomerReviewSession::beginShutdown() {
    if (shutdownState_ != ShutdownState::active) return;
    // The state leaves `active` before anything else runs, so a listener or hook that calls
    // beginShutdown again returns at the check above and no second task starts.
    setState(ShutdownState::draining);
    review_->beginShutdown();
    if (shutdownBegan_) shutdownBegan_();
    // The task receives a shared_ptr to the session, so the session outlives its other owners
    // until the drain and the hook are done.
    shutdownTask_ = runShutdown(context_, shared_from_this()).handle();
}

MainTask<void> CustomerReviewSession::shutdown() {
    // Must come before the handle is read, because shutdownTask_ is empty until the first
    // beginShutdown. On later calls it changes nothing and the existing task is joined.
    beginShutdown();
    return awaitShutdown(context_, shutdownTask_);
}

MainTask<void> CustomerReviewSession::runShutdown(TaskContext, std::shared_ptr<CustomerReviewSession> session) {
    MainTask<void> drained = session->review_->drain();
    // The hook below has to wait for this: it may remove things that the model's tasks still use
    // until they have drained.
    co_await std::move(drained);
    try {
        if (session->shutdownDrained_) session->shutdownDrained_();
    } catch (...) {
        rethrowProgrammingError();
        // The quit goes on: a cache that could not be removed is left to the next start's sweep.
        session->cleanupFailed_ = true;
    }
    // Set before setState, so listeners woken by the change already see shutdownComplete() as
    // true. It is also set after a failed clean-up, which lets a quit proceed.
    session->shutdownComplete_ = true;
    session->setState(session->cleanupFailed_ ? ShutdownState::cleanupFailed : ShutdownState::complete);
}

void CustomerReviewSession::setState(ShutdownState state) {
    // Stored before the notification, so a listener that reads shutdownState() gets the new value.
    shutdownState_ = state;
    changed_.notify();
}

}  // namespace lumasift
