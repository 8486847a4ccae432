/*
 * Takes one synthetic recovery selection through several processes, each phase continuing from
 * what earlier ones left on disk. prepare begins the journal and stores the selection's identity
 * beside it; advanceProcess moves the cursor directly through the journal, while resumeThenCancel
 * and finalResume do so through a ReviewModel and are therefore coroutines. The later phases
 * compare the checkpoint with the stored identity, so a selection that was begun anew does not
 * pass as the old one. All phases report through printSummary.
 */
#include "Lumasift_Direct/QA/RecoveryFixtureChecks.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "Lumasift_Direct/Recovery/SyntheticRecoveryRunner.h"
#include "platform/concurrency/Sleep.h"
#include "platform/core/Paths.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/Shared/AtomicFileWriter.h"

namespace lumasift::qa {

namespace fs = std::filesystem;
using concurrency::MainTask;
using concurrency::TaskContext;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kExpectedSelectionMaximumBytes = 4096;
// With 10 ms between looks this is just under 10 s: the last look leaves the loop without
// sleeping, so there are 999 sleeps.
constexpr int kProgressLooks = 1000;

fs::path expectedSelectionFile() { return RecoveryFixtureChecks::root() / RecoveryFixtureChecks::kExpectedSelectionFile; }

// The journal's checkpoint, which every phase after prepare needs; a file removed behind the phase's back
// ends it without a summary.
SyntheticCheckpoint requireCheckpoint() {
    std::optional<SyntheticCheckpoint> checkpoint = RecoveryFixtureChecks::journal()->load();
    if (!checkpoint) fail(ReviewUIFixtureError::checkFailed, "recovery journal checkpoint missing");
    return *checkpoint;
}

// The checkpoint and the identity file it must match, both read on a worker: the journal's locks are
// store locks, which the main thread never takes.
SyntheticCheckpoint requireCheckedCheckpoint() {
    // The checkpoint is returned only after its identity has matched, so callers need no check of
    // their own.
    const SyntheticCheckpoint checkpoint = requireCheckpoint();
    RecoveryFixtureChecks::checkExpectedSelection(checkpoint);
    return checkpoint;
}

// The two model phases' stack: a fixture client whose runner journals in root/"Journal" and the saved
// review store on root/"Results".
struct ModelStack {
    // Client and store are kept beside the model because finalResume builds a second model over
    // the same two.
    std::shared_ptr<FixtureScanClient> client;
    std::shared_ptr<ReviewResultStore> store;
    std::shared_ptr<ReviewModel> model;

    static ModelStack make(TaskContext context, const QAPhaseOptions& options) {
        ModelStack stack;
        stack.client = std::make_shared<FixtureScanClient>(RecoveryFixtureChecks::root() / "Journal", options.engine);
        stack.store =
            std::make_shared<ReviewResultStore>(RecoveryFixtureChecks::root() / "Results", ReviewScope::synthetic);
        stack.model = ReviewModel::create(context, stack.client, stack.store, ReviewScope::synthetic);
        return stack;
    }
};

}  // namespace

fs::path RecoveryFixtureChecks::root() {
    return paths::applicationSupport() / FixtureScanClient::kFixturesFolder / kProfile;
}

// Each call makes a new journal object over the same folder, so callers carry nothing over in
// memory except the checkpoint they hold.
std::unique_ptr<SyntheticRecoveryJournal> RecoveryFixtureChecks::journal() {
    return std::make_unique<SyntheticRecoveryJournal>(root() / "Journal");
}

void RecoveryFixtureChecks::checkExpectedSelection(const SyntheticCheckpoint& checkpoint) {
    std::ifstream file(expectedSelectionFile(), std::ios::binary);
    // A missing file is a system error, not a failed check; malformed JSON likewise leaves as the
    // parser's own exception.
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot read expected-selection.json");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read expected-selection.json");
    const json::Json parsed = json::parse(text);

    // Stays empty unless the file is an object with string values throughout: both [] and
    // {"run":"a","fingerprint":7} end up as no identity and fail the check below.
    std::optional<std::map<std::string, std::string>> identity;
    if (parsed.is_object()) {
        identity.emplace();
        for (const auto& [key, value] : parsed.items()) {
            if (!value.is_string()) {
                identity.reset();
                break;
            }
            identity->emplace(key, value.get<std::string>());
        }
    }
    ReviewUIFixtureChecks::check(
        [&] {
            // Only run and fingerprint are compared; further string keys in the file are
            // tolerated.
            if (!identity || identity->empty()) return false;
            const auto run = identity->find("run");
            const auto fingerprint = identity->find("fingerprint");
            return run != identity->end() && run->second == checkpoint.runID && fingerprint != identity->end() &&
                   fingerprint->second == checkpoint.selectionFingerprint;
        },
        "selection identity unchanged across processes");
}

