/*
 * Runs the bounded test without a window and prints the outcome as one JSON object. The render run
 * puts a review model over a client, starts a scan and polls the model, giving the thread back
 * during each sleep. When the scan ends ready, it renders the results and adds the folder to the
 * client's summary; otherwise it adds the status. The order matters: the summary is taken after
 * the save, the model is drained before the task ends, and printing comes last.
 */
#include "Lumasift_Direct/BoundedApp/BoundedPhotosCLI.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosApp.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "platform/concurrency/Sleep.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"

namespace lumasift::screens {

using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::TimerService;

void BoundedPhotosCLI::printJSON(const json::Json& summary, std::ostream& out) {
    try {
        out << qa::ReviewUIFixtureChecks::summaryText(summary);
        out.flush();
    } catch (const std::exception&) {
        // A summary that cannot be written is not printed, and the run goes on as if it had been.
    }
}

void BoundedPhotosCLI::printProbeSummary(const BoundedPhotosOptions& options, std::ostream& out) {
    BoundedPhotosClient client(options);
    printJSON(client.probeSummary(), out);
}

MainTask<void> BoundedPhotosCLI::renderCountsOnlyUI(TaskContext context, TimerService& timers,
                                                    BoundedPhotosOptions options, std::ostream& out) {
    auto client = std::make_shared<BoundedPhotosClient>(std::move(options));
    // Ends the run before a model or a store is made, so without access the probe summary is the
    // only result.
    if (!client->canRead()) {
        printJSON(client->probeSummary(), out);
        co_return;
    }
    const std::filesystem::path stateFolder = client->testDirectory() / BoundedPhotosApp::kStateFolderName;
    MainTask<std::shared_ptr<ReviewModel>> making =
        ReviewModel::make(context, client, std::make_shared<ReviewResultStore>(stateFolder, ReviewScope::boundedPhotos),
                          ReviewScope::boundedPhotos);
    std::shared_ptr<ReviewModel> model = co_await std::move(making);
    model->startScan(false);
    while (model->phase() == ReviewPhase::scanning()) co_await concurrency::sleepFor(timers, kScanPollInterval);
    // A ready scan goes on to save its result; the process may end soon after this run, so the save ends
    // first.
    while (model->scanTaskInProgress()) co_await concurrency::sleepFor(timers, kScanPollInterval);

    BoundedSummary summary = client->summary();
    // co_await is not allowed inside a catch handler, so an error is kept here and thrown again
    // after the drain below.
    std::exception_ptr failure;
    try {
        if (model->phase() == ReviewPhase::ready()) {
            // The new UUID gives each run its own folder, so an earlier render is not overwritten.
            const std::filesystem::path folder = client->testDirectory() / (kRenderFolderPrefix + newUuid());
            if (!paths::makeDirectories(folder)) {
                throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
            }
            qa::ReviewUIFixtureChecks::RenderOptions render;
            render.width = kRenderWidth;
            render.height = kRenderHeight;
            render.context = ReviewContext::boundedPhotos;
            render.canScan = true;
            qa::ReviewUIFixtureChecks::render(model, "results", folder, render);
            summary["countsOnlyRenderDirectory"] = folder.string();
            summary["renderHasImageContents"] = false;
        } else {
            // Reached in any phase other than ready: nothing is rendered, and the run still ends
            // normally with a summary.
            summary["completed"] = false;
            summary["status"] = std::string(model->statusText());
            summary["photosMutationPerformed"] = false;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Drained on every way out, so no task of the model outlives the run.
    model->beginShutdown();
    MainTask<void> drained = model->drain();
    co_await std::move(drained);
    // Must stay ahead of the print, so that a failed render puts no summary on the output.
    if (failure) std::rethrow_exception(failure);
    printJSON(summary, out);
}

}  // namespace lumasift::screens
