#include "StoreCore/ReviewModel/ReviewModel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/core/Log.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::TaskHandle;

std::shared_ptr<ReviewModel> ReviewModel::create(TaskContext context, std::shared_ptr<PreviewScanClient> client,
                                                 std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                                                 std::shared_ptr<TrialDecisionStore> decisionStore,
                                                 std::optional<std::string> nativeActionContext,
                                                 std::shared_ptr<AlbumExecutionProvider> albumProvider) {
    auto model = std::make_shared<ReviewModel>(Private{}, context, std::move(client), std::move(store), scope,
                                               std::move(nativeActionContext), std::move(albumProvider));
    model->initialize(std::move(decisionStore));
    return model;
}

ReviewModel::ReviewModel(Private, TaskContext context, std::shared_ptr<PreviewScanClient> client,
                         std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                         std::optional<std::string> nativeActionContext,
                         std::shared_ptr<AlbumExecutionProvider> albumProvider)
    : context_(context),
      imageComparison_(ImageComparisonModel::create(context)),
      nativeActionContext_(std::move(nativeActionContext)),
      albumProvider_(std::move(albumProvider)),
      client_(std::move(client)),
      store_(std::move(store)),
      scope_(scope) {}

void ReviewModel::initialize(std::shared_ptr<TrialDecisionStore> decisionStore) {
    if (store_ && (scope_ == ReviewScope::synthetic || nativeActionContext_)) {
        albumQueueStore_ = std::make_shared<AlbumQueueStore>(
            store_->folder() / AlbumQueueStore::kFolderName, scope_,
            nativeActionContext_.value_or(AlbumQueueStore::kSyntheticLibraryContext));
    }
    if (store_) {
        preferencesStore_ = std::make_shared<ReviewPreferencesStore>(store_->folder() / kPreferencesFolderName);
        try {
            preferences_ = preferencesStore_->load();
        } catch (...) {
            preferences_ = ReviewPreferences{};
            preferences_.mode = ReviewAutoMode::manual;
            preferencesNotice_ = std::string(kPreferencesUnverifiedNotice);
        }
    }
    readAlbumQueueTotals();
    if (decisionStore) decisionPolicy_ = std::make_shared<DecisionPolicyService>(std::move(decisionStore));
    reloadSessions();
    if (store_) restoreSavedReview();
    refreshRecovery();
    if (recovery_ && recovery_->isUnfinished()) scenario_ = FixtureScenario::largeResumable;
}

void ReviewModel::readAlbumQueueTotals() {
    if (!albumQueueStore_) return;
    try {
        loadAlbumQueueTotals();
    } catch (...) {
        // An unreadable queue shows no totals; a damaged one is named at once.
        if (albumQueueStore_->unverified()) albumGateMessage_ = std::string(kAlbumQueueUnverifiedNotice);
    }
}

std::string ReviewModel::albumStepNotice(std::string_view failed) const {
    return std::string(albumQueueStore_ && albumQueueStore_->unverified() ? kAlbumQueueUnverifiedNotice : failed);
}

void ReviewModel::loadAlbumQueueTotals() {
    const AlbumQueueTotals totals = albumQueueTotals(*albumQueueStore_);
    persistedAlbumMemberCount_ = totals.members;
    persistedAlbumKeeperCount_ = totals.keepers;
}

