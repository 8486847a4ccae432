// The album steps: saving a plan, preparing an album operation for a destination, sending it to the
// library and reconciling an open outcome by sending again. Preparing and sending run as main-thread
// tasks whose queue and library work goes to a worker. A preparation acts only while its preparation
// number is current; a send always records its outcome, since a write may have happened. Nothing is
// retried on its own.
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

namespace {

bool isNativeScope(ReviewScope scope) {
    return scope == ReviewScope::boundedPhotos || scope == ReviewScope::photosLibrary;
}

ReviewAlbumTarget targetOf(const AlbumDestination& destination) {
    return destination.kind == AlbumDestination::Kind::existing ? ReviewAlbumTarget::existingReviewAlbum
                                                                : ReviewAlbumTarget::newReviewAlbum;
}

AlbumActionState stateOf(AlbumActionState::Kind kind) { return AlbumActionState::of(kind); }

// Whether the queue's own lock refused the send: one of its lock files that is damaged or may not be opened
// for writing, its folder that could not be made, opened or set private, or its execution lock held by another
// copy's send. Every step of a send takes those locks first, so such a refusal came before its first step;
// asking the queue whether it started would fail the same way.
bool refusedByQueueLock(const StoreFileCause& cause, const AlbumQueueStore& queue) {
    const std::filesystem::path path = cause.path().lexically_normal();
    const std::filesystem::path folder = queue.folder().lexically_normal();
    const bool lockFile = path == folder / AlbumQueueStore::kStateLockName ||
                          path == folder / AlbumQueueStore::kExecutionLockName;
    switch (cause.problem()) {
        case StoreFileProblem::damagedLockFile:
        case StoreFileProblem::readOnly: return lockFile;
        case StoreFileProblem::unreadableFolder: return path == folder;
        // Another copy's send holds the queue: this send took no step, whatever that one has done meanwhile.
        case StoreFileProblem::heldElsewhere: return path == folder;
        default: return false;
    }
}

// Whether what refused a send that did not start is the queue itself not taking it: a lock file or write it
// refused for access or space, or another copy's send holding it. The line under the notice says which.
bool queueDidNotTakeTheSend(const StoreFileCause& cause, const AlbumQueueStore& queue) {
    const bool inQueue = cause.path().lexically_normal() == queue.folder().lexically_normal() ||
                         cause.path().parent_path().lexically_normal() == queue.folder().lexically_normal();
    return inQueue && (cause.problem() == StoreFileProblem::readOnly || cause.problem() == StoreFileProblem::diskFull ||
                       cause.problem() == StoreFileProblem::heldElsewhere);
}

// Whether the photo library refused the send's change and committed nothing of it (a database this account
// may not write, a full disk): the library made nothing, so the send did not start.
bool refusedByTheLibrarysWrite(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const LibraryChangeRefusedFailure&) {
        return true;
    } catch (...) {
        rethrowProgrammingError();
    }
    return false;
}

// Whether the send met a new album of its operation that the library does not hold, which it does not make
// again.
bool albumNotInLibrary(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const AlbumNotInLibraryFailure&) {
        return true;
    } catch (...) {
        rethrowProgrammingError();
    }
    return false;
}

}  // namespace

bool ReviewModel::refusedByLedgerLock(const StoreFileCause& cause) const {
    if (!decisionPolicy_) return false;
    const std::filesystem::path lock = decisionPolicy_->store().folder() / TrialDecisionStore::kLockFileName;
    return cause.path().lexically_normal() == lock.lexically_normal() &&
           (cause.problem() == StoreFileProblem::readOnly || cause.problem() == StoreFileProblem::damagedLockFile);
}

std::optional<PreviewGroup> ReviewModel::reportGroup(const std::string& groupID) const {
    const std::optional<std::int64_t> index = routeGroupIndex(ReviewRoute::group(groupID));
    if (!index) return std::nullopt;
    return report_->groupAt(static_cast<std::size_t>(*index));
}

// ---- the saved selection ----

bool ReviewModel::albumSelectionValid(const std::string& groupID) const {
    if (isShutdown_ || phase_ != ReviewPhase::ready() || restoredResult_ || decisions_.inProgress() || album_.busy() ||
        !localActionsAvailable()) {
        return false;
    }
    if (!nativeCatalog_ || !albumQueueStore_) return false;
    if (!drafts_.savedReviewLater(groupID)) return false;
    const std::optional<PreviewGroup> group = reportGroup(groupID);
    if (!group || group->blockedByExact.value_or(false)) return false;
    const std::set<std::string>* selection = members_.selection(groupID);
    if (!selection || selection->empty() || selection->size() >= group->members.size()) {
        return false;
    }
    for (const std::string& key : *selection) {
        bool member = false;
        for (const PreviewMember& candidate : group->members) member = member || candidate.id() == key;
        if (!member) return false;
    }
    return true;
}

