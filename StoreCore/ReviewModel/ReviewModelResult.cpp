// Applying a finished result: the album picker for the new catalog, the presentations of what is on
// screen, and saving the result bound to the decision ledger; and navigation, which remembers the open
// group in the saved review.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/concurrency/Compute.h"
#include "platform/core/Log.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

namespace {

constexpr std::string_view kScanLog = "scan";

// What a binding tried again would meet at the ledger now: its read refused, or the ledger gone where one stood
// when the scan bound (such a binding starts none in its place). None when it reads.
std::exception_ptr ledgerRefusal(const DecisionPolicyService& policy, bool ledgerStood) {
    TrialDecisionStore& ledger = policy.store();
    try {
        ledger.withLock([&] {
            if (!ledger.loadShared() && ledgerStood) {
                failWithCause(DecisionBindingError::invalid,
                              StoreFileCause(StoreFileProblem::missingFile, ledger.fileURL()));
            }
        });
    } catch (...) {
        rethrowProgrammingError();
        return std::current_exception();
    }
    return nullptr;
}

bool isNativeScope(ReviewScope scope) {
    return scope == ReviewScope::boundedPhotos || scope == ReviewScope::photosLibrary;
}

}  // namespace

void ReviewModel::rebuildAlbumPicker() {
    retireAlbumPicker();
    auto provider = std::dynamic_pointer_cast<AlbumSelectionProvider>(album_.albumProvider_);
    if (!provider || !nativeCatalog_ || !nativeCatalog_->albumLibraryBinding() || !nativeActionContext_) return;
    const AlbumLibraryBinding& binding = *nativeCatalog_->albumLibraryBinding();
    if (*nativeActionContext_ != binding.context || nativeCatalog_->libraryContext() != binding.context) return;
    std::shared_ptr<AlbumPickerModel> picker;
    try {
        picker = AlbumPickerModel::create(std::move(provider), binding, context_);
    } catch (...) {
        rethrowProgrammingError();
        return;
    }
    std::weak_ptr<ReviewModel> weak = weak_from_this();
    picker->setOnSelectionChanged([weak] {
        auto model = weak.lock();
        if (!model) return;
        // A prepared or running send was made for the earlier choice. Only dropping one changes what the
        // model publishes: a name being typed announces nothing here (the picker announces its own change).
        const bool dropped = model->album_.preparedAlbum_ || model->album_.albumPlanningInProgress_ ||
                             !model->album_.albumTask_.done();
        model->album_.albumTask_.cancel();
        model->cancelAlbumPreparation();
        if (dropped) model->announce();
    });
    album_.albumPicker_ = std::move(picker);
}

void ReviewModel::refreshPresentations() {
    imageComparison_->reset();
    // Once the shutdown began, a load would start after the drain collected what it awaits, and read
    // through the catalog the drain closes.
    if (isShutdown_ || !nativeCatalog_ || !report_) return;
    // A worker prepares the decision identities through the catalog meanwhile; the catalog serves one
    // thread at a time, and the preparation's end refreshes the presentations again.
    if (resultBinding_.identitiesPreparing()) return;
    std::vector<PresentationRequest> wanted;

    const bool library = scope_ == ReviewScope::photosLibrary;
    std::vector<PreviewGroup> chosen;
    if (library && route_.kind() == ReviewRoute::Kind::group) {
        if (const auto index = groupIndex(route_.groupID())) chosen.push_back(report_->groupAt(*index));
    } else if (library) {
        chosen = visibleGroups();
    } else {
        chosen = report_->allGroups();
    }

    for (const PreviewGroup& group : chosen) {
        const auto shown = std::make_shared<const PreviewGroup>(group);
        // Only a group saved as Review later can hold a saved selection; its store view, read on a worker,
        // brings it (at once when read already, else when the read lands).
        const bool reviewLater = drafts_.savedReviewLater(group.id());
        if (reviewLater && !members_.selection(group.id()) && !restoredResult_ && albumQueueStore_ &&
            groupStoreView(group.id())) {
            applyPersistedSelection(group.id());
        }
        prepareAutomaticSafeDraft(group);
        std::vector<PreviewMember> members;
        if (library && route_.kind() == ReviewRoute::Kind::results) {
            const std::size_t first = std::min<std::size_t>(group.members.size(), 2);
            members.assign(group.members.begin(), group.members.begin() + static_cast<std::ptrdiff_t>(first));
        } else {
            members = visibleMembers(group);
        }
        for (const PreviewMember& member : members) wanted.push_back({member, shown});
    }
    showPresentations(std::move(wanted));
}

// What the result task's steps hand on. A worker step alone touches it while it runs and the task only
// after the step returns. What the model does not take is released on the worker, so publishing a
// whole-library result neither copies nor frees it on the main thread.
struct ReviewModel::ResultApplication {
    enum class Binding { none, synthetic, native };
    // withheld: nothing was saved because the library at the path is no longer the one scanned.
    enum class Outcome { published, publicationIncomplete, unsaved, withheld };

