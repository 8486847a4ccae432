// Member and keeper selection: which members of a "Review later" group go to the review album and which
// stay. The model holds each group's selection as a draft against its baseline (the selection before the
// first unsaved change) and saves, undoes or recovers it in the album queue. Nothing here calls the photo
// library.
//
// Ticks run at once on the main thread; the checks and the history reads answer from the group's store
// view, read on a worker. The queue writes run on a worker (a whole library's queue file can be megabytes)
// as the model's decision task, so every other decision, album and settings action waits for them; the
// task goes on only while the model exists, the task was not cancelled and the generation is unchanged, and
// it reads the group's view again before it ends. The decision policy service guards its session with a
// leaf lock and asks the library before it takes any other, so a new scan meanwhile is safe.
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

ReviewModel::AlbumQueueTotals ReviewModel::albumQueueTotals(AlbumQueueStore& queue) {
    // Counted on the queue as authenticated: a whole library's groups are not copied for two sums. A group
    // whose album write completed waits for nothing any more, so it is not counted as queued.
    return queue.read([](const AlbumQueueState& state, const Bytes&) {
        std::unordered_set<std::string_view> sent;
        for (const AlbumOperation& operation : state.operations) {
            if (operation.phase != AlbumOperationPhase::completed) continue;
            for (const std::string& groupID : operation.groupIDs) sent.insert(groupID);
        }
        AlbumQueueTotals totals;
        for (const AlbumQueuedGroup& group : state.groups) {
            if (sent.contains(group.id)) continue;
            const std::int64_t selected = group.selectedCount();
            totals.members += selected;
            totals.keepers += static_cast<std::int64_t>(group.members.size()) - selected;
        }
        return totals;
    });
}

AlbumQueuedGroup ReviewModel::queueSelection(const SelectionTarget& target, const std::set<std::string>& selection,
                                             const ReviewPreferences& preferences,
                                             std::optional<KeeperOverrideReason> reason) {
    return queueReviewLaterGroup(*target.policy, target.bound, target.group, selection, target.catalog, *target.queue,
                                 *target.store, preferences, reason);
}

std::optional<ReviewModel::SelectionTarget> ReviewModel::selectionTarget(const std::string& groupID) const {
    const std::optional<PreviewGroup> group = reportGroup(groupID);
    const BoundDecisionGroup* bound = decisions_.group(groupID);
    if (!nativeCatalog_ || !group || !bound || !decisionPolicy_ || !store_ || !albumQueueStore_) {
        return std::nullopt;
    }
    return SelectionTarget{groupID, *bound, *group, nativeCatalog_, decisionPolicy_, store_, albumQueueStore_};
}

void ReviewModel::setAlbumMember(const std::string& memberKey, bool selected, const std::string& groupID) {
    if (!localActionsAvailable() || !idleForDecisions() || resultBinding_.preparationInProgress() || !nativeCatalog_)
        return;
    // Unbound, the group shows no selection in place of its saved one, which a tick would silently replace.
    if (bindsAgain(groupID)) return;
    const std::optional<PreviewGroup> group = reportGroup(groupID);
    if (!group || std::none_of(group->members.begin(), group->members.end(),
                               [&](const PreviewMember& member) { return member.id() == memberKey; })) {
        return;
    }
    members_.setMember(groupID, memberKey, selected);
    album_.dropPlan();
    // As a new decision choice clears the decision's outcome.
    album_.retireSelectionOutcome();
    announce();
}

bool ReviewModel::canSaveAlbumSelection(const std::string& groupID) {
    // Its saved "Review later" and selection are known once the group is bound: pressing binds and shows them.
    if (bindsAgain(groupID)) return bindStepAvailable() && nativeCatalog_ && albumQueueStore_;
    if (!albumSelectionValid(groupID) || !boundGroup(groupID)) return false;
    // Until the ledger's answer lands, the saved decision the model holds answers; it does too when a store's
    // own path refused the read, so that the save can be tried again once the path is mended.
    const GroupStoreView* view = groupStoreView(groupID);
    return !view || view->savedReviewLater || view->refusedAnswer(GroupStoreView::Answer::reviewLater);
}