std::optional<std::string_view> ReviewModel::albumSelectionBlockedNotice(const std::string& groupID) const {
    // Read in place: the screens ask at every refresh.
    const std::optional<std::size_t> index = report_ ? groupIndex(groupID) : std::nullopt;
    if (index && report_->groupAt(*index).blockedByExact.value_or(false)) return kSelectionBlockedByExactNotice;
    return std::nullopt;
}

// ---- plans ----

bool ReviewModel::saveAlbumPlan(const std::string& groupID, ReviewAlbumTarget target) {
    if (album_.busy()) {
        // Refused, not queued behind the running album work.
        album_.selectedAlbumPlanCount_.reset();
        album_.preparedAlbum_.reset();
        album_.albumGateMessage_ = albumStepNotice(kAlbumPlanBlockedNotice);
        announce();
        return false;
    }
    return startAlbumPreparation(groupID, AlbumDestination::newAlbum(std::string(kAlbumPickerDefaultTitle)), target);
}

void ReviewModel::planReviewAlbum(const std::string& groupID) {
    if (!album_.albumProvider_) {
        saveAlbumPlan(groupID, ReviewAlbumTarget::newReviewAlbum);
        return;
    }
    if (isShutdown_ || decisions_.inProgress() || album_.busy() || restoredResult_) {
        // Preparing would be refused before anything else.
        album_.dropPrepared();
        album_.albumGateMessage_ = albumStepNotice(kReviewAlbumPlanBlockedNotice);
        announce();
        return;
    }
    startAlbumPreparation(groupID, AlbumDestination::newAlbum(std::string(kAlbumPickerDefaultTitle)));
}

// ---- preparation ----

ReviewModel::AlbumPreparationInput ReviewModel::beginAlbumOperation(const std::string& groupID,
                                                                    const AlbumDestination& destination) {
    album_.dropPrepared();
    album_.selectedAlbumPlanCount_.reset();
    if (!album_.albumProvider_ || !albumQueueStore_ || !decisionPolicy_) fail(AlbumWorkflowError::runtimeDisabled);
    if (decisions_.inProgress() || album_.busy() || restoredResult_) {
        fail(AlbumWorkflowError::runtimeDisabled);
    }
    if (isNativeScope(scope_)) {
        if (!nativeCatalog_ || !nativeCatalog_->albumLibraryBinding() || !nativeActionContext_ ||
            *nativeActionContext_ != nativeCatalog_->albumLibraryBinding()->context ||
            !asSelectionProvider(*album_.albumProvider_)) {
            fail(AlbumWorkflowError::libraryContextUnverified);
        }
        const AlbumLibraryBinding binding = *nativeCatalog_->albumLibraryBinding();
        binding.validate();
        album_.preparedAlbumBinding_ = binding;
    }
    // The model's own checks of a plan; the ledger's and the library's are the worker's.
    std::optional<SelectionTarget> target = selectionTarget(groupID);
    if (isShutdown_ || !localActionsAvailable() || phase_ != ReviewPhase::ready() || !target ||
        !albumSelectionValid(groupID)) {
        album_.albumGateMessage_ = std::string(kAlbumPlanBlockedNotice);
        fail(AlbumWorkflowError::staleQueue);
    }
    AlbumPreparationInput input{std::make_shared<AlbumWorkflow>(albumQueueStore_, decisionPolicy_, album_.albumProvider_),
                                target->bound.token,
                                albumQueueStore_,
                                std::move(*target),
                                members_.selections().at(groupID),
                                preferences(),
                                members_.overrideReason(groupID),
                                targetOf(destination),
                                destination};
    return input;
}

ReviewModel::AlbumPreparationInput ReviewModel::beginAlbumPlan(const std::string& groupID, ReviewAlbumTarget target) {
    album_.selectedAlbumPlanCount_.reset();
    album_.dropPrepared();
    std::optional<SelectionTarget> on = selectionTarget(groupID);
    if (isShutdown_ || !localActionsAvailable() || phase_ != ReviewPhase::ready() || restoredResult_ ||
        album_.albumExecutionInProgress_ || !on || !albumSelectionValid(groupID)) {
        fail(AlbumWorkflowError::staleQueue);
    }
    AlbumPreparationInput input;
    input.groupToken = on->bound.token;
    input.queue = albumQueueStore_;
    input.target = std::move(*on);
    input.selection = members_.selections().at(groupID);
    input.preferences = preferences();
    input.reason = members_.overrideReason(groupID);
    input.albumTarget = target;
    return input;
}