    // Taken on the main thread.
    std::shared_ptr<const PreviewReport> report;
    ReviewScope scope = ReviewScope::synthetic;
    double completedAt = 0;
    ScanCoverage coverage;
    std::optional<std::string> openGroup;
    FixtureScenario scenario = FixtureScenario::matches;
    // A result bound again after its scan's binding was refused; it starts no ledger in place of one that
    // stood when the scan bound and is gone since.
    bool bindingAgain = false;
    bool existingLedgerOnly = false;
    Binding binding = Binding::none;
    std::shared_ptr<DecisionPolicyService> policy;
    std::shared_ptr<NativeReviewCatalog> catalog;
    std::string libraryContext;
    std::shared_ptr<PreviewScanClient> client;
    std::shared_ptr<ReviewResultStore> store;
    // Called on the workers as the preparation's steps end; hands the share done to the main thread.
    std::function<void(double)> progressed;
    std::function<void(bool read)> readBackHook;

    // Made by the worker steps.
    std::optional<PreparedDecisionIdentities> prepared;
    // The review being bound and saved, owned here until it is published; then shared, unchanged, with
    // the saved review store and the decision service.
    std::shared_ptr<SavedReviewResult> saved;
    std::shared_ptr<SavedReviewResult> unselected;       // built beside the identities, the open group not yet set
    std::shared_ptr<const SavedReviewResult> published;  // what the model holds once the result is stored
    Outcome outcome = Outcome::unsaved;
    bool bindingFailed = false;
    // Why the identities could not be prepared, the binding or the publication failed, for the line under
    // their notices.
    std::exception_ptr preparationFailure;
    std::exception_ptr bindingFailure;
    std::exception_ptr publicationFailure;
    // The library gone from its folder or another standing there, asked for once the binding failed.
    std::optional<StoreFileCause> libraryCause;
    // Only a result the ledger bound has decisions to install; asking the ledger about one it never got
    // would only replace the binding notice (or add one where none belongs).
    bool boundToLedger = false;
    // A ledger stood once the binding ran: it bound, or a regular file stands at the ledger's path.
    bool ledgerStood = true;
    // The bound groups in group order, and by id for the model, which takes them once the binding is done.
    std::vector<BoundDecisionGroup> bound;
    std::map<std::string, BoundDecisionGroup> boundGroups;
    std::optional<BoundDecisionState> decisions;
    std::string decisionError;
    std::exception_ptr decisionFailure;
    // Seconds per step, for the log line.
    double identitySeconds = 0;
    double buildSeconds = 0;  // the saved review's build beside the identities
    double saveSeconds = 0;
    double decisionSeconds = 0;
    double bindAndSaveSeconds = 0;
    // A worker's read-back, started as soon as the groups are bound. Declared last: an application dropped
    // before the read-back was collected waits for it here, before anything the read uses is destroyed.
    concurrency::Joinable<void> readingBack;

    static double secondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void markProgress(double share) const {
        if (progressed) progressed(share);
    }

    void prepareIdentities(std::stop_token stop) {
        const auto start = std::chrono::steady_clock::now();
        // The saved review does not depend on the identities: it is built meanwhile, without the open
        // group, which is only known when the binding starts. A build that fails is made again there.
        concurrency::Joinable<void> building = concurrency::startJoinable([this] {
            const auto began = std::chrono::steady_clock::now();
            try {
                unselected = std::make_shared<SavedReviewResult>(
                    SavedReviewResult::fromReport(*report, scope, completedAt, coverage, std::nullopt));
            } catch (...) {
                rethrowProgrammingError();
                unselected.reset();
            }
            buildSeconds = secondsSince(began);
        });
        // The report's two lists are read where they are: a joined list would copy every group and member.
        try {
            prepared = preparedInSlices(report->exactResourceGroups,
                                        report->similarGroups ? std::span<const PreviewGroup>(*report->similarGroups)
                                                              : std::span<const PreviewGroup>(),
                                        stop);
        } catch (...) {
            building.wait();
            throw;
        }
        // The build keeps its ordinary failures to itself: only a programming error comes out here.
        building.get();
        identitySeconds = secondsSince(start);
    }

