// The headless checks' entry: runs one phase of one check and exits, 0 when the phase passed and printed
// its line, 1 when it failed (the reason on standard error), 2 for an unknown check or phase. Nothing is
// ever shown: without a platform chosen the offscreen one is used. Every phase works below Application
// Support, which a driver points at a fresh folder with LUMASIFT_APP_SUPPORT.
#include <QApplication>

#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Lumasift_Direct/QA/NearFixtureChecks.h"
#include "Lumasift_Direct/QA/RecoveryFixtureChecks.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "Lumasift_Direct/Screens/EntryLoop.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/StoreLockCheck.h"

namespace {

using lumasift::concurrency::MainTask;
using lumasift::concurrency::TaskContext;
using lumasift::qa::NearFixtureChecks;
using lumasift::qa::RecoveryFixtureChecks;
using lumasift::qa::ReviewUIFixtureChecks;

using Phase = std::function<MainTask<void>(TaskContext)>;

struct Entry {
    std::string_view check;
    std::string_view phase;
    Phase run;
};

// The phases without a model of their own read and write the stores directly: they run on a worker, as
// the main thread takes no store lock.
MainTask<void> synchronously(TaskContext, std::function<void()> body) {
    auto run = [body = std::move(body)](std::stop_token) { body(); };
    co_await lumasift::concurrency::offload(run);
}

const Entry kEntries[] = {
    {"recovery", "prepare", [](TaskContext c) { return synchronously(c, [] { RecoveryFixtureChecks::prepare(); }); }},
    {"recovery", "advance",
     [](TaskContext c) { return synchronously(c, [] { RecoveryFixtureChecks::advanceProcess(false); }); }},
    {"recovery", "advance-interrupted",
     [](TaskContext c) { return synchronously(c, [] { RecoveryFixtureChecks::advanceProcess(true); }); }},
    {"recovery", "resume-cancel", [](TaskContext c) { return RecoveryFixtureChecks::resumeThenCancel(c); }},
    {"recovery", "final-resume", [](TaskContext c) { return RecoveryFixtureChecks::finalResume(c); }},
    {"restart", "save", [](TaskContext c) { return ReviewUIFixtureChecks::saveForRestart(c); }},
    {"restart", "restore", [](TaskContext c) { return ReviewUIFixtureChecks::restoreAfterRestart(c); }},
    {"near", "run", [](TaskContext c) { return NearFixtureChecks::run(c); }},
    {"near", "restore", [](TaskContext c) { return NearFixtureChecks::restore(c); }},
};

void report(std::string_view text) { std::cerr << "LumasiftQAChecks: " << text << std::endl; }

MainTask<int> runPhase(TaskContext context, Phase phase) {
    try {
        MainTask<void> running = phase(context);
        co_await std::move(running);
    } catch (const std::exception& error) {
        const std::optional<std::string> message = lumasift::qa::checkFailureMessage(error);
        report(message ? "check failed: " + *message : std::string("failed: ") + error.what());
        co_return 1;
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This thread runs the checks' event loop, as a window's does: it never waits for a store lock.
    lumasift::concurrency::MainThreadMark mainThread;
    const Entry* chosen = nullptr;
    if (argc == 3) {
        for (const Entry& entry : kEntries) {
            if (entry.check == argv[1] && entry.phase == argv[2]) chosen = &entry;
        }
    }
    if (!chosen) {
        std::cerr << "usage: LumasiftQAChecks <check> <phase>; one of:\n";
        for (const Entry& entry : kEntries) std::cerr << "  " << entry.check << ' ' << entry.phase << '\n';
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    lumasift::qa::applyHeadlessTheme(application);

    lumasift::screens::QtMainExecutor executor;
    return lumasift::screens::runToEnd(TaskContext(executor),
                                       [chosen](TaskContext context) { return runPhase(context, chosen->run); });
}