void ReviewModel::restoreSavedReview() {
    if (decisionPolicy_) {
        try {
            decisionPolicy_->completeInterruptedPublication(*store_);
        } catch (...) {
            // The saved review as it stands is restored; its binding shows whether its decisions are usable.
        }
    }
    SavedReviewResult saved;
    PreviewReport historical;
    try {
        std::optional<SavedReviewResult> loaded = store_->load();
        if (!loaded) return;
        loaded->validate(scope_);
        historical = loaded->historicalReport();
        saved = std::move(*loaded);
    } catch (...) {
        persistenceNotice_ = std::string(kSavedReviewUnopenedNotice);
        return;
    }
    auto report = std::make_shared<const PreviewReport>(std::move(historical));
    GroupIndex index = indexGroups(*report);
    setReport(std::move(report), std::move(index));
    coverage_ = saved.coverage;
    completedAt_ = saved.completedAt;
    // Moved, not copied: a whole-library review is tens of megabytes, and the store and the decision
    // service each keep a copy of their own meanwhile.
    savedSnapshot_ = std::move(saved);
    restoredResult_ = true;
    phase_ = ReviewPhase::ready();
    const std::optional<std::string> selected = savedSnapshot_->historicalSelectedGroupID();
    route_ = selected ? ReviewRoute::group(*selected) : ReviewRoute::results();

    if (!decisionPolicy_) return;
    if (scope_ != ReviewScope::synthetic) {
        try {
            savedDecisions_ = decisionPolicy_->restoredDecisions(*store_, *savedSnapshot_);
            recountUnsavedDrafts();
            decisionIndexAvailable_ = true;
        } catch (...) {
            savedDecisions_.clear();
            recountUnsavedDrafts();
            decisionIndexAvailable_ = false;
            decisionBindingNotice_ = std::string(kDecisionIndexUnauthenticatedNotice);
        }
        return;
    }
    std::vector<BoundDecisionGroup> bound;
    try {
        bound = decisionPolicy_->restoreBinding(*savedSnapshot_, *store_);
    } catch (...) {
        decisionBindingNotice_ = std::string(kSavedResultUnboundNotice);
        return;
    }
    applyDecisionBinding(bound);
    decisionBindingNotice_ = std::string(kSavedFixtureHistoricalNotice);
}

void ReviewModel::setScenario(FixtureScenario scenario) {
    if (scenario == scenario_) return;
    scenario_ = scenario;
    announce();
}

void ReviewModel::setOverrideReason(const std::string& groupID, std::optional<KeeperOverrideReason> reason) {
    if (reason) {
        overrideReasons_[groupID] = *reason;
    } else {
        overrideReasons_.erase(groupID);
    }
    announce();
}

std::size_t ReviewModel::heldTaskCount() const {
    std::size_t held = cancelledScans_.size() + cancelledWork_.size();
    for (const TaskHandle& handle : stoppedPresentations_) held += handle.done() ? 0 : 1;
    for (const TaskHandle* handle :
         {&task_, &decisionTask_, &albumTask_, &albumPreparationTask_, &navigationTask_, &presentationTask_,
          &storeViewTask_, &adviceTask_}) {
        if (*handle) ++held;
    }
    return held;
}

// ---- computed ----

bool ReviewModel::hasUnsavedDrafts() const {
    return !albumDraftBaselines_.empty() || !unsavedDraftGroups_.empty();
}

void ReviewModel::noteDraft(const std::string& groupID) {
    auto draft = decisionDrafts_.find(groupID);
    auto saved = savedDecisions_.find(groupID);
    const LocalReviewDecision baseline = saved == savedDecisions_.end() ? LocalReviewDecision::keepBoth : saved->second;
    if (draft != decisionDrafts_.end() && draft->second != baseline) {
        unsavedDraftGroups_.insert(groupID);
    } else {
        unsavedDraftGroups_.erase(groupID);
    }
}

void ReviewModel::recountUnsavedDrafts() {
    unsavedDraftGroups_.clear();
    for (const auto& [groupID, draft] : decisionDrafts_) noteDraft(groupID);
}

bool ReviewModel::canCompareFullImages() const {
    return !isShutdown_ && phase_ == ReviewPhase::ready() && !restoredResult_ && nativeCatalog_ &&
           nativeCatalog_->comparisonImagesAvailable();
}

bool ReviewModel::localActionsAvailable() const {
    switch (scope_) {
        case ReviewScope::synthetic: return true;
        case ReviewScope::boundedPhotos:
        case ReviewScope::photosLibrary: return nativeActionContext_.has_value();
        case ReviewScope::isolatedPhotos: return false;
    }
    return false;
}

