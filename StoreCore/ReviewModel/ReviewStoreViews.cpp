#include "StoreCore/ReviewModel/ReviewStoreViews.h"

#include <utility>

#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

using concurrency::TaskHandle;

const ReviewStoreViews::GroupStoreView* ReviewStoreViews::view(const std::string& groupID) const {
    auto found = groupStoreViews_.find(groupID);
    return found == groupStoreViews_.end() ? nullptr : found->second.get();
}

std::optional<std::string> ReviewStoreViews::takeDue() {
    if (dueGroupStoreViews_.empty()) return std::nullopt;
    return dueGroupStoreViews_.extract(dueGroupStoreViews_.begin()).value();
}

void ReviewStoreViews::startedRead(std::uint64_t generation, TaskHandle task) {
    storeViewGeneration_ = generation;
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
    switch (cause->problem()) {
        case StoreFileProblem::changedElsewhere:
        case StoreFileProblem::libraryMissing:
        case StoreFileProblem::libraryReplaced:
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

bool ReviewStoreViews::publish(const std::string& groupID, GroupStoreView view, std::uint64_t epoch) {
    if (epoch != storeEpoch_) return false;
    dueGroupStoreViews_.erase(groupID);
    if (const GroupStoreView* earlier = view.refused ? this->view(groupID) : nullptr) {
        GroupStoreView kept = *earlier;
        kept.refused = true;
        kept.queueCauseLine = std::move(view.queueCauseLine);
        kept.openAlbumOperation.reset();
        view = std::move(kept);
    }
    groupStoreViews_[groupID] = std::make_shared<const GroupStoreView>(std::move(view));
    return true;
}

std::vector<std::string> ReviewStoreViews::noteChange() {
    ++storeEpoch_;
    std::vector<std::string> shown;
    for (const auto& [groupID, view] : groupStoreViews_) shown.push_back(groupID);
    return shown;
}

TaskHandle ReviewStoreViews::forget(bool stopReading) {
    ++storeEpoch_;
    groupStoreViews_.clear();
    dueGroupStoreViews_.clear();
    return stopReading ? stopRead() : TaskHandle();
}

}  // namespace lumasift