    // The identities of the exact groups then the similar ones, prepared in contiguous slices side by side
    // (each walked in chunks between stop checks) and joined in the groups' order; a slice that spans both
    // lists is cut in two. The catalog serves several threads at once; the first failure, in slice order,
    // is the preparation's.
    PreparedDecisionIdentities preparedInSlices(std::span<const PreviewGroup> exact, std::span<const PreviewGroup> similar,
                                                std::stop_token stop) const {
        const std::size_t total = exact.size() + similar.size();
        const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
        const std::size_t chunk = static_cast<std::size_t>(kIdentityChunkSize);
        const std::size_t slices = std::clamp<std::size_t>(total / chunk, 1, threads);
        std::vector<std::span<const PreviewGroup>> pieces;
        for (std::size_t i = 0; i < slices; ++i) {
            const std::size_t begin = total * i / slices;
            const std::size_t end = total * (i + 1) / slices;
            if (begin < exact.size()) pieces.push_back(exact.subspan(begin, std::min(end, exact.size()) - begin));
            if (end > exact.size()) {
                const std::size_t from = std::max(begin, exact.size()) - exact.size();
                pieces.push_back(similar.subspan(from, end - exact.size() - from));
            }
        }
        if (pieces.size() <= 1) {
            return catalog->prepareDecisionIdentities(pieces.empty() ? exact : pieces.front(), scope, libraryContext,
                                                      kIdentityChunkSize, stop);
        }
        std::vector<concurrency::Joinable<PreparedDecisionIdentities>> parts;
        parts.reserve(pieces.size());
        // Each piece that ends adds its share of the identities' progress, whichever ends first.
        auto ended = std::make_shared<std::atomic<std::size_t>>(0);
        const std::size_t count = pieces.size();
        for (const auto slice : pieces) {
            parts.push_back(concurrency::startJoinable([this, slice, stop, ended, count] {
                PreparedDecisionIdentities part =
                    catalog->prepareDecisionIdentities(slice, scope, libraryContext, kIdentityChunkSize, stop);
                const std::size_t done = ++*ended;
                markProgress(kIdentitiesPreparedProgress * static_cast<double>(done) / static_cast<double>(count));
                return part;
            }));
        }
        std::vector<PreparedDecisionIdentities> done;
        std::exception_ptr failure;
        for (auto& part : parts) {
            try {
                done.push_back(part.get());
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        PreparedDecisionIdentities joinedParts = std::move(done.front());
        joinedParts.groupIDs.reserve(total);
        joinedParts.values.reserve(total);
        for (std::size_t i = 1; i < done.size(); ++i) {
            for (std::string& id : done[i].groupIDs) joinedParts.groupIDs.push_back(std::move(id));
            for (std::string& value : done[i].values) joinedParts.values.push_back(std::move(value));
        }
        return joinedParts;
    }

    // Builds the saved review, binds it to the ledger and saves it through the client; a step that fails
    // leaves the outcome the task reports. The bound review is saved inside the binding, whose ledger
    // write is the save's last step before the new file replaces the earlier one: a save that fails or is
    // stopped leaves the earlier review with its binding. The bound groups' decisions are read back by a
    // step of their own, once the model has taken the groups.
    void bindAndSave(std::stop_token stop) {
        const auto start = std::chrono::steady_clock::now();
        bindAndSaveSteps(stop);
        bindAndSaveSeconds = secondsSince(start);
    }

    void bindAndSaveSteps(std::stop_token stop) {
        concurrency::throwIfCancelled(stop);
        try {
            if (unselected) {
                saved = std::move(unselected);
                unselected.reset();
                if (const auto index = openGroup ? report->indexOfGroup(*openGroup) : std::nullopt)
                    saved->selectedGroup = static_cast<std::int64_t>(*index);
            } else {
                saved = std::make_shared<SavedReviewResult>(
                    SavedReviewResult::fromReport(*report, scope, completedAt, coverage, openGroup));
            }
        } catch (...) {
            rethrowProgrammingError();
            if (policy) policy->resetSession();
            return;
        }
        bool publicationRan = false;
        bool commitFailed = false;
        const BoundPublication publication = [&](const SavedReviewResult& result, const BeforeCommit& commit) {
            publicationRan = true;
            markProgress(kBindingCheckedProgress);
            // The store keeps the bound review itself, not a copy, once it is written.
            std::shared_ptr<const SavedReviewResult> shared;
            if (&result == saved.get()) shared = saved;
            store->armCommit(
                result.decisionBinding->snapshotID,
                [&commitFailed, &commit] {
                    try {
                        commit();
                    } catch (...) {
                        commitFailed = true;
                        throw;
                    }
                },
                std::move(shared));
            publish(result);
            store->disarmCommit();
            if (outcome != Outcome::unsaved) markProgress(kReviewWrittenProgress);
            return outcome != Outcome::unsaved;
        };
        if (binding != Binding::none) {
            std::optional<DecisionPolicyService::ExistingLedgerOnly> noNewLedger;
            if (existingLedgerOnly) noNewLedger.emplace();
            try {
                BoundSavedReview result;
                if (binding == Binding::synthetic) {
                    if (policy->store().scope() != ReviewScope::synthetic) fail(DecisionBindingError::scopeMismatch);
                    result = policy->bindSavedReview(*report, *saved, scenario, std::nullopt, publication);
                } else {
                    // A preparation that failed fails the binding with its own cause.
                    if (catalog && !prepared && preparationFailure) std::rethrow_exception(preparationFailure);
                    if (!catalog || !prepared) fail(DecisionBindingError::invalid);
                    result = policy->bindNativeSavedReview(report, saved, catalog, libraryContext, std::move(prepared),
                                                           publication);
                }
                published = std::move(result.saved);
                bound = std::move(result.groups);
                boundToLedger = true;
            } catch (...) {
                policy->resetSession();
                // A publication that stored nothing, its own fault, is reported as unsaved alone.
                bindingFailed = !publicationRan || commitFailed;
                bindingFailure = std::current_exception();
            }
            ledgerStood = boundToLedger || ledgerStands(policy->store().fileURL());
        }
        prepared.reset();
        // Another library in the folder now: the result may hold its photos, so it is not saved over the
        // review of the library scanned, which stays as it was for that library to come back to.
        if (bindingFailed && !publicationRan && client && client->tellsLibraryCause()) {
            try {
                libraryCause = client->libraryCause();
            } catch (...) {
                rethrowProgrammingError();
            }
            if (libraryCause && libraryCause->problem() == StoreFileProblem::libraryReplaced) {
                outcome = Outcome::withheld;
                saved.reset();
                return;
            }
        }
        // Refused before it was published: the result is saved without a binding.
        if (!publicationRan) publish(*saved);
        if (!published) published = std::move(saved);
        saved.reset();
        if (outcome == Outcome::unsaved) {
            if (policy) policy->resetSession();
            boundToLedger = false;
            return;
        }
        if (!boundToLedger) return;
        // On a worker the saved decisions are read back from here, beside the making of the groups' map
        // the model takes: the read needs only the bound groups and the file just written, and a save made
        // once the model has the groups is kept over what it finds.
        if (isNativeScope(scope)) readingBack = concurrency::startJoinable([this] { readBack(); });
        for (const BoundDecisionGroup& group : bound) boundGroups.emplace(group.viewID, group);
    }

    // Whether a ledger stands at file after a binding that was refused: something else in its place (a socket,
    // a folder, a link) is none. A damaged ledger ends the binding for good, so it is never bound again.
    static bool ledgerStands(const std::filesystem::path& file) {
        std::error_code error;
        return std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error));
    }

