// Applying a finished result: the album picker for the new catalog, the presentations of what is on
// screen, and saving the result bound to the decision ledger; and navigation, which remembers the open
// group in the saved review.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "platform/core/Log.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

namespace {

constexpr std::string_view kScanLog = "scan";

bool isNativeScope(ReviewScope scope) {
    return scope == ReviewScope::boundedPhotos || scope == ReviewScope::photosLibrary;
}

}  // namespace

void ReviewModel::rebuildAlbumPicker() {
    retireAlbumPicker();
    auto provider = std::dynamic_pointer_cast<AlbumSelectionProvider>(albumProvider_);
    if (!provider || !nativeCatalog_ || !nativeCatalog_->albumLibraryBinding() || !nativeActionContext_) return;
    const AlbumLibraryBinding& binding = *nativeCatalog_->albumLibraryBinding();
    if (*nativeActionContext_ != binding.context || nativeCatalog_->libraryContext() != binding.context) return;
    std::shared_ptr<AlbumPickerModel> picker;
    try {
        picker = AlbumPickerModel::create(std::move(provider), binding, context_);
    } catch (...) {
        return;
    }
    std::weak_ptr<ReviewModel> weak = weak_from_this();
    picker->setOnSelectionChanged([weak] {
        auto model = weak.lock();
        if (!model) return;
        // A prepared or running send was made for the earlier choice.
        model->albumTask_.cancel();
        model->cancelAlbumPreparation();
        model->announce();
    });
    albumPicker_ = std::move(picker);
}

void ReviewModel::refreshPresentations() {
    imageComparison_->reset();
    if (!nativeCatalog_ || !report_) return;
    // A worker prepares the decision identities through the catalog meanwhile; the catalog serves one
    // thread at a time, and the preparation's end refreshes the presentations again.
    if (resultPreparationInProgress_) return;
    presentations_.clear();

    const bool library = scope_ == ReviewScope::photosLibrary;
    std::vector<PreviewGroup> chosen;
    if (library && route_.kind() == ReviewRoute::Kind::group) {
        if (const auto index = report_->indexOfGroup(route_.groupID())) chosen.push_back(report_->groupAt(*index));
    } else if (library) {
        chosen = visibleGroups();
    } else {
        chosen = report_->allGroups();
    }

    for (const PreviewGroup& group : chosen) {
        auto bound = decisionGroups_.find(group.id());
        // Only a group saved as Review later can hold a saved selection, and each question reads the whole
        // ledger and checks the saved review's file, so the other groups of a page are not asked.
        auto decided = savedDecisions_.find(group.id());
        const bool reviewLater =
            decided != savedDecisions_.end() && decided->second == LocalReviewDecision::reviewLater;
        if (reviewLater && selectedAlbumMembers_.count(group.id()) == 0 && !restoredResult_ &&
            bound != decisionGroups_.end() && decisionPolicy_ && store_ && albumQueueStore_) {
            try {
                std::optional<std::set<std::string>> saved = decisionPolicy_->persistedAlbumSelection(
                    bound->second, group, nativeCatalog_, *store_, *albumQueueStore_);
                if (saved) selectedAlbumMembers_[group.id()] = std::move(*saved);
            } catch (...) {
                // No saved selection to show; the selection steps report their own failures.
            }
        }
        prepareAutomaticSafeDraft(group);
        std::vector<PreviewMember> members;
        if (library && route_.kind() == ReviewRoute::Kind::results) {
            const std::size_t first = std::min<std::size_t>(group.members.size(), 2);
            members.assign(group.members.begin(), group.members.begin() + static_cast<std::ptrdiff_t>(first));
        } else {
            members = visibleMembers(group);
        }
        for (const PreviewMember& member : members) {
            if (!nativeCatalog_->active()) continue;
            try {
                NativeAssetHandle handle = nativeCatalog_->handle(member, group);
                presentations_[member.id()] = nativeCatalog_->presentation(handle);
            } catch (...) {
                // The member shows no thumbnail and counts as unknown metadata.
            }
        }
    }
}

