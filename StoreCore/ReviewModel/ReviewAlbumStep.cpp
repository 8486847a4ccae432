#include "StoreCore/ReviewModel/ReviewAlbumStep.h"

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

void ReviewAlbumStep::dropPrepared() {
    preparedAlbum_.reset();
    preparedAlbumBinding_.reset();
    preparedAlbumOpen_ = false;
}

void ReviewAlbumStep::dropPlan() {
    selectedAlbumPlanCount_.reset();
    // The prepared operation goes, and with it the notice that asks for it to be sent; a line that the queue
    // was started anew stays.
    if (preparedAlbum_ && albumGateMessage_ && albumGateMessage_->starts_with(kAlbumPreparedNotice))
        albumGateMessage_ = queueStartedAnewLine_;
    preparedAlbum_.reset();
    preparedAlbumOpen_ = false;
}

void ReviewAlbumStep::publishPlan(const SelectedAlbumPlan& plan, ReviewAlbumTarget target) {
    selectedAlbumPlanCount_ = plan.assetCount;
    // One whole text per destination, so that each reads as a sentence of its own in every language.
    const std::string count = std::to_string(plan.assetCount);
    albumGateMessage_ =
        target == ReviewAlbumTarget::existingReviewAlbum
            ? "Saved selection of " + count +
                  " asset for an existing review album plan. No Photos changes. Reopen requires revalidation "
                  "before execution."
            : "Saved selection of " + count +
                  " asset for a new review album plan. No Photos changes. Reopen requires revalidation before "
                  "execution.";
}

void ReviewAlbumStep::showSelectionOutcome(std::string notice) {
    albumGateMessage_ = notice;
    selectionOutcome_ = std::move(notice);
}

void ReviewAlbumStep::retireSelectionOutcome() {
    if (selectionOutcome_ && albumGateMessage_ == selectionOutcome_) albumGateMessage_.reset();
    // A save that started a new queue has its line under the outcome: the line stays, the outcome goes.
    if (selectionOutcome_ && queueStartedAnewLine_ &&
        albumGateMessage_ == *selectionOutcome_ + "\n" + *queueStartedAnewLine_)
        albumGateMessage_ = queueStartedAnewLine_;
    selectionOutcome_.reset();
}

void ReviewAlbumStep::setQueueTotals(const QueueTotals& totals) {
    persistedAlbumMemberCount_ = totals.members;
    persistedAlbumKeeperCount_ = totals.keepers;
    ++albumTotalsWrites_;
}

concurrency::TaskHandle ReviewAlbumStep::cancelPreparation() {
    ++albumPreparationGeneration_;
    concurrency::TaskHandle cancelled = std::move(albumPreparationTask_);
    if (cancelled) cancelled.cancel();
    albumPreparationTask_ = concurrency::TaskHandle();
    // A cancelled preparation still counts as running until its task has ended.
    albumPlanningInProgress_ = preparationsRunning_ > 0;
    dropPrepared();
    return cancelled;
}

concurrency::TaskHandle ReviewAlbumStep::retirePicker() {
    if (!albumPicker_) return {};
    std::shared_ptr<AlbumPickerModel> picker = std::move(albumPicker_);
    albumPicker_.reset();
    concurrency::MainTask<void> loadsEnded = picker->waitForCancelledLoads();
    return loadsEnded.done() ? concurrency::TaskHandle() : loadsEnded.handle();
}

}  // namespace lumasift
