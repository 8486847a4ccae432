// The restart check's two processes. They share nothing but the restart folder: the saved review file,
// with the selected group in its navigation, is all that passes from the first to the second.
#include <optional>
#include <utility>

#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "platform/core/Paths.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"

namespace lumasift::qa {

namespace {

constexpr const char* kSavedLine = R"({"passed":true,"syntheticOnly":true,"saved":true,"photosAccessed":false})";
constexpr const char* kRestoredLine =
    R"({"passed":true,"syntheticOnly":true,"restored":true,"scansStarted":0,"photosAccessed":false})";

// No decision store, no native action context, no album provider: the model only shows and saves results.
std::shared_ptr<ReviewModel> makeRestartModel(concurrency::TaskContext context, const QAPhaseOptions& options) {
    auto client = std::make_shared<FixtureScanClient>(std::nullopt, options.engine);
    auto store = std::make_shared<ReviewResultStore>(ReviewUIFixtureChecks::restartFolder(), ReviewScope::synthetic);
    return ReviewModel::create(context, std::move(client), std::move(store), ReviewScope::synthetic);
}

}  // namespace

std::filesystem::path ReviewUIFixtureChecks::restartFolder() {
    return paths::applicationSupport() / FixtureScanClient::kFixturesFolder / "RestartQA-v1";
}

concurrency::MainTask<void> ReviewUIFixtureChecks::saveForRestart(concurrency::TaskContext context,
                                                                  QAPhaseOptions options) {
    std::shared_ptr<ReviewModel> model = makeRestartModel(context, options);
    concurrency::MainTask<void> restored = model->restored();
    co_await std::move(restored);
    std::exception_ptr failure;
    try {
        model->setScenario(FixtureScenario::rawPhoto);
        model->startScan();
        concurrency::MainTask<void> scanned = waitForScan(context, *options.timers, model);
        co_await std::move(scanned);
        check(model->phase() == ReviewPhase::ready() && !model->persistenceNotice(), "process save");
        if (!model->report() || model->report()->exactResourceGroups.empty()) {
            fail(ReviewUIFixtureError::checkFailed, "process group save");
        }
        model->navigate(ReviewRoute::group(model->report()->exactResourceGroups.front().id()));
        // The selected group is written by a task of the model; the process must not end before it has.
        concurrency::MainTask<bool> written = poll(
            context, *options.timers, [model] { return !model->navigationSaveInProgress(); }, kScanPollInterval,
            kPollBudget);
        const bool settled = co_await std::move(written);
        check(settled && !model->persistenceNotice(), "process group save");
        *options.out << kSavedLine << '\n' << std::flush;
    } catch (...) {
        failure = std::current_exception();
    }
    concurrency::MainTask<void> ended = shutDownModel(context, model);
    co_await std::move(ended);
    if (failure) std::rethrow_exception(failure);
}

concurrency::MainTask<void> ReviewUIFixtureChecks::restoreAfterRestart(concurrency::TaskContext context,
                                                                       QAPhaseOptions options) {
    std::shared_ptr<ReviewModel> model = makeRestartModel(context, options);
    concurrency::MainTask<void> restored = model->restored();
    co_await std::move(restored);
    std::exception_ptr failure;
    try {
        check(
            [&] {
                const std::optional<ScanCoverage>& coverage = model->coverage();
                if (!coverage) return false;
                const auto raw = coverage->observedTypes.find("rawAssets");
                return model->phase() == ReviewPhase::ready() && model->restoredResult() && model->scansStarted() == 0 &&
                       model->route() == ReviewRoute::group("SAVED-GROUP-1") && raw != coverage->observedTypes.end() &&
                       raw->second == 1;
            },
            "fresh process restores the saved review without scans");
        *options.out << kRestoredLine << '\n' << std::flush;
    } catch (...) {
        failure = std::current_exception();
    }
    // The model's own reads at its start (the album queue's totals) end before the process does.
    concurrency::MainTask<void> ended = shutDownModel(context, model);
    co_await std::move(ended);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumasift::qa
