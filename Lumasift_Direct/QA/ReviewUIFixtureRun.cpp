// The headless review UI check run. One straight sequence on the main thread: the scan, results and
// saved-review screens (01 to 14), the synthetic recovery screens (15 to 20) and the local decision screens
// (26, 27, 31 to 34, 36), then the summary. Every user action is the model operation the screen's control
// calls; every state is checked against the model's published values, then rendered. What the run reads or
// writes in a store itself (a saved review, a recovery journal) it does on a worker, as the main thread
// takes no store lock.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "Lumasift_Direct/Fixture/FixtureFiles.h"
#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "platform/concurrency/Sleep.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Recovery/SyntheticRecoveryJournal.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"

namespace lumasift::qa {

using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::TimerService;
using screens::ReviewContext;
using Checks = ReviewUIFixtureChecks;
namespace fs = std::filesystem;

namespace {

// The next three numbers belong together: 942 checked resources and 58 skipped ones make up the
// 1000 selected slots. The completed recovery scan is checked against the last two, and the
// summary prints all three.
constexpr std::int64_t kLargeSelection = 1000;
constexpr std::int64_t kLargeResources = 942;
constexpr std::int64_t kLargeSkipped = 58;
// A fixed number that nothing counts at run time: 21 pictures from scanScreens (ten of them from
// its scenario loop), 6 from recoveryScreens and 7 from decisionScreens. Adding or removing a
// render means changing it by hand.
constexpr int kRenderedViews = 34;
constexpr const char* kCheckMethod =
    "The application's own review views were rendered to bitmaps inside this process; every user action was "
    "performed by calling the model action its control is bound to; no operating-system click automation was "
    "used.";

// What the steps share: where they write, the models they built (drained when the run ends) and the
// scenario outcomes for the summary.
struct RunState {
    // Borrowed from the caller of run, which must keep the service alive until the run's task has
    // ended.
    TimerService* timers;
    fs::path root;
    // Shared ownership keeps each model alive until run has drained it, even after the step that
    // built it has returned or thrown.
    std::vector<std::shared_ptr<ReviewModel>> models;
    // Keyed by scenario name. The first scan's entry is a fixed text; the others hold the model's
    // status text after their check passed.
    std::map<std::string, std::string> scenarios;
};

// A fresh fixture client; its synthetic journal is in recoveryFolder, or in the client's default folder.
std::shared_ptr<FixtureScanClient> fixtureClient(std::optional<fs::path> recoveryFolder = std::nullopt) {
    return std::make_shared<FixtureScanClient>(std::move(recoveryFolder));
}

// Completes once the model's restore was applied, as before a screen shows it.
MainTask<std::shared_ptr<ReviewModel>> makeModel(TaskContext context, RunState& run,
                                                 std::shared_ptr<FixtureScanClient> client,
                                                 std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                                                 std::shared_ptr<TrialDecisionStore> decisions = nullptr) {
    auto model = ReviewModel::create(context, std::move(client), std::move(store), scope, std::move(decisions));
    // Registered before the wait below, so a model whose restore throws is still shut down and
    // drained by run.
    run.models.push_back(model);
    MainTask<void> restored = model->restored();
    co_await std::move(restored);
    co_return model;
}

std::shared_ptr<ReviewResultStore> resultStore(const RunState& run, const fs::path& relative, ReviewScope scope) {
    // Each call builds a new store object, even for a folder used before. Passing on an existing
    // pointer shares one store between models instead; the steps below use both ways.
    return std::make_shared<ReviewResultStore>(run.root / relative, scope);
}

void render(const RunState& run, const std::shared_ptr<ReviewModel>& model, const std::string& name, int width = 1200,
            int height = 780, bool decisionPanelOnly = false, ReviewContext context = ReviewContext::fixtures,
            bool canScan = true) {
    // The preferred languages stay unset, so the text in the pictures follows the system's
    // languages.
    Checks::RenderOptions options;
    options.width = width;
    options.height = height;
    options.context = context;
    options.canScan = canScan;
    options.decisionPanelOnly = decisionPanelOnly;
    Checks::render(model, name, run.root, options);
}

// Writes past the store or journal that owns the file, so neither that object nor a model showing
// its content is told of the change.
void damage(const fs::path& file, std::string_view text) { overwriteFile(file, asBytes(text)); }

// A value the run goes on with, which the steps before guarantee; its absence stops the run.
template <typename T>
const T& present(const std::optional<T>& value, std::string_view message) {
    Checks::check(value.has_value(), message);
    // The reference points into the optional passed in. When that is a temporary, the caller must
    // copy the value within the same expression, as the checkpoint readers below do by returning
    // it by value.
    return *value;
}

// The pointer leads into the model's own report, so it must not be kept across a step that can
// replace the report. Null stands both for no report and for a report without exact groups.
const PreviewGroup* firstExactGroup(const ReviewModel& model) {
    const auto& report = model.report();
    return report && !report->exactResourceGroups.empty() ? &report->exactResourceGroups.front() : nullptr;
}

bool conservative(const PreviewGroup& group) {
    // All three fields have to hold: an unknown risk, a recommendation to keep both copies, and no
    // permission to queue the group automatically.
    return group.decision.risk == "unknown" && group.decision.recommended_action == "keep_both" &&
           !group.decision.can_auto_queue;
}

bool hasDecision(const ReviewModel& model, const std::string& groupID, LocalReviewDecision decision) {
    const auto found = model.savedDecisions().find(groupID);
    // A group without a saved decision gives false, whatever decision is asked for.
    return found != model.savedDecisions().end() && found->second == decision;
}

// Waits for the scan and then for its result to be saved and bound.
MainTask<void> finishScan(TaskContext context, RunState& run, std::shared_ptr<ReviewModel> model) {
    MainTask<void> scan = Checks::waitForScan(context, *run.timers, model);
    co_await std::move(scan);
    // The first wait covers the scan and the recovery checkpoint; this one adds the result's
    // preparation and a pending navigation write, so callers go on with a settled model and can
    // damage or reopen its files.
    MainTask<void> stored = Checks::waitForStoredState(context, *run.timers, model);
    co_await std::move(stored);
}

// Navigates as the sidebar or a card does, and waits until the model has written the open group.
MainTask<void> navigate(TaskContext context, RunState& run, std::shared_ptr<ReviewModel> model, ReviewRoute route) {
    model->navigate(route);
    MainTask<void> stored = Checks::waitForStoredState(context, *run.timers, model);
    co_await std::move(stored);
}

MainTask<void> saveDecision(TaskContext context, RunState& run, std::shared_ptr<ReviewModel> model, std::string groupID) {
    // The model's answer is dropped, so a refused save is no error here: with no save running, the
    // wait ends at its first read. Callers that need the outcome look at the saved decisions
    // afterwards.
    model->saveDecision(groupID);
    MainTask<void> saved = Checks::waitForDecisionSave(context, *run.timers, model);
    co_await std::move(saved);
}

// The scenario's condition after its scan; throws its failure message.
void checkScenario(const ReviewModel& model, FixtureScenario scenario) {
    const auto& report = model.report();
    const ReviewPhase& phase = model.phase();
    const bool ready = phase == ReviewPhase::ready();
    // A failure counts only if no report is left. The loop reuses one model, and emptyLibrary ends
    // with a report just before deniedPermission runs, so a leftover report would fail the denied
    // check.
    auto failed = [&](ReviewFailure failure) { return phase == ReviewPhase::failed(failure) && !report; };
    auto companion = [&](std::string_view key) {
        const PreviewGroup* group = firstExactGroup(model);
        // The key is looked for in the first member of the first exact group; other members and
        // groups are not examined.
        const bool kept = ready && group && !group->members.empty() &&
                          std::ranges::count(group->members.front().missingMetadata, key) > 0;
        Checks::check(kept, "companion limitation preserved: " + std::string(fixtureScenarioName(scenario)));
        // The group can be dereferenced here because the check above throws when it is null.
        Checks::check(conservative(*group), "no automatic companion selection");
    };
    switch (scenario) {
        case FixtureScenario::noMatches:
            Checks::check(ready && report && report->resourceCount == 3 && report->exactResourceGroups.empty(),
                          "no matches");
            return;
        case FixtureScenario::emptyLibrary:
            // An empty selection is a completed scan with a report of 0 resources, not a failure.
            Checks::check(ready && report && report->resourceCount == 0, "empty selection");
            return;
        case FixtureScenario::deniedPermission:
            Checks::check(failed(ReviewFailure::permissionDenied), "denied fixture");
            return;
        case FixtureScenario::cloudOnly: Checks::check(failed(ReviewFailure::cloudOnly), "cloud fixture"); return;
        case FixtureScenario::missingOriginal:
            Checks::check(failed(ReviewFailure::missingOriginal), "missing cache engine rejection");
            return;
        case FixtureScenario::changedCache:
            Checks::check(failed(ReviewFailure::engineRejected), "changed cache engine rejection");
            return;
        case FixtureScenario::livePhoto: companion("live_photo_companion_resources"); return;
        case FixtureScenario::rawPhoto: companion("raw_companion_resources"); return;
        case FixtureScenario::editedPhoto: companion("adjustment_resources"); return;
        case FixtureScenario::unavailableResources: {
            const auto& coverage = model.coverage();
            // Three items are selected, two reach the report and one is skipped. Comparing the
            // whole map also fails the check if a second reason appears or the count differs from
            // 1.
            Checks::check(ready && report && report->resourceCount == 2 && coverage && coverage->selectionCount == 3 &&
                              coverage->skipped == std::map<std::string, std::int64_t>{{"resource_unavailable", 1}},
                          "partial unavailable selection remains explicit");
            return;
        }
        // Scenarios without a condition of their own here, such as matches and slowScan, fail
        // instead of passing unchecked.
        default: Checks::check(false, "unexpected scenario"); return;
    }
}

// Screens 01 to 14: the first scan, every scenario, cancel and rescan, and the saved reviews.
MainTask<void> scanScreens(TaskContext context, RunState& run) {
    // This model is given no result store; the saved-review steps further down build their own
    // models with one.
    MainTask<std::shared_ptr<ReviewModel>> makingScan =
        makeModel(context, run, fixtureClient(), nullptr, ReviewScope::synthetic);
    auto scan = co_await std::move(makingScan);
    render(run, scan, "01-ready");
    scan->startScan();
    // No await lies between the two calls, so the first scan has had no turn on the main thread in
    // which to end. The refusal therefore has to come from state that the first call set at once,
    // and the count of 1 shows that the second call started nothing.
    const bool repeated = scan->startScan();
    Checks::check(!repeated && scan->scansStarted() == 1, "repeat scan rejected");
    render(run, scan, "02-scanning");
    MainTask<void> first = finishScan(context, run, scan);
    co_await std::move(first);
    Checks::check(scan->phase() == ReviewPhase::ready() && scan->report() && scan->report()->resourceCount == 3 &&
                      scan->report()->exactResourceGroups.size() == 1,
                  "packaged engine result");
    render(run, scan, "03-results");
    const PreviewGroup* group = firstExactGroup(*scan);
    // Must come before the dereference on the next line, since the lookup gives null when there is
    // no exact group.
    Checks::check(group != nullptr, "group missing");
    Checks::check(conservative(*group), "conservative recommendation");
    MainTask<void> toGroup = navigate(context, run, scan, ReviewRoute::group(group->sha256));
    co_await std::move(toGroup);
    render(run, scan, "04-group");
    // The same group again at 900 by 660, to show the layout in a small window next to the default
    // size of the picture before.
    render(run, scan, "05-group-minimum-window", 900, 660);
    MainTask<void> toScan = navigate(context, run, scan, ReviewRoute::scan());
    co_await std::move(toScan);
    // The text can be fixed because the checks above have already established the ready phase, the
    // 3 resources and the single conservative group.
    run.scenarios["matches"] = "ready, 3 resources, 1 conservative group";

    for (FixtureScenario scenario :
         {FixtureScenario::noMatches, FixtureScenario::emptyLibrary, FixtureScenario::deniedPermission,
          FixtureScenario::cloudOnly, FixtureScenario::missingOriginal, FixtureScenario::changedCache,
          FixtureScenario::livePhoto, FixtureScenario::rawPhoto, FixtureScenario::editedPhoto,
          FixtureScenario::unavailableResources}) {
        // One model runs the ten scenarios in turn, so each scan must also clear what the one
        // before it left: a report before a failure, or a failure before a ready result.
        scan->setScenario(scenario);
        scan->startScan();
        MainTask<void> scenarioScan = finishScan(context, run, scan);
        co_await std::move(scenarioScan);
        checkScenario(*scan, scenario);
        const std::string name(fixtureScenarioName(scenario));
        // Recorded after checkScenario, so a scenario whose condition failed never gets an entry.
        run.scenarios[name] = std::string(scan->statusText());
        render(run, scan, "08-" + name);
    }

    scan->setScenario(FixtureScenario::slowScan);
    scan->startScan();
    // Gives the slow scan time to get under way, so that the cancel meets running work and not a
    // scan that has yet to begin.
    co_await concurrency::sleepFor(*run.timers, std::chrono::milliseconds(100));
    scan->cancelScan();
    // Read straight after the cancel without an await, so cancelScan itself has to set the
    // cancelled phase and leave no report; a later task would be too late.
    Checks::check(scan->phase() == ReviewPhase::cancelled() && !scan->report(), "cancel preserves navigation");
    MainTask<void> cancelledToScan = navigate(context, run, scan, ReviewRoute::scan());
    co_await std::move(cancelledToScan);
    render(run, scan, "09-cancelled");
    scan->setScenario(FixtureScenario::matches);
    // The same model scans again after its cancel, which shows that the cancelled scan does not
    // block a new one.
    scan->startScan();
    MainTask<void> rescan = finishScan(context, run, scan);
    co_await std::move(rescan);
    Checks::check(scan->report() && scan->report()->exactResourceGroups.size() == 1, "restart and navigation");
    MainTask<void> toResults = navigate(context, run, scan, ReviewRoute::results());
    co_await std::move(toResults);
    render(run, scan, "10-rescanned");

    // A saved review restored after a restart.
    auto savedStore = resultStore(run, "SavedReviewQA", ReviewScope::synthetic);
    // The store pointer is kept because the restored model below opens the same store, and the
    // damage step later asks it for its file.
    MainTask<std::shared_ptr<ReviewModel>> makingSaved =
        makeModel(context, run, fixtureClient(), savedStore, ReviewScope::synthetic);
    auto saved = co_await std::move(makingSaved);
    saved->setScenario(FixtureScenario::livePhoto);
    saved->startScan();
    MainTask<void> savedScan = finishScan(context, run, saved);
    co_await std::move(savedScan);
    // A notice here would mean that the result was not saved, and the restore below would then
    // have nothing to find.
    Checks::check(!saved->persistenceNotice(), "completed result persisted");
    const PreviewGroup* savedGroup = firstExactGroup(*saved);
    Checks::check(savedGroup != nullptr, "saved review group missing");
    // The open group is part of what gets saved. The navigation is awaited until it is written,
    // because the next model has to come up on this very group.
    MainTask<void> toSavedGroup = navigate(context, run, saved, ReviewRoute::group(savedGroup->sha256));
    co_await std::move(toSavedGroup);
    MainTask<std::shared_ptr<ReviewModel>> makingRestored =
        makeModel(context, run, fixtureClient(), savedStore, ReviewScope::synthetic);
    auto restored = co_await std::move(makingRestored);
    // The saved model navigated by the group's sha256, but the restored route names the group
    // SAVED-GROUP-1, so the comparison uses that name. A scan count of 0 shows that the result
    // came from the store.
    Checks::check(restored->restoredResult() && restored->scansStarted() == 0 &&
                      restored->route() == ReviewRoute::group("SAVED-GROUP-1"),
                  "restart opens the saved group without scans");
    render(run, restored, "11-saved-group", 900, 660);
    MainTask<void> restoredToResults = navigate(context, run, restored, ReviewRoute::results());
    co_await std::move(restoredToResults);
    render(run, restored, "12-saved-results");

    // The same review saved in the bounded scope, shown without any scan or Photos access.
    auto boundedStore = resultStore(run, "BoundedDisplayQA", ReviewScope::boundedPhotos);
    Checks::check(saved->report() != nullptr, "saved review result missing");
    // Built on the main thread from the model's values. The worker closure below then holds just
    // this result and the store, and does not touch the model.
    SavedReviewResult boundedResult = SavedReviewResult::fromReport(
        *saved->report(), ReviewScope::boundedPhotos, present(saved->completedAt(), "saved review completion missing"),
        present(saved->coverage(), "saved review coverage missing"), std::nullopt);
    auto saveBounded = [boundedStore, result = std::move(boundedResult)](std::stop_token) { boundedStore->save(result); };
    co_await concurrency::offload(saveBounded);
    MainTask<std::shared_ptr<ReviewModel>> makingBounded =
        makeModel(context, run, fixtureClient(), boundedStore, ReviewScope::boundedPhotos);
    auto bounded = co_await std::move(makingBounded);
    Checks::check(bounded->restoredResult() && bounded->scansStarted() == 0,
                  "bounded saved display without reading Photos");
    MainTask<void> boundedToScan = navigate(context, run, bounded, ReviewRoute::scan());
    co_await std::move(boundedToScan);
    // Size and panel flag repeat the defaults, as they stand before the two arguments that matter:
    // the bounded Photos context and scanning switched off.
    render(run, bounded, "13-saved-no-photos-permission", 1200, 780, false, ReviewContext::boundedPhotos, false);

    // A damaged saved review, opened as after a restart: through a store that never read the file.
    damage(savedStore->resultFileURL(), "corrupt saved review");
    MainTask<std::shared_ptr<ReviewModel>> makingCorrupt = makeModel(
        context, run, fixtureClient(), resultStore(run, "SavedReviewQA", ReviewScope::synthetic), ReviewScope::synthetic);
    auto corrupt = co_await std::move(makingCorrupt);
    // The damage must surface as a notice: no report is shown, and no scan is started to replace
    // the lost review.
    Checks::check(!corrupt->report() && corrupt->persistenceNotice() && corrupt->scansStarted() == 0,
                  "corrupt restore fails closed");
    render(run, corrupt, "14-corrupt-saved-review");
}

// Screens 15 to 20: the durable large synthetic scan through running, paused, reopened, completed,
// cancelled while finalizing, and a damaged journal.
MainTask<void> recoveryScreens(TaskContext context, RunState& run) {
    const fs::path journalFolder = run.root / "RecoveryQA" / "Journal";
    auto recoveryStore = resultStore(run, fs::path("RecoveryQA") / "Results", ReviewScope::synthetic);
    // Kept in a variable because readCheckpoint below reads the journal through this same client,
    // beside the model that uses it.
    auto recoveryClient = fixtureClient(journalFolder);
    MainTask<std::shared_ptr<ReviewModel>> makingRecovery =
        makeModel(context, run, recoveryClient, recoveryStore, ReviewScope::synthetic);
    auto recovery = co_await std::move(makingRecovery);
    recovery->setScenario(FixtureScenario::largeResumable);
    recovery->startScan();
    const bool repeated = recovery->startScan();
    Checks::check(!repeated, "repeat synthetic start rejected");
    // A cursor of 49 is not enough, 50 is. The presence test comes first, as the model has no
    // checkpoint until one has been read.
    auto twoBatches = [recovery] { return recovery->recovery() && recovery->recovery()->cursor > 49; };
    MainTask<bool> progressed =
        Checks::poll(context, *run.timers, twoBatches, Checks::kScanPollInterval, Checks::kPollBudget);
    co_await std::move(progressed);
    // The poll's answer was dropped, so the condition is read again here. The phase has to be
    // scanning still: a scan that had already run to its end would leave nothing to cancel.
    Checks::check(recovery->phase() == ReviewPhase::scanning() && twoBatches(), "durable synthetic progress");
    render(run, recovery, "15-recovery-running");

    recovery->cancelScan();
    MainTask<void> recoveryPaused = Checks::waitForPausedRecovery(context, *run.timers, recovery);
    co_await std::move(recoveryPaused);
    // Returns by value, which copies the checkpoint out before the temporary optional that present
    // refers to is destroyed. It throws if the journal holds no checkpoint.
    auto readCheckpoint = [recoveryClient](std::stop_token) {
        return present(recoveryClient->loadRecoveryCheckpoint(), "recovery checkpoint missing after cancel");
    };
    const SyntheticCheckpoint cancelled = co_await concurrency::offload(readCheckpoint);
    // Leaves a gap between the two reads in which a batch still under way would show up. If the
    // first read gives cursor 100 and the second a higher one, the check below fails.
    co_await concurrency::sleepFor(*run.timers, std::chrono::milliseconds(40));
    const SyntheticCheckpoint settled = co_await concurrency::offload(readCheckpoint);
    Checks::check(cancelled.stage == RecoveryStage::paused && settled.cursor == cancelled.cursor && !recovery->report(),
                  "cancel blocks late checkpoint writes");
    render(run, recovery, "16-recovery-paused");

    // A new client and model over the same journal folder and result store act as the application
    // after a restart; the first model stays alive but is not used again before the drain.
    MainTask<std::shared_ptr<ReviewModel>> makingReopened =
        makeModel(context, run, fixtureClient(journalFolder), recoveryStore, ReviewScope::synthetic);
    auto reopened = co_await std::move(makingReopened);
    // The reopened model must show the cursor the cancel left, with no scan started by itself and
    // no report made from the finished part.
    Checks::check(reopened->scansStarted() == 0 && reopened->recovery() &&
                      reopened->recovery()->cursor == cancelled.cursor && !reopened->report(),
                  "restart discovers checkpoint without automatic scan or partial result");
    render(run, reopened, "17-recovery-reopened");

    const bool resumed = reopened->resumeScan();
    // As with the repeated start, no await separates the calls, so the second must be refused by
    // what the first has already set.
    const bool resumedTwice = reopened->resumeScan();
    Checks::check(resumed && !resumedTwice, "explicit repeated resume guarded");
    MainTask<void> completion = finishScan(context, run, reopened);
    co_await std::move(completion);
    // The equal run ID shows that the resume continued the paused run and did not begin a new one.
    // Completion must leave actions unauthorized.
    Checks::check(reopened->phase() == ReviewPhase::ready() && reopened->report() &&
                      reopened->report()->resourceCount == kLargeResources && reopened->coverage() &&
                      reopened->coverage()->skippedTotal() == kLargeSkipped && reopened->recovery() &&
                      reopened->recovery()->stage == RecoveryStage::complete &&
                      reopened->recovery()->runID == cancelled.runID && !reopened->recovery()->actionsAuthorized,
                  "large locked selection completes and publishes conservatively");
    render(run, reopened, "18-recovery-completed");

    // A journal the run itself walks to its last slot, resumed into finalization and cancelled there.
    const fs::path finalizingFolder = run.root / "FinalizingQA" / "Journal";
    auto finalizingJournal = std::make_shared<SyntheticRecoveryJournal>(finalizingFolder);
    auto walk = [finalizingJournal](std::stop_token) {
        // Each advance is given the lease and cursor of the newest checkpoint, so its result
        // replaces the old one before the next turn.
        SyntheticCheckpoint walked = finalizingJournal->begin(kLargeSelection);
        while (walked.cursor < walked.selectionCount) {
            walked = finalizingJournal->advance(
                walked.lease(), walked.cursor,
                std::min(walked.selectionCount, walked.cursor + SyntheticCheckpoint::kBatchSize));
        }
    };
    co_await concurrency::offload(walk);
    MainTask<std::shared_ptr<ReviewModel>> makingFinalizing =
        makeModel(context, run, fixtureClient(finalizingFolder),
                  resultStore(run, fs::path("FinalizingQA") / "Results", ReviewScope::synthetic), ReviewScope::synthetic);
    auto finalizing = co_await std::move(makingFinalizing);
    finalizing->resumeScan();
    // Leaving the scanning phase also ends the poll, so a scan that finishes or fails early does
    // not use up the whole budget; the check after the poll then reports it.
    auto finalizingReached = [finalizing] {
        return finalizing->progress() >= 0.9 || finalizing->phase() != ReviewPhase::scanning();
    };
    MainTask<bool> reached =
        Checks::poll(context, *run.timers, finalizingReached, Checks::kDecisionSavePollInterval, Checks::kPollBudget);
    co_await std::move(reached);
    // Phase check and cancel run without an await between them, so the scan cannot complete in the
    // gap.
    Checks::check(finalizing->phase() == ReviewPhase::scanning(), "finalizing cancellation boundary");
    finalizing->cancelScan();
    MainTask<void> finalizingPaused = Checks::waitForPausedRecovery(context, *run.timers, finalizing);
    co_await std::move(finalizingPaused);
    auto readKept = [finalizingJournal](std::stop_token) {
        return present(finalizingJournal->load(), "recovery checkpoint missing after the finalizing cancel");
    };
    const SyntheticCheckpoint kept = co_await concurrency::offload(readKept);
    // The full cursor of 1000 shows that no recorded slot was lost, while the paused stage and the
    // missing report show that nothing was published.
    Checks::check(kept.stage == RecoveryStage::paused && kept.cursor == kLargeSelection && !finalizing->report(),
                  "finalizing cancel retains work but rejects partial result");
    render(run, finalizing, "19-recovery-finalizing-cancelled");
    // The same model resumes from the full cursor, so what remains is the finalization that was
    // cancelled.
    finalizing->resumeScan();
    MainTask<void> finalized = finishScan(context, run, finalizing);
    co_await std::move(finalized);
    Checks::check(finalizing->phase() == ReviewPhase::ready() && finalizing->recovery() &&
                      finalizing->recovery()->stage == RecoveryStage::complete,
                  "finalizing restart revalidates and completes");

    // A damaged journal is reported and never replaced.
    const fs::path corruptFolder = run.root / "CorruptRecoveryQA";
    auto corruptJournal = std::make_shared<SyntheticRecoveryJournal>(corruptFolder);
    // A real run is begun first, so the damaged file takes the place of a valid journal and the
    // case differs from a missing one.
    auto beginCorrupt = [corruptJournal](std::stop_token) { (void)corruptJournal->begin(kLargeSelection); };
    co_await concurrency::offload(beginCorrupt);
    damage(corruptJournal->fileURL(), "corrupt recovery");
    MainTask<std::shared_ptr<ReviewModel>> makingCorrupt =
        makeModel(context, run, fixtureClient(corruptFolder), nullptr, ReviewScope::synthetic);
    auto corrupt = co_await std::move(makingCorrupt);
    // The condition itself asks for a resume. It is evaluated from left to right, so the scan
    // count is read after the refusal and confirms that nothing was started.
    Checks::check(corrupt->recoveryNotice() && !corrupt->resumeScan() && corrupt->scansStarted() == 0,
                  "corrupt checkpoint never auto replaces selection");
    render(run, corrupt, "20-recovery-corrupt");
}

// Screens 26, 27, 31 to 34 and 36: trusted decision saves, the double-click guard, restored read-only
// choices, explicit revalidation and a damaged saved result.
MainTask<void> decisionScreens(TaskContext context, RunState& run) {
    // Both stores are shared by the two models of this step, so the second finds on disk what the
    // first has saved.
    auto decisions =
        std::make_shared<TrialDecisionStore>(run.root / "TrustedDecisionUI" / "Trial", ReviewScope::synthetic);
    auto results = resultStore(run, fs::path("TrustedDecisionUI") / "Results", ReviewScope::synthetic);
    MainTask<std::shared_ptr<ReviewModel>> makingModel =
        makeModel(context, run, fixtureClient(), results, ReviewScope::synthetic, decisions);
    auto model = co_await std::move(makingModel);
    model->setScenario(FixtureScenario::decisionGroups16);
    model->startScan();
    MainTask<void> scanned = finishScan(context, run, model);
    co_await std::move(scanned);

    const PreviewGroup* group = firstExactGroup(*model);
    // The group is tested first: a non-null one implies a report, so the report can be read in the
    // next term.
    Checks::check(group && model->report()->exactResourceGroups.size() == 16 && model->canSaveDecision(group->sha256),
                  "trusted UI binding enabled");
    // Copied out because the pointer leads into the report, while the hash is needed across the
    // awaits below.
    const std::string first = group->sha256;
    MainTask<void> toFirst = navigate(context, run, model, ReviewRoute::group(first));
    co_await std::move(toFirst);
    // The choice travels through the draft: saveDecision takes just a group ID, and the check
    // after the save expects this drafted value.
    model->setDecisionDraft(LocalReviewDecision::reviewLater, first);
    render(run, model, "26-decision-draft");
    const bool started = model->saveDecision(first);
    // Called before the first save can get a turn on the main thread, like a second click arriving
    // while the first is still being handled.
    const bool startedTwice = model->saveDecision(first);
    Checks::check(started && !startedTwice, "double click guarded");
    MainTask<void> firstSave = Checks::waitForDecisionSave(context, *run.timers, model);
    co_await std::move(firstSave);
    Checks::check(hasDecision(*model, first, LocalReviewDecision::reviewLater), "selected UI choice saved");
    render(run, model, "27-decision-saved");
    // The route is still on this exact group, which is what lets the panel be drawn alone.
    render(run, model, "34-decision-controls-saved", 900, 430, true);

    std::vector<std::string> others;
    // The hashes are copied before the loop that navigates and saves, so no reference into the
    // report is held across its awaits.
    for (const PreviewGroup& other : model->report()->exactResourceGroups) others.push_back(other.sha256);
    for (const std::string& id : others) {
        // The first group already has its checked decision. The other 15 are saved without a draft
        // being set here, and their outcome is not checked one by one.
        if (id == first) continue;
        MainTask<void> toOther = navigate(context, run, model, ReviewRoute::group(id));
        co_await std::move(toOther);
        MainTask<void> otherSave = saveDecision(context, run, model, id);
        co_await std::move(otherSave);
    }

    // The application after a restart over the same stores.
    MainTask<std::shared_ptr<ReviewModel>> makingReopened =
        makeModel(context, run, fixtureClient(), results, ReviewScope::synthetic, decisions);
    auto reopened = co_await std::move(makingReopened);
    const std::string savedGroup = "SAVED-GROUP-1";
    MainTask<void> toSaved = navigate(context, run, reopened, ReviewRoute::group(savedGroup));
    co_await std::move(toSaved);
    // The first group's choice is expected under its restored name. The save is attempted inside
    // the condition and must be refused, since this restored result has not been validated again.
    Checks::check(hasDecision(*reopened, savedGroup, LocalReviewDecision::reviewLater) &&
                      !reopened->saveDecision(savedGroup) && reopened->scansStarted() == 0,
                  "saved choices readonly without automatic scan");
    render(run, reopened, "31-decision-restored-readonly");
    render(run, reopened, "36-decision-controls-readonly", 900, 430, true);

    // The call does the work as well as answering: it queues the scan that finishScan waits for
    // below.
    Checks::check(reopened->validateSavedFixture(), "explicit revalidation queued");
    MainTask<void> revalidated = finishScan(context, run, reopened);
    co_await std::move(revalidated);
    const PreviewGroup* fresh = firstExactGroup(*reopened);
    Checks::check(fresh != nullptr, "revalidated result missing");
    // From here on the group goes by the hash from the fresh report again and no longer by its
    // restored name.
    const std::string freshFirst = fresh->sha256;
    MainTask<void> toFresh = navigate(context, run, reopened, ReviewRoute::group(freshFirst));
    co_await std::move(toFresh);
    // Differs from the restored reviewLater, so the check below can pass only if this new save
    // took effect.
    reopened->setDecisionDraft(LocalReviewDecision::keepBoth, freshFirst);
    MainTask<void> edit = saveDecision(context, run, reopened, freshFirst);
    co_await std::move(edit);
    Checks::check(hasDecision(*reopened, freshFirst, LocalReviewDecision::keepBoth),
                  "same group edited after validated restart");
    render(run, reopened, "32-decision-revalidated-edit");

    // The file is damaged while the model still shows the valid result, so a refusal has to come
    // from looking at the disk and not from what is on screen.
    damage(results->resultFileURL(), "corrupt result after display");
    // Differs from the saved keepBoth: had the save gone through, the decision would read
    // reviewLater and the check below would fail.
    reopened->setDecisionDraft(LocalReviewDecision::reviewLater, freshFirst);
    MainTask<void> refused = saveDecision(context, run, reopened, freshFirst);
    co_await std::move(refused);
    Checks::check(hasDecision(*reopened, freshFirst, LocalReviewDecision::keepBoth),
                  "corrupt disk result blocks stale UI save");
    render(run, reopened, "33-decision-corrupt-result-rejected");
}

json::Json summary(const RunState& run) {
    json::Json scenarios = json::Json::object();
    for (const auto& [scenario, status] : run.scenarios) scenarios[scenario] = status;
    // The passed flags are constants and test nothing. They hold because run builds the summary
    // after the steps have ended without an exception, so a flag added here needs a check in the
    // steps behind it.
    return json::Json{
        {"actualLocalDecisionUIPassed", true},
        {"boundedSavedDisplayWithoutPhotosPassed", true},
        {"cancelAndRescanPassed", true},
        {"cancelledRecoveryResumed", true},
        {"companionFixturesPassed", true},
        {"corruptRecoveryRejected", true},
        {"corruptRestoreRejected", true},
        {"doubleClickSaveGuarded", true},
        {"finalizingCancellationPassed", true},
        {"fixtureOnly", true},
        {"largeResourcesChecked", kLargeResources},
        {"largeSkippedUnavailable", kLargeSkipped},
        {"largeSyntheticSelection", kLargeSelection},
        {"navigationPreserved", true},
        {"passed", true},
        {"permissionRequested", false},
        {"photosAccessed", false},
        {"photosMutationPerformed", false},
        {"renderedViews", kRenderedViews},
        {"repeatScanRejected", true},
        {"restoredChoicesReadOnlyUntilExplicitFixtureValidation", true},
        {"savedResultRestorePassed", true},
        {"scenarios", scenarios},
        {"screenshotsDirectory", run.root.string()},
        {"trustedSnapshotBindingPassed", true},
        {"uiCheckMethod", kCheckMethod},
    };
}

MainTask<void> steps(TaskContext context, RunState& run) {
    // The three parts run strictly one after another, and the first exception skips the rest. The
    // run state is passed by reference and outlives them, because run holds it in its own
    // coroutine while it awaits this one.
    MainTask<void> scans = scanScreens(context, run);
    co_await std::move(scans);
    MainTask<void> recoveries = recoveryScreens(context, run);
    co_await std::move(recoveries);
    MainTask<void> decisions = decisionScreens(context, run);
    co_await std::move(decisions);
}

}  // namespace

MainTask<void> ReviewUIFixtureChecks::run(TaskContext context, TimerService& timers) {
    // A new UUID gives this run its own folder, so pictures and stores of earlier runs are neither
    // reused nor overwritten.
    RunState run{
        &timers, paths::applicationSupport() / FixtureScanClient::kFixturesFolder / ("UIQA-" + newUuid()), {}, {}};
    // Thrown before a model exists, so there is nothing to drain yet. The errno left by the failed
    // call becomes the error's code, with the folder as its text.
    if (!paths::makeDirectories(run.root)) throw std::system_error(errno, std::generic_category(), run.root.string());

    // Holds the failure until the models are drained: C++ does not allow co_await inside a catch
    // handler, so the draining cannot happen there.
    std::exception_ptr failure;
    try {
        MainTask<void> all = steps(context, run);
        co_await std::move(all);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever the outcome, no task of the run's models outlives it.
    for (const auto& model : run.models) {
        // Shutdown is announced before the drain is awaited, model by model in the order they were
        // made. This also covers models whose scan was still running when a check failed.
        model->beginShutdown();
        MainTask<void> drained = model->drain();
        co_await std::move(drained);
    }
    // Rethrown after the drain and before the print, so a failed run puts no summary on standard
    // output.
    if (failure) std::rethrow_exception(failure);
    std::cout << summaryText(summary(run)) << std::flush;
}

}  // namespace lumasift::qa
