// The bounded Photos test's counts-only render run, headless: runs the bounded test through a review
// model, renders the results screen to a PNG and prints the run's counts. Exits 1 (with the error on
// standard error) when the render folder or the render fails.
#include <QApplication>

#include <iostream>
#include <memory>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosCLI.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"

namespace {

using namespace lumasift;

concurrency::MainTask<void> renderThenQuit(concurrency::TaskContext context, BoundedPhotosOptions options) {
    int status = 0;
    concurrency::MainTask<void> run = screens::BoundedPhotosCLI::renderCountsOnlyUI(
        context, concurrency::TimerService::shared(), std::move(options), std::cout);
    try {
        co_await std::move(run);
    } catch (const std::exception& error) {
        std::cerr << "The counts-only render failed: " << error.what() << "\n";
        status = 1;
    }
    QCoreApplication::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // Headless: the window the renderer draws is never put on a screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qa::applyHeadlessTheme(application);

    auto executor = std::make_shared<screens::QtMainExecutor>();
    BoundedPhotosOptions options;
    options.main = executor;
    concurrency::TaskHandle run = renderThenQuit(concurrency::TaskContext(*executor), std::move(options)).handle();
    const int status = application.exec();
    return run.done() ? status : 1;
}