    void finishReadBack() {
        if (readingBack.valid()) {
            readingBack.get();
        } else {
            readBack();
        }
        // Called on the thread that posts the answer, which may not be the one that read it.
        if (readBackHook) readBackHook(true);
    }

    // The bound groups' saved decisions and the drafts that start from them; the groups themselves are
    // the model's already.
    void readBack() {
        const auto start = std::chrono::steady_clock::now();
        if (readBackHook) readBackHook(false);
        try {
            decisions = ReviewResultBinding::readDecisionBinding(*policy, *store, bound, false);
        } catch (const std::exception& error) {
            rethrowProgrammingError();
            decisionError = error.what();
            decisionFailure = std::current_exception();
        } catch (...) {
            rethrowProgrammingError();
            decisionError = "unknown error";
        }
        decisionSeconds = secondsSince(start);
    }

    void publish(const SavedReviewResult& result) {
        const auto start = std::chrono::steady_clock::now();
        publishTimed(result);
        saveSeconds += secondsSince(start);
    }

    void publishTimed(const SavedReviewResult& result) {
        try {
            client->publish(result, *store);
            outcome = Outcome::published;
        } catch (const Failure<ScanRecoveryError>& failure) {
            // Only an incomplete publication stored the result; a refused or stale one saved nothing.
            outcome = failure.code() == ScanRecoveryError::publicationIncomplete ? Outcome::publicationIncomplete
                                                                                 : Outcome::unsaved;
            publicationFailure = std::current_exception();
        } catch (...) {
            outcome = Outcome::unsaved;
            publicationFailure = std::current_exception();
        }
    }
};

// A worker step of applying a result: the function object crosses to the worker, so it holds only the
// shared application.
struct ReviewModel::ResultWorkerStep {
    enum class Kind { prepareIdentities, bindAndSave, readBack };
    Kind kind = Kind::prepareIdentities;
    std::shared_ptr<ResultApplication> application;
    void operator()(std::stop_token stop) const {
        switch (kind) {
            case Kind::prepareIdentities: application->prepareIdentities(stop); break;
            case Kind::bindAndSave: application->bindAndSave(stop); break;
            case Kind::readBack: application->finishReadBack(); break;
        }
    }
};

namespace {

// Hands what a finished result task still holds to a worker when the task's frame ends on the main thread:
// a stopped application may be the last holder of a whole library's report and saved review.
template <typename T>
struct FreedOnWorker {
    concurrency::WorkerPool* pool;
    std::shared_ptr<T>& held;
    ~FreedOnWorker() {
        if (held) pool->post([last = std::move(held)]() mutable { last.reset(); });
    }
};

}  // namespace

