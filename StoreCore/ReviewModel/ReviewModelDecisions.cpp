// Local decisions of the shown result: drafts per group, the checks behind the decision buttons, and the
// save, undo and recovery tasks that hand the ledger work to the decision policy service on a worker, as
// a ledger write takes long on a large library. No decision touches the Photos library.
#include <algorithm>
#include <exception>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;
using concurrency::yieldNow;

bool ReviewModel::idleForDecisions() const {
    return !isShutdown_ && phase_ == ReviewPhase::ready() && !restoredResult_ && !decisions_.inProgress() &&
           !album_.busy();
}

const BoundDecisionGroup* ReviewModel::boundGroup(const std::string& groupID) const {
    if (!decisionPolicy_ || !store_) return nullptr;
    return decisions_.group(groupID);
}

LocalReviewDecision ReviewModel::decisionDraft(const std::string& groupID) const { return drafts_.draft(groupID); }

void ReviewModel::setDecisionDraft(LocalReviewDecision decision, const std::string& groupID) {
    // The phase is not checked: a draft may change while the result is shown in any phase.
    if (isShutdown_ || decisions_.inProgress() || album_.busy()) return;
    if (restoredResult_ || !(decisions_.bound(groupID) || bindsAgain(groupID))) return;
    drafts_.decisionDrafts_[groupID] = decision;
    // Chosen before the group's saved decision is known (its result waits to be bound, or its decisions are
    // still read back), any value is the user's: "Keep both" too holds a scan back until saved or discarded.
    if (decisions_.bound(groupID) && !resultBinding_.readBackDue()) {
        drafts_.note(groupID);
    } else {
        drafts_.noteUnknownSaved(groupID);
    }
    decisions_.clearMessage();
    announce();
}

bool ReviewModel::canSaveDecision(const std::string& groupID) {
    // A result whose binding a store's own path refused keeps the button: pressing it binds again, then saves.
    if (bindsAgain(groupID)) return bindStepAvailable();
    if (!localActionsAvailable() || !idleForDecisions() || !boundGroup(groupID)) return false;
    // Until the ledger's answer lands, a group of a binding whose decisions were read back can be saved;
    // the save itself checks again under the ledger's lock. So can one whose read a store's own path refused:
    // pressing it again is the way out that path's notice names.
    const GroupStoreView* view = groupStoreView(groupID);
    return view ? view->canSaveDecision || view->refusedAnswer(GroupStoreView::Answer::canSave)
                : decisions_.indexAvailable();
}

bool ReviewModel::saveDecision(const std::string& groupID) {
    const BoundDecisionGroup* group = boundGroup(groupID);
    // A decision chosen while the result waited is saved once bound; an untouched group's only shows what is saved.
    if (!group && bindsAgain(groupID) &&
        bindResultAgain({PressedStep::Kind::save, groupID, decisionDraft(groupID), !drafts_.unsaved(groupID)})) {
        return true;
    }
    if (!localActionsAvailable() || !idleForDecisions() || !group) {
        // A result without a usable binding says why, as its binding notice does.
        decisions_.setMessage(group || !localActionsAvailable()
                                  ? std::string(kDecisionSaveRefusedMessage)
                                  : withCauseLine(kDecisionSaveRefusedMessage, decisions_.bindingCause()));
        announce();
        return false;
    }
    startDecisionChange({DecisionChange::Kind::save, *group, decisionDraft(groupID), {}, {}});
    return true;
}

bool ReviewModel::canUndoDecision(const std::string& groupID) {
    // Whether the group has something to undo is known once it is bound: pressing binds, then undoes.
    if (bindsAgain(groupID)) return bindStepAvailable();
    if (!localActionsAvailable() || !idleForDecisions() || !boundGroup(groupID)) return false;
    const GroupStoreView* view = groupStoreView(groupID);
    return view && view->decisionUndoTarget;
}

bool ReviewModel::undoDecision(const std::string& groupID) {
    if (bindsAgain(groupID)) return bindResultAgain({PressedStep::Kind::undo, groupID});
    if (!canUndoDecision(groupID)) return false;
    // The change the ledger named last; the undo refuses when the history moved on meanwhile.
    startDecisionChange({DecisionChange::Kind::undo,
                         *boundGroup(groupID),
                         LocalReviewDecision::keepBoth,
                         *groupStoreView(groupID)->decisionUndoTarget,
                         {}});
    return true;
}