ReviewModel::AlbumPlanSaved ReviewModel::saveAlbumPlanSelection(const AlbumPreparationInput& input) {
    AlbumPlanSaved saved;
    const SelectionTarget& on = input.target;
    try {
        // The ledger's own check first: a ledger gone since the group was read is named by it.
        if (!on.policy->hasSavedReviewLater(on.bound, *on.store) ||
            on.policy->decision(on.bound, *on.store) != LocalReviewDecision::reviewLater) {
            return saved;
        }
        SelectedAlbumPlan plan = on.catalog->selectedAlbumPlan(on.group, input.selection, input.albumTarget);
        queueSelection(on, input.selection, input.preferences, input.reason);
        // From here the queue holds the selection, whatever fails next.
        saved.plan = std::move(plan);
        saved.totals = albumQueueTotals(*on.queue);
    } catch (...) {
        saved.failure = std::current_exception();
    }
    return saved;
}

ReviewModel::PreparedAlbumOperation ReviewModel::prepareAlbumOperation(const AlbumPreparationInput& input) {
    // The send checks the binding itself; preparing only writes the queue.
    const std::set<std::string> groupIDs = input.queue->read([&](const AlbumQueueState& state, const Bytes&) {
        std::set<std::string> ids;
        for (const AlbumQueuedGroup& queued : state.groups) {
            if (queued.groupToken == input.groupToken) ids.insert(queued.id);
        }
        return ids;
    });
    AlbumOperationHandle handle = input.workflow->prepare(groupIDs, input.destination);
    // The same selection prepared again is the same operation, whose outcome an earlier send may have left open.
    const bool open = input.queue->read([&](const AlbumQueueState& state, const Bytes&) {
        for (const AlbumOperation& operation : state.operations) {
            if (operation.id == handle.id) {
                return operation.phase != AlbumOperationPhase::prepared &&
                       operation.phase != AlbumOperationPhase::completed;
            }
        }
        return false;
    });
    return {std::move(handle), open};
}

void ReviewModel::publishSavedPlan(const std::string& groupID, const AlbumPlanSaved& saved, ReviewAlbumTarget target) {
    album_.publishPlan(*saved.plan, target);
    members_.confirmSaved(groupID);
    if (saved.totals) album_.setQueueTotals(*saved.totals);
}

bool ReviewModel::canPrepareAlbum(const std::string& groupID) const {
    if (isShutdown_ || !album_.albumPicker_ || !album_.albumPicker_->isReady() || album_.albumPicker_->isLoading())
        return false;
    if (restoredResult_ || phase_ != ReviewPhase::ready()) return false;
    if (album_.busy() || decisions_.inProgress()) return false;
    // Its saved "Review later" and persisted selection are known once the group is bound: pressing binds,
    // reads them, then prepares.
    if (bindsAgain(groupID)) return bindStepAvailable() && albumQueueStore_;
    if (!drafts_.savedReviewLater(groupID)) return false;
    // Its exact copies keep the group out of every album in this result: a preparation could only fail.
    if (albumSelectionBlockedNotice(groupID)) return false;
    const std::set<std::string>* selection = members_.selection(groupID);
    return selection && !selection->empty();
}

bool ReviewModel::prepareAlbum(const std::string& groupID) {
    if (canPrepareAlbum(groupID) && bindsAgain(groupID)) return bindResultAgain({PressedStep::Kind::prepare, groupID});
    if (!canPrepareAlbum(groupID) || !album_.albumPicker_) {
        // A queue that refuses to be read is why no selection could be restored: say so, unless an open outcome
        // stands there.
        if (!isShutdown_ && albumQueueStore_ && albumQueueStore_->readRefused() &&
            album_.albumActionState_.kind() != AlbumActionState::Kind::indeterminate) {
            album_.albumGateMessage_ = albumStepNotice(kAlbumPreparationFailedNotice);
            announce();
        }
        return false;
    }
    return startAlbumPreparation(groupID, std::nullopt);
}

bool ReviewModel::startAlbumPreparation(const std::string& groupID, std::optional<AlbumDestination> destination,
                                        std::optional<ReviewAlbumTarget> planOnly) {
    readAgainIfRefused(groupID);
    cancelAlbumPreparation();
    const std::uint64_t preparation = ++album_.albumPreparationGeneration_;
    const std::string revision = album_.albumPicker_ ? album_.albumPicker_->selectionRevision() : std::string();
    album_.albumPlanningInProgress_ = true;
    ++album_.preparationsRunning_;
    announce();
    TaskHandle task = runAlbumPreparation(context_, weak_from_this(), groupID, std::move(destination), preparation,
                                          generation_, album_.albumPicker_, revision, planOnly)
                          .handle();
    // A task that ended on its way in has already let go of its slot.
    if (!task.done() && album_.albumPreparationGeneration_ == preparation) album_.albumPreparationTask_ = task;
    // A plan the model's checks refused ended on its way in, with its notice.
    return !planOnly || !task.done();
}

