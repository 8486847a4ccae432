/*
 * Loads the album list, tracks what the user picked and resolves it to a destination, using
 * coroutines that hold the model weakly. A load goes from loadChoices() to runLoad(), which checks
 * the library on both sides of the provider call and ends in one of the two publish methods,
 * unless it was superseded. prepareDestination() copies the selection first, then reads the album
 * again and compares revisions at the end. State is changed before the owner's callback runs, and
 * observers of `changed_` are told last.
 */
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"

#include <algorithm>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;
using concurrency::throwIfCancelled;

std::shared_ptr<AlbumPickerModel> AlbumPickerModel::create(std::shared_ptr<AlbumSelectionProvider> provider,
                                                           AlbumLibraryBinding expected, TaskContext context) {
    // Validated before construction, so a throw leaves no model behind.
    expected.validate();
    return std::make_shared<AlbumPickerModel>(Private{}, std::move(provider), std::move(expected), context);
}

// The Private tag lets make_shared use a public constructor while create() remains the way in. The
// revision starts as a real UUID, so a prepare made before the first selection change has
// something to compare.
AlbumPickerModel::AlbumPickerModel(Private, std::shared_ptr<AlbumSelectionProvider> provider, AlbumLibraryBinding expected,
                                   TaskContext context)
    : provider_(std::move(provider)), expected_(std::move(expected)), context_(context), selectionRevision_(newUuid()) {}

AlbumPickerModel::~AlbumPickerModel() {
    // The load would end at its next step anyway; this stops the provider's call early.
    task_.cancel();
}

bool AlbumPickerModel::isReady() const {
    if (target_ == ReviewAlbumTarget::existingReviewAlbum) {
        return selectedChoice_ && nativeIDs_.count(*selectedChoice_) != 0;
    }
    // validateAlbumField() reports a bad title by throwing; that failure becomes false here, while
    // other exception types pass through.
    try {
        validateAlbumField(newTitle_, false);
        return true;
    } catch (const Failure<AlbumWorkflowError>&) {
        return false;
    }
}

// Callers update their fields first. The revision is renewed before the callback, so an owner that
// reads selectionRevision() inside it sees the new value.
void AlbumPickerModel::selectionChanged() {
    selectionRevision_ = newUuid();
    if (onSelectionChanged_) onSelectionChanged_();
}

void AlbumPickerModel::setTarget(ReviewAlbumTarget target) {
    if (target == target_) return;
    target_ = target;
    selectionChanged();
    changed_.notify();
}

void AlbumPickerModel::setNewTitle(std::string title) {
    if (title == newTitle_) return;
    newTitle_ = std::move(title);
    selectionChanged();
    changed_.notify();
}

// Both outcomes renew the revision, even when `id` is already selected, so a prepareDestination()
// in progress then ends with staleQueue.
bool AlbumPickerModel::selectChoice(const std::string& id) {
    const bool listed = nativeIDs_.count(id) != 0 &&
                        std::any_of(choices_.begin(), choices_.end(), [&](const auto& choice) { return choice.id == id; });
    if (listed) {
        selectedChoice_ = id;
        target_ = ReviewAlbumTarget::existingReviewAlbum;
    } else {
        selectedChoice_.reset();
    }
    selectionChanged();
    changed_.notify();
    return listed;
}

bool AlbumPickerModel::loadChoices() {
    if (isLoading_) return false;
    // The generation and isLoading_ are set before runLoad() starts, because a load that fails at
    // once publishes inside that call; setting isLoading_ afterwards would leave the picker
    // loading with no task.
    const std::uint64_t generation = ++generation_;
    isLoading_ = true;
    message_.reset();
    // Starting a load counts as a selection change: a prepare already under way turns stale,
    // although selectedChoice_ is kept for the reload.
    selectionChanged();
    TaskHandle load = runLoad(context_, weak_from_this(), generation).handle();
    // A load that failed before its first suspension has published already.
    if (!load.done()) task_ = load;
    changed_.notify();
    return true;
}

// Moving the generation first makes currentLoad() return null for the old load, so a late result
// is dropped even if cancellation does not interrupt it. Notifying is left to the callers, which
// lets reset() announce once, after its lists are cleared.
void AlbumPickerModel::stopLoading() {
    ++generation_;
    if (!task_.done()) {
        task_.cancel();
        // Finished loads need no waiting; dropping them keeps the list short over many reloads.
        std::erase_if(cancelledLoads_, [](const TaskHandle& load) { return load.done(); });
        cancelledLoads_.push_back(task_);
    }
    task_ = TaskHandle();
    isLoading_ = false;
    selectionChanged();
}

