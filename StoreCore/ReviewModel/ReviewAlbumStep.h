#pragma once
// The review model's album step: the provider that sends to the library, the destination picker, the
// operation prepared for one group with the library binding it was prepared under, the preparation and
// send tasks with their flags, the album queue's persisted totals and the notice the album steps show.
//
// Thread rules: main thread only, as its model. The model's album tasks (preparing, sending, reading the
// totals) coordinate this state with the decisions, the selection and the queue, so the model reaches it
// directly; what touches this state alone lives here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"
#include "StoreCore/AlbumWorkflow/AlbumWorkflow.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"
#include "StoreCore/Shared/Album.h"

namespace lumasift {

class ReviewModel;

class ReviewAlbumStep {
public:
    // Selected and kept members over every queued group.
    struct QueueTotals {
        std::int64_t members = 0;
        std::int64_t keepers = 0;
    };

    explicit ReviewAlbumStep(std::shared_ptr<AlbumExecutionProvider> provider) : albumProvider_(std::move(provider)) {}
    ReviewAlbumStep(const ReviewAlbumStep&) = delete;
    ReviewAlbumStep& operator=(const ReviewAlbumStep&) = delete;

    const std::shared_ptr<AlbumExecutionProvider>& provider() const { return albumProvider_; }
    const std::optional<std::string>& gateMessage() const { return albumGateMessage_; }
    const std::optional<std::int64_t>& selectedPlanCount() const { return selectedAlbumPlanCount_; }
    std::int64_t persistedMemberCount() const { return persistedAlbumMemberCount_; }
    std::int64_t persistedKeeperCount() const { return persistedAlbumKeeperCount_; }
    // Also while a cancelled preparation still runs on its worker.
    bool planningInProgress() const { return albumPlanningInProgress_; }
    bool executionInProgress() const { return albumExecutionInProgress_; }
    // A send or a preparation runs.
    bool busy() const { return albumExecutionInProgress_ || albumPlanningInProgress_; }
    const std::shared_ptr<AlbumPickerModel>& picker() const { return albumPicker_; }
    const AlbumActionState& actionState() const { return albumActionState_; }
    // A read of the persisted totals (the first, or one again while the queue refuses to be read) has not ended.
    bool totalsReading() const { return static_cast<bool>(albumTotalsTask_); }

    // Drops the prepared operation and the binding it was prepared under.
    void dropPrepared();
    // The selection changed: the saved plan's count and the operation prepared from it no longer stand.
    void dropPlan();
    // Publishes a saved plan: its asset count and the notice for its destination.
    void publishPlan(const SelectedAlbumPlan& plan, ReviewAlbumTarget target);
    // Shows the outcome of a member-selection change that went through.
    void showSelectionOutcome(std::string notice);
    // A new tick made a draft: the last selection change's outcome no longer describes the selection shown.
    // Any other notice stays, and so does a line that the queue was started anew shown under the outcome.
    void retireSelectionOutcome();
    // Publishes totals read from the queue, counting the write of them.
    void setQueueTotals(const QueueTotals& totals);
    // Supersedes the current preparation and drops what it prepared; returns its task, cancelled, for the
    // drain to await (empty when none ran).
    concurrency::TaskHandle cancelPreparation();
    // Drops the picker; returns the wait for its cancelled loads while they still run (empty otherwise), for
    // the drain to await.
    concurrency::TaskHandle retirePicker();

private:
    // The model's album tasks and checks coordinate this state with the rest of the review.
    friend class ReviewModel;

    std::shared_ptr<AlbumExecutionProvider> albumProvider_;
    std::shared_ptr<AlbumPickerModel> albumPicker_;
    std::optional<std::string> albumGateMessage_;
    // The notice showSelectionOutcome set, while the gate may still show it.
    std::optional<std::string> selectionOutcome_;
    // The line that names what the album queue's last refused read met (its folder, a lock file, the queue
    // file or its key); shown only while the queue still refuses to be read, and dropped once a read succeeds.
    std::optional<std::string> albumQueueCauseLine_;
    // The album queue's new starts (AlbumQueueStore::startsAnew) already shown; their count when the operation
    // to send was prepared; and the line saying the queue was started anew, shown in every group until a send
    // completes.
    std::uint64_t queueStartsShown_ = 0;
    std::uint64_t queueStartsAtPreparation_ = 0;
    std::optional<std::string> queueStartedAnewLine_;
    std::optional<std::int64_t> selectedAlbumPlanCount_;
    std::int64_t persistedAlbumMemberCount_ = 0;
    std::int64_t persistedAlbumKeeperCount_ = 0;
    // The operation to send, the group it was prepared for and the library binding it was prepared under.
    std::optional<AlbumOperationHandle> preparedAlbum_;
    std::optional<std::string> preparedAlbumGroupID_;
    std::optional<AlbumLibraryBinding> preparedAlbumBinding_;
    // The operation to send had an open outcome (past its prepared phase, not completed) when it was prepared
    // or last sent: a send refused before it could ask leaves it open.
    bool preparedAlbumOpen_ = false;
    concurrency::TaskHandle albumTask_;
    concurrency::TaskHandle albumPreparationTask_;
    // The read of the persisted totals that runs, and how often totals were published (a later publication
    // wins over that read).
    concurrency::TaskHandle albumTotalsTask_;
    std::uint64_t albumTotalsWrites_ = 0;
    std::uint64_t albumPreparationGeneration_ = 0;
    // Preparation tasks that have not ended, the cancelled ones included.
    std::int64_t preparationsRunning_ = 0;
    bool albumPlanningInProgress_ = false;
    bool albumExecutionInProgress_ = false;
    AlbumActionState albumActionState_ = AlbumActionState::of(AlbumActionState::Kind::idle);
};

}  // namespace lumasift