MainTask<bool> ReviewModel::saveFinishedResult(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                               std::uint64_t generation) {
    using Binding = ResultApplication::Binding;
    using Outcome = ResultApplication::Outcome;
    const std::stop_token token = co_await currentStopToken();
    const auto started = std::chrono::steady_clock::now();
    auto application = std::make_shared<ResultApplication>();
    const FreedOnWorker<ResultApplication> freed{context.pool, application};
    TaskHandle presentationsStopped;
    {
        auto model = current(weak, generation);
        if (!model) co_return false;
        if (!model->store_ || !model->report_ || !model->scan_.coverage_ || !model->scan_.completedAt_) co_return true;
        ResultApplication& a = *application;
        a.report = model->report_;
        a.scope = model->scope_;
        a.completedAt = *model->scan_.completedAt_;
        a.coverage = *model->scan_.coverage_;
        a.policy = model->decisionPolicy_;
        a.catalog = model->nativeCatalog_;
        a.client = model->client_;
        a.store = model->store_;
        a.readBackHook = model->resultBinding_.decisionReadBackHook_;
        if (a.scope == ReviewScope::synthetic && a.policy) {
            a.binding = Binding::synthetic;
        } else if (isNativeScope(a.scope) && model->nativeActionContext_ && a.policy) {
            a.binding = Binding::native;
            a.libraryContext = *model->nativeActionContext_;
        }
        if (a.binding == Binding::native && a.catalog) {
            // Until the binding is done: its steps report their progress from the workers.
            model->resultBinding_.beginPreparation();
            a.progressed = [main = context.main, weak, generation](double share) {
                main->post([weak, generation, share] {
                    if (auto held = weak.lock()) held->acceptResultProgress(generation, share);
                });
            };
            presentationsStopped = model->stopPresentationLoad();
            model->announce();
        }
    }

    if (application->binding == Binding::native && application->catalog) {
        // The catalog serves one of the model's steps at a time.
        co_await presentationsStopped.join();
        const ResultWorkerStep prepare{ResultWorkerStep::Kind::prepareIdentities, application};
        try {
            co_await offload(prepare);
        } catch (...) {
            rethrowProgrammingError();
            // A failed preparation counts as a binding failure, for the same reason.
            application->preparationFailure = std::current_exception();
        }
        auto model = current(weak, generation);
        if (!model) co_return false;
        model->resultBinding_.identitiesPreparing_ = false;
        if (model->isShutdown_ || token.stop_requested()) {
            model->resultBinding_.resultPreparationInProgress_ = false;
            model->announce();
            co_return false;
        }
        model->acceptResultProgress(generation, kIdentitiesPreparedProgress);
        model->refreshPresentations();
    }

    // An abandoned application whose worker is still binding ends before this one binds.
    concurrency::TaskHandle previous;
    {
        auto model = current(weak, generation);
        if (!model) co_return false;
        previous = std::exchange(model->resultBinding_.resultBindingTask_, model->scan_.task_);
    }
    co_await previous.join();
    {
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return false;
        if (model->route_.kind() == ReviewRoute::Kind::group) application->openGroup = model->route_.groupID();
        application->scenario = model->scenario_;
        application->bindingAgain = std::exchange(model->resultBinding_.bindingAgain_, false);
        application->existingLedgerOnly = application->bindingAgain && model->resultBinding_.ledgerStoodAtScan_;
        // A navigation hint still on its way belongs to the review this one replaces.
        model->stopNavigationSave();
    }
    const ResultWorkerStep bindAndSave{ResultWorkerStep::Kind::bindAndSave, application};
    try {
        co_await offload(bindAndSave);
    } catch (...) {
        rethrowProgrammingError();
        // Stopped before it began: nothing was bound or saved.
        application->outcome = Outcome::unsaved;
        application->boundToLedger = false;
    }

    ResultApplication& a = *application;
    {
        // The binding is done: decisions can be saved from here on, while the bound groups' saved
        // decisions are read back. The saved review and the notices are published with those.
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return false;
        if (a.boundToLedger) model->installBoundGroups(std::move(a.boundGroups));
        model->resultBinding_.endPreparation();
        model->announce();
    }
    const double bindingDone = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    if (a.boundToLedger) {
        const ResultWorkerStep readBack{ResultWorkerStep::Kind::readBack, application};
        try {
            co_await offload(readBack);
        } catch (...) {
            rethrowProgrammingError();
            a.decisionError = "the decisions were not read";
        }
    }

    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return false;
    // What stood at the scan's binding decides whether a binding tried again may start a ledger; one that a
    // binding tried again found (or started) stood from then on.
    if (a.binding != Binding::none && (!a.bindingAgain || a.ledgerStood))
        model->resultBinding_.ledgerStoodAtScan_ = a.ledgerStood;
    // A binding or a publication a store's own path refused is tried again once that path is mended.
    model->resultBinding_.bindAgainDue_ =
        a.binding != Binding::none &&
        ((a.bindingFailed && ReviewStoreViews::bindsAgainAfter(a.bindingFailure)) ||
         (a.outcome == Outcome::unsaved && ReviewStoreViews::bindsAgainAfter(a.publicationFailure)));
    if (a.outcome == Outcome::withheld) model->resultBinding_.bindAgainDue_ = false;
    // One to be bound again says so, not that saves are off: its steps stay, and bind it first.
    std::optional<std::string> bindingCause;
    if (a.bindingFailed) {
        // The library gone or replaced meanwhile is the cause whatever the binding met on its way.
        bindingCause = libraryCauseLine(a.libraryCause);
        if (!bindingCause) bindingCause = model->resultBindingCauseLine(a.bindingFailure);
        model->decisions_.setBindingNotice(
            model->resultBinding_.bindAgainDue_ ? kBindingWaitsNotice : kBindingFailedNotice, bindingCause);
        // The album steps' line spoke of the earlier result, which this one replaced unbound.
        model->leaveAlbumStepNotice();
    }
    // What a step pressed meanwhile names when the result is still not bound: the binding's cause, else the
    // saved review's.
    model->resultBinding_.bindAgainCause_.reset();
    if (model->resultBinding_.bindAgainDue_)
        model->resultBinding_.bindAgainCause_ = bindingCause ? bindingCause : storeCauseLine(a.publicationFailure);
    switch (a.outcome) {
        case Outcome::published:
            model->holdSavedReview(std::move(a.published));
            model->persistenceNotice_.reset();
            if (a.boundToLedger)
                model->installDecisionReadBack(std::move(a.decisions), a.decisionError, a.decisionFailure);
            break;
        case Outcome::publicationIncomplete:
            model->holdSavedReview(std::move(a.published));
            if (a.boundToLedger)
                model->installDecisionReadBack(std::move(a.decisions), a.decisionError, a.decisionFailure);
            model->persistenceNotice_ = std::string(kPublicationIncompleteNotice);
            break;
        case Outcome::unsaved:
            model->persistenceNotice_ = withCauseLine(kResultUnsavedNotice, storeCauseLine(a.publicationFailure));
            model->decisions_.clearGroups();
            break;
        case Outcome::withheld:
            // The review saved for the scanned library is not this result's: no navigation is written to it.
            model->holdSavedReview(nullptr);
            model->decisions_.clearGroups();
            break;
    }
    model->resultBinding_.resultBindingTask_ = TaskHandle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char line[400];
    std::snprintf(line, sizeof line,
                  "result saved and decisions bound in %.1fs for %zu groups (decisions could be saved after %.3fs; "
                  "identities %.3fs with the review built beside them in %.3fs, binding %.3fs, saved review %.3fs, "
                  "decisions %.3fs)",
                  seconds, model->decisions_.groups().size(), bindingDone, a.identitySeconds, a.buildSeconds,
                  a.bindAndSaveSeconds - a.saveSeconds, a.saveSeconds, a.decisionSeconds);
    log::info(kScanLog, line);
    model->announce();
    co_return true;
}