std::shared_ptr<ReviewModel> ReviewModel::currentPreparation(const std::weak_ptr<ReviewModel>& weak,
                                                             std::uint64_t preparation) {
    auto model = weak.lock();
    if (!model || model->album_.albumPreparationGeneration_ != preparation) return nullptr;
    return model;
}

MainTask<void> ReviewModel::runAlbumPreparation(TaskContext context, std::weak_ptr<ReviewModel> weak, std::string groupID,
                                                std::optional<AlbumDestination> fixedDestination,
                                                std::uint64_t preparation, std::uint64_t generation,
                                                std::shared_ptr<AlbumPickerModel> picker, std::string selectionRevision,
                                                std::optional<ReviewAlbumTarget> planOnly) {
    const std::stop_token token = co_await currentStopToken();
    if (!weak.lock()) co_return;
    const bool fromPicker = !fixedDestination;
    std::optional<PreparedAlbumOperation> prepared;
    bool planSaved = false;
    std::exception_ptr failure;
    try {
        AlbumDestination destination;
        if (fromPicker) {
            MainTask<AlbumDestination> chosen = picker->prepareDestination();
            destination = co_await std::move(chosen);
        } else {
            destination = *fixedDestination;
        }
        AlbumPreparationInput input;
        {
            if (token.stop_requested()) throw CancellationError();
            auto model = currentPreparation(weak, preparation);
            if (!model || model->generation_ != generation ||
                (fromPicker &&
                 (model->album_.albumPicker_ != picker || picker->selectionRevision() != selectionRevision))) {
                fail(AlbumWorkflowError::staleQueue);
            }
            model->album_.albumPlanningInProgress_ = false;
            try {
                input = planOnly ? model->beginAlbumPlan(groupID, *planOnly)
                                 : model->beginAlbumOperation(groupID, destination);
            } catch (...) {
                model->album_.albumPlanningInProgress_ = true;
                throw;
            }
            // The selection and the operation are written on a worker; until then the preparation still runs.
            model->album_.albumPlanningInProgress_ = true;
            model->announce();
        }
        auto save = [input](std::stop_token) { return saveAlbumPlanSelection(input); };
        AlbumPlanSaved saved = co_await offload(save);
        if (token.stop_requested()) throw CancellationError();
        {
            auto model = currentPreparation(weak, preparation);
            if (!model || model->generation_ != generation) fail(AlbumWorkflowError::staleQueue);
            // The queue holds the selection now: the model shows it as saved before the operation is prepared,
            // so a failure of that step cannot leave a draft the queue no longer holds.
            if (saved.plan) {
                model->publishSavedPlan(groupID, saved, input.albumTarget);
                planSaved = true;
                model->announce();
            }
        }
        failure = saved.failure;
        if (saved.plan && !saved.failure && input.workflow) {
            auto prepare = [input](std::stop_token) { return prepareAlbumOperation(input); };
            PreparedAlbumOperation operation = co_await offload(prepare);
            if (token.stop_requested()) throw CancellationError();
            auto model = currentPreparation(weak, preparation);
            if (!model || model->generation_ != generation) fail(AlbumWorkflowError::staleQueue);
            prepared = std::move(operation);
        }
    } catch (...) {
        // Every failure ends the same way below.
        failure = std::current_exception();
    }
    // A refusal because the library is gone or was replaced says so.
    std::optional<std::string> libraryLine;
    if (!prepared && failure && !token.stop_requested()) {
        std::shared_ptr<PreviewScanClient> client;
        if (auto model = weak.lock()) client = model->client_;
        const std::string command = client ? client->libraryAccessCommand() : std::string();
        libraryLine = co_await readLibraryCauseLine(context, client);
        if (!libraryLine) libraryLine = fullAccessLine(failure, command);
        if (!libraryLine) libraryLine = co_await readFullAccessLine(context, client);
        // Else, with the library back as scanned, the session that lapsed while it was not.
        if (!libraryLine) libraryLine = sessionLapsedLine(failure);
    }
    auto model = weak.lock();
    if (!model) co_return;
    --model->album_.preparationsRunning_;
    // The group's view (its history) is read again once, as the queue stands after the whole preparation.
    if (planSaved) model->noteStoreChange();
    // A cancelled or superseded preparation leaves everything to whoever replaced it, but is busy until here.
    if (token.stop_requested() || model->album_.albumPreparationGeneration_ != preparation) {
        if (model->album_.preparationsRunning_ == 0) {
            model->album_.albumPlanningInProgress_ = false;
            model->announce();
        }
        co_return;
    }
    if (prepared) {
        model->album_.preparedAlbum_ = std::move(prepared->handle);
        model->album_.preparedAlbumOpen_ = prepared->open;
        if (model->albumQueueStore_) model->album_.queueStartsAtPreparation_ = model->albumQueueStore_->startsAnew();
        model->album_.preparedAlbumGroupID_ = groupID;
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::prepared);
        // A plan's own notice stays; a prepared picker choice says what comes next.
        if (fromPicker) model->album_.albumGateMessage_ = std::string(kAlbumPreparedNotice);
    } else if (!planOnly || !planSaved) {
        model->album_.dropPrepared();
        const std::string_view failed = planOnly     ? kAlbumPlanBlockedNotice
                                        : fromPicker ? kAlbumPreparationFailedNotice
                                                     : kReviewAlbumPlanBlockedNotice;
        if (const std::optional<std::string_view> blocked = model->albumSelectionBlockedNotice(groupID)) {
            // Validating and retrying cannot help a group whose exact copies block it: the way out is theirs. A
            // plan keeps its own text, which lists what a plan needs, with the reason under it.
            model->album_.albumGateMessage_ = planOnly ? withCauseLine(failed, std::string(*blocked))
                                                       : std::string(*blocked);
        } else {
            model->album_.albumGateMessage_ = model->albumStepNotice(failed, failure, libraryLine);
        }
    }
    model->album_.albumPlanningInProgress_ = model->album_.preparationsRunning_ > 0;
    model->album_.albumPreparationTask_ = TaskHandle();
    model->announce();
}

