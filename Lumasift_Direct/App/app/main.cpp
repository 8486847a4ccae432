// The customer application's entry: the window "Lumasift" over the photo library access gate, which
// composes the live review session once access is granted (at once when it was granted earlier). Quitting
// waits for the session to drain.
#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/App/LiveSessionComposition.h"
#include "Lumasift_Direct/Screens/Display.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/core/Log.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM (Ctrl+C in the terminal that started the window) become a quit request on the main
// thread, so the session drains and the runtime cache is removed as when the window is closed.
void quitOnTerminationSignals(QWidget& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char drained[16];
        while (::read(gSignalPipe[0], drained, sizeof drained) > 0) {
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

}  // namespace

int main(int argc, char** argv) {
    using namespace lumasift;
    if (!screens::hasDisplay()) {
        std::cerr << "Lumasift needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n";
        return 1;
    }
    log::setSubsystem(log::kBundleIdentifier);
    QApplication application(argc, argv);
    // The window's close asks the quit handshake; the application ends when the handshake allows it.
    application.setQuitOnLastWindowClosed(false);
    screens::applyTheme(application);

    auto executor = std::make_shared<screens::QtMainExecutor>();
    const concurrency::TaskContext context(*executor);
    screens::CustomerReviewApp app(context, [&](const std::filesystem::path& dataRoot) {
        LiveSessionOptions options;
        options.main = executor;
        return CustomerReviewComposition::makeEntry(dataRoot, std::move(options));
    });
    auto window = app.makeWindow();
    window->resize(1200, 780);
    quitOnTerminationSignals(*window);
    window->show();
    return application.exec();
}
