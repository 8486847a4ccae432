// The preview application's entry: the review window over fixture scans. Closing the window cancels a
// running scan, drains the review model and then quits.
#include <QApplication>

#include "Lumasift_Direct/ReviewPreview/ReviewApp.h"
#include "Lumasift_Direct/Screens/EntryLoop.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/concurrency/StoreLockCheck.h"

int main(int argc, char** argv) {
    // This thread runs the window: it never waits for a store lock.
    lumasift::concurrency::MainThreadMark mainThread;
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    lumasift::screens::applyTheme(application);

    lumasift::screens::QtMainExecutor executor;
    const lumasift::concurrency::TaskContext context(executor);
    lumasift::screens::ReviewApp app{context};
    auto window = app.makeWindow();
    window->setOnDisappear([&app] { app.shutDown([] { QCoreApplication::quit(); }); });
    window->resize(1200, 780);
    lumasift::screens::closeOnTerminationSignals(*window);
    lumasift::screens::showOnceRestored(context, app.model(), *window);
    return application.exec();
}