// ---- sending ----

void ReviewModel::offerAlbumReconcile(const std::string& groupID, const AlbumOperationHandle& handle) {
    if (isShutdown_ || restoredResult_ || !album_.albumProvider_ || !albumQueueStore_ || !decisionPolicy_ ||
        album_.busy()) {
        return;
    }
    if (album_.preparedAlbum_ && *album_.preparedAlbum_ != handle &&
        (album_.albumActionState_.kind() == AlbumActionState::Kind::prepared ||
         album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate)) {
        return;
    }
    // A native send is bound to the library the catalog reads, as a preparation binds it.
    std::optional<AlbumLibraryBinding> binding;
    if (isNativeScope(scope_)) {
        if (!nativeCatalog_ || !nativeCatalog_->albumLibraryBinding() || !nativeActionContext_ ||
            *nativeActionContext_ != nativeCatalog_->albumLibraryBinding()->context ||
            !asSelectionProvider(*album_.albumProvider_)) {
            return;
        }
        binding = *nativeCatalog_->albumLibraryBinding();
        try {
            binding->validate();
        } catch (...) {
            rethrowProgrammingError();
            return;
        }
    }
    const bool known = album_.preparedAlbum_ == handle &&
                       album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate;
    album_.preparedAlbum_ = handle;
    album_.preparedAlbumOpen_ = true;
    album_.queueStartsAtPreparation_ = albumQueueStore_->startsAnew();
    album_.preparedAlbumGroupID_ = groupID;
    album_.preparedAlbumBinding_ = std::move(binding);
    if (known) return;
    album_.albumActionState_ = stateOf(AlbumActionState::Kind::indeterminate);
    album_.albumGateMessage_ = std::string(kAlbumOutcomeOpenNotice);
}

void ReviewModel::settleOpenAlbumOutcome(const std::string& groupID, const AlbumExecutionResult& sent) {
    // Only the group's outcome still shown open; a send under way reads the group again when it ends.
    if (isShutdown_ || album_.busy() || album_.albumActionState_.kind() != AlbumActionState::Kind::indeterminate ||
        album_.preparedAlbumGroupID_ != groupID) {
        return;
    }
    // The open outcome and every line under it go: what stood in its way spoke of a send that is over. The
    // operation this copy held (none after a scan) is not sent again: the completed one is another copy's.
    album_.dropPrepared();
    album_.albumActionState_ = AlbumActionState::completed(sent.selectedCount);
    album_.albumGateMessage_ = albumSentNotice(sent);
}