bool ReviewModel::bindsAgain(const std::string& groupID) const {
    return resultBinding_.bindAgainDue_ && decisionPolicy_ && store_ && !decisions_.bound(groupID) &&
           groupIndex(groupID).has_value();
}

bool ReviewModel::bindStepAvailable() const {
    return localActionsAvailable() && idleForDecisions() && !scan_.taskInProgress();
}

bool ReviewModel::bindResultAgain(PressedStep step) {
    if (!resultBinding_.bindAgainDue_ || !report_ || !bindStepAvailable()) return false;
    resultBinding_.bindAgainDue_ = false;
    resultBinding_.bindingAgain_ = true;
    decisions_.clearMessage();
    album_.albumGateMessage_.reset();
    // As the scan's own binding: a new scan's binding awaits it, and the drain stops it. The decision task's
    // flag holds every other step until the pressed one has run.
    scan_.task_ = decisions_.begin(
        [&] { return runResultBindingAgain(context_, weak_from_this(), generation_, std::move(step)).handle(); });
    announce();
    return true;
}

MainTask<void> ReviewModel::runResultBindingAgain(TaskContext context, std::weak_ptr<ReviewModel> weak,
                                                  std::uint64_t generation, PressedStep step) {
    const std::stop_token token = co_await currentStopToken();
    MainTask<bool> binding = saveFinishedResult(context, weak, generation);
    const bool stillCurrent = co_await std::move(binding);
    std::optional<GroupStoreTarget> target;
    {
        auto model = current(weak, generation);
        if (!stillCurrent || !model) co_return;
        model->scan_.task_ = TaskHandle();
        // A binding refused again says so anew; one that bound leaves nothing to say.
        if (!model->decisions_.groups().empty()) model->decisions_.clearBindingNotice();
        if (step.kind != PressedStep::Kind::save || step.standIn) target = model->groupStoreTarget(step.groupID);
    }
    // The group's undo, saved "Review later" and persisted selection, which the step or the group's saved state
    // shown in its place needs, read before it.
    if (target) {
        const std::uint64_t epoch = [&] {
            auto model = current(weak, generation);
            return model ? model->storeViews_.epoch() : 0;
        }();
        std::optional<GroupStoreView> view = co_await readGroupStoreViewAside(context, *target);
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        if (view) model->publishGroupStoreView(step.groupID, std::move(*view), epoch);
    }
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    model->decisions_.end();
    model->takePressedStep(step);
    model->announce();
}

