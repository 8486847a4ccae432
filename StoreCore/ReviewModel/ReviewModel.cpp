/*
 * Runs the review screen's state on the main thread: it restores the saved review, installs
 * decision bindings, reports what is allowed and shuts everything down. Reads are offloaded to
 * workers that fill plain result objects; the main-thread step then locks a weak pointer to the
 * model, checks isShutdown_, installs the result and announces it. A fresh binding may arrive in
 * two steps, first the groups through installBoundGroups() and later their decisions through
 * installDecisionReadBack(), with drafts made in between carried over. Shutdown cancels the tasks
 * first, awaits them, and only then closes the catalog they may be using.
 */
#include "StoreCore/ReviewModel/ReviewModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

// Construction takes two steps because initialize() hands weak_from_this() to the tasks it starts,
// and that pointer is empty until a shared_ptr owns the model.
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

MainTask<std::shared_ptr<ReviewModel>> ReviewModel::make(TaskContext context, std::shared_ptr<PreviewScanClient> client,
                                                         std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                                                         std::shared_ptr<TrialDecisionStore> decisionStore,
                                                         std::optional<std::string> nativeActionContext,
                                                         std::shared_ptr<AlbumExecutionProvider> albumProvider) {
    std::shared_ptr<ReviewModel> model = create(context, std::move(client), std::move(store), scope,
                                                std::move(decisionStore), std::move(nativeActionContext),
                                                std::move(albumProvider));
    // The handle is held here, so the wait does not depend on what restore_ keeps once the restore
    // has ended.
    const TaskHandle restore = model->restore_.task();
    co_await restore.join();
    co_return model;
}

// Waits for the restore that initialize() began and starts none itself, so it can be asked for
// more than once.
MainTask<void> ReviewModel::restored() { return awaitTask(context_, restore_.task()); }

ReviewModel::ReviewModel(Private, TaskContext context, std::shared_ptr<PreviewScanClient> client,
                         std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                         std::optional<std::string> nativeActionContext,
                         std::shared_ptr<AlbumExecutionProvider> albumProvider)
    : context_(context),
      imageComparison_(ImageComparisonModel::create(context)),
      nativeActionContext_(std::move(nativeActionContext)),
      album_(std::move(albumProvider)),
      client_(std::move(client)),
      store_(std::move(store)),
      scope_(scope) {}

// The order matters: the queue store and the preferences must exist before the totals read and the
// restore sources are made from them.
void ReviewModel::initialize(std::shared_ptr<TrialDecisionStore> decisionStore) {
    // Making the stores opens no file: they are read by the restore below, on workers.
    if (store_ && (scope_ == ReviewScope::synthetic || nativeActionContext_)) {
        // A native scope without an action context gets no queue store, and readAlbumQueueTotals()
        // then does nothing. The synthetic scope falls back to a fixed library context when none
        // was given.
        albumQueueStore_ =
            std::make_shared<AlbumQueueStore>(store_->folder() / AlbumQueueStore::kFolderName, scope_,
                                              nativeActionContext_.value_or(AlbumQueueStore::kSyntheticLibraryContext));
    }
    if (store_) preferencesState_.open(store_->folder());
    readAlbumQueueTotals();
    if (decisionStore) decisionPolicy_ = std::make_shared<DecisionPolicyService>(std::move(decisionStore));
    // The sources are gathered into one object here, so the restore's workers use shared stores
    // and clients and never reach into the model.
    RestoreSources sources{client_, store_, preferencesState_.store(), decisionPolicy_, scope_, sessionSources()};
    // The restore gets a weak pointer, so a model let go while its files are being read is not
    // kept alive by them.
    restore_.begin([&] { return runRestore(context_, weak_from_this(), std::move(sources)).handle(); });
}

// What the restore reads, every part on a worker: the preferences, the recovery journal, the sessions and
// the saved review with its decisions or its binding.
struct ReviewModel::RestoreRead {
    std::optional<ReviewPreferences> preferences;  // none: unreadable
    RecoveryRead recovery;
    // Also set when the review was read but its report could not be made or that step was
    // cancelled. The restore then shows a notice in place of a result.
    bool savedReviewUnopened = false;
    // Stays null when the report was what failed, or when its step was cancelled.
    std::exception_ptr savedReviewFailure;  // why it could not be opened, when a read failed
    std::exception_ptr preferencesFailure;  // why the preferences could not be read
    std::optional<ReviewResultStore::SharedLoad> loaded;
    // The report and its index are made by the same worker step and installed together.
    std::shared_ptr<const PreviewReport> report;
    GroupIndex index;
    // A library's saved decisions, or why they could not be read.
    std::optional<std::map<std::string, LocalReviewDecision>> decisions;
    // Set when the decisions could not be read or their check was cancelled; decisions is then
    // empty, which is different from a map with no entries.
    std::exception_ptr decisionsFailure;
    // The ledger's path when the review was saved bound to a ledger that is no longer there.
    std::optional<std::filesystem::path> missingLedger;
    // Whether the ledger holds any decision, asked when they could not be read: a scan brings back only
    // what it holds. Taken to hold some when that cannot be told.
    bool ledgerHoldsDecisions = true;
    // A synthetic review's binding: its groups, then their decisions (none with the read's error).
    std::optional<std::vector<BoundDecisionGroup>> bound;
    // Says why there are no bound groups at all. A failure to read the decisions of groups that
    // were bound goes to bindingStateFailure instead.
    std::exception_ptr bindingFailure;
    std::optional<BoundDecisionState> bindingState;
    std::string bindingError;
    std::exception_ptr bindingStateFailure;
    // Timings for the log line.
    double readSeconds = 0;
    double reportSeconds = 0;
    double decisionSeconds = 0;
    double indexSeconds = 0;
};