std::vector<LocalDecisionHistoryEntry> ReviewModel::decisionHistory(const std::string& groupID) {
    if (isShutdown_ || !boundGroup(groupID)) return {};
    const GroupStoreView* view = groupStoreView(groupID);
    return view ? view->decisionHistory : std::vector<LocalDecisionHistoryEntry>{};
}

bool ReviewModel::recoverDecision(const std::string& entryID, const std::string& groupID) {
    if (!canSaveDecision(groupID)) return false;
    const BoundDecisionGroup* group = boundGroup(groupID);
    const std::vector<LocalDecisionHistoryEntry> history = decisionHistory(groupID);
    if (!group || history.empty()) return false;
    // The newest entry is the head the ledger must still have, so a change made meanwhile refuses.
    startDecisionChange(
        {DecisionChange::Kind::recover, *group, LocalReviewDecision::keepBoth, history.front().id, entryID});
    return true;
}

bool ReviewModel::canValidateSavedFixture() const {
    return restoredResult_ && !decisions_.groups().empty() && savedReview_ && savedReview_->decisionBinding;
}

bool ReviewModel::validateSavedFixture() {
    if (!canValidateSavedFixture()) return false;
    scenario_ = savedReview_->decisionBinding->fixtureScenario;
    return startScan(false);
}

std::optional<ProtectionReviewAdvice> ReviewModel::catalogProtectionAdvice(const PreviewGroup& group) {
    if (!nativeCatalog_) return std::nullopt;
    for (const PreviewMember& member : group.members) {
        for (const std::string& reason : member.missingMetadata) {
            const auto& companions = ProtectionReview::kCompanionReasons;
            if (std::find(std::begin(companions), std::end(companions), reason) == std::end(companions)) {
                return std::nullopt;
            }
        }
    }
    if (const RememberedAdvice* known = advice_.remembered(group.id(), nativeCatalog_.get(), preferences())) {
        return known->advice;
    }
    RememberedAdvice read{nativeCatalog_->session(), preferences().mode, preferences().protectAlbums,
                          preferences().preferHigherResolution, std::nullopt};
    if (scope_ == ReviewScope::photosLibrary || scope_ == ReviewScope::boundedPhotos) {
        // Four library checks a member: read on a worker, and the screens asked again when it lands.
        requestAdvice(group);
        return std::nullopt;
    }
    try {
        read.advice = nativeCatalog_->protectionAdvice(group, preferences());
    } catch (...) {
        rethrowProgrammingError();
        // No advice from the catalog; the presentations stand in.
    }
    return advice_.remember(group.id(), std::move(read));
}

void ReviewModel::requestAdvice(const PreviewGroup& group) {
    if (isShutdown_) return;
    advice_.markDue(group);
    if (advice_.reading()) return;
    TaskHandle task = runAdviceReads(context_, weak_from_this(), generation_).handle();
    advice_.startedReads(task);
}

void ReviewModel::forgetAllAdvice() {
    if (TaskHandle stopped = advice_.forgetAll()) cancelledWork_.push_back(stopped);
}

MainTask<void> ReviewModel::runAdviceReads(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation) {
    const std::stop_token token = co_await concurrency::currentStopToken();
    co_await concurrency::yieldNow();
    for (;;) {
        PreviewGroup group;
        std::shared_ptr<NativeReviewCatalog> catalog;
        ReviewPreferences preferences;
        {
            auto model = current(weak, generation);
            if (!model || token.stop_requested()) co_return;
            std::optional<PreviewGroup> next = model->nativeCatalog_ ? model->advice_.takeDue() : std::nullopt;
            if (!next) {
                model->advice_.readsEnded();
                co_return;
            }
            group = std::move(*next);
            catalog = model->nativeCatalog_;
            preferences = model->preferences();
        }
        RememberedAdvice read{catalog->session(), preferences.mode, preferences.protectAlbums,
                              preferences.preferHigherResolution, std::nullopt};
        auto ask = [catalog, group, preferences](std::stop_token) -> std::optional<ProtectionReviewAdvice> {
            try {
                return catalog->protectionAdvice(group, preferences);
            } catch (...) {
                rethrowProgrammingError();
                // No advice from the catalog; the presentations stand in.
                return std::nullopt;
            }
        };
        bool asked = false;
        try {
            std::optional<ProtectionReviewAdvice> answered = co_await offload(ask);
            read.advice = std::move(answered);
            asked = true;
        } catch (...) {
            rethrowProgrammingError();
            // The pool refused the work; the advice is asked for again on the next question.
        }
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        // Read under settings since changed: the next question asks again.
        if (!asked || !model->adviceCurrent(read)) continue;
        model->advice_.remember(group.id(), std::move(read));
        model->prepareAutomaticSafeDraft(group);
        model->announce();
    }
}

