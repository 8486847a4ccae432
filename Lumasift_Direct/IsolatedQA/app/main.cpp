// The isolated read-only QA entry: its one window in the disabled state. It parses no arguments, reads no
// photo library and starts no scan. Closing the window asks the lifecycle delegate, as the customer
// application does; with no session to drain the application ends at once.
#include <QApplication>

#include <iostream>
#include <memory>

#include "Lumasift_Direct/App/ApplicationLifecycle.h"
#include "Lumasift_Direct/IsolatedEntry/IsolatedReadOnlyQAEntry.h"
#include "Lumasift_Direct/IsolatedQA/IsolatedReadOnlyQAWindow.h"
#include "Lumasift_Direct/IsolatedQA/ReadOnlyQAModel.h"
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
        std::cerr << "LumasiftIsolatedQA needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n";
        return 1;
    }
    QApplication application(argc, argv);
    // The window's close asks the quit handshake; the application ends when the handshake allows it.
    application.setQuitOnLastWindowClosed(false);
    screens::applyTheme(application);
    screens::QtMainExecutor executor;
    CustomerLifecycleDelegate lifecycle{concurrency::TaskContext(executor)};
    screens::IsolatedReadOnlyQAWindow window(
        std::make_shared<ReadOnlyQAModel>(), lifecycle,
        screens::IsolatedReadOnlyQAWindow::systemLibraryFor(IsolatedReadOnlyQAEntry::currentAccountContext().testAccount));
    screens::closeOnTerminationSignals(window);
    window.show();
    return application.exec();
}
