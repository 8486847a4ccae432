// The store views: what the stores last answered for a group (its decision and selection histories,
// whether a decision can be saved or undone, the undo targets, the persisted selection), read on a worker
// and published whole, so the main thread answers the screens without a store lock or a file. A view is
// read when a screen first asks for it, again after each store change the model makes (the change's own
// task reads the changed group's view before it ends), and dropped with the result or session it
// belongs to. A question whose read a store's own file, folder or lock file refused keeps the answer the
// group had for it, so its buttons stay for trying again, while the others take their fresh answers (a decision
// saved with the album queue unreadable shows its own history and undo). The group is read again at its next
// step: a decision or selection change reads it when it ends, and opening the group, a preparation or a send
// read it when they begin. A read that began before a send ended is read again.
#include <utility>
#include <vector>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

namespace {

using Answer = ReviewStoreViews::GroupStoreView::Answer;

// A failing question gives its empty answer; one the stores' own paths refused marks that answer refused.
template <typename T, typename Question>
T answerOr(T fallback, ReviewStoreViews::GroupStoreView& view, Answer answer, Question&& question) {
    try {
        return question();
    } catch (...) {
        rethrowProgrammingError();
        if (ReviewStoreViews::refusedOnTheWay(std::current_exception())) {
            view.refuse(answer);
        } else if (!view.unanswered) {
            view.unanswered = std::current_exception();
        }
        return fallback;
    }
}

}  // namespace

MainTask<std::optional<ReviewModel::GroupStoreView>> ReviewModel::readGroupStoreViewAside(TaskContext,
                                                                                          GroupStoreTarget target) {
    auto read = [target](std::stop_token) { return readGroupStoreView(target); };
    try {
        GroupStoreView answered = co_await offload(read);
        co_return std::optional<GroupStoreView>(std::move(answered));
    } catch (...) {
        rethrowProgrammingError();
    }
    co_return std::nullopt;
}

ReviewModel::GroupStoreView ReviewModel::readGroupStoreView(const GroupStoreTarget& target) {
    DecisionPolicyService& policy = *target.policy;
    ReviewResultStore& store = *target.store;
    GroupStoreView view;
    view.canSaveDecision =
        answerOr(false, view, Answer::canSave, [&] { return policy.canSaveDecision(target.bound, store); });
    view.decisionUndoTarget = answerOr(std::optional<std::string>(), view, Answer::decisionUndo,
                                       [&] { return policy.undoableChangeID(target.bound, store); });
    view.decisionHistory = answerOr(std::vector<LocalDecisionHistoryEntry>(), view, Answer::decisionHistoryAnswer,
                                    [&] { return policy.decisionHistory(target.bound, store); });
    if (const std::optional<SelectionTarget>& on = target.selection) {
        view.savedReviewLater =
            answerOr(false, view, Answer::reviewLater, [&] { return policy.hasSavedReviewLater(on->bound, store); });
        try {
            view.selectionHistory = policy.selectionHistory(on->bound, store, *on->queue);
        } catch (...) {
            rethrowProgrammingError();
            if (ReviewStoreViews::refusedOnTheWay(std::current_exception())) {
                view.refuse(Answer::selectionHistoryAnswer);
            } else if (!view.unanswered) {
                view.unanswered = std::current_exception();
            }
            view.queueCauseLine = albumQueueCauseLine(std::current_exception(), *on->queue);
        }
        view.selectionUndoTarget = answerOr(std::optional<std::string>(), view, Answer::selectionUndo, [&] {
            return policy.selectionUndoTarget(on->bound, on->group, on->catalog, store, *on->queue);
        });
        view.openAlbumOperation = answerOr(std::optional<AlbumOperationHandle>(), view, Answer::openOperation, [&] {
            std::optional<AlbumOperationHandle> open = openAlbumOperation(*on->queue, on->bound.token);
            // Only a queue that answered both says the shown outcome is settled.
            if (target.showsOpenOutcome && !open)
                view.openOutcomeSent = completedAlbumOperation(*on->queue, on->bound.token);
            return open;
        });
        if (view.savedReviewLater) {
            view.persistedSelection = answerOr(std::optional<std::set<std::string>>(), view, Answer::persisted, [&] {
                return policy.persistedAlbumSelection(on->bound, on->group, on->catalog, store, *on->queue);
            });
        }
    }
    return view;
}

std::optional<ReviewModel::GroupStoreTarget> ReviewModel::groupStoreTarget(const std::string& groupID) const {
    const BoundDecisionGroup* bound = boundGroup(groupID);
    if (!bound) return std::nullopt;
    GroupStoreTarget target{groupID, *bound, decisionPolicy_, store_, std::nullopt, false};
    if (!restoredResult_) target.selection = selectionTarget(groupID);
    target.showsOpenOutcome = album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate &&
                              album_.preparedAlbumGroupID_ == groupID;
    return target;
}

bool ReviewModel::groupStoreViewCurrent(const std::string& groupID) const { return storeViews_.current(groupID); }