void AlbumPickerModel::cancelLoad() {
    stopLoading();
    changed_.notify();
}

void AlbumPickerModel::reset() {
    stopLoading();
    choices_.clear();
    nativeIDs_.clear();
    selectedChoice_.reset();
    changed_.notify();
}

MainTask<void> AlbumPickerModel::waitForCancelledLoads() {
    // Copied before reset(), which empties task_ and may drop finished entries from the list. This
    // is a plain function, so the reset takes effect at the call, not when the returned task is
    // awaited.
    std::vector<TaskHandle> loads = cancelledLoads_;
    if (task_) loads.push_back(task_);
    reset();
    return joinLoads(context_, weak_from_this(), std::move(loads));
}

MainTask<void> AlbumPickerModel::joinLoads(TaskContext, std::weak_ptr<AlbumPickerModel> weak,
                                           std::vector<TaskHandle> loads) {
    // The handles belong to this coroutine, so waiting continues even if the model is destroyed
    // meanwhile.
    for (const auto& load : loads) co_await load.join();
    // Only the loads waited for: one cancelled meanwhile stays for the next wait.
    if (auto model = weak.lock()) {
        std::erase_if(model->cancelledLoads_,
                      [&](const TaskHandle& load) { return std::find(loads.begin(), loads.end(), load) != loads.end(); });
    }
}

MainTask<void> AlbumPickerModel::verifyEnvironment() const { return checkLibrary(context_, provider_, expected_); }

// Static and fed with copies, so a check in progress does not keep the model alive. The order of
// tests decides the error: an unavailable library is reported as unavailable even if its context
// or permission is wrong too.
MainTask<void> AlbumPickerModel::checkLibrary(TaskContext, std::shared_ptr<AlbumSelectionProvider> provider,
                                              AlbumLibraryBinding expected) {
    const std::stop_token token = co_await currentStopToken();
    throwIfCancelled(token);
    expected.validate();
    auto readBinding = [provider](std::stop_token t) { return provider->currentBinding(t); };
    auto readEnvironment = [provider](std::stop_token t) { return provider->environment(t); };
    AlbumLibraryBinding binding = co_await offload(readBinding);
    if (binding != expected) fail(AlbumWorkflowError::libraryChanged);
    throwIfCancelled(token);
    AlbumEnvironment environment = co_await offload(readEnvironment);
    throwIfCancelled(token);
    if (!environment.available) fail(AlbumWorkflowError::unavailable);
    if (environment.context != expected.context) fail(AlbumWorkflowError::libraryChanged);
    if (environment.permission != AlbumPermission::authorized) fail(AlbumWorkflowError::permissionRequired);
    // Reading the binding again brackets the environment read: if the library was switched between
    // the two reads, the environment may describe the other one, and the mismatch shows here.
    binding = co_await offload(readBinding);
    if (binding != expected) fail(AlbumWorkflowError::libraryChanged);
    throwIfCancelled(token);
    expected.validate();
}

// A non-null result keeps the model alive while the caller holds it, so runLoad() lets go of it
// before each suspension.
std::shared_ptr<AlbumPickerModel> AlbumPickerModel::currentLoad(const std::weak_ptr<AlbumPickerModel>& weak,
                                                                std::uint64_t generation) {
    auto model = weak.lock();
    if (!model || model->generation_ != generation) return nullptr;
    return model;
}

MainTask<void> AlbumPickerModel::runLoad(TaskContext context, std::weak_ptr<AlbumPickerModel> weak,
                                         std::uint64_t generation) {
    std::shared_ptr<AlbumSelectionProvider> provider = weak.lock()->provider_;
    const AlbumLibraryBinding expected = weak.lock()->expected_;
    std::optional<AlbumPickerChoices> built;
    try {
        MainTask<void> before = checkLibrary(context, provider, expected);
        co_await std::move(before);
        // A superseded load leaves without publishing; stopLoading() has already reset the loading
        // state.
        if (!currentLoad(weak, generation)) co_return;
        auto readCollections = [provider](std::stop_token t) { return provider->collections(t); };
        std::vector<AlbumPickerCollection> received = co_await offload(readCollections);
        if (!currentLoad(weak, generation)) co_return;
        MainTask<void> after = checkLibrary(context, provider, expected);
        co_await std::move(after);
        auto model = currentLoad(weak, generation);
        if (!model) co_return;
        // The current nativeIDs_ let an album listed before keep its choice id, so selectedChoice_
        // still matches after a reload. After reset() or a failed load the map is empty and ids
        // are new.
        built = buildAlbumPickerChoices(received, model->nativeIDs_);
    } catch (...) {
        rethrowProgrammingError();
        // Every failure ends the same way; the error itself is not kept.
    }
    // Checked again because a cancelled load can also arrive here through the catch; without this
    // its failure would wipe the state of a newer load.
    auto model = currentLoad(weak, generation);
    if (!model) co_return;
    if (built) {
        model->publishLoaded(std::move(*built));
    } else {
        model->publishLoadFailed();
    }
}

