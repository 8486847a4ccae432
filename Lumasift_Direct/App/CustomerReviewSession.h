#pragma once
// One running customer review: the review model that the screens show, the scan client behind it
// (wrapped so that a session may name its own metadata catalog), and two hooks that stop the live
// library work and remove the runtime cache when the session ends. CustomerReviewDependencies gathers
// what a session is built from and refuses pieces that do not belong together.
//
// Lifecycle: active -> draining (beginShutdown) -> complete or cleanupFailed. Nothing leads back to
// active; a shut-down session is never reused, and nothing is saved during the shutdown.
// Ownership: always held by a shared_ptr (create()); the shutdown task holds the session until it ends.
// Thread rules: main thread only. The shutdown completes through the main executor while the main loop
// keeps running; the application's quit awaits shutdown() or watches `changed`.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrency/MainTask.h"
#include "platform/core/ChangeSignal.h"
#include "platform/core/Failure.h"
#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

class ReviewModel;

enum class CustomerDependencyError { scopeMismatch };

template <>
inline const char* failureName<CustomerDependencyError>(CustomerDependencyError) {
    return "scopeMismatch";
}

struct CustomerReviewDependencies {
    using Hook = std::function<void()>;
    using MetadataCatalog = std::function<std::shared_ptr<NativeReviewCatalog>()>;

    CustomerReviewDataMode mode;
    std::shared_ptr<ReviewResultStore> resultStore;
    std::shared_ptr<TrialDecisionStore> trialStore;
    Hook shutdownBegan;    // run when the shutdown begins
    Hook shutdownDrained;  // run after the review model drained; may throw
    std::shared_ptr<PreviewScanClient> scanClient;
    std::optional<std::string> nativeActionContext;  // the library context local native actions are bound to
    std::shared_ptr<AlbumSelectionProvider> albumProvider;
    MetadataCatalog metadataCatalog;  // none: the scan client's catalog

    // Throws Failure<CustomerDependencyError>(scopeMismatch) unless both stores have the mode's scope, a
    // given context is a valid token and the mode is not isolatedPhotosReadOnly, and an album provider
    // comes with a context. No value is made then.
    CustomerReviewDependencies(CustomerReviewDataMode mode, std::shared_ptr<ReviewResultStore> resultStore,
                               std::shared_ptr<TrialDecisionStore> trialStore, Hook shutdownBegan, Hook shutdownDrained,
                               std::shared_ptr<PreviewScanClient> scanClient,
                               std::optional<std::string> nativeActionContext,
                               std::shared_ptr<AlbumSelectionProvider> albumProvider, MetadataCatalog metadataCatalog);

    // The saved review store in root/"Results" and the decision store in root/"Trial", both of the mode's
    // scope (no folder is made here). Callers pass only valid combinations; an invalid one is a
    // programming error and still throws scopeMismatch rather than making a session over it.
    static CustomerReviewDependencies make(CustomerReviewDataMode mode, const std::filesystem::path& root,
                                           std::shared_ptr<PreviewScanClient> scanClient, MetadataCatalog metadataCatalog,
                                           std::optional<std::string> nativeActionContext,
                                           std::shared_ptr<AlbumSelectionProvider> albumProvider, Hook shutdownBegan,
                                           Hook shutdownDrained);
};

class CustomerReviewSession : public std::enable_shared_from_this<CustomerReviewSession> {
    struct Private {};

public:
    enum class ShutdownState { active, draining, complete, cleanupFailed };

    // The review model restores the last saved review and starts no scan.
    static std::shared_ptr<CustomerReviewSession> create(concurrency::TaskContext context,
                                                         CustomerReviewDependencies dependencies);
    // A fixtureTest session over root/"Results" and root/"Trial" with hooks that do nothing.
    static std::shared_ptr<CustomerReviewSession> fixture(concurrency::TaskContext context,
                                                          const std::filesystem::path& root,
                                                          std::shared_ptr<PreviewScanClient> scanClient);

    CustomerReviewSession(Private, concurrency::TaskContext context, CustomerReviewDependencies dependencies);
    CustomerReviewSession(const CustomerReviewSession&) = delete;
    CustomerReviewSession& operator=(const CustomerReviewSession&) = delete;

    CustomerReviewDataMode mode() const { return mode_; }
    const std::shared_ptr<ReviewModel>& review() const { return review_; }
    ShutdownState shutdownState() const { return shutdownState_; }
    bool shutdownComplete() const { return shutdownComplete_; }
    bool cleanupFailed() const { return cleanupFailed_; }
    // The one shutdown task; empty before beginShutdown.
    const concurrency::TaskHandle& shutdownTask() const { return shutdownTask_; }
    // Announces each change of the shutdown state.
    ChangeSignal& changed() { return changed_; }

    // Starts the shutdown once: the review model stops its tasks, shutdownBegan runs, and one task drains
    // the model and then runs shutdownDrained. A later call changes nothing.
    void beginShutdown();
    // beginShutdown, then completes when the shutdown task has ended; never fails.
    concurrency::MainTask<void> shutdown();

private:
    static concurrency::MainTask<void> runShutdown(concurrency::TaskContext context,
                                                   std::shared_ptr<CustomerReviewSession> session);
    void setState(ShutdownState state);

    concurrency::TaskContext context_;
    CustomerReviewDataMode mode_;
    std::shared_ptr<ReviewModel> review_;
    ShutdownState shutdownState_ = ShutdownState::active;
    bool shutdownComplete_ = false;
    bool cleanupFailed_ = false;
    CustomerReviewDependencies::Hook shutdownBegan_;
    CustomerReviewDependencies::Hook shutdownDrained_;
    concurrency::TaskHandle shutdownTask_;
    ChangeSignal changed_;
};

}  // namespace lumasift