bool ReviewModel::sendPreparedAlbum() {
    if (album_.preparedAlbumBinding_) {
        try {
            album_.preparedAlbumBinding_->validate();
        } catch (...) {
            rethrowProgrammingError();
            // An open outcome stays on screen until it is reconciled.
            if (album_.albumActionState_.kind() != AlbumActionState::Kind::indeterminate) {
                album_.albumActionState_ = stateOf(AlbumActionState::Kind::needsRevalidation);
                // The operation prepared under that binding can no longer be sent: the screen says so, not
                // that it is ready to send.
                if (!album_.busy() && !isShutdown_) album_.albumGateMessage_ = std::string(kAlbumStoppedNotice);
                announce();
            }
            // Why the binding no longer holds, when it is the library itself, is asked on a worker.
            if (!album_.busy() && !isShutdown_ && !album_.albumTask_ && album_.albumGateMessage_) {
                TaskHandle task =
                    runAlbumSendRefusal(context_, weak_from_this(), client_, std::current_exception()).handle();
                album_.albumTask_ = task.done() ? TaskHandle() : task;
            }
            return false;
        }
    }
    if (isShutdown_ || !canSendPreparedAlbum() || !album_.preparedAlbum_ || !album_.albumProvider_ || !albumQueueStore_ ||
        !decisionPolicy_) {
        // With nothing prepared (a selection changed since, or a queue started anew dropped it), the refusal
        // says which step works instead, with the new queue's line when one stands; a send refused while album
        // work runs says nothing.
        if (!isShutdown_ && !restoredResult_ && !album_.preparedAlbum_ && !album_.busy() && album_.albumProvider_ &&
            albumQueueStore_) {
            album_.albumGateMessage_ = withCauseLine(kAlbumNothingPreparedNotice, album_.queueStartedAnewLine_);
            announce();
        }
        return false;
    }
    auto workflow = std::make_shared<AlbumWorkflow>(albumQueueStore_, decisionPolicy_, album_.albumProvider_,
                                                    album_.preparedAlbumBinding_);
    // What stood before this send: an open outcome, also of an operation prepared again since, stays open when
    // the send is refused before it begins.
    const bool reconciling =
        album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate || album_.preparedAlbumOpen_;
    album_.albumExecutionInProgress_ = true;
    album_.albumActionState_ = stateOf(AlbumActionState::Kind::executing);
    storeViews_.noteSend();
    if (album_.preparedAlbumGroupID_) readAgainIfRefused(*album_.preparedAlbumGroupID_);
    announce();
    TaskHandle task =
        runAlbumExecution(context_, weak_from_this(), std::move(workflow), *album_.preparedAlbum_, reconciling).handle();
    album_.albumTask_ = task.done() ? TaskHandle() : task;
    return true;
}

