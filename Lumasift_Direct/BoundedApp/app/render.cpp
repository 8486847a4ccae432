// The bounded Photos test's counts-only render run, headless: runs the bounded test through a review
// model, renders the results screen to a PNG and prints the run's counts. Exits 1 (with the error on
// standard error) when the render folder or the render fails.
#include <QApplication>

#include <iostream>
#include <memory>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosCLI.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "Lumasift_Direct/Screens/EntryLoop.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "platform/concurrency/StoreLockCheck.h"

namespace {

using namespace lumasift;

concurrency::MainTask<int> renderRun(concurrency::TaskContext context, BoundedPhotosOptions options) {
    concurrency::MainTask<void> run = screens::BoundedPhotosCLI::renderCountsOnlyUI(
        context, concurrency::TimerService::shared(), std::move(options), std::cout);
    try {
        co_await std::move(run);
    } catch (const std::exception& error) {
        std::cerr << "The counts-only render failed: " << error.what() << "\n";
        co_return 1;
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This thread runs the windows it renders: it never waits for a store lock.
    lumasift::concurrency::MainThreadMark mainThread;
    // Headless: the window the renderer draws is never put on a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qa::applyHeadlessTheme(application);

    auto executor = std::make_shared<screens::QtMainExecutor>();
    BoundedPhotosOptions options;
    options.main = executor;
    return screens::runToEnd(concurrency::TaskContext(*executor), [&options](concurrency::TaskContext context) {
        return renderRun(context, std::move(options));
    });
}
