// The review UI check run's entry: a headless process (the offscreen platform, never a window on screen)
// that runs the checks once, prints their summary on standard output and exits 0; on the first failed
// check it says which on standard error and exits 1. It reads no arguments.
#include <QApplication>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "Lumasift_Direct/Screens/EntryLoop.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "platform/concurrency/TimerService.h"

namespace {

using lumasift::concurrency::MainTask;
using lumasift::concurrency::TaskContext;
using lumasift::qa::ReviewUIFixtureChecks;

MainTask<int> runChecks(TaskContext context) {
    try {
        MainTask<void> run = ReviewUIFixtureChecks::run(context, lumasift::concurrency::TimerService::shared());
        co_await std::move(run);
    } catch (const std::exception& error) {
        const auto message = lumasift::qa::checkFailureMessage(error);
        std::cerr << "UI check failed: " << (message ? *message : std::string(error.what())) << "\n";
        co_return EXIT_FAILURE;
    }
    co_return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    // This thread runs the windows it checks: it never waits for a store lock.
    lumasift::concurrency::MainThreadMark mainThread;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Every render shows and closes a window of its own; the run, not the windows, ends the process.
    application.setQuitOnLastWindowClosed(false);
    lumasift::qa::applyHeadlessTheme(application);

    lumasift::screens::QtMainExecutor executor;
    return lumasift::screens::runToEnd(TaskContext(executor), runChecks);
}