void ReviewModel::readBindingCauseAgain() {
    if (isShutdown_ || !resultBinding_.bindAgainDue_ || !decisions_.bindingCause() || !decisionPolicy_ ||
        resultBinding_.causeReadTask_) {
        return;
    }
    TaskHandle task =
        runBindingCauseRead(context_, weak_from_this(), generation_, decisionPolicy_, resultBinding_.ledgerStoodAtScan_)
            .handle();
    resultBinding_.causeReadTask_ = task.done() ? TaskHandle() : task;
}

MainTask<void> ReviewModel::runBindingCauseRead(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                                std::shared_ptr<DecisionPolicyService> policy, bool ledgerStood) {
    std::exception_ptr refusal;
    try {
        auto read = [policy, ledgerStood](std::stop_token) { return ledgerRefusal(*policy, ledgerStood); };
        std::exception_ptr answered = co_await offload(read);
        refusal = answered;
    } catch (...) {
        rethrowProgrammingError();
        // Not read: the line stays as it is.
    }
    auto model = weak.lock();
    if (!model) co_return;
    model->resultBinding_.causeReadTask_ = TaskHandle();
    if (model->isShutdown_ || model->generation_ != generation || !model->resultBinding_.bindAgainDue_) co_return;
    // Only a line the ledger's state now makes untrue is replaced; a ledger that reads leaves it for the step,
    // whose binding says what it meets.
    const std::optional<std::string> shown = model->decisions_.bindingCause();
    const std::optional<std::string> line = refusal ? model->resultBindingCauseLine(refusal) : std::nullopt;
    if (!shown || !line || line == shown) co_return;
    model->decisions_.replaceBindingCause(*line);
    if (model->resultBinding_.bindAgainCause_ == shown) model->resultBinding_.bindAgainCause_ = line;
    model->announce();
}

void ReviewModel::takePressedStep(const PressedStep& step) {
    using Kind = PressedStep::Kind;
    const BoundDecisionGroup* group = boundGroup(step.groupID);
    // Still unbound: what stood in the binding's way is named under the step's own heading.
    if (!group) {
        const std::optional<std::string> cause = resultBinding_.bindAgainCause_ ? resultBinding_.bindAgainCause_
                                                                                : decisions_.bindingCause();
        switch (step.kind) {
            case Kind::save:
                decisions_.setMessage(
                    withCauseLine(cause ? kDecisionNotSavedMessage : kDecisionSaveRefusedMessage, cause));
                break;
            case Kind::undo: decisions_.setMessage(withCauseLine(kDecisionNotUndoneMessage, cause)); break;
            case Kind::saveSelection: album_.albumGateMessage_ = withCauseLine(kSelectionNotSavedNotice, cause); break;
            case Kind::prepare: album_.albumGateMessage_ = withCauseLine(kAlbumPreparationNotDoneNotice, cause); break;
        }
        return;
    }
    if (step.standIn) {
        showBoundState(step);
        return;
    }
    switch (step.kind) {
        case Kind::save:
            // The decision pressed before the binding, saved now as the press asked; the save checks the ledger's
            // history under its lock, as any save does. The read-back started the group's draft at the decision
            // saved before: the draft is the one the press showed again, so a refused save keeps it and a saved
            // one leaves none behind.
            drafts_.decisionDrafts_[step.groupID] = step.decision;
            drafts_.note(step.groupID);
            if (localActionsAvailable() && idleForDecisions()) {
                startDecisionChange({DecisionChange::Kind::save, *group, step.decision, {}, {}});
            } else {
                decisions_.setMessage(kDecisionSaveRefusedMessage);
            }
            break;
        case Kind::undo:
            // Nothing saved to undo in the group once it is bound: the buttons now say so.
            if (!undoDecision(step.groupID)) decisions_.setMessage(kDecisionNotUndoneMessage);
            break;
        case Kind::saveSelection: saveAlbumSelection(step.groupID); break;
        case Kind::prepare:
            if (!prepareAlbum(step.groupID) && !album_.albumGateMessage_)
                album_.albumGateMessage_ = albumStepNotice(kAlbumPreparationFailedNotice);
            break;
    }
}