ProtectionReviewAdvice ReviewModel::protectionAdvice(const PreviewGroup& group) {
    if (!restoredResult_ && phase_ == ReviewPhase::ready()) {
        if (std::optional<ProtectionReviewAdvice> live = catalogProtectionAdvice(group)) return *live;
    }
    return ProtectionReview::advice(group, presentations_.shown(), preferences(), std::nullopt);
}

void ReviewModel::prepareAutomaticSafeDraft(const PreviewGroup& group) {
    // A group's saved decision, which an automatic draft must not override, is known once read back.
    if (!idleForDecisions() || preferences().mode == ReviewAutoMode::manual || resultBinding_.readBackDue()) return;
    const std::string id = group.id();
    if (!decisions_.bound(id) || drafts_.savedDecisions_.contains(id) || members_.selection(id) ||
        decisionDraft(id) != LocalReviewDecision::keepBoth || drafts_.automaticDraftConsidered_.contains(id) ||
        advice_.draftRefused(id)) {
        return;
    }
    const std::optional<ProtectionReviewAdvice> advice = catalogProtectionAdvice(group);
    if (!advice) return;
    if (!advice->automaticDraftAvailable || !advice->suggestedKeeper) {
        advice_.refuseDraft(id);
        return;
    }
    // Even an undone decision leaves history: the user has judged this group before. Its history is asked
    // on a worker; the group is considered again when the answer lands.
    const GroupStoreView* view = groupStoreView(id);
    if (!view || !view->decisionHistory.empty()) return;

    drafts_.automaticDraftConsidered_.insert(id);
    drafts_.decisionDrafts_[id] = LocalReviewDecision::reviewLater;
    drafts_.note(id);
    std::set<std::string> selected;
    for (const PreviewMember& member : group.members) {
        if (member.id() != *advice->suggestedKeeper) selected.insert(member.id());
    }
    members_.draft(id, std::move(selected));
    decisions_.setMessage(kAutomaticSafeDraftMessage);
    announce();
}

void ReviewModel::startDecisionChange(DecisionChange change) {
    decisions_.clearMessage();
    decisions_.begin(
        [&] { return runDecisionChange(context_, weak_from_this(), generation_, std::move(change)).handle(); });
    announce();
}

void ReviewModel::finishDecisionChange(const DecisionChange& change, const std::optional<DecisionOutcome>& outcome,
                                       std::optional<GroupStoreView> view, std::optional<SessionsRead> sessions,
                                       const std::exception_ptr& failure, const std::optional<std::string>& libraryLine) {
    const std::string& groupID = change.group.viewID;
    noteStoreChange();
    if (view) publishGroupStoreView(groupID, std::move(*view), storeViews_.epoch());
    std::string_view message;
    switch (change.kind) {
        case DecisionChange::Kind::save:
            if (outcome) drafts_.savedDecisions_[groupID] = outcome->decision.value_or(change.decision);
            message = !outcome           ? kDecisionSaveFailedMessage
                      : outcome->changed ? kDecisionSavedMessage
                                         : kDecisionAlreadySavedMessage;
            break;
        case DecisionChange::Kind::undo:
        case DecisionChange::Kind::recover:
            if (outcome) {
                if (outcome->decision) {
                    drafts_.savedDecisions_[groupID] = *outcome->decision;
                } else {
                    drafts_.savedDecisions_.erase(groupID);
                }
                drafts_.decisionDrafts_[groupID] = outcome->decision.value_or(LocalReviewDecision::keepBoth);
                // An album operation prepared for the earlier decision no longer fits.
                cancelAlbumPreparation();
                album_.selectedAlbumPlanCount_.reset();
            }
            if (change.kind == DecisionChange::Kind::undo) {
                message = outcome ? kDecisionUndoneMessage : kDecisionUndoFailedMessage;
            } else {
                message = outcome ? kDecisionRecoveredMessage : kDecisionRecoveryFailedMessage;
            }
            break;
    }
    drafts_.note(groupID);
    if (outcome) resultBinding_.noteDecided(groupID);
    if (outcome) {
        refreshDecisionFilter();
        if (sessions) {
            sessions_.publishSessions(std::move(*sessions));
        } else {
            reloadSessions();
        }
    }
    // A refusal names what stood in the ledger's way (a damaged ledger, another copy's binding) when it is
    // met, not only at the next restore; else the library's line when the library itself is gone.
    const std::optional<std::string> cause = outcome ? std::nullopt : decisionsCauseLine(failure);
    // A refusal whose line names a path to mend and try again is headed by what did not happen, not by a
    // revalidation the line does not ask for. A damaged ledger's way out may be a scan: its heading stays.
    if (cause && ReviewStoreViews::bindsAgainAfter(failure)) {
        message = change.kind == DecisionChange::Kind::save   ? kDecisionNotSavedMessage
                  : change.kind == DecisionChange::Kind::undo ? kDecisionNotUndoneMessage
                                                              : kDecisionNotRecoveredMessage;
    }
    decisions_.setMessage(outcome ? std::string(message)
                          : cause ? withCauseLine(message, cause)
                                  : withLibraryLine(std::string(message), libraryLine));
    decisions_.end();
    announce();
}