bool ReviewModel::canSendPreparedAlbum() const {
    if (preparedAlbumBinding_) {
        try {
            preparedAlbumBinding_->validate();
        } catch (...) {
            return false;
        }
    }
    if (!albumProvider_ || !preparedAlbum_) return false;
    if (restoredResult_ || albumExecutionInProgress_ || albumPlanningInProgress_) return false;
    return !albumPicker_ || !albumPicker_->isLoading();
}

bool ReviewModel::isPreparedAlbumGroup(const std::string& groupID) const {
    return canSendPreparedAlbum() && preparedAlbumGroupID_ == groupID;
}

std::string_view ReviewModel::statusText() const {
    if (scanRefusal_ && phase_.kind() == ReviewPhase::Kind::failed) return *scanRefusal_;
    return reviewStatusText(phase_, scope_, progress_, restoredResult_, resultPreparationInProgress_);
}

// ---- drafts ----

void ReviewModel::discardDrafts() {
    if (decisionSaveInProgress_ || albumExecutionInProgress_ || albumPlanningInProgress_ ||
        phase_ == ReviewPhase::scanning()) {
        return;
    }
    for (auto& [groupID, draft] : decisionDrafts_) {
        auto saved = savedDecisions_.find(groupID);
        draft = saved == savedDecisions_.end() ? LocalReviewDecision::keepBoth : saved->second;
    }
    unsavedDraftGroups_.clear();
    for (const auto& [groupID, baseline] : albumDraftBaselines_) selectedAlbumMembers_[groupID] = baseline;
    albumDraftBaselines_.clear();
    overrideReasons_.clear();
    preparedAlbum_.reset();
    selectedAlbumPlanCount_.reset();
    decisionMessage_.reset();
    announce();
}

// ---- decisions ----