void AlbumPickerModel::publishLoaded(AlbumPickerChoices built) {
    // Both containers are replaced with no suspension between them, so they hold the same ids, as
    // selectChoice() expects.
    choices_ = std::move(built.choices);
    nativeIDs_ = std::move(built.nativeIDs);
    // An album that is no longer listed loses its selection without a selection change.
    if (selectedChoice_ && nativeIDs_.count(*selectedChoice_) == 0) selectedChoice_.reset();
    // An empty list after filtering is a successful load with a message, not a failure.
    message_ = choices_.empty() ? std::optional<std::string>(kAlbumPickerEmptyMessage) : std::nullopt;
    isLoading_ = false;
    task_ = TaskHandle();
    changed_.notify();
}

// Also clears a list shown from an earlier load, so nothing unconfirmed stays selectable. Unlike
// publishLoaded(), it renews the revision.
void AlbumPickerModel::publishLoadFailed() {
    choices_.clear();
    nativeIDs_.clear();
    selectedChoice_.reset();
    message_ = std::string(kAlbumPickerFailedMessage);
    isLoading_ = false;
    task_ = TaskHandle();
    selectionChanged();
    changed_.notify();
}

MainTask<AlbumDestination> AlbumPickerModel::prepareDestination() { return prepare(context_, weak_from_this()); }

MainTask<AlbumDestination> AlbumPickerModel::prepare(TaskContext context, std::weak_ptr<AlbumPickerModel> weak) {
    // The selection as it is at the call; the model itself is looked up again after every suspension.
    std::shared_ptr<AlbumSelectionProvider> provider;
    AlbumLibraryBinding expected;
    std::string revision;
    ReviewAlbumTarget target;
    std::string title;
    std::optional<std::string> selected;
    {
        auto model = weak.lock();
        provider = model->provider_;
        expected = model->expected_;
        revision = model->selectionRevision_;
        target = model->target_;
        title = model->newTitle_;
        selected = model->selectedChoice_;
    }
    MainTask<void> before = checkLibrary(context, provider, expected);
    co_await std::move(before);

    AlbumDestination destination;
    if (target == ReviewAlbumTarget::existingReviewAlbum) {
        std::string collectionID;
        {
            auto model = weak.lock();
            if (!model) throw CancellationError();
            // No selection and a choice missing from the list both give end() and the same error.
            // The map is read now, not copied at the call, so a choice dropped by a reload in
            // between fails here.
            auto native = selected ? model->nativeIDs_.find(*selected) : model->nativeIDs_.end();
            if (native == model->nativeIDs_.end()) fail(AlbumWorkflowError::collectionUnavailable);
            collectionID = native->second;
        }
        auto readCollection = [provider, collectionID](std::stop_token t) {
            return provider->collection(collectionID, t);
        };
        std::optional<AlbumCollection> collection = co_await offload(readCollection);
        // The list may be out of date, so the album is read afresh, must carry the requested id
        // and must still pass the two conditions used by the list's filter.
        if (!collection || collection->id != collectionID) fail(AlbumWorkflowError::collectionUnavailable);
        if (!collection->isUserAlbum || !collection->canAdd) fail(AlbumWorkflowError::collectionReadOnly);
        validateAlbumField(collectionID, true);
        destination = AlbumDestination::existing(collectionID);
    } else {
        // Uses the title copied at the call; later edits are caught by the revision test at the
        // end.
        validateAlbumField(title, false);
        destination = AlbumDestination::newAlbum(title);
    }

    MainTask<void> after = checkLibrary(context, provider, expected);
    co_await std::move(after);
    auto model = weak.lock();
    if (!model) throw CancellationError();
    // Last test, with no suspension before the return. If the user switches the target during the
    // second library check, the revision differs and the finished destination is discarded.
    if (model->selectionRevision_ != revision) fail(AlbumWorkflowError::staleQueue);
    co_return destination;
}

}  // namespace lumasift