MainTask<void> ReviewModel::runAlbumExecution(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                              std::shared_ptr<AlbumWorkflow> workflow, AlbumOperationHandle handle,
                                              bool reconciling) {
    std::shared_ptr<AlbumQueueStore> queue;
    std::shared_ptr<PreviewScanClient> client;
    if (auto model = weak.lock()) {
        queue = model->albumQueueStore_;
        client = model->client_;
    } else {
        co_return;
    }
    std::optional<AlbumExecutionResult> result;
    bool completionUncertain = false;
    bool stale = false;
    std::exception_ptr sendFailure;
    try {
        auto send = [workflow, handle](std::stop_token stop) { return workflow->execute(handle, stop); };
        AlbumExecutionResult sent = co_await offload(send);
        result = sent;
    } catch (const Failure<AlbumWorkflowError>& failure) {
        completionUncertain = failure.code() == AlbumWorkflowError::completionUncertain;
        stale = failure.code() == AlbumWorkflowError::staleQueue;
        sendFailure = std::current_exception();
    } catch (...) {
        // Whether anything was written is asked below.
        sendFailure = std::current_exception();
    }
    // A lock file or folder of the queue that refused the send refused it before its first step: this send
    // wrote nothing, whatever the question below can answer.
    const std::optional<StoreFileCause> cause = storeFileCause(sendFailure);
    const bool refusedByStore = cause && queue && refusedByQueueLock(*cause, *queue);
    std::optional<bool> started;
    bool gone = false;
    // Nothing to ask then: the operation is as it was before this send, whatever an earlier send made of it.
    if (refusedByStore) started = reconciling;
    if (!result && !completionUncertain && !refusedByStore) {
        try {
            auto ask = [workflow, handle](std::stop_token) { return workflow->hasStarted(handle); };
            const bool answer = co_await offload(ask);
            started = answer;
        } catch (const Failure<AlbumWorkflowError>& failure) {
            // An operation that is no longer queued was dropped with its changed selection: open work
            // never is, so nothing of it is pending.
            gone = failure.code() == AlbumWorkflowError::invalid;
        } catch (...) {
            rethrowProgrammingError();
            // Unknown counts as started.
        }
    }
    // The queue's totals after the send: what it completed no longer waits.
    std::optional<AlbumQueueTotals> totals;
    std::exception_ptr queueFailure;
    if (queue) {
        auto count = [queue](std::stop_token) { return albumQueueTotals(*queue); };
        try {
            AlbumQueueTotals counted = co_await offload(count);
            totals = counted;
        } catch (...) {
            rethrowProgrammingError();
            // The earlier totals stay shown; what refused the queue is named below.
            queueFailure = std::current_exception();
        }
    }
    // A send that did not complete because the library is gone or was replaced says so.
    std::optional<std::string> libraryLine;
    if (!result) {
        const std::string command = client ? client->libraryAccessCommand() : std::string();
        libraryLine = co_await readLibraryCauseLine(context, client);
        if (!libraryLine) libraryLine = fullAccessLine(sendFailure, command);
        // No send goes through while access is limited to selected photos (the session it was prepared in may
        // have lapsed for it): that is named, with the way to full access.
        if (!libraryLine) libraryLine = co_await readFullAccessLine(context, client);
        // Else, with the library back as scanned, the session that lapsed while it was not.
        if (!libraryLine) libraryLine = sessionLapsedLine(sendFailure);
    }
    // No generation here: even a cancelled send reports what it may have done.
    auto model = weak.lock();
    if (!model) co_return;
    if (totals) {
        model->album_.persistedAlbumMemberCount_ = totals->members;
        model->album_.persistedAlbumKeeperCount_ = totals->keepers;
    }
    const std::optional<std::string> queueLine = queue ? albumQueueCauseLine(queueFailure, *queue) : std::nullopt;
    if (queueLine) {
        model->noteAlbumQueueRefused(queueLine, false);
    } else {
        model->settleAlbumQueueNotice();
    }
    // Another copy that bound the ledger to its own review stopped the send before it began: its selection did
    // not change, and the ledger's own way out is the one to name.
    const bool boundElsewhere = model->changedElsewhereHere(cause);
    // Nor did it change when the ledger the send checks its groups against is gone: the ledger's way out, put
    // back, lets the same send go through.
    const bool ledgerGone = cause && model->decisionPolicy_ && cause->problem() == StoreFileProblem::missingFile &&
                            cause->path() == model->decisionPolicy_->store().fileURL();
    const std::optional<std::string> causeLine = boundElsewhere ? model->decisionsCauseLine(sendFailure)
                                                                : albumSendCauseLine(sendFailure);
    // The operation was prepared in a queue that a new, empty one has replaced since.
    const bool queueAnew = model->albumQueueStore_ && model->album_.preparedAlbum_ == handle &&
                           model->albumQueueStore_->startsAnew() != model->album_.queueStartsAtPreparation_;
    if (model->album_.preparedAlbum_ == handle) {
        // Unknown counts as started; an operation no longer queued is not open, nor one that completed.
        model->album_.preparedAlbumOpen_ = !result && (completionUncertain || (!gone && started != false));
    }
    if (result) {
        model->album_.albumActionState_ = AlbumActionState::completed(result->selectedCount);
        model->album_.albumGateMessage_ = albumSentNotice(*result);
        // The queue knows the album of this send: the line about what a new queue does not know has served.
        model->album_.queueStartedAnewLine_.reset();
        // The send read the ledger and the queue the history is read from: a history shown as unreadable is
        // read again, and its line goes once it reads.
        const auto& sessionNotice = model->sessions_.notice();
        if (sessionNotice && sessionNotice->starts_with(kSessionHistoryUnavailableNotice)) model->reloadSessions();
    } else if (completionUncertain) {
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::indeterminate);
        model->album_.albumGateMessage_ = std::string(kAlbumCompletionUncertainNotice);
    } else if (stale && gone && queueAnew) {
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::needsRevalidation);
        model->album_.albumQueueCauseLine_.reset();
        model->album_.queueStartsShown_ = model->albumQueueStore_->startsAnew();
        model->album_.queueStartedAnewLine_ = model->albumQueueStartedAnewLine();
        model->album_.albumGateMessage_ =
            withCauseLine(kAlbumSendQueueStartedAnewNotice, model->album_.queueStartedAnewLine_);
        // The queue no longer holds the operation, so no send of it can go through: the step that works is a
        // preparation in the new queue.
        if (model->album_.preparedAlbum_ == handle) model->album_.dropPrepared();
    } else if (stale && (gone || started == false) && !boundElsewhere && !ledgerGone) {
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::needsRevalidation);
        model->album_.albumGateMessage_ = std::string(kAlbumSelectionChangedNotice);
        // As the notice says, the way on is to prepare again: this operation no longer matches the selection.
        if (model->album_.preparedAlbum_ == handle) model->album_.dropPrepared();
    } else if (albumNotInLibrary(sendFailure)) {
        // The operation stays open as it was, offered as before; the line under it names the way on.
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::indeterminate);
        model->album_.albumGateMessage_ = std::string(kAlbumNotMadeAgainNotice);
    } else if (started == false &&
               ((cause && queue && queueDidNotTakeTheSend(*cause, *queue)) ||
                (cause && model->refusedByLedgerLock(*cause)) || ledgerGone || refusedByTheLibrarysWrite(sendFailure))) {
        // Not "stopped" for want of a validated session: the queue or the decision ledger did not take the send,
        // or the library made nothing, for the reason under it.
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::needsRevalidation);
        model->album_.albumGateMessage_ = std::string(kAlbumSendNotStartedNotice);
    } else if (started == false) {
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::needsRevalidation);
        model->album_.albumGateMessage_ = model->albumStepNotice(kAlbumStoppedNotice, sendFailure);
    } else if (!reconciling && queue && queue->unverified() && albumQueueCauseLine(sendFailure, *queue)) {
        // No outcome was open before this send, and the queue itself refused it: the queue is what to mend.
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::indeterminate);
        model->album_.albumGateMessage_ = std::string(kAlbumQueueUnverifiedNotice);
    } else {
        // A queue that can no longer be read does not take the place of the open outcome: it is named under it.
        model->album_.albumActionState_ = stateOf(AlbumActionState::Kind::indeterminate);
        model->album_.albumGateMessage_ = std::string(kAlbumOutcomeOpenNotice);
    }
    // What stood in the send's way, and what refused the queue after it, are named under whichever notice it
    // ended with, once.
    for (const std::optional<std::string>& line : {causeLine, queueLine}) {
        if (!result && line && model->album_.albumGateMessage_ &&
            model->album_.albumGateMessage_->find(*line) == std::string::npos) {
            model->album_.albumGateMessage_ = withCauseLine(*model->album_.albumGateMessage_, line);
        }
    }
    if (!result && model->album_.albumGateMessage_) {
        model->album_.albumGateMessage_ = withLibraryLine(*model->album_.albumGateMessage_, libraryLine);
    }
    model->album_.albumExecutionInProgress_ = false;
    model->album_.albumTask_ = TaskHandle();
    model->storeViews_.noteSend();
    model->announce();
}