void ReviewModel::applyDecisionBinding(const std::vector<BoundDecisionGroup>& groups) {
    if (!decisionPolicy_ || !store_) {
        decisionGroups_.clear();
        for (const BoundDecisionGroup& group : groups) decisionGroups_.emplace(group.viewID, group);
        announce();
        return;
    }
    std::optional<BoundDecisionState> state;
    std::string error;
    try {
        state = readDecisionBinding(*decisionPolicy_, *store_, groups);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    installDecisionBinding(std::move(state), error);
}

ReviewModel::BoundDecisionState ReviewModel::readDecisionBinding(DecisionPolicyService& policy,
                                                                 ReviewResultStore& store,
                                                                 const std::vector<BoundDecisionGroup>& groups) {
    BoundDecisionState state;
    state.saved = policy.decisions(groups, store);
    for (const BoundDecisionGroup& group : groups) {
        state.groups.emplace(group.viewID, group);
        auto saved = state.saved.find(group.viewID);
        state.drafts[group.viewID] = saved == state.saved.end() ? LocalReviewDecision::keepBoth : saved->second;
    }
    return state;
}

void ReviewModel::installDecisionBinding(std::optional<BoundDecisionState> state, const std::string& error) {
    if (!state) {
        log::error("scan", "decision binding failed: " + error);
        forgetGroupStoreViews(false);
        decisionGroups_.clear();
        savedDecisions_.clear();
        decisionDrafts_.clear();
        unsavedDraftGroups_.clear();
        decisionIndexAvailable_ = false;
        decisionFilter_ = ResultDecisionFilter::all;
        filteredGroupIndices_.clear();
        decisionBindingNotice_ = std::string(kDecisionBindingUnavailableNotice);
        announce();
        return;
    }
    forgetGroupStoreViews(false);
    decisionGroups_ = std::move(state->groups);
    savedDecisions_ = std::move(state->saved);
    decisionDrafts_ = std::move(state->drafts);
    recountUnsavedDrafts();
    decisionIndexAvailable_ = true;
    if (!refreshDecisionFilter()) refreshPresentations();
    announce();
}

// ---- shutdown ----

void ReviewModel::beginShutdown() {
    imageComparison_->reset();
    isShutdown_ = true;
    ++generation_;
    for (const TaskHandle* handle :
         {&task_, &decisionTask_, &albumTask_, &albumPreparationTask_, &navigationTask_, &presentationTask_,
          &storeViewTask_, &adviceTask_}) {
        handle->cancel();
    }
    announce();
}

MainTask<void> ReviewModel::drain() {
    if (!shutdownTask_) {
        beginShutdown();
        std::vector<TaskHandle> collected = cancelledScans_;
        collected.insert(collected.end(), cancelledWork_.begin(), cancelledWork_.end());
        collected.insert(collected.end(), stoppedPresentations_.begin(), stoppedPresentations_.end());
        if (task_) collected.push_back(task_);
        std::vector<TaskHandle> others = {decisionTask_, albumTask_, albumPreparationTask_, navigationTask_,
                                          presentationTask_, storeViewTask_, adviceTask_};
        std::shared_ptr<AlbumPickerModel> picker = albumPicker_;
        for (const TaskHandle& handle : collected) handle.cancel();
        for (const TaskHandle& handle : others) handle.cancel();
        if (decisionPolicy_) decisionPolicy_->resetSession();
        phase_ = ReviewPhase::cancelled();
        preparedAlbum_.reset();
        preparedAlbumBinding_.reset();
        announce();
        shutdownTask_ = runShutdown(context_, weak_from_this(), imageComparison_, std::move(picker),
                                    std::move(collected), std::move(others), client_)
                            .handle();
    }
    return awaitTask(context_, shutdownTask_);
}

MainTask<void> ReviewModel::awaitTask(TaskContext, TaskHandle handle) { co_await handle.join(); }

MainTask<void> ReviewModel::runShutdown(TaskContext, std::weak_ptr<ReviewModel> weak,
                                        std::shared_ptr<ImageComparisonModel> comparison,
                                        std::shared_ptr<AlbumPickerModel> picker, std::vector<TaskHandle> collected,
                                        std::vector<TaskHandle> others, std::shared_ptr<PreviewScanClient> client) {
    MainTask<void> comparisonStopped = comparison->shutdown();
    co_await std::move(comparisonStopped);
    if (picker) {
        MainTask<void> loadsEnded = picker->waitForCancelledLoads();
        co_await std::move(loadsEnded);
    }
    for (const TaskHandle& handle : collected) co_await handle.join();
    for (const TaskHandle& handle : others) co_await handle.join();
    client->releaseCatalog();
    auto model = weak.lock();
    if (!model) co_return;
    if (model->nativeCatalog_) {
        model->nativeCatalog_->close();
        // Freed on a worker, as when a scan starts.
        model->context_.pool->post([catalog = std::exchange(model->nativeCatalog_, nullptr)]() mutable { catalog.reset(); });
    }
    model->presentations_.clear();
    model->albumPicker_.reset();
    model->task_ = TaskHandle();
    model->decisionTask_ = TaskHandle();
    model->albumTask_ = TaskHandle();
    model->albumPreparationTask_ = TaskHandle();
    model->navigationTask_ = TaskHandle();
    model->presentationTask_ = TaskHandle();
    model->stoppedPresentations_.clear();
    model->cancelledScans_.clear();
    model->cancelledWork_.clear();
    model->decisionSaveInProgress_ = false;
    model->albumExecutionInProgress_ = false;
    model->albumPlanningInProgress_ = false;
    model->preparationsRunning_ = 0;
    model->storeViewTask_ = TaskHandle();
    model->adviceTask_ = TaskHandle();
    model->dueAdvice_.clear();
    model->resultPreparationInProgress_ = false;
    model->announce();
}

}  // namespace lumasift