ReviewModel::DecisionOutcome ReviewModel::changeLedger(DecisionPolicyService& policy, ReviewResultStore& store,
                                                       const DecisionChange& change) {
    switch (change.kind) {
        case DecisionChange::Kind::save: {
            const BoundDecisionSave saved = policy.saveDecision(change.decision, change.group, store);
            return {saved.decision, saved.changed};
        }
        case DecisionChange::Kind::undo: return {policy.undoDecision(change.group, change.changeID, store).decision, true};
        case DecisionChange::Kind::recover: {
            const BoundDecisionSave recovered =
                policy.recoverDecision(change.group, change.changeID, change.entryID, store);
            return {recovered.decision, recovered.changed};
        }
    }
    return {};
}

MainTask<void> ReviewModel::runDecisionChange(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                              std::uint64_t generation, DecisionChange change) {
    const std::stop_token token = co_await currentStopToken();
    co_await yieldNow();
    std::shared_ptr<DecisionPolicyService> policy;
    std::shared_ptr<ReviewResultStore> store;
    std::shared_ptr<PreviewScanClient> client;
    SessionSources sessionSources;
    {
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        client = model->client_;
        policy = model->decisionPolicy_;
        store = model->store_;
        sessionSources = model->sessionSources();
    }
    // The policy service guards its own session and asks the library before it takes any lock, so the main
    // thread may use the service while the ledger is written.
    // The group's view is read again right after the change, on the same worker, so the screen shows the
    // history and the undo that go with the outcome.
    std::optional<GroupStoreTarget> viewTarget;
    {
        auto model = current(weak, generation);
        if (!model) co_return;
        viewTarget = model->groupStoreTarget(change.group.viewID);
    }
    auto work = [policy, store, change](std::stop_token) { return changeLedger(*policy, *store, change); };
    std::optional<DecisionOutcome> outcome;
    std::exception_ptr failure;
    try {
        DecisionOutcome accepted = co_await offload(work);
        outcome = std::move(accepted);
    } catch (...) {
        rethrowProgrammingError();
        // The policy refused the change and left the ledger as it was.
        failure = std::current_exception();
    }
    std::optional<GroupStoreView> view;
    if (viewTarget) view = co_await readGroupStoreViewAside(context, *viewTarget);
    // The sessions count the change: read on a worker too.
    std::optional<SessionsRead> sessions;
    if (outcome) {
        auto read = [sessionSources](std::stop_token) { return ReviewSessions::readSessions(sessionSources); };
        try {
            SessionsRead answered = co_await offload(read);
            sessions = std::move(answered);
        } catch (...) {
            rethrowProgrammingError();
            // Asked for again when the change is published.
        }
    }
    // A refusal because the library is gone or was replaced says so.
    std::optional<std::string> libraryLine;
    if (!outcome) libraryLine = co_await readLibraryCauseLine(context, client);
    if (!libraryLine) libraryLine = sessionLapsedLine(failure);
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    model->finishDecisionChange(change, outcome, std::move(view), std::move(sessions), failure, libraryLine);
}

}  // namespace lumasift
