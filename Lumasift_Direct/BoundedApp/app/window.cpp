// The bounded Photos test's window: "Lumasift · Local Photos Test" over the bounded client and its review
// model. Closing the window cancels a running scan, drains the model and then quits.
#include <QApplication>

#include <iostream>
#include <memory>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosApp.h"
#include "Lumasift_Direct/BoundedApp/BoundedPhotosView.h"
#include "Lumasift_Direct/Screens/Display.h"
#include "Lumasift_Direct/Screens/EntryLoop.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/concurrency/StoreLockCheck.h"

int main(int argc, char** argv) {
    // This thread runs the window: it never waits for a store lock.
    lumasift::concurrency::MainThreadMark mainThread;
    using namespace lumasift;
    if (!screens::hasDisplay()) {
        std::cerr << "The local Photos test needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n";
        return 1;
    }
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    screens::applyTheme(application);

    auto executor = std::make_shared<screens::QtMainExecutor>();
    BoundedPhotosOptions options;
    options.main = executor;
    const concurrency::TaskContext context(*executor);
    screens::BoundedPhotosApp app(context, std::move(options));
    auto window = app.makeWindow();
    window->setOnDisappear([&app] { app.shutDown([] { QCoreApplication::quit(); }); });
    window->resize(1200, 780);
    screens::closeOnTerminationSignals(*window);
    screens::showOnceRestored(context, app.model(), *window);
    return application.exec();
}