const ReviewModel::GroupStoreView* ReviewModel::groupStoreView(const std::string& groupID) {
    const GroupStoreView* view = storeViews_.view(groupID);
    if (!view) requestGroupStoreView(groupID);
    return view;
}

void ReviewModel::readAgainIfRefused(const std::string& groupID) {
    // So is one the library or the lapsed session refused: its line follows what stands there now.
    const GroupStoreView* view = storeViews_.view(groupID);
    if (view && (view->refused || view->unanswered)) requestGroupStoreView(groupID);
}

void ReviewModel::requestGroupStoreView(const std::string& groupID) {
    if (isShutdown_ || !boundGroup(groupID)) return;
    storeViews_.markDue(groupID);
    if (storeViews_.readingFor(generation_)) return;
    // A read of an earlier result ends at its next step; the drain still awaits it.
    if (TaskHandle stopped = storeViews_.stopRead()) cancelledWork_.push_back(stopped);
    TaskHandle task = runGroupStoreViewReads(context_, weak_from_this(), generation_).handle();
    storeViews_.startedRead(generation_, task);
}

void ReviewModel::publishGroupStoreView(const std::string& groupID, GroupStoreView view, std::uint64_t epoch) {
    std::optional<std::string> earlierLine;
    if (const GroupStoreView* earlier = storeViews_.view(groupID)) earlierLine = earlier->libraryLine;
    if (!storeViews_.publish(groupID, std::move(view), epoch)) {
        // Read before a later change: read again.
        requestGroupStoreView(groupID);
        return;
    }
    if (const std::optional<std::string>& line = storeViews_.view(groupID)->queueCauseLine) {
        noteAlbumQueueRefused(line, route_.kind() == ReviewRoute::Kind::group && route_.groupID() == groupID);
    } else {
        settleAlbumQueueNotice();
    }
    showLibraryLine(groupID, earlierLine);
    applyPersistedSelection(groupID);
    const GroupStoreView& published = *storeViews_.view(groupID);
    if (published.openOutcomeSent) settleOpenAlbumOutcome(groupID, *published.openOutcomeSent);
    if (const auto& open = storeViews_.view(groupID)->openAlbumOperation) offerAlbumReconcile(groupID, *open);
    if (const std::optional<PreviewGroup> group = reportGroup(groupID)) prepareAutomaticSafeDraft(*group);
}

void ReviewModel::showLibraryLine(const std::string& groupID, const std::optional<std::string>& earlierLine) {
    const std::optional<std::string>& line = storeViews_.view(groupID)->libraryLine;
    if (!line) {
        // Read in full again: what the earlier read met is over.
        if (earlierLine && album_.albumGateMessage_ == earlierLine) album_.albumGateMessage_.reset();
        return;
    }
    const bool shown = route_.kind() == ReviewRoute::Kind::group && route_.groupID() == groupID;
    if (!shown || album_.busy() || album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate) return;
    album_.albumGateMessage_ = *line;
}

void ReviewModel::noteStoreChange() {
    for (const std::string& groupID : storeViews_.noteChange()) requestGroupStoreView(groupID);
}

void ReviewModel::forgetGroupStoreViews(bool stopReading) {
    if (TaskHandle stopped = storeViews_.forget(stopReading)) cancelledWork_.push_back(stopped);
}

void ReviewModel::applyPersistedSelection(const std::string& groupID) {
    const GroupStoreView* view = storeViews_.view(groupID);
    if (!view || !view->persistedSelection || restoredResult_) return;
    if (!drafts_.savedReviewLater(groupID)) return;
    members_.restorePersisted(groupID, *view->persistedSelection);
}

MainTask<void> ReviewModel::runGroupStoreViewReads(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                                   std::uint64_t generation) {
    const std::stop_token token = co_await currentStopToken();
    co_await concurrency::yieldNow();
    for (;;) {
        GroupStoreTarget target;
        std::uint64_t epoch = 0;
        std::shared_ptr<PreviewScanClient> client;
        {
            auto model = current(weak, generation);
            if (!model || token.stop_requested()) co_return;
            std::optional<GroupStoreTarget> next;
            while (!next) {
                const std::optional<std::string> groupID = model->storeViews_.takeDue();
                if (!groupID) break;
                next = model->groupStoreTarget(*groupID);
            }
            if (!next) {
                model->storeViews_.storeViewTask_ = TaskHandle();
                co_return;
            }
            target = std::move(*next);
            epoch = model->storeViews_.epoch();
            client = model->client_;
        }
        std::optional<GroupStoreView> view = co_await readGroupStoreViewAside(context, target);
        // A question the library itself or the lapsed session refused leaves its step disabled: the group says why.
        if (view && view->unanswered) {
            view->libraryLine = co_await readLibraryCauseLine(context, client);
            if (!view->libraryLine) view->libraryLine = sessionLapsedLine(view->unanswered);
        }
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        if (view) {
            model->publishGroupStoreView(target.groupID, std::move(*view), epoch);
            model->announce();
        }
    }
}

}  // namespace lumasift
