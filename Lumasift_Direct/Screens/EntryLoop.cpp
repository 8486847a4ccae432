#include "Lumasift_Direct/Screens/EntryLoop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <utility>

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

using concurrency::MainTask;
using concurrency::TaskContext;

MainTask<void> awaitThenQuit(TaskContext, MainTask<int> run, int& status) {
    try {
        const int value = co_await std::move(run);
        status = value;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        status = 1;
    }
    // Reaches the loop only when this task suspended, that is when the loop is running.
    QCoreApplication::exit(status);
}

// A termination signal that came while the window waited for its restore: a hidden window has no close
// to run, so it is shown and closed once it may be, and its own quit path runs as for any close.
bool gCloseWhenShown = false;

MainTask<void> showWhenRestored(TaskContext, std::shared_ptr<ReviewModel> model, QPointer<QWidget> window) {
    MainTask<void> restored = model->restored();
    co_await std::move(restored);
    if (!window) co_return;
    window->show();
    if (gCloseWhenShown) window->close();
}

int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

int runToEnd(TaskContext context, const std::function<MainTask<int>(TaskContext)>& run) {
    // A run may show and close windows of its own (renders); only the run ends the loop.
    QApplication::setQuitOnLastWindowClosed(false);
    int status = 1;
    MainTask<void> waiting = awaitThenQuit(context, run(context), status);
    if (!waiting.done()) QCoreApplication::exec();
    return status;
}

void closeOnTerminationSignals(QWidget& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char drained[16];
        while (::read(gSignalPipe[0], drained, sizeof drained) > 0) {
        }
        if (!window.isVisible()) {
            gCloseWhenShown = true;
            return;
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void showOnceRestored(TaskContext context, std::shared_ptr<ReviewModel> model, QWidget& window) {
    if (!model || !model->restoring()) {
        window.show();
        return;
    }
    // The task holds itself until the restore lands.
    [[maybe_unused]] MainTask<void> shown = showWhenRestored(context, std::move(model), QPointer<QWidget>(&window));
}

}  // namespace lumasift::screens