bool ReviewModel::saveAlbumSelection(const std::string& groupID) {
    album_.dropPlan();
    if (canSaveAlbumSelection(groupID) && bindsAgain(groupID))
        return bindResultAgain({PressedStep::Kind::saveSelection, groupID});
    std::optional<SelectionTarget> target = selectionTarget(groupID);
    if (!albumSelectionValid(groupID) || !target) {
        album_.albumGateMessage_ = albumStepNotice(kSelectionSaveFailedNotice);
        announce();
        return false;
    }
    auto save = [selection = members_.selections().at(groupID), preferences = preferences(),
                 reason = members_.overrideReason(groupID)](const SelectionTarget& on) {
        SelectionWritten written;
        written.saved = queueSelection(on, selection, preferences, reason);
        written.selection = selection;
        return written;
    };
    startSelectionChange(SelectionChange::save, std::move(*target), std::move(save));
    return true;
}

std::optional<std::string> ReviewModel::lastAlbumSelectionChangeID(const std::string& groupID) {
    if (!idleForDecisions() || !selectionTarget(groupID)) return std::nullopt;
    const GroupStoreView* view = groupStoreView(groupID);
    return view ? view->selectionUndoTarget : std::nullopt;
}

bool ReviewModel::canUndoAlbumSelection(const std::string& groupID) {
    return lastAlbumSelectionChangeID(groupID).has_value();
}

bool ReviewModel::undoAlbumSelection(const std::string& groupID) {
    album_.dropPlan();
    const std::optional<std::string> changeID = lastAlbumSelectionChangeID(groupID);
    std::optional<SelectionTarget> target = selectionTarget(groupID);
    if (!changeID || !target) {
        announce();
        return false;
    }
    auto undo = [changeID = *changeID](const SelectionTarget& on) {
        SelectionWritten written;
        written.selection = on.policy->undoSelection(on.bound, on.group, changeID, on.catalog, *on.store, *on.queue);
        return written;
    };
    startSelectionChange(SelectionChange::undo, std::move(*target), std::move(undo));
    return true;
}

bool ReviewModel::recoverAlbumSelection(const std::string& groupID, const std::string& changeID) {
    if (!idleForDecisions()) return false;
    std::optional<SelectionTarget> target = selectionTarget(groupID);
    if (!target) return false;
    const std::vector<SelectionHistoryEntry> history = selectionHistory(groupID);
    if (history.empty()) return false;
    // Dropped before the queue changes rather than after: an album operation prepared from the current
    // selection must not be sent while the queue is rewritten on the worker.
    cancelAlbumPreparation();
    album_.selectedAlbumPlanCount_.reset();
    auto recover = [changeID, head = history.front().id](const SelectionTarget& on) {
        SelectionWritten written;
        written.selection =
            on.policy->recoverSelection(on.bound, on.group, changeID, head, on.catalog, *on.store, *on.queue);
        return written;
    };
    startSelectionChange(SelectionChange::recover, std::move(*target), std::move(recover));
    return true;
}

std::vector<SelectionHistoryEntry> ReviewModel::selectionHistory(const std::string& groupID) {
    if (!boundGroup(groupID) || !albumQueueStore_) return {};
    const GroupStoreView* view = groupStoreView(groupID);
    return view ? view->selectionHistory : std::vector<SelectionHistoryEntry>{};
}

void ReviewModel::startSelectionChange(SelectionChange kind, SelectionTarget target,
                                       std::function<SelectionWritten(const SelectionTarget&)> change) {
    decisions_.begin([&] {
        return runSelectionChange(context_, weak_from_this(), generation_, kind, std::move(target), std::move(change))
            .handle();
    });
    announce();
}