MainTask<std::optional<std::string>> ReviewModel::readFullAccessLine(TaskContext,
                                                                     std::shared_ptr<PreviewScanClient> client) {
    const std::string command = client ? client->libraryAccessCommand() : std::string();
    if (!client || !client->tellsLibraryCause() || command.empty()) co_return std::nullopt;
    auto ask = [client](std::stop_token) { return client->libraryAccessLimited(); };
    bool limited = false;
    try {
        limited = co_await offload(ask);
    } catch (...) {
        rethrowProgrammingError();
        // The library could not be asked: the notice stands without the line.
    }
    if (!limited) co_return std::nullopt;
    co_return fullAccessLine(std::make_exception_ptr(Failure<AlbumWorkflowError>(AlbumWorkflowError::permissionRequired)),
                             command);
}

MainTask<void> ReviewModel::runAlbumSendRefusal(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                                std::shared_ptr<PreviewScanClient> client,
                                                std::exception_ptr refusal) {
    const std::stop_token token = co_await currentStopToken();
    std::optional<std::string> notice;
    if (auto model = weak.lock()) notice = model->album_.albumGateMessage_;
    std::optional<std::string> libraryLine = co_await readLibraryCauseLine(context, client);
    if (!libraryLine) libraryLine = co_await readFullAccessLine(context, std::move(client));
    // The lapsed session is named under a send stopped for it; an open outcome's own text names its way on.
    if (!libraryLine && notice == kAlbumStoppedNotice) libraryLine = sessionLapsedLine(refusal);
    auto model = weak.lock();
    if (!model) co_return;
    // A send that started meanwhile owns the slot now.
    if (!model->album_.albumExecutionInProgress_) model->album_.albumTask_ = TaskHandle();
    // The line goes only under the notice of this refusal, not under whatever replaced it meanwhile.
    if (token.stop_requested() || model->isShutdown_ || !libraryLine || !notice ||
        model->album_.albumGateMessage_ != notice) {
        co_return;
    }
    model->album_.albumGateMessage_ = withLibraryLine(*notice, libraryLine);
    model->announce();
}

void ReviewModel::cancelAlbumOperation() {
    const bool running = album_.albumTask_ || album_.albumPlanningInProgress_;
    album_.albumTask_.cancel();
    if (album_.albumPlanningInProgress_) cancelAlbumPreparation();
    if (running) announce();
}

// ---- a queue started anew ----

std::string ReviewModel::albumQueueStartedAnewLine() const {
    return filledNotice(kAlbumQueueStartedAnewNotice, albumQueueStore_->fileURL().string());
}

void ReviewModel::noteAlbumQueueStartedAnew() {
    if (!albumQueueStore_ || isShutdown_ || album_.busy()) return;
    const std::uint64_t starts = albumQueueStore_->startsAnew();
    if (starts == album_.queueStartsShown_) return;
    album_.queueStartsShown_ = starts;
    const std::string line = albumQueueStartedAnewLine();
    album_.queueStartedAnewLine_ = line;
    // The queue reads again: what stood in its way no longer does, and its refusal no longer stands.
    album_.albumQueueCauseLine_.reset();
    std::optional<std::string>& gate = album_.albumGateMessage_;
    if (gate && gate->find(line) != std::string::npos) return;
    if (!gate || gate->starts_with(kAlbumQueueUnverifiedNotice)) {
        gate = line;
    } else {
        gate = withCauseLine(*gate, line);
    }
}

// ---- the picker ----

void ReviewModel::retireAlbumPicker() {
    if (TaskHandle loads = album_.retirePicker()) cancelledWork_.push_back(std::move(loads));
}

}  // namespace lumasift
