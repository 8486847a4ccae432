// The customer application's entry: the window "Lumasift" over the photo library access gate, which
// composes the live review session once access is granted (at once when it was granted earlier). Quitting
// waits for the session to drain.
#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/App/LiveSessionComposition.h"
#include "Lumasift_Direct/Screens/Display.h"
#include "Lumasift_Direct/Screens/EntryLoop.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Log.h"

int main(int argc, char** argv) {
    // This thread runs the window: it never waits for a store lock.
    lumasift::concurrency::MainThreadMark mainThread;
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
    screens::closeOnTerminationSignals(*window);
    screens::showOnceRestored(context, app.review(), *window);
    return application.exec();
}