void RecoveryFixtureChecks::printSummary(const SyntheticCheckpoint& checkpoint, const json::Json& phaseKeys,
                                         std::ostream& out) {
    json::Json summary = {
        {"passed", true},
        {"syntheticOnly", true},
        {"selectionCount", checkpoint.selectionCount},
        {"cursor", checkpoint.cursor},
        {"skipped", checkpoint.skippedCount},
        {"stage", std::string(recoveryStageName(checkpoint.stage))},
        {"resumeCount", checkpoint.resumeCount},
        {"sameSelection", true},
        {"actionsAuthorized", false},
        {"requiresRevalidation", true},
        {"photosAccessed", false},
    };
    // Written after the common keys, so a phase key of the same name would replace the common
    // value.
    for (const auto& [key, value] : phaseKeys.items()) summary[key] = value;
    out << json::canonical(summary);
    out.flush();
    out << '\n';
    out.flush();
    // One test at the end is enough, because a stream keeps its failed state through the later
    // writes and flushes.
    if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write the summary");
}

void RecoveryFixtureChecks::prepare(std::ostream& out) {
    // The journal comes first because it supplies the run and fingerprint. If the identity file
    // then cannot be written, no summary is printed and later phases lack the file they must
    // match.
    const SyntheticCheckpoint begun = journal()->begin(kSelectionCount);
    const std::string identity =
        json::canonical(json::Json{{"run", begun.runID}, {"fingerprint", begun.selectionFingerprint}});
    writeAtomically(root(), expectedSelectionFile(), kExpectedSelectionMaximumBytes, {},
                    ByteView(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
    printSummary(begun, json::Json::object(), out);
}

void RecoveryFixtureChecks::advanceProcess(bool interrupt, std::ostream& out) {
    SyntheticCheckpoint current = journal()->resume();
    // Checked before the first advance, so the cursor of a selection with another identity is not
    // moved.
    checkExpectedSelection(current);
    const std::int64_t step = interrupt ? kInterruptedStep : kAdvanceStep;
    // Limited to the selection: with a cursor 10 short of the count and a step of 25, the target
    // is the count itself.
    const std::int64_t target = std::min(current.selectionCount, current.cursor + step);
    while (current.cursor < target) {
        // A batch is cut at the end of the selection, not at the target. If the batch size were 10
        // and the step 25, a start at 0 would stop at 30, so only a step that is a multiple of the
        // batch size ends exactly on target.
        const std::int64_t end = std::min(current.selectionCount, current.cursor + SyntheticCheckpoint::kBatchSize);
        // The digests are worked out before the cursor moves, so a process that dies in between
        // repeats the batch instead of skipping it. Their values are not used here.
        for (std::int64_t slot = current.cursor; slot < end; ++slot) SyntheticRecoveryRunner::resourceDigest(slot);
        // The returned checkpoint replaces current, so the next pass starts from the cursor and
        // lease the journal now holds.
        current = journal()->advance(current.lease(), current.cursor, end);
    }
    if (interrupt) {
        // The summary has to be written first, since nothing after _exit runs; printSummary
        // flushes the stream itself.
        printSummary(current, json::Json{{"interruptedBeforeCleanup", true}}, out);
        // The attempt stays open, as after a crash: no pause, no destructor, no exit handler.
        std::fflush(nullptr);
        ::_exit(0);
    }
    journal()->pause(current.lease());
    // Read from the journal again, so the summary shows the state after the pause and not the last
    // advance.
    printSummary(requireCheckpoint(), json::Json::object(), out);
}

MainTask<void> RecoveryFixtureChecks::resumeThenCancel(TaskContext context, QAPhaseOptions options) {
    ModelStack stack = ModelStack::make(context, options);
    MainTask<void> restored = stack.model->restored();
    co_await std::move(restored);
    auto readCheckpoint = [](std::stop_token) { return requireCheckpoint(); };
    auto readCheckedCheckpoint = [](std::stop_token) { return requireCheckedCheckpoint(); };
    std::exception_ptr failure;
    try {
        const SyntheticCheckpoint before = co_await concurrency::offload(readCheckpoint);
        // Taken before the resume; read later, it could already include the progress the loop is
        // looking for.
        const std::int64_t start = before.cursor;
        const bool resumed = stack.model->resumeScan();
        ReviewUIFixtureChecks::check([&] { return resumed; }, "explicit process resume");
        for (int look = 1; look <= kProgressLooks; ++look) {
            const std::optional<SyntheticCheckpoint>& recovery = stack.model->recovery();
            // The model may have no recovery state yet, which counts as no progress.
            if (recovery && recovery->cursor > start) break;
            if (look == kProgressLooks) break;  // waiting out the limit is no failure by itself
            co_await concurrency::sleepFor(*options.timers, 10ms);
        }
        stack.model->cancelScan();
        MainTask<void> paused = ReviewUIFixtureChecks::waitForPausedRecovery(context, *options.timers, stack.model);
        co_await std::move(paused);
        // This cursor is the reference for both later comparisons, so it is read only once the
        // recovery is paused.
        const SyntheticCheckpoint afterCancel = co_await concurrency::offload(readCheckedCheckpoint);
        // Gives a write that is still under way time to show itself before the journal is read
        // again.
        co_await concurrency::sleepFor(*options.timers, 40ms);
        const SyntheticCheckpoint later = co_await concurrency::offload(readCheckpoint);
        ReviewUIFixtureChecks::check([&] { return later.cursor == afterCancel.cursor && !stack.model->report(); },
                                     "no late progress/result after cancel");
        // Once the cancelled scan has ended on its worker nothing can write any more; checking again then
        // proves the cancel held however slowly the worker noticed it.
        MainTask<void> ended = shutDownModel(context, stack.model);
        co_await std::move(ended);
        const SyntheticCheckpoint settled = co_await concurrency::offload(readCheckpoint);
        ReviewUIFixtureChecks::check([&] { return settled.cursor == afterCancel.cursor && !stack.model->report(); },
                                     "no late progress/result after cancel");
        // Prints the checkpoint taken right after the cancel, which the checks have shown to have
        // the same cursor as the final one.
        printSummary(afterCancel, json::Json{{"cancelled", true}, {"lateWritesRejected", true}}, *options.out);
    } catch (...) {
        failure = std::current_exception();
    }
    // The success path has already shut the model down. If the last check or the printing fails,
    // this is a second shutdown of the same model, so shutDownModel has to accept one that has
    // ended.
    if (failure) {
        MainTask<void> ended = shutDownModel(context, stack.model);
        co_await std::move(ended);
        std::rethrow_exception(failure);
    }
}

MainTask<void> RecoveryFixtureChecks::finalResume(TaskContext context, QAPhaseOptions options) {
    ModelStack stack = ModelStack::make(context, options);
    MainTask<void> restored = stack.model->restored();
    co_await std::move(restored);
    // Declared outside the try block so that the shutdown below can reach it; it stays null when
    // the phase fails before the second model is made.
    std::shared_ptr<ReviewModel> reopened;
    auto readCheckedCheckpoint = [](std::stop_token) { return requireCheckedCheckpoint(); };
    std::exception_ptr failure;
    try {
        const bool resumed = stack.model->resumeScan();
        ReviewUIFixtureChecks::check([&] { return resumed; }, "final explicit process resume");
        MainTask<void> scanned = ReviewUIFixtureChecks::waitForScan(context, *options.timers, stack.model);
        co_await std::move(scanned);
        const SyntheticCheckpoint finished = co_await concurrency::offload(readCheckedCheckpoint);
        ReviewUIFixtureChecks::check(
            [&] {
                const ReviewModel& model = *stack.model;
                // The report pointer is tested before its count is read, so a missing report fails
                // the check without a crash.
                return model.phase() == ReviewPhase::ready() && finished.stage == RecoveryStage::complete &&
                       model.report() && model.report()->resourceCount == kPublishedResources;
            },
            "revalidated synthetic resources published");
        // A second model in the same process stands in for a restart: it gets no report from the
        // first, only the shared client and store.
        reopened = ReviewModel::create(context, stack.client, stack.store, ReviewScope::synthetic);
        MainTask<void> reopenedRestored = reopened->restored();
        co_await std::move(reopenedRestored);
        ReviewUIFixtureChecks::check(
            [&] {
                const ReviewModel& model = *reopened;
                // With no scan started, the report must be the stored one. The group list is
                // tested for being empty before front is used.
                return model.restoredResult() && model.scansStarted() == 0 && model.report() &&
                       !model.report()->exactResourceGroups.empty() &&
                       !model.report()->exactResourceGroups.front().decision.can_auto_queue;
            },
            "restart remains display-only");
        printSummary(finished,
                     json::Json{{"resources", kPublishedResources}, {"scansOnReopen", 0}, {"restoredSnapshot", true}},
                     *options.out);
    } catch (...) {
        failure = std::current_exception();
    }
    // Both models are ended before a failure is rethrown, the second one first.
    if (reopened) {
        MainTask<void> ended = shutDownModel(context, reopened);
        co_await std::move(ended);
    }
    MainTask<void> ended = shutDownModel(context, stack.model);
    co_await std::move(ended);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumasift::qa
