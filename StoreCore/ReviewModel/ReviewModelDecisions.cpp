// Local decisions of the shown result: drafts per group, the checks behind the decision buttons, and the
// save and undo tasks that hand the ledger work to the decision policy service. No decision touches the
// Photos library. The ledger calls stay on the main thread: the policy service's session is changed by
// binding on this thread, so a save on a worker could meet a new scan's binding half-way.
#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::TaskHandle;
using concurrency::yieldNow;

bool ReviewModel::idleForDecisions() const {
    return !isShutdown_ && phase_ == ReviewPhase::ready() && !restoredResult_ && !decisionSaveInProgress_ &&
           !albumExecutionInProgress_ && !albumPlanningInProgress_;
}

const BoundDecisionGroup* ReviewModel::boundGroup(const std::string& groupID) const {
    if (!decisionPolicy_ || !store_) return nullptr;
    auto found = decisionGroups_.find(groupID);
    return found == decisionGroups_.end() ? nullptr : &found->second;
}

LocalReviewDecision ReviewModel::decisionDraft(const std::string& groupID) const {
    auto found = decisionDrafts_.find(groupID);
    return found == decisionDrafts_.end() ? LocalReviewDecision::keepBoth : found->second;
}

void ReviewModel::setDecisionDraft(LocalReviewDecision decision, const std::string& groupID) {
    // The phase is not checked: a draft may change while the result is shown in any phase.
    if (isShutdown_ || decisionSaveInProgress_ || albumExecutionInProgress_ || albumPlanningInProgress_) return;
    if (restoredResult_ || !decisionGroups_.contains(groupID)) return;
    decisionDrafts_[groupID] = decision;
    decisionMessage_.reset();
    announce();
}

bool ReviewModel::canSaveDecision(const std::string& groupID) {
    if (!localActionsAvailable() || !idleForDecisions()) return false;
    const BoundDecisionGroup* group = boundGroup(groupID);
    if (!group) return false;
    try {
        return decisionPolicy_->canSaveDecision(*group, *store_);
    } catch (const std::exception&) {
        return false;
    }
}

bool ReviewModel::saveDecision(const std::string& groupID) {
    const BoundDecisionGroup* group = boundGroup(groupID);
    if (!localActionsAvailable() || !idleForDecisions() || !group) {
        decisionMessage_ = std::string(kDecisionSaveRefusedMessage);
        announce();
        return false;
    }
    const LocalReviewDecision draft = decisionDraft(groupID);
    decisionSaveInProgress_ = true;
    decisionMessage_.reset();
    decisionTask_ = runDecisionSave(context_, weak_from_this(), generation_, *group, draft).handle();
    announce();
    return true;
}