namespace {

using RestoreClock = std::chrono::steady_clock;

// Fractions are kept: 1500 milliseconds come back as 1.5.
double secondsBetween(RestoreClock::time_point from, RestoreClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// Gives the sessions read a task of its own, so runRestore() can start it first and collect its
// answer last.
MainTask<ReviewModel::SessionsRead> ReviewModel::runSessionsRestore(TaskContext, SessionSources sources) {
    auto read = [sources](std::stop_token) { return ReviewSessions::readSessions(sources); };
    SessionsRead sessions = co_await offload(read);
    co_return sessions;
}

// Runs beside the step that makes the report. Both write into the same RestoreRead without a lock,
// which holds only while they write different fields: this one the decisions, their failure, the
// ledger facts and decisionSeconds, the other the report, the index, their timings and
// savedReviewUnopened.
MainTask<void> ReviewModel::runRestoredDecisions(TaskContext, std::shared_ptr<DecisionPolicyService> policy,
                                                 std::shared_ptr<ReviewResultStore> store,
                                                 std::shared_ptr<const SavedReviewResult> review,
                                                 std::shared_ptr<RestoreRead> read) {
    auto check = [policy, store, review, read](std::stop_token) {
        const RestoreClock::time_point begun = RestoreClock::now();
        try {
            read->decisions = policy->restoredDecisions(*store, *review);
        } catch (...) {
            read->decisionsFailure = std::current_exception();
            // A bound review whose ledger is gone (moved aside, say): a new scan cannot bring its decisions
            // back, putting the ledger back does.
            const std::filesystem::path ledger = policy->store().fileURL();
            // The error_code form reports a failed check without throwing. symlink_status looks at
            // the link itself, so a link whose target is gone still counts as present, and
            // missingLedger is set only when nothing stands at the path.
            std::error_code error;
            if (review->decisionBinding &&
                std::filesystem::symlink_status(ledger, error).type() == std::filesystem::file_type::not_found)
                read->missingLedger = ledger;
            // When this question fails too, ledgerHoldsDecisions keeps its default of true.
            try {
                read->ledgerHoldsDecisions = policy->holdsDecisions();
            } catch (...) {
                rethrowProgrammingError();
                // The ledger's own failure is the one named.
            }
        }
        read->decisionSeconds = secondsBetween(begun, RestoreClock::now());
    };
    try {
        co_await offload(check);
    } catch (const CancellationError&) {
        // A cancelled check is recorded like a failed one, so the review is restored without a
        // decision index instead of appearing to have no decisions.
        read->decisionsFailure = std::current_exception();
    }
}

// Opens the files in one worker step, then makes the report and checks the decisions side by side,
// then binds a synthetic review, and last collects the sessions. Each part records its own
// failure, so one unreadable file does not keep the others from being restored. The model is not
// touched before the weak pointer is locked near the end.
MainTask<void> ReviewModel::runRestore(TaskContext context, std::weak_ptr<ReviewModel> weak, RestoreSources sources) {
    const RestoreClock::time_point started = RestoreClock::now();
    // The sessions come from the ledger and the album queue, so they are read beside the saved review.
    MainTask<SessionsRead> sessionsRead = runSessionsRestore(context, sources.sessions);
    // Shared with the worker steps, each of which holds its own reference while it fills it in.
    auto read = std::make_shared<RestoreRead>();
    auto open = [sources, read](std::stop_token) {
        if (sources.preferences) {
            try {
                read->preferences = sources.preferences->load();
            } catch (...) {
                rethrowProgrammingError();
                // Unreadable preferences are noted and the read goes on to the recovery journal
                // and the saved review.
                read->preferences.reset();
                read->preferencesFailure = std::current_exception();
            }
        }
        // Read before the check for a store, so an unfinished scan is found even where no review
        // can be saved.
        read->recovery = ReviewScanState::readRecovery(*sources.client);
        if (!sources.store) return;
        if (sources.policy) {
            try {
                // Runs before the load, so the load sees the files as a completed publication
                // leaves them.
                sources.policy->completeInterruptedPublication(*sources.store);
            } catch (...) {
                rethrowProgrammingError();
                // The saved review as it stands is restored; its binding shows whether its decisions are usable.
            }
        }
        const RestoreClock::time_point begun = RestoreClock::now();
        try {
            // The store validated the review for its scope when it read or wrote it.
            read->loaded = sources.store->loadShared();
            // A review of another scope is sent down the same path as an unreadable one: the
            // loaded review is dropped and the notice carries the cause.
            if (read->loaded && sources.store->scope() != sources.scope) fail(SavedReviewError::incompatible, "scope");
        } catch (...) {
            rethrowProgrammingError();
            read->loaded.reset();
            read->savedReviewUnopened = true;
            read->savedReviewFailure = std::current_exception();
        }
        read->readSeconds = secondsBetween(begun, RestoreClock::now());
    };
    // Stays false when the step was cancelled, and nothing is then made from the loaded review.
    bool opened = false;
    try {
        co_await offload(open);
        opened = true;
    } catch (const CancellationError&) {
    }
    if (opened && read->loaded) {
        // The decisions are read and checked against the review on a worker of their own while the report is
        // made: both only read the shared review.
        std::optional<MainTask<void>> decisions;
        // A synthetic review takes the other way: its groups are bound further down, once its
        // report is made.
        if (sources.policy && sources.scope != ReviewScope::synthetic) {
            decisions.emplace(runRestoredDecisions(context, sources.policy, sources.store, read->loaded->review, read));
        }
        auto report = [scope = sources.scope, read](std::stop_token) {
            const RestoreClock::time_point begun = RestoreClock::now();
            // A whole-library review's members are made when a screen asks for them; the other scopes are
            // small, and their report holds its members.
            const std::shared_ptr<const SavedReviewResult>& review = read->loaded->review;
            try {
                read->report = std::make_shared<const PreviewReport>(scope == ReviewScope::photosLibrary
                                                                         ? SavedReviewResult::historicalReport(review)
                                                                         : review->historicalReport());
            } catch (...) {
                rethrowProgrammingError();
                read->savedReviewUnopened = true;
                // Leaves report null. The flag set above keeps the binding step from running and
                // makes restoreSavedReview() stop at its notice.
                return;
            }
            const RestoreClock::time_point reported = RestoreClock::now();
            read->reportSeconds = secondsBetween(begun, reported);
            read->index = indexGroups(*read->report);
            read->indexSeconds = secondsBetween(reported, RestoreClock::now());
        };
        try {
            co_await offload(report);
        } catch (const CancellationError&) {
            read->savedReviewUnopened = true;
        }
        // Awaited even when the report failed, because the check writes into the same object that
        // applyRestore() reads next.
        if (decisions) co_await std::move(*decisions);
        // Binding waits for the report step, so a review that cannot be shown is not bound.
        if (!read->savedReviewUnopened && sources.policy && sources.scope == ReviewScope::synthetic) {
            auto bind = [sources, read](std::stop_token) {
                try {
                    read->bound = sources.policy->restoreBinding(*read->loaded->review, *sources.store);
                } catch (...) {
                    read->bindingFailure = std::current_exception();
                    // Without groups there is nothing to read decisions for. bound stays empty,
                    // which later shows the notice for an unbound result.
                    return;
                }
                try {
                    // From here a failure leaves the groups in bound but no state, so the install
                    // step reports the decisions as unavailable, not the result as unbound.
                    read->bindingState =
                        ReviewResultBinding::readDecisionBinding(*sources.policy, *sources.store, *read->bound);
                } catch (const std::exception& failure) {
                    rethrowProgrammingError();
                    read->bindingError = failure.what();
                    read->bindingStateFailure = std::current_exception();
                }
            };
            try {
                co_await offload(bind);
            } catch (const CancellationError&) {
                read->bindingFailure = std::current_exception();
            }
        }
    }
    SessionsRead sessions;
    try {
        sessions = co_await std::move(sessionsRead);
    } catch (const CancellationError&) {
        // A cancelled read counts as no sessions, and the rest of the restore is still applied.
        sessions = SessionsRead();
    }
    auto model = weak.lock();
    // The model may have been let go during the waits above. What was read is then dropped with
    // this task.
    if (!model) co_return;
    // The restore is marked ended before the shutdown check, so it does not stay running on a
    // model that is shutting down.
    model->restore_.end();
    if (model->isShutdown_) co_return;
    model->applyRestore(*read, std::move(sessions), started);
    model->announce();
}

// Runs on the main thread with the reads complete, and leaves the single announcement to its
// caller, so observers see the preferences, review, sessions and recovery change together.
void ReviewModel::applyRestore(RestoreRead& read, SessionsRead sessions, std::chrono::steady_clock::time_point started) {
    preferencesState_.applyRestored(std::move(read.preferences), storeCauseLine(read.preferencesFailure));
    // A scan started meanwhile replaces whatever was saved: its result is the one shown.
    if (store_ && scan_.scansStarted_ == 0) restoreSavedReview(read, started);
    sessions_.publishSessions(std::move(sessions));
    scan_.applyRecovery(std::move(read.recovery));
    // Follows applyRecovery(), which supplies the journal tested here. An unfinished scan
    // preselects the resumable scenario.
    if (scan_.recovery_ && scan_.recovery_->isUnfinished()) scenario_ = FixtureScenario::largeResumable;
}

// Passes along the number of totals written so far, by which the read later tells whether its
// answer is still the newest.
void ReviewModel::readAlbumQueueTotals() {
    if (!albumQueueStore_) return;
    TaskHandle task = runAlbumTotalsRead(context_, weak_from_this(), albumQueueStore_, album_.albumTotalsWrites_).handle();
    // A read that ended before returning has already cleared albumTotalsTask_. Storing its handle
    // now would leave a finished task there, and heldTaskCount() would go on counting it.
    album_.albumTotalsTask_ = task.done() ? TaskHandle() : task;
}

MainTask<void> ReviewModel::runAlbumTotalsRead(TaskContext, std::weak_ptr<ReviewModel> weak,
                                               std::shared_ptr<AlbumQueueStore> queue, std::uint64_t totalsWrites) {
    // Exactly one of totals and failure is set after the read, and the branches below choose by
    // totals.
    std::optional<AlbumQueueTotals> totals;
    std::exception_ptr failure;
    try {
        auto read = [queue](std::stop_token) { return albumQueueTotals(*queue); };
        AlbumQueueTotals answer = co_await offload(read);
        totals = answer;
    } catch (...) {
        // An unreadable queue shows no totals; a damaged one, or one whose folder stands in the way, is named
        // below.
        failure = std::current_exception();
    }
    auto model = weak.lock();
    if (!model) co_return;
    // Cleared before the shutdown check, so the ended task is not counted as held in either case.
    model->album_.albumTotalsTask_ = TaskHandle();
    if (model->isShutdown_) co_return;
    if (totals) {
        model->settleAlbumQueueNotice();
        // Totals a selection change or a plan published meanwhile are newer than these.
        if (model->album_.albumTotalsWrites_ == totalsWrites) model->album_.setQueueTotals(*totals);
    } else if (std::optional<std::string> line =
                   albumQueueCauseLine(failure, *queue) ? albumQueueCauseLine(failure, *queue) : storeCauseLine(failure)) {
        // A cause specific to the queue is preferred, and the general store cause is used when
        // there is none.
        model->noteAlbumQueueRefused(line, true);
    } else if (queue->unverified()) {
        // No cause line fits the failure, but a queue that could not be verified is still
        // reported, without a cause.
        model->noteAlbumQueueRefused(std::nullopt, true);
    }
    model->announce();
}

// Installs the saved review in stages that may each stop early: a notice alone, the result without
// decisions, or the result with them. By the time it returns to applyRestore(), nothing has been
// announced except by a binding install on the way.
void ReviewModel::restoreSavedReview(RestoreRead& read, std::chrono::steady_clock::time_point started) {
    if (read.savedReviewUnopened) {
        persistenceNotice_ = withCauseLine(kSavedReviewUnopenedNotice, storeCauseLine(read.savedReviewFailure));
        return;
    }
    // With no saved review there is nothing to tell the user, so the model stays as it was,
    // without a notice.
    if (!read.loaded || !read.report) return;
    setReport(std::move(read.report), std::move(read.index));
    const RestoreClock::time_point installed = RestoreClock::now();
    // Reads savedReview_ for its group count, so it may be called only after that is set below.
    const auto logRestored = [&] {
        char line[300];
        std::snprintf(line, sizeof line,
                      "saved review restored in %.3fs for %zu groups (read and checked %.3fs; report %.3fs beside "
                      "the decisions' check %.3fs; index %.3fs; decisions installed %.3fs)",
                      secondsBetween(started, RestoreClock::now()), savedReview_->groups.size(), read.readSeconds,
                      read.reportSeconds, read.decisionSeconds, read.indexSeconds,
                      secondsBetween(installed, RestoreClock::now()));
        log::info("scan", line);
    };
    // The loaded review is still read here and on the next line, so both come before it is moved
    // into savedReview_.
    scan_.coverage_ = read.loaded->review->coverage;
    scan_.completedAt_ = read.loaded->review->completedAt;
    savedReview_ = std::move(read.loaded->review);
    paging_.setSavedSelection(read.loaded->selectedGroup);
    restoredResult_ = true;
    phase_ = ReviewPhase::ready();
    const std::optional<std::int64_t>& selection = paging_.savedSelection();
    // A saved selection reopens its group; without one the result list is shown.
    route_ = selection ? ReviewRoute::group(SavedReviewResult::historicalGroupID(*selection)) : ReviewRoute::results();

    // The result remains readable without a policy, only with no decisions beside it.
    if (!decisionPolicy_) return;
    // Outside the synthetic scope the saved choices are installed without bound groups, so they
    // can be shown but a lookup through group() gains nothing from this restore.
    if (scope_ != ReviewScope::synthetic) {
        if (read.decisions) {
            drafts_.savedDecisions_ = std::move(*read.decisions);
            // The read-only choice of each group shows what was saved for it.
            for (const auto& [groupID, decision] : drafts_.savedDecisions_) drafts_.decisionDrafts_[groupID] = decision;
            // The drafts just copied equal their saved decisions, so the recount marks none of
            // those groups unsaved.
            drafts_.recount();
            decisions_.setIndexAvailable(true);
        } else {
            drafts_.savedDecisions_.clear();
            drafts_.recount();
            decisions_.setIndexAvailable(false);
            // A ledger missing from its path is named by that path, ahead of the error its absence
            // caused.
            decisions_.setBindingNotice(
                kDecisionIndexUnauthenticatedNotice,
                read.missingLedger ? filledNotice(kDecisionLedgerMissingNotice, read.missingLedger->string())
                                   : restoredDecisionsCauseLine(read.decisionsFailure, read.ledgerHoldsDecisions));
        }
        logRestored();
        return;
    }
    // The groups could not be matched to the saved result, so no state exists to install and only
    // the notice is set.
    if (!read.bound) {
        decisions_.setBindingNotice(kSavedResultUnboundNotice, restoredBindingCauseLine(read.bindingFailure));
        return;
    }
    installDecisionBinding(std::move(read.bindingState), read.bindingError, read.bindingStateFailure);
    decisions_.setBindingNotice(kSavedFixtureHistoricalNotice);
}

// Makes a full copy, because the held review is shared and const while the selection may have
// moved on. The current one from paging_ replaces the one in the copy.
std::optional<SavedReviewResult> ReviewModel::savedSnapshot() const {
    if (!savedReview_) return std::nullopt;
    SavedReviewResult snapshot = *savedReview_;
    snapshot.selectedGroup = paging_.savedSelection();
    return snapshot;
}

void ReviewModel::holdSavedReview(std::shared_ptr<const SavedReviewResult> saved) {
    // Read before the pointer is moved away on the next line. A null review clears the selection
    // as well.
    paging_.setSavedSelection(saved ? saved->selectedGroup : std::nullopt);
    savedReview_ = std::move(saved);
}

void ReviewModel::setScenario(FixtureScenario scenario) {
    // Choosing the current scenario again announces nothing.
    if (scenario == scenario_) return;
    scenario_ = scenario;
    announce();
}

void ReviewModel::setOverrideReason(const std::string& groupID, std::optional<KeeperOverrideReason> reason) {
    members_.setOverrideReason(groupID, reason);
    announce();
}

// Counts stopped work and live handles together. Two stopped presentations, one of them done, and
// a running album task add up to 2.
std::size_t ReviewModel::heldTaskCount() const {
    // Cancelled work is kept until the drain awaits it, but holds nothing once it has ended.
    std::size_t held = scan_.cancelledScans_.size();
    for (const auto* stopped : {&cancelledWork_, &presentations_.stoppedPresentations_}) {
        for (const TaskHandle& handle : *stopped) held += handle.done() ? 0 : 1;
    }
    // beginShutdown() cancels this same list and drain() awaits it, so a task handle added to the
    // model has to be added in those places too.
    for (const TaskHandle* handle :
         {&scan_.task_, &decisions_.decisionTask_, &album_.albumTask_, &album_.albumPreparationTask_,
          &paging_.navigationTask_, &presentations_.presentationTask_, &storeViews_.storeViewTask_, &advice_.adviceTask_,
          &album_.albumTotalsTask_, &sessions_.sessionRead_.task, &restore_.restoreTask_, &scan_.recoveryRead_.task,
          &resultBinding_.causeReadTask_}) {
        // A handle counts while it is set, even if its task is done, so each step has to clear its
        // handle when it ends.
        if (*handle) ++held;
    }
    return held;
}

// ---- computed ----

bool ReviewModel::hasUnsavedDrafts() const { return members_.hasDrafts() || drafts_.hasUnsaved(); }

bool ReviewModel::canCompareFullImages() const {
    // A restored result is refused even if a catalog is present, as the images compared must
    // belong to a finished scan of this run.
    return !isShutdown_ && phase_ == ReviewPhase::ready() && !restoredResult_ && nativeCatalog_ &&
           nativeCatalog_->comparisonImagesAvailable();
}

// The native scopes with local actions depend on the action context given at creation, so for them
// the answer is fixed for the model's life.
bool ReviewModel::localActionsAvailable() const {
    switch (scope_) {
        case ReviewScope::synthetic: return true;
        case ReviewScope::boundedPhotos:
        case ReviewScope::photosLibrary: return nativeActionContext_.has_value();
        case ReviewScope::isolatedPhotos: return false;
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets the
    // compiler point here when a scope is added.
    return false;
}

// Answers from the current state at each call and changes nothing. A validation that throws means
// the plan no longer fits and gives false, while a programming error is passed on.
bool ReviewModel::canSendPreparedAlbum() const {
    if (album_.preparedAlbumBinding_) {
        try {
            album_.preparedAlbumBinding_->validate();
        } catch (...) {
            rethrowProgrammingError();
            return false;
        }
    }
    // Sending needs both a provider and a prepared album, and a plan without a binding skips the
    // validation above but not these checks.
    if (!album_.albumProvider_ || !album_.preparedAlbum_) return false;
    if (restoredResult_ || album_.busy()) return false;
    // While the picker is still loading its albums the answer is false; having no picker at all is
    // no obstacle.
    return !album_.albumPicker_ || !album_.albumPicker_->isLoading();
}

bool ReviewModel::isPreparedAlbumGroup(const std::string& groupID) const {
    return canSendPreparedAlbum() && album_.preparedAlbumGroupID_ == groupID;
}

std::string_view ReviewModel::statusText() const {
    // A refusal kept from an earlier scan is shown only while the phase is failed, so it does not
    // cover the status of a later one.
    if (scan_.scanRefusal_ && phase_.kind() == ReviewPhase::Kind::failed) return *scan_.scanRefusal_;
    return reviewStatusText(phase_, scope_, scan_.progress_, restoredResult_, resultBinding_.preparationInProgress());
}

// ---- drafts ----

void ReviewModel::discardDrafts() {
    // Nothing is put back while a decision, an album action or a scan is under way, since each of
    // them may be working from the drafts. The call then returns without a message.
    if (decisions_.inProgress() || album_.busy() || phase_ == ReviewPhase::scanning()) {
        return;
    }
    drafts_.discard();
    members_.discard();
    // A plan made from the discarded selections must not outlive them.
    album_.dropPlan();
    decisions_.clearMessage();
    announce();
}

// ---- decisions ----

void ReviewModel::applyDecisionBinding(const std::vector<BoundDecisionGroup>& groups) {
    // Without a policy or a store there are no decisions to read, so only the groups are
    // published, keyed by view id. Should two groups share an id, emplace keeps the first.
    if (!decisionPolicy_ || !store_) {
        ReviewDecisions::BoundGroups bound;
        for (const BoundDecisionGroup& group : groups) bound.emplace(group.viewID, group);
        decisions_.setGroups(std::move(bound));
        announce();
        return;
    }
    std::optional<BoundDecisionState> state;
    std::string error;
    std::exception_ptr failed;
    // Success and failure both go on to installDecisionBinding(), which tells them apart by
    // whether state is set. The read runs in this call, on the caller's thread.
    try {
        state = ReviewResultBinding::readDecisionBinding(*decisionPolicy_, *store_, groups);
    } catch (const std::exception& failure) {
        rethrowProgrammingError();
        error = failure.what();
        failed = std::current_exception();
    }
    installDecisionBinding(std::move(state), error, failed);
}

// Replaces the groups, saved decisions and drafts in one go, so they always come from the same
// read. Without a state it empties them instead, unsaved drafts included;
// installDecisionReadBack() therefore sets those aside before it calls this with a failure.
void ReviewModel::installDecisionBinding(std::optional<BoundDecisionState> state, const std::string& error,
                                         const std::exception_ptr& failure) {
    // A whole decision state supersedes a read-back still on its way.
    resultBinding_.dropReadBack();
    if (!state) {
        log::error("scan", "decision binding failed: " + error);
        forgetGroupStoreViews(false);
        decisions_.clearGroups();
        drafts_.clear();
        decisions_.setIndexAvailable(false);
        // The filter selects by decisions, and with the index unavailable there are none to select
        // by.
        paging_.clearFilter();
        // The groups are gone with the read: a read a store's own path refused binds the result again once the
        // path is mended, at the next step pressed, which the notice says instead of saves being blocked.
        const bool bindsAgain = ReviewStoreViews::bindsAgainAfter(failure);
        if (bindsAgain) {
            // Both are recorded for the next step that binds the result again, and the cause is
            // the same one the notice shows.
            resultBinding_.bindAgainDue_ = true;
            resultBinding_.bindAgainCause_ = decisionsCauseLine(failure);
        }
        decisions_.setBindingNotice(bindsAgain ? kBindingWaitsNotice : kDecisionBindingUnavailableNotice,
                                    decisionsCauseLine(failure));
        announce();
        return;
    }
    forgetGroupStoreViews(false);
    decisions_.setGroups(std::move(state->groups));
    drafts_.savedDecisions_ = std::move(state->saved);
    drafts_.decisionDrafts_ = std::move(state->drafts);
    // Every draft read with the binding starts at its saved decision: none is unsaved, and a whole
    // library's drafts are not walked here on the main thread.
    drafts_.unsavedDraftGroups_.clear();
    decisions_.setIndexAvailable(true);
    // When the filter refresh reports false, the presentations still have to be refreshed here for
    // the new decisions to show.
    if (!refreshDecisionFilter()) refreshPresentations();
    announce();
}

// The first of two steps: it publishes the groups at once, while their saved decisions are still
// being read. installDecisionReadBack() completes it.
void ReviewModel::installBoundGroups(std::map<std::string, BoundDecisionGroup> groups) {
    forgetGroupStoreViews(false);
    // A draft chosen while the result waited to be bound again is the user's, whatever its value: it stays over
    // what the read-back finds, and unsaved until then. A new scan's binding finds none, as the scan took every
    // draft of the result before it; one discarded meanwhile is no choice.
    std::map<std::string, LocalReviewDecision> drafted;
    // Collected before drafts_.clear() below, which would lose them. A draft whose group is not in
    // the new binding is left behind.
    for (const auto& [groupID, draft] : drafts_.decisionDrafts_) {
        if (groups.contains(groupID) && drafts_.unsaved(groupID)) drafted.emplace(groupID, draft);
    }
    decisions_.setGroups(std::move(groups));
    drafts_.clear();
    for (const auto& [groupID, draft] : drafted) {
        drafts_.decisionDrafts_[groupID] = draft;
        // note() would not do here. The saved decisions were just cleared, so it would compare
        // with keepBoth and drop a draft of keepBoth, although the saved decision may turn out to
        // be reviewLater.
        drafts_.noteUnknownSaved(groupID);
    }
    // Kept apart from the live drafts as well, so the read-back can still tell which choices were
    // made before the groups were bound.
    resultBinding_.draftsWhileUnbound_ = std::move(drafted);
    resultBinding_.awaitReadBack();
    // The filter and the counts wait for the saved decisions.
    decisions_.setIndexAvailable(false);
    announce();
}

void ReviewModel::installDecisionReadBack(std::optional<BoundDecisionState> state, const std::string& error,
                                          const std::exception_ptr& failure) {
    // No value means that no read-back is awaited any longer, for instance because a whole binding
    // was installed meanwhile, so this late answer is ignored. Otherwise it names the groups
    // decided since the groups were published.
    const std::optional<std::set<std::string>> decidedMeanwhile = resultBinding_.takeReadBack();
    if (!decidedMeanwhile) return;
    if (!state) {
        // The drafts the user chose while the result waited, or since it was bound, outlive the read that failed:
        // still unsaved, they hold a new scan back until saved or discarded.
        std::map<std::string, LocalReviewDecision> kept = std::exchange(resultBinding_.draftsWhileUnbound_, {});
        // Written over the waiting drafts, so for a group in both the latest choice is the one
        // kept.
        for (const std::string& groupID : drafts_.unsavedDraftGroups_) kept[groupID] = drafts_.draft(groupID);
        // This clears the drafts, so the kept ones are put back after it, not before.
        installDecisionBinding(std::nullopt, error, failure);
        for (const auto& [groupID, draft] : kept) {
            drafts_.decisionDrafts_[groupID] = draft;
            drafts_.noteUnknownSaved(groupID);
        }
        // The install announced itself before the drafts were back, so observers need a second
        // call to see them.
        if (!kept.empty()) announce();
        return;
    }
    // A decision the ledger answered for a change since the groups were published, and a draft the user
    // made meanwhile, are newer than what the read-back found; only those groups are kept, a whole
    // library's others are taken as read.
    std::map<std::string, std::optional<LocalReviewDecision>> decided;
    // An empty value records that the group has no saved decision now. That has to be remembered
    // too, or the older answer of the read would bring a removed decision back.
    for (const std::string& groupID : *decidedMeanwhile) {
        auto saved = drafts_.savedDecisions_.find(groupID);
        decided[groupID] = saved == drafts_.savedDecisions_.end() ? std::nullopt : std::optional(saved->second);
    }
    std::map<std::string, LocalReviewDecision> drafted = std::exchange(resultBinding_.draftsWhileUnbound_, {});
    // These overwrite the drafts from before the binding, as they are the newer choice for the
    // same group.
    for (const std::string& groupID : drafts_.unsavedDraftGroups_) {
        if (auto draft = drafts_.decisionDrafts_.find(groupID); draft != drafts_.decisionDrafts_.end())
            drafted[groupID] = draft->second;
    }
    // A group decided meanwhile keeps its draft even if that is no longer unsaved. The draft read
    // with the state may predate the decision, and would otherwise look like an unsaved change.
    for (const auto& [groupID, saved] : decided) {
        if (auto draft = drafts_.decisionDrafts_.find(groupID); draft != drafts_.decisionDrafts_.end())
            drafted[groupID] = draft->second;
    }
    // The read is installed whole first and the newer values are laid over it afterwards; the
    // other order would overwrite them.
    drafts_.savedDecisions_ = std::move(state->saved);
    drafts_.decisionDrafts_ = std::move(state->drafts);
    for (const auto& [groupID, saved] : decided) {
        if (saved) {
            drafts_.savedDecisions_[groupID] = *saved;
        } else {
            drafts_.savedDecisions_.erase(groupID);
        }
    }
    drafts_.unsavedDraftGroups_.clear();
    for (const auto& [groupID, draft] : drafted) {
        drafts_.decisionDrafts_[groupID] = draft;
        // The saved decision is known now, so a real comparison replaces the mark set earlier. A
        // keepBoth draft stays unsaved if reviewLater was read for its group, and is settled if
        // nothing was.
        drafts_.note(groupID);
    }
    // Set only after the newer decisions and drafts are in place, so the filter refresh below
    // works from the merged state.
    decisions_.setIndexAvailable(true);
    if (!refreshDecisionFilter()) refreshPresentations();
    announce();
}

void ReviewModel::acceptResultProgress(std::uint64_t generation, double value) {
    // A value from an earlier generation belongs to a result that has been replaced or to a model
    // shutting down. One that raiseProgress() turns down is not announced either.
    if (generation != generation_ || !resultBinding_.raiseProgress(value)) return;
    announce();
}

// ---- shutdown ----

void ReviewModel::beginShutdown() {
    // The comparison is a model of its own, so it is reset here and its own shutdown is awaited
    // later, in runShutdown().
    imageComparison_->reset();
    // Set before the cancels, so a task that resumes because of one finds the model shut down and
    // installs nothing.
    isShutdown_ = true;
    // Makes progress still on its way from the current generation stale, so acceptResultProgress()
    // ignores it.
    ++generation_;
    // Only cancels. The handles stay in place for drain() to collect, because a cancelled task may
    // still be running on a worker.
    for (const TaskHandle* handle :
         {&scan_.task_, &decisions_.decisionTask_, &album_.albumTask_, &album_.albumPreparationTask_,
          &paging_.navigationTask_, &presentations_.presentationTask_, &storeViews_.storeViewTask_, &advice_.adviceTask_,
          &album_.albumTotalsTask_, &sessions_.sessionRead_.task, &restore_.restoreTask_, &scan_.recoveryRead_.task,
          &resultBinding_.causeReadTask_}) {
        handle->cancel();
    }
    announce();
}

// The first call starts the shutdown and later calls wait for the same one, so it is safe to ask
// more than once.
MainTask<void> ReviewModel::drain() {
    if (!shutdownTask_) {
        beginShutdown();
        // Work cancelled earlier may still be ending, so it is awaited along with the current
        // tasks.
        std::vector<TaskHandle> collected = scan_.cancelledScans_;
        collected.insert(collected.end(), cancelledWork_.begin(), cancelledWork_.end());
        collected.insert(collected.end(), presentations_.stoppedPresentations_.begin(),
                         presentations_.stoppedPresentations_.end());
        if (scan_.task_) collected.push_back(scan_.task_);
        std::vector<TaskHandle> others = {decisions_.decisionTask_,
                                          album_.albumTask_,
                                          album_.albumPreparationTask_,
                                          paging_.navigationTask_,
                                          presentations_.presentationTask_,
                                          storeViews_.storeViewTask_,
                                          advice_.adviceTask_,
                                          album_.albumTotalsTask_,
                                          resultBinding_.causeReadTask_,
                                          sessions_.sessionRead_.task,
                                          restore_.restoreTask_,
                                          scan_.recoveryRead_.task};
        // A reference of its own keeps the picker alive until its loads have ended, whatever the
        // model does with its pointer meanwhile.
        std::shared_ptr<AlbumPickerModel> picker = album_.albumPicker_;
        for (const TaskHandle& handle : collected) handle.cancel();
        for (const TaskHandle& handle : others) handle.cancel();
        if (decisionPolicy_) {
            // A whole library's session and its caches are freed on a worker.
            context_.pool->post([released = decisionPolicy_->resetSession()]() mutable { released.reset(); });
        }
        // Shown and announced before the waits begin, so the screen does not stay on the old phase
        // while the tasks end.
        phase_ = ReviewPhase::cancelled();
        album_.dropPrepared();
        announce();
        // The shutdown owns what it has to wait for and holds the model only weakly, so the waits
        // are completed even if the model is let go first.
        shutdownTask_ = runShutdown(context_, weak_from_this(), imageComparison_, std::move(picker), std::move(collected),
                                    std::move(others), client_)
                            .handle();
    }
    return awaitTask(context_, shutdownTask_);
}

// Takes the handle by value, so the wait keeps it whatever the model does with its own copy.
MainTask<void> ReviewModel::awaitTask(TaskContext, TaskHandle handle) { co_await handle.join(); }

// Waits in the order comparison, picker loads, tasks, and releases the catalog only after them, so
// none of that work loses it midway. The model's fields are reset last.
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
    // Done before the model is locked, so the client lets go of the catalog even when the model no
    // longer exists.
    client->releaseCatalog();
    auto model = weak.lock();
    if (!model) co_return;
    if (model->nativeCatalog_) {
        // Closed here on the main thread; only the freeing of its memory is left to the worker.
        model->nativeCatalog_->close();
        // Freed on a worker, as when a scan starts.
        model->context_.pool->post(
            [catalog = std::exchange(model->nativeCatalog_, nullptr)]() mutable { catalog.reset(); });
    }
    // The collected tasks have ended, so nothing they would still write can undo the resets from
    // here on.
    model->presentations_.clear();
    model->album_.albumPicker_.reset();
    model->scan_.task_ = TaskHandle();
    model->decisions_.decisionTask_ = TaskHandle();
    model->album_.albumTask_ = TaskHandle();
    model->album_.albumPreparationTask_ = TaskHandle();
    model->paging_.navigationTask_ = TaskHandle();
    model->presentations_.presentationTask_ = TaskHandle();
    model->presentations_.stoppedPresentations_.clear();
    model->scan_.cancelledScans_.clear();
    model->cancelledWork_.clear();
    // A cancelled task may have returned before its own end step, so the flags are lowered here.
    // Left set, they would report work that no longer runs.
    model->decisions_.decisionSaveInProgress_ = false;
    model->scan_.scanStartPending_ = false;
    model->album_.albumExecutionInProgress_ = false;
    model->album_.albumPlanningInProgress_ = false;
    model->album_.preparationsRunning_ = 0;
    model->storeViews_.storeViewTask_ = TaskHandle();
    model->advice_.adviceTask_ = TaskHandle();
    model->sessions_.sessionRead_.reset();
    model->scan_.recoveryRead_.reset();
    model->restore_.restoreTask_ = TaskHandle();
    model->restore_.restoring_ = false;
    model->advice_.dueAdvice_.clear();
    model->resultBinding_.resultPreparationInProgress_ = false;
    model->resultBinding_.identitiesPreparing_ = false;
    // The read-back was cancelled with the other work, so nothing is left that would answer it.
    model->resultBinding_.decisionReadBackDue_ = false;
    // The last announcement, made once the handles and flags above show an idle model.
    model->announce();
}

}  // namespace lumasift
