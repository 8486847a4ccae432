/*
 * Caches one immutable view per group and decides whether a finished read may replace it. Each
 * read carries the epoch it began under, and publish accepts it only if noteChange, noteSend or
 * forget has not advanced the count since. Due groups wait in an ordered set that takeDue empties
 * one by one, while a single task handle stands for the running read.
 */
#include "StoreCore/ReviewModel/ReviewStoreViews.h"

#include <utility>

#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

using concurrency::TaskHandle;

const ReviewStoreViews::GroupStoreView* ReviewStoreViews::view(const std::string& groupID) const {
    auto found = groupStoreViews_.find(groupID);
    return found == groupStoreViews_.end() ? nullptr : found->second.get();
}

std::optional<std::string> ReviewStoreViews::takeDue() {
    if (dueGroupStoreViews_.empty()) return std::nullopt;
    // Takes the smallest id first, as the set is ordered, and moves the string out of its node.
    return dueGroupStoreViews_.extract(dueGroupStoreViews_.begin()).value();
}

void ReviewStoreViews::startedRead(std::uint64_t generation, TaskHandle task) {
    storeViewGeneration_ = generation;
    // settled() tests only whether a handle is held, so keeping one for an ended task would make
    // the views look unsettled.
    storeViewTask_ = task.done() ? TaskHandle() : task;
}

TaskHandle ReviewStoreViews::stopRead() {
    TaskHandle stopped = std::exchange(storeViewTask_, TaskHandle());
    if (!stopped || stopped.done()) return TaskHandle();
    stopped.cancel();
    return stopped;
}

bool ReviewStoreViews::refusedOnTheWay(const std::exception_ptr& failure) {
    const std::optional<StoreFileCause> cause = storeFileCause(failure);
    if (!cause) return false;
    // The first cases concern the library or a change made elsewhere, which mending a store's path
    // does not resolve. The switch has no default, and the return after it covers a value outside
    // the listed ones.
    switch (cause->problem()) {
        case StoreFileProblem::changedElsewhere:
        case StoreFileProblem::libraryMissing:
        case StoreFileProblem::libraryReplaced:
        case StoreFileProblem::libraryDatabaseLink:
        case StoreFileProblem::libraryAccessOff: return false;
        case StoreFileProblem::damagedLockFile:
        case StoreFileProblem::unreadableFolder:
        case StoreFileProblem::diskFull:
        case StoreFileProblem::notRegularFile:
        case StoreFileProblem::damagedFile:
        case StoreFileProblem::missingFile:
        case StoreFileProblem::readOnly:
        case StoreFileProblem::unreadable:
        case StoreFileProblem::readFailed:
        case StoreFileProblem::heldElsewhere: return true;
    }
    return false;
}

bool ReviewStoreViews::bindsAgainAfter(const std::exception_ptr& failure) {
    if (!refusedOnTheWay(failure)) return false;
    // The cause has a value here, because refusedOnTheWay returns false without one.
    const std::optional<StoreFileCause> cause = storeFileCause(failure);
    // Both conditions must hold to rule out binding again: a damaged file under another name still
    // allows it, and so does a ledger that is merely unreadable.
    return !(cause->problem() == StoreFileProblem::damagedFile &&
             cause->path().filename() == TrialDecisionStore::kFileName);
}

bool ReviewStoreViews::publish(const std::string& groupID, GroupStoreView view, std::uint64_t epoch) {
    // Returns before the due mark is erased, so a group marked again during the read stays due. A
    // view read under epoch 4 is turned away once the count is 5.
    if (epoch != storeEpoch_) return false;
    dueGroupStoreViews_.erase(groupID);
    // The parameter hides the method of the same name, hence this->. On a group's first read there
    // is no earlier view, and the refused answers keep what the read left in them.
    if (const GroupStoreView* earlier = view.refused ? this->view(groupID) : nullptr) {
        using Answer = GroupStoreView::Answer;
        if (view.refusedAnswer(Answer::canSave)) view.canSaveDecision = earlier->canSaveDecision;
        if (view.refusedAnswer(Answer::decisionUndo)) view.decisionUndoTarget = earlier->decisionUndoTarget;
        if (view.refusedAnswer(Answer::decisionHistoryAnswer)) view.decisionHistory = earlier->decisionHistory;
        if (view.refusedAnswer(Answer::reviewLater)) {
            // The persisted selection is read only for a group saved "Review later": it goes with that answer.
            view.savedReviewLater = earlier->savedReviewLater;
            view.persistedSelection = earlier->persistedSelection;
        }
        if (view.refusedAnswer(Answer::selectionHistoryAnswer)) view.selectionHistory = earlier->selectionHistory;
        if (view.refusedAnswer(Answer::selectionUndo)) view.selectionUndoTarget = earlier->selectionUndoTarget;
        if (view.refusedAnswer(Answer::persisted)) view.persistedSelection = earlier->persistedSelection;
        // The open operation is never kept: only a read that reached the queue may offer one, and one an
        // earlier read found open may have been completed since.
    }
    // Comes last, since earlier points into the view being replaced. A new object is installed
    // rather than the old one edited, so another holder of the old pointer sees no change.
    groupStoreViews_[groupID] = std::make_shared<const GroupStoreView>(std::move(view));
    return true;
}

std::vector<std::string> ReviewStoreViews::noteChange() {
    // Advances the count but marks nothing due: the caller has to do that with the ids returned.
    ++storeEpoch_;
    std::vector<std::string> shown;
    for (const auto& [groupID, view] : groupStoreViews_) shown.push_back(groupID);
    return shown;
}

TaskHandle ReviewStoreViews::forget(bool stopReading) {
    ++storeEpoch_;
    groupStoreViews_.clear();
    dueGroupStoreViews_.clear();
    // Without stopReading the task stays held and runs on, and the new epoch keeps its result out.
    return stopReading ? stopRead() : TaskHandle();
}

}  // namespace lumasift