MainTask<void> ReviewModel::runSelectionChange(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                               std::uint64_t generation, SelectionChange kind, SelectionTarget target,
                                               std::function<SelectionWritten(const SelectionTarget&)> change) {
    const std::stop_token token = co_await currentStopToken();
    std::optional<GroupStoreTarget> viewTarget;
    SessionSources sessionSources;
    std::shared_ptr<PreviewScanClient> client;
    {
        auto model = current(weak, generation);
        if (!model) co_return;
        client = model->client_;
        viewTarget = model->groupStoreTarget(target.groupID);
        sessionSources = model->sessionSources();
    }
    // Failures stay inside the worker's function: only a pool that refuses the work throws out of the
    // co_await. The group's view is read again after the change, on the same worker, unless the stores' own
    // paths refused it: such a change wrote nothing and learnt nothing, so the view read before still holds.
    auto work = [target, change, viewTarget, sessionSources](std::stop_token) {
        std::tuple<std::optional<SelectionWritten>, std::optional<GroupStoreView>, std::exception_ptr> result;
        SelectionWritten written;
        try {
            written = change(target);
            try {
                written.totals = albumQueueTotals(*target.queue);
            } catch (...) {
                // The change stands; the outcome says it could not be confirmed.
                written.totalsFailure = std::current_exception();
            }
            written.sessions = ReviewSessions::readSessions(sessionSources);
            std::get<0>(result) = std::move(written);
        } catch (...) {
            // Refused by a check or failed before anything was written; the outcome says so, and why.
            std::get<2>(result) = std::current_exception();
        }
        if (viewTarget && !ReviewStoreViews::refusedOnTheWay(std::get<2>(result)))
            std::get<1>(result) = readGroupStoreView(*viewTarget);
        return result;
    };
    std::optional<SelectionWritten> written;
    std::optional<GroupStoreView> view;
    std::exception_ptr failure;
    try {
        auto result = co_await offload(work);
        written = std::move(std::get<0>(result));
        view = std::move(std::get<1>(result));
        failure = std::get<2>(result);
    } catch (...) {
        rethrowProgrammingError();
        // The pool refused the work: nothing was written.
    }
    // A refusal because the library is gone or was replaced says so.
    std::optional<std::string> libraryLine;
    if (!written) libraryLine = co_await readLibraryCauseLine(context, client);
    if (!libraryLine) libraryLine = sessionLapsedLine(failure);
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    model->decisions_.end();
    if (!ReviewStoreViews::refusedOnTheWay(failure)) model->noteStoreChange();
    if (view) model->publishGroupStoreView(target.groupID, std::move(*view), model->storeViews_.epoch());
    model->finishSelectionChange(kind, target.groupID, written, failure, libraryLine);
}

void ReviewModel::finishSelectionChange(SelectionChange kind, const std::string& groupID,
                                        const std::optional<SelectionWritten>& written, const std::exception_ptr& failure,
                                        const std::optional<std::string>& libraryLine) {
    std::string_view failed = kSelectionSaveFailedNotice;
    if (kind == SelectionChange::undo) failed = kSelectionUndoFailedNotice;
    if (kind == SelectionChange::recover) failed = kSelectionRecoveryFailedNotice;
    if (!written) {
        album_.albumGateMessage_ = albumStepNotice(failed, failure, libraryLine);
        announce();
        return;
    }
    // An undone or recovered selection is the group's selection even when the totals cannot be read back;
    // a saved one already is. Either way the queue holds it now, so no draft of it is left to save or discard.
    if (kind == SelectionChange::undo || kind == SelectionChange::recover) {
        members_.adopt(groupID, written->selection);
    }
    members_.confirmSaved(groupID);
    if (!written->totals) {
        // The change stands; only reading the queue back failed. What stood in the queue's way is named as the
        // queue's, never as a write the change did not make.
        const std::optional<std::string> queueLine =
            albumQueueStore_ ? albumQueueCauseLine(written->totalsFailure, *albumQueueStore_) : std::nullopt;
        album_.albumGateMessage_ = queueLine ? withCauseLine(kAlbumQueueUnverifiedNotice, queueLine)
                                             : albumStepNotice(failed, written->totalsFailure);
        announce();
        return;
    }
    album_.setQueueTotals(*written->totals);
    sessions_.publishSessions(written->sessions);
    switch (kind) {
        case SelectionChange::save: {
            const std::int64_t selected = written->saved->selectedCount();
            const auto kept = static_cast<std::int64_t>(written->saved->members.size()) - selected;
            album_.showSelectionOutcome("Selection saved: " + std::to_string(selected) + " selected, " +
                                        std::to_string(kept) + " kept. Choose a review album, then prepare and send.");
            break;
        }
        case SelectionChange::undo: album_.showSelectionOutcome(std::string(kSelectionUndoneNotice)); break;
        case SelectionChange::recover: album_.showSelectionOutcome(std::string(kSelectionRecoveredNotice)); break;
    }
    announce();
}

}  // namespace lumasift