void ReviewModel::showBoundState(const PressedStep& step) {
    using Kind = PressedStep::Kind;
    const std::string& groupID = step.groupID;
    // Why the step can't be taken on what is saved, in the words its own refusal uses; none when it can.
    std::optional<std::string> refusal;
    switch (step.kind) {
        case Kind::save:
            if (!canSaveDecision(groupID)) refusal = std::string(kDecisionSaveRefusedMessage);
            break;
        case Kind::undo:
            if (!canUndoDecision(groupID)) refusal = std::string(kNothingToUndoLine);
            break;
        case Kind::saveSelection:
            if (!canSaveAlbumSelection(groupID)) {
                const std::optional<std::string_view> blocked = albumSelectionBlockedNotice(groupID);
                refusal = std::string(blocked ? *blocked : kSelectionSaveFailedNotice);
            }
            break;
        case Kind::prepare:
            if (!canPrepareAlbum(groupID)) {
                const std::optional<std::string_view> blocked = albumSelectionBlockedNotice(groupID);
                refusal = std::string(blocked ? *blocked : kAlbumPlanBlockedNotice);
            }
            break;
    }
    const std::string line = refusal ? withCauseLine(kSavedStateShownRefusedMessage, refusal)
                                     : std::string(kSavedStateShownMessage);
    if (step.kind == Kind::save || step.kind == Kind::undo) {
        decisions_.setMessage(line);
    } else {
        album_.albumGateMessage_ = line;
    }
}

std::optional<std::int64_t> ReviewModel::routeGroupIndex(const ReviewRoute& route) const {
    if (route.kind() != ReviewRoute::Kind::group || !report_) return std::nullopt;
    const std::optional<std::size_t> index = groupIndex(route.groupID());
    if (!index) return std::nullopt;
    return static_cast<std::int64_t>(*index);
}

void ReviewModel::leaveAlbumStepNotice() {
    if (album_.busy() || album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate) return;
    // A queue that refuses to be read is named in every group, before anything is tried, until it reads well:
    // it is read again meanwhile, so a way out taken is seen without a step being tried first.
    album_.albumGateMessage_.reset();
    if (albumQueueStore_ && albumQueueStore_->readRefused()) {
        album_.albumGateMessage_ = withCauseLine(kAlbumQueueUnverifiedNotice, album_.albumQueueCauseLine_);
        if (!album_.totalsReading() && !isShutdown_) readAlbumQueueTotals();
    } else {
        album_.albumQueueCauseLine_.reset();
        if (album_.queueStartedAnewLine_) album_.albumGateMessage_ = album_.queueStartedAnewLine_;
    }
}

void ReviewModel::navigate(const ReviewRoute& route) {
    if (route.kind() == ReviewRoute::Kind::results && !report_) return;
    if (route.kind() == ReviewRoute::Kind::group) {
        if (!routeGroupIndex(route)) return;
        if (route_ != route) {
            decisions_.clearMessage();
            leaveAlbumStepNotice();
        }
        readAgainIfRefused(route.groupID());
    }
    readBindingCauseAgain();
    route_ = route;
    paging_.showMemberPage(0);
    const bool ready = phase_ == ReviewPhase::ready();
    if (ready) refreshPresentations();
    if (ready && savedReview_) {
        // Kept beside the review: a copy of a whole-library review would cost more than a page of thumbnails.
        paging_.setSavedSelection(routeGroupIndex(route_));
        saveNavigation(paging_.savedSelection());
    }
    announce();
}

void ReviewModel::saveNavigation(std::optional<std::int64_t> selectedGroup) {
    if (!store_) return;
    paging_.pendingNavigation_ = selectedGroup;
    if (paging_.navigationSaveInProgress()) return;
    paging_.navigationTask_ = runNavigationSave(context_, weak_from_this(), generation_).handle();
}

void ReviewModel::stopNavigationSave() {
    if (TaskHandle stopped = paging_.stopNavigationSave()) cancelledWork_.push_back(std::move(stopped));
}

MainTask<void> ReviewModel::runNavigationSave(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation) {
    const std::stop_token token = co_await currentStopToken();
    for (;;) {
        ReviewPaging::NavigationWrite write;
        {
            auto model = current(weak, generation);
            if (!model || token.stop_requested()) co_return;
            ReviewPaging& paging = model->paging_;
            if (!paging.pendingNavigation_) {
                paging.navigationTask_ = TaskHandle();
                co_return;
            }
            write = ReviewPaging::NavigationWrite{model->store_, *paging.pendingNavigation_};
            paging.pendingNavigation_.reset();
        }
        bool saved = false;
        std::exception_ptr failure;
        try {
            failure = co_await offload(write);
            saved = !failure;
        } catch (...) {
            rethrowProgrammingError();
            // A pool that refuses the write saved nothing.
        }
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        if (saved) {
            model->persistenceNotice_.reset();
        } else {
            model->persistenceNotice_ = withCauseLine(kNavigationUnsavedNotice, storeCauseLine(failure));
        }
        model->announce();
    }
}

}  // namespace lumasift