MainTask<bool> ReviewModel::saveFinishedResult(TaskContext, std::weak_ptr<ReviewModel> weak,
                                               std::uint64_t generation) {
    const std::stop_token token = co_await currentStopToken();
    std::chrono::steady_clock::time_point started;
    bool prepare = false;
    std::shared_ptr<NativeReviewCatalog> catalog;
    // Shared with the worker: the awaiter copies its function object, and a copy of a whole-library
    // report costs the main thread more than a page of thumbnails.
    std::shared_ptr<const std::vector<PreviewGroup>> groups;
    ReviewScope scope = ReviewScope::synthetic;
    std::string libraryContext;
    {
        auto model = current(weak, generation);
        if (!model) co_return false;
        if (!model->store_ || !model->report_ || !model->coverage_ || !model->completedAt_) co_return true;
        started = std::chrono::steady_clock::now();
        scope = model->scope_;
        prepare = isNativeScope(scope) && model->nativeActionContext_ && model->decisionPolicy_ && model->nativeCatalog_;
        if (prepare) {
            catalog = model->nativeCatalog_;
            groups = std::make_shared<const std::vector<PreviewGroup>>(model->report_->allGroups());
            libraryContext = *model->nativeActionContext_;
            model->resultPreparationInProgress_ = true;
            model->announce();
        }
    }

    std::optional<PreparedDecisionIdentities> prepared;
    if (prepare) {
        auto work = [catalog, groups = std::move(groups), scope, libraryContext](std::stop_token stop) {
            return catalog->prepareDecisionIdentities(*groups, scope, libraryContext, kIdentityChunkSize, stop);
        };
        try {
            PreparedDecisionIdentities identities = co_await offload(work);
            prepared = std::move(identities);
        } catch (...) {
            // A failed preparation counts as a binding failure below.
        }
        auto model = current(weak, generation);
        if (!model) co_return false;
        model->resultPreparationInProgress_ = false;
        if (model->isShutdown_ || token.stop_requested()) {
            model->announce();
            co_return false;
        }
        model->refreshPresentations();
    }

    auto model = current(weak, generation);
    if (!model) co_return false;
    const PreviewReport& report = *model->report_;
    std::optional<std::string> openGroup;
    if (model->route_.kind() == ReviewRoute::Kind::group) openGroup = model->route_.groupID();
    std::optional<SavedReviewResult> saved;
    try {
        saved = SavedReviewResult::fromReport(report, scope, *model->completedAt_, *model->coverage_, openGroup);
    } catch (...) {
    }

    enum class Outcome { published, publicationIncomplete, unsaved };
    Outcome outcome = Outcome::unsaved;
    std::vector<BoundDecisionGroup> bound;
    // Only a result the ledger bound has a binding to install; asking the ledger about one it never got
    // would only replace the binding notice (or add one where none belongs).
    bool boundToLedger = false;
    if (saved) {
        DecisionPolicyService* policy = model->decisionPolicy_.get();
        const bool synthetic = scope == ReviewScope::synthetic && policy;
        const bool native = isNativeScope(scope) && model->nativeActionContext_ && policy;
        if (synthetic || native) {
            try {
                BoundSavedReview binding;
                if (synthetic) {
                    if (policy->store().scope() != ReviewScope::synthetic) fail(DecisionBindingError::scopeMismatch);
                    binding = policy->bindSavedReview(report, *saved, model->scenario_);
                } else {
                    if (!model->nativeCatalog_ || !prepared) fail(DecisionBindingError::invalid);
                    binding = policy->bindNativeSavedReview(report, *saved, model->nativeCatalog_,
                                                            *model->nativeActionContext_, prepared);
                }
                saved = std::move(binding.saved);
                bound = std::move(binding.groups);
                boundToLedger = true;
            } catch (...) {
                policy->resetSession();
                model->decisionBindingNotice_ = std::string(kBindingFailedNotice);
                bound.clear();
            }
        }
        // A navigation hint still on its way belongs to the review this one replaces.
        model->stopNavigationSave();
        try {
            model->client_->publish(*saved, *model->store_);
            outcome = Outcome::published;
        } catch (const Failure<ScanRecoveryError>& failure) {
            // Only an incomplete publication stored the result; a refused or stale one saved nothing.
            outcome = failure.code() == ScanRecoveryError::publicationIncomplete ? Outcome::publicationIncomplete
                                                                                : Outcome::unsaved;
        } catch (...) {
            outcome = Outcome::unsaved;
        }
    }

    switch (outcome) {
        case Outcome::published:
            model->savedSnapshot_ = std::move(*saved);
            model->persistenceNotice_.reset();
            if (boundToLedger) model->applyDecisionBinding(bound);
            break;
        case Outcome::publicationIncomplete:
            model->savedSnapshot_ = std::move(*saved);
            if (boundToLedger) model->applyDecisionBinding(bound);
            model->persistenceNotice_ = std::string(kPublicationIncompleteNotice);
            break;
        case Outcome::unsaved:
            model->persistenceNotice_ = std::string(kResultUnsavedNotice);
            if (model->decisionPolicy_) model->decisionPolicy_->resetSession();
            model->decisionGroups_.clear();
            break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char line[160];
    std::snprintf(line, sizeof line, "result saved and decisions bound in %.1fs for %zu groups", seconds,
                  model->decisionGroups_.size());
    log::info(kScanLog, line);
    model->announce();
    co_return true;
}

std::optional<std::int64_t> ReviewModel::routeGroupIndex(const ReviewRoute& route) const {
    if (route.kind() != ReviewRoute::Kind::group || !report_) return std::nullopt;
    const std::optional<std::size_t> index = report_->indexOfGroup(route.groupID());
    if (!index) return std::nullopt;
    return static_cast<std::int64_t>(*index);
}

void ReviewModel::navigate(const ReviewRoute& route) {
    if (route.kind() == ReviewRoute::Kind::results && !report_) return;
    if (route.kind() == ReviewRoute::Kind::group) {
        if (!routeGroupIndex(route)) return;
        if (route_ != route) {
            decisionMessage_.reset();
            if (!albumExecutionInProgress_ && !albumPlanningInProgress_ &&
                albumActionState_.kind() != AlbumActionState::Kind::indeterminate) {
                albumGateMessage_.reset();
            }
        }
    }
    route_ = route;
    memberPage_ = 0;
    const bool ready = phase_ == ReviewPhase::ready();
    if (ready) refreshPresentations();
    if (ready && savedSnapshot_) {
        // Changed in place: a copy of a whole-library review would cost more than a page of thumbnails.
        savedSnapshot_->selectedGroup = routeGroupIndex(route_);
        saveNavigation(savedSnapshot_->selectedGroup);
    }
    announce();
}

void ReviewModel::saveNavigation(std::optional<std::int64_t> selectedGroup) {
    if (!store_) return;
    pendingNavigation_ = selectedGroup;
    if (navigationSaveInProgress()) return;
    navigationTask_ = runNavigationSave(context_, weak_from_this(), generation_).handle();
}

void ReviewModel::stopNavigationSave() {
    pendingNavigation_.reset();
    if (!navigationTask_) return;
    navigationTask_.cancel();
    if (!navigationTask_.done()) cancelledWork_.push_back(navigationTask_);
    navigationTask_ = TaskHandle();
}

namespace {

// Only the selection crosses to the worker: the store writes the hint for the review it holds itself.
struct NavigationWrite {
    std::shared_ptr<ReviewResultStore> store;
    std::optional<std::int64_t> selectedGroup;
    bool operator()(std::stop_token stop) const {
        try {
            store->saveNavigation(selectedGroup, stop);
            return true;
        } catch (...) {
            return false;
        }
    }
};

}  // namespace

MainTask<void> ReviewModel::runNavigationSave(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation) {
    const std::stop_token token = co_await currentStopToken();
    for (;;) {
        NavigationWrite write;
        {
            auto model = current(weak, generation);
            if (!model || token.stop_requested()) co_return;
            if (!model->pendingNavigation_) {
                model->navigationTask_ = TaskHandle();
                co_return;
            }
            write = NavigationWrite{model->store_, *model->pendingNavigation_};
            model->pendingNavigation_.reset();
        }
        bool saved = false;
        try {
            saved = co_await offload(write);
        } catch (...) {
            // A pool that refuses the write saved nothing.
        }
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        if (saved) {
            model->persistenceNotice_.reset();
        } else {
            model->persistenceNotice_ = std::string(kNavigationUnsavedNotice);
        }
        model->announce();
    }
}

}  // namespace lumasift
