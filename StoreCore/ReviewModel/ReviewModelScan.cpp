// Scan runs: starting, resuming and cancelling a scan, following its progress and turning its outcome
// into a phase. A scan captures the generation it started under; whatever arrives for an older one (a
// progress value, a report, an error) is dropped without touching the model.
#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/ProgrammingError.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

namespace {

constexpr std::string_view kScanLog = "scan";

// A finished scan's report, shared read-only from here on, with the index of its groups, both made on
// the scanning worker.
// The scan's activity comes along and is held by the task until it ends; a scan that throws releases it
// on the way out.
struct Scanned {
    std::shared_ptr<const PreviewReport> report;
    ReviewModel::GroupIndex index;
    std::unique_ptr<power::Activity> activity;
};

struct ScanWork {
    std::shared_ptr<PreviewScanClient> client;
    std::shared_ptr<power::ActivityProvider> activities;
    bool resume = false;
    FixtureScenario scenario = FixtureScenario::matches;
    PreviewScanClient::Progress progress;
    Scanned operator()(std::stop_token stop) const {
        // Taken here, on the worker: asking the system for it may block on the bus.
        std::unique_ptr<power::Activity> activity = activities ? activities->begin(ReviewModel::kScanActivityReason)
                                                               : nullptr;
        auto report = std::make_shared<const PreviewReport>(resume ? client->resumeScan(progress, stop)
                                                                   : client->scan(scenario, progress, stop));
        ReviewModel::GroupIndex index = ReviewModel::indexGroups(*report);
        return {std::move(report), std::move(index), std::move(activity)};
    }
};

}  // namespace

std::shared_ptr<ReviewModel> ReviewModel::current(const std::weak_ptr<ReviewModel>& weak, std::uint64_t generation) {
    auto model = weak.lock();
    if (!model || model->generation_ != generation) return nullptr;
    return model;
}

