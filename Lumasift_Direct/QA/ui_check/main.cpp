// The review UI check run's entry: a headless process (the offscreen platform, never a window on screen)
// that runs the checks once, prints their summary on standard output and exits 0; on the first failed
// check it says which on standard error and exits 1. It reads no arguments.
#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/TimerService.h"

namespace {

using lumasift::concurrency::MainTask;
using lumasift::concurrency::TaskContext;
using lumasift::qa::ReviewUIFixtureChecks;

MainTask<void> runThenQuit(TaskContext context, int& status) {
    try {
        MainTask<void> run = ReviewUIFixtureChecks::run(context, lumasift::concurrency::TimerService::shared());
        co_await std::move(run);
        status = EXIT_SUCCESS;
    } catch (const std::exception& error) {
        const auto message = lumasift::qa::checkFailureMessage(error);
        std::cerr << "UI check failed: " << (message ? *message : std::string(error.what())) << "\n";
        status = EXIT_FAILURE;
    }
    // Quit from the event loop's next turn, which has started by then.
    QTimer::singleShot(0, [] { QCoreApplication::exit(); });
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Every render shows and closes a window of its own; the run, not the windows, ends the process.
    application.setQuitOnLastWindowClosed(false);
    lumasift::qa::applyHeadlessTheme(application);

    lumasift::screens::QtMainExecutor executor;
    int status = EXIT_FAILURE;
    MainTask<void> run = runThenQuit(TaskContext(executor), status);
    if (!run.done()) application.exec();
    return status;
}