bool ReviewModel::canUndoDecision(const std::string& groupID) {
    if (!localActionsAvailable() || !idleForDecisions()) return false;
    const BoundDecisionGroup* group = boundGroup(groupID);
    if (!group) return false;
    try {
        return decisionPolicy_->undoableChangeID(*group, *store_).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

bool ReviewModel::undoDecision(const std::string& groupID) {
    if (!canUndoDecision(groupID)) return false;
    const BoundDecisionGroup& group = *boundGroup(groupID);
    std::optional<std::string> changeID;
    try {
        changeID = decisionPolicy_->undoableChangeID(group, *store_);
    } catch (const std::exception&) {
        return false;
    }
    if (!changeID) return false;
    decisionSaveInProgress_ = true;
    decisionMessage_.reset();
    decisionTask_ = runDecisionUndo(context_, weak_from_this(), generation_, group, std::move(*changeID)).handle();
    announce();
    return true;
}

std::vector<LocalDecisionHistoryEntry> ReviewModel::decisionHistory(const std::string& groupID) {
    const BoundDecisionGroup* group = boundGroup(groupID);
    if (isShutdown_ || !group) return {};
    try {
        return decisionPolicy_->decisionHistory(*group, *store_);
    } catch (const std::exception&) {
        return {};
    }
}

bool ReviewModel::recoverDecision(const std::string& entryID, const std::string& groupID) {
    if (!canSaveDecision(groupID)) return false;
    const BoundDecisionGroup* group = boundGroup(groupID);
    const std::vector<LocalDecisionHistoryEntry> history = decisionHistory(groupID);
    if (!group || history.empty()) return false;
    BoundDecisionSave recovered;
    try {
        // The newest entry is the head the ledger must still have, so a change made elsewhere refuses.
        recovered = decisionPolicy_->recoverDecision(*group, history.front().id, entryID, *store_);
    } catch (const std::exception&) {
        decisionMessage_ = std::string(kDecisionRecoveryFailedMessage);
        announce();
        return false;
    }
    savedDecisions_[groupID] = recovered.decision;
    decisionDrafts_[groupID] = recovered.decision;
    cancelAlbumPreparation();
    selectedAlbumPlanCount_.reset();
    refreshDecisionFilter();
    reloadSessions();
    decisionMessage_ = std::string(kDecisionRecoveredMessage);
    announce();
    return true;
}

bool ReviewModel::canValidateSavedFixture() const {
    return restoredResult_ && !decisionGroups_.empty() && savedSnapshot_ && savedSnapshot_->decisionBinding;
}

bool ReviewModel::validateSavedFixture() {
    if (!canValidateSavedFixture()) return false;
    scenario_ = savedSnapshot_->decisionBinding->fixtureScenario;
    return startScan(false);
}

std::optional<ProtectionReviewAdvice> ReviewModel::catalogProtectionAdvice(const PreviewGroup& group) {
    if (!nativeCatalog_) return std::nullopt;
    for (const PreviewMember& member : group.members) {
        for (const std::string& reason : member.missingMetadata) {
            if (std::find(std::begin(ProtectionReview::kCompanionReasons), std::end(ProtectionReview::kCompanionReasons),
                          reason) == std::end(ProtectionReview::kCompanionReasons)) {
                return std::nullopt;
            }
        }
    }
    try {
        return nativeCatalog_->protectionAdvice(group, preferences_);
    } catch (...) {
        return std::nullopt;
    }
}

ProtectionReviewAdvice ReviewModel::protectionAdvice(const PreviewGroup& group) {
    if (!restoredResult_ && phase_ == ReviewPhase::ready()) {
        if (std::optional<ProtectionReviewAdvice> live = catalogProtectionAdvice(group)) return *live;
    }
    return ProtectionReview::advice(group, presentations_, preferences_, std::nullopt);
}

void ReviewModel::prepareAutomaticSafeDraft(const PreviewGroup& group) {
    if (!idleForDecisions() || preferences_.mode == ReviewAutoMode::manual) return;
    const std::string id = group.id();
    if (!decisionGroups_.contains(id) || savedDecisions_.contains(id) || selectedAlbumMembers_.contains(id) ||
        decisionDraft(id) != LocalReviewDecision::keepBoth || automaticDraftConsidered_.contains(id)) {
        return;
    }
    const std::optional<ProtectionReviewAdvice> advice = catalogProtectionAdvice(group);
    if (!advice || !advice->automaticDraftAvailable || !advice->suggestedKeeper) return;
    // Even an undone decision leaves history: the user has judged this group before.
    if (!decisionHistory(id).empty()) return;

    automaticDraftConsidered_.insert(id);
    decisionDrafts_[id] = LocalReviewDecision::reviewLater;
    albumDraftBaselines_[id] = {};
    std::set<std::string> selected;
    for (const PreviewMember& member : group.members) {
        if (member.id() != *advice->suggestedKeeper) selected.insert(member.id());
    }
    selectedAlbumMembers_[id] = std::move(selected);
    decisionMessage_ = std::string(kAutomaticSafeDraftMessage);
    announce();
}

void ReviewModel::endDecisionTask(std::string message) {
    decisionMessage_ = std::move(message);
    decisionSaveInProgress_ = false;
    decisionTask_ = TaskHandle();
    announce();
}

MainTask<void> ReviewModel::runDecisionSave(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                            BoundDecisionGroup group, LocalReviewDecision decision) {
    const std::stop_token token = co_await currentStopToken();
    co_await yieldNow();
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    BoundDecisionSave saved;
    try {
        saved = model->decisionPolicy_->saveDecision(decision, group, *model->store_);
    } catch (const std::exception&) {
        model->endDecisionTask(std::string(kDecisionSaveFailedMessage));
        co_return;
    }
    model->savedDecisions_[group.viewID] = saved.decision;
    model->refreshDecisionFilter();
    model->reloadSessions();
    model->endDecisionTask(std::string(saved.changed ? kDecisionSavedMessage : kDecisionAlreadySavedMessage));
}

MainTask<void> ReviewModel::runDecisionUndo(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                            BoundDecisionGroup group, std::string changeID) {
    const std::stop_token token = co_await currentStopToken();
    co_await yieldNow();
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    BoundDecisionUndo undone;
    try {
        undone = model->decisionPolicy_->undoDecision(group, changeID, *model->store_);
    } catch (const std::exception&) {
        model->endDecisionTask(std::string(kDecisionUndoFailedMessage));
        co_return;
    }
    if (undone.decision) {
        model->savedDecisions_[group.viewID] = *undone.decision;
    } else {
        model->savedDecisions_.erase(group.viewID);
    }
    model->refreshDecisionFilter();
    model->reloadSessions();
    model->decisionDrafts_[group.viewID] = undone.decision.value_or(LocalReviewDecision::keepBoth);
    model->cancelAlbumPreparation();
    model->selectedAlbumPlanCount_.reset();
    model->endDecisionTask(std::string(kDecisionUndoneMessage));
}

}  // namespace lumasift