namespace {

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

MainTask<std::optional<std::string>> ReviewModel::readLibraryCauseLine(TaskContext,
                                                                       std::shared_ptr<PreviewScanClient> client) {
    if (!client || !client->tellsLibraryCause()) co_return std::nullopt;
    auto ask = [client](std::stop_token) { return client->libraryCause(); };
    std::optional<StoreFileCause> cause;
    try {
        std::optional<StoreFileCause> answered = co_await offload(ask);
        cause = std::move(answered);
    } catch (...) {
        rethrowProgrammingError();
        // The library could not be asked: the notice stands without the line.
    }
    co_return libraryCauseLine(cause, client->libraryAccessCommand());
}

bool ReviewModel::startScan(bool discardingDrafts) { return startProcedure(false, discardingDrafts); }

bool ReviewModel::resumeScan() {
    if (scope_ != ReviewScope::synthetic || !scan_.resumable()) return false;
    return startProcedure(true, false);
}

bool ReviewModel::scanStartRefused(bool discardingDrafts) {
    if (isShutdown_ || phase_ == ReviewPhase::scanning() || scan_.scanStartPending_) return true;
    if (album_.busy()) return true;
    if (!discardingDrafts && hasUnsavedDrafts()) {
        decisions_.setMessage(kDraftsBlockScanMessage);
        announce();
        return true;
    }
    return false;
}

bool ReviewModel::startProcedure(bool resume, bool discardingDrafts) {
    if (scanStartRefused(discardingDrafts)) return false;
    // A session start or end still being written may leave a session open: nothing is known to close yet.
    if (sessions_.changing()) return false;
    const std::optional<ReviewSessionSummary> open = activeSession();
    if (!open) {
        beginScan(resume);
        return true;
    }
    // The ledger's lock is held by workers across writes, so the close runs on one. Until it has succeeded
    // nothing of the shown result is touched: a scan that cannot close the session changes nothing else.
    if (storeWorkRunning() || !decisionPolicy_) return false;
    scan_.scanStartPending_ = true;
    sessions_.sessionChangeTask_ = decisions_.begin([&] {
        return runSessionCloseForScan(context_, weak_from_this(), generation_, open->session.id, resume, discardingDrafts)
            .handle();
    });
    announce();
    return true;
}

MainTask<void> ReviewModel::runSessionCloseForScan(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                                   std::string session, bool resume, bool discardingDrafts) {
    const std::stop_token token = co_await currentStopToken();
    SessionSources sources;
    {
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        sources = model->sessionSources();
    }
    auto work = [sources, session](std::stop_token) {
        return ReviewSessions::writeSessionChange(sources, std::nullopt, session);
    };
    ReviewSessions::SessionChange done;
    try {
        auto answered = co_await offload(work);
        done = std::move(answered);
    } catch (...) {
        rethrowProgrammingError();
        // The pool refused the work: nothing was written.
    }
    // A shutdown moved the generation: the drain ends the rest.
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    model->scan_.scanStartPending_ = false;
    model->decisions_.end();
    model->sessions_.sessionChangeTask_ = TaskHandle();
    if (!done.written) {
        model->sessions_.changeFailed(false, storeCauseLine(done.failure));
        model->announce();
        co_return;
    }
    model->sessions_.publishSessions(std::move(done.sessions));
    // Nothing else could start meanwhile (the close was the decision task), but the checks are cheap and a
    // refusal now only leaves the closed session behind.
    if (model->scanStartRefused(discardingDrafts)) {
        model->announce();
        co_return;
    }
    model->beginScan(resume);
}

void ReviewModel::beginScan(bool resume) {
    if (resume) scenario_ = FixtureScenario::largeResumable;
    stopDecisionWork();
    cancelAlbumPreparation();
    retireAlbumPicker();
    imageComparison_->reset();
    if (nativeCatalog_) {
        nativeCatalog_->close();
        // A whole library's entries are freed on a worker when this was the catalog's last holder.
        context_.pool->post([catalog = std::exchange(nativeCatalog_, nullptr)]() mutable { catalog.reset(); });
    }
    stopPresentationLoad();
    presentations_.clear();
    members_.clear();
    drafts_.automaticDraftConsidered_.clear();
    forgetAllAdvice();
    album_.selectedAlbumPlanCount_.reset();
    paging_.resetPages();
    resultBinding_.reset();

    const std::uint64_t generation = ++generation_;
    const FixtureScenario scenario = scenario_;
    phase_ = ReviewPhase::scanning();
    setReport(nullptr, {});
    restoredResult_ = false;
    savedReview_.reset();
    paging_.setSavedSelection(std::nullopt);
    route_ = ReviewRoute::scan();
    scan_.begin(resume);
    announce();

    // A previous task still running is saving its result: its generation is no longer current, so it ends
    // without a trace, and it is stopped and kept so that the drain awaits it.
    scan_.stopTask();
    scan_.task_ = runScan(context_, weak_from_this(), generation, resume, client_, scenario).handle();
}

void ReviewModel::stopDecisionWork() {
    if (TaskHandle stopped = decisions_.stop()) cancelledWork_.push_back(std::move(stopped));
    std::shared_ptr<const void> session = decisionPolicy_ ? decisionPolicy_->resetSession() : nullptr;
    forgetGroupStoreViews(true);
    // A whole library's decision state, and the session the service let go, are freed on a worker.
    context_.pool->post([session = std::move(session), groups = decisions_.takeGroups(),
                         drafts = std::exchange(drafts_.decisionDrafts_, {}),
                         saved = std::exchange(drafts_.savedDecisions_, {})]() mutable {
        groups.clear();
        drafts.clear();
        saved.clear();
        session.reset();
    });
    drafts_.unsavedDraftGroups_.clear();
    decisions_.setIndexAvailable(false);
    paging_.clearFilter();
    decisions_.clearBindingNotice();
    decisions_.clearMessage();
}

void ReviewModel::cancelAlbumPreparation() {
    if (TaskHandle cancelled = album_.cancelPreparation()) cancelledWork_.push_back(std::move(cancelled));
}

void ReviewModel::cancelScan() {
    if (phase_ != ReviewPhase::scanning()) return;
    ++generation_;
    scan_.stopTask();
    setReport(nullptr, {});
    phase_ = ReviewPhase::cancelled();
    scan_.progress_ = 0;
    refreshRecovery();
    announce();
}

void ReviewModel::refreshRecovery() {
    if (isShutdown_) return;
    scan_.recoveryRead_.ask([this] {
        auto state = [](ReviewModel& model) -> CoalescedRead& { return model.scan_.recoveryRead_; };
        auto take = [](ReviewModel& model) { return model.client_; };
        // The journal's lock is waited for here, never on the main thread.
        auto read = [](const std::shared_ptr<PreviewScanClient>& client) {
            return ReviewScanState::readRecovery(*client);
        };
        auto publish = [](ReviewModel& model, RecoveryRead answered) {
            model.scan_.applyRecovery(std::move(answered));
            model.announce();
        };
        // A read the pool refused publishes nothing: the next refresh reads again.
        return runCoalescedReads(context_, weak_from_this(), state, take, read, publish, CoalescedRead::Refused::skip)
            .handle();
    });
}

void ReviewModel::acceptProgress(std::uint64_t generation, double value) {
    if (generation != generation_ || phase_ != ReviewPhase::scanning() || !std::isfinite(value)) return;
    const double old = scan_.raiseProgress(value);
    const double next = scan_.progress_;
    if (std::floor(next * 20) > std::floor(old * 20)) {
        log::info(kScanLog, "scan progress " + std::to_string(static_cast<long>(std::floor(next * 100))) + "%");
    }
    refreshRecovery();
    announce();
}

MainTask<void> ReviewModel::runScan(TaskContext context, std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                    bool resume, std::shared_ptr<PreviewScanClient> client, FixtureScenario scenario) {
    const std::stop_token token = co_await currentStopToken();
    concurrency::MainExecutor* main = context.main;
    // Called on the scanning thread; the value reaches the model on the main thread, for this scan only.
    PreviewScanClient::Progress progress = [main, weak, generation](double value) {
        main->post([weak, generation, value] {
            if (auto model = weak.lock()) model->acceptProgress(generation, value);
        });
    };
    std::shared_ptr<power::ActivityProvider> activities;
    if (auto model = weak.lock()) activities = model->scan_.activities_;
    std::optional<Scanned> received;
    std::exception_ptr error;
    try {
        if (token.stop_requested()) throw CancellationError();
        const ScanWork work{client, activities, resume, scenario, progress};
        Scanned scanned = co_await offload(work);
        if (token.stop_requested()) throw CancellationError();
        received = std::move(scanned);
    } catch (...) {
        error = std::current_exception();
    }

    {
        auto model = current(weak, generation);
        if (!model) {
            // A cancelled scan has stopped: its journal is paused now, so the checkpoint is read again.
            if (auto held = weak.lock(); held && !held->isShutdown_) held->refreshRecovery();
            co_return;
        }
        if (!error) model->acceptReport(std::move(received->report), std::move(received->index), scenario);
    }
    if (error) {
        // A scan that failed because the library is gone or was replaced says so.
        std::optional<std::string> libraryLine;
        if (!isCancellation(error)) libraryLine = co_await readLibraryCauseLine(context, client);
        if (auto model = current(weak, generation)) {
            model->scanFailed(error, libraryLine);
        } else if (auto held = weak.lock(); held && !held->isShutdown_) {
            held->refreshRecovery();
        }
        co_return;
    }
    MainTask<bool> save = saveFinishedResult(context, weak, generation);
    const bool stillCurrent = co_await std::move(save);
    if (!stillCurrent) co_return;
    auto model = weak.lock();
    if (!model) co_return;
    model->refreshRecovery();
    model->scan_.task_ = TaskHandle();
    model->announce();
}

ReviewModel::GroupIndex ReviewModel::indexGroups(const PreviewReport& report) {
    GroupIndex index;
    index.reserve(report.groupCount());
    for (std::size_t i = 0, count = report.groupCount(); i < count; ++i) index.emplace(report.groupID(i), i);
    return index;
}

void ReviewModel::setReport(std::shared_ptr<const PreviewReport> report, GroupIndex index) {
    // A whole library's report is freed on a worker when the model was its last holder, and its index
    // with it.
    if (report_) {
        context_.pool->post(
            [earlier = std::exchange(report_, nullptr), indexed = std::exchange(groupIndex_, std::move(index))]() mutable {
                indexed.clear();
                earlier.reset();
            });
    } else {
        groupIndex_ = std::move(index);
    }
    report_ = std::move(report);
}

std::optional<std::size_t> ReviewModel::groupIndex(std::string_view groupID) const {
    auto found = groupIndex_.find(groupID);
    if (found == groupIndex_.end()) return std::nullopt;
    return found->second;
}

void ReviewModel::acceptReport(std::shared_ptr<const PreviewReport> report, GroupIndex index, FixtureScenario scenario) {
    log::info(kScanLog, "scan finished");
    setReport(std::move(report), std::move(index));
    ScanCoverage coverage = client_->coverage(*report_, scenario);
    scan_.complete(std::move(coverage), secondsSince1970Now());
    phase_ = ReviewPhase::ready();
    if (route_ == ReviewRoute::scan()) route_ = ReviewRoute::results();
    // The groups the album steps' notice was about are gone with the old result.
    leaveAlbumStepNotice();
    nativeCatalog_ = client_->catalog();
    rebuildAlbumPicker();
    refreshPresentations();
    announce();
}

void ReviewModel::scanFailed(const std::exception_ptr& error, const std::optional<std::string>& libraryLine) {
    std::optional<ReviewPhase> phase;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        phase = ReviewPhase::cancelled();
    } catch (const Failure<ReviewFailure>& failure) {
        log::error(kScanLog, std::string("scan failed: ") + failure.what());
        phase = ReviewPhase::failed(failure.code());
    } catch (const ScanRefusedError& refused) {
        log::error(kScanLog, std::string("scan failed: ") + refused.what());
        phase = ReviewPhase::failed(ReviewFailure::engineRejected);
        scan_.scanRefusal_ = std::string(refused.notice());
    } catch (const Failure<photos::PhotoLibraryError>& library) {
        log::error(kScanLog, std::string("scan failed: ") + library.what());
        phase = ReviewPhase::failed(ReviewFailure::engineRejected);
        // Only a library that cannot be opened or read says why; its other failures stay internal.
        const auto code = library.code();
        if ((code == photos::PhotoLibraryError::notFound || code == photos::PhotoLibraryError::unreadable) &&
            !library.detail().empty()) {
            std::string notice(kScanLibraryUnreadableNotice);
            notice.replace(notice.find("{0}"), 3, library.detail());
            scan_.scanRefusal_ = std::move(notice);
        }
    } catch (const std::exception& other) {
        rethrowProgrammingError();
        log::error(kScanLog, std::string("scan failed: ") + other.what());
        phase = ReviewPhase::failed(ReviewFailure::engineRejected);
    } catch (...) {
        rethrowProgrammingError();
        log::error(kScanLog, "scan failed: unknown error");
        phase = ReviewPhase::failed(ReviewFailure::engineRejected);
    }
    // The failure's own text, with the library's line under it when the library is gone or was replaced.
    if (libraryLine && phase->kind() == ReviewPhase::Kind::failed) {
        scan_.scanRefusal_ = withLibraryLine(
            scan_.scanRefusal_.value_or(std::string(reviewStatusText(*phase, scope_, 0, false, false))), libraryLine);
    }
    setReport(nullptr, {});
    phase_ = *phase;
    refreshRecovery();
    scan_.task_ = TaskHandle();
    announce();
}

}  // namespace lumasift
