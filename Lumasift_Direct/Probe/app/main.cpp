// The store feasibility probe's entry: its one window over the photo library access model. It parses no
// arguments; nothing here runs the self-test, whose caller shows or stores its result.
#include <QApplication>

#include <iostream>
#include <memory>

#include "Lumasift_Direct/Probe/PhotoAccess.h"
#include "Lumasift_Direct/Probe/ProbeView.h"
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
        std::cerr << "LumasiftStoreProbe needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set.\n";
        return 1;
    }
    QApplication application(argc, argv);
    screens::applyTheme(application);
    screens::ProbeView view(PhotoAccess::create(std::make_shared<screens::QtMainExecutor>()));
    view.setWindowTitle(QString::fromUtf8(screens::ProbeView::kTitle));
    screens::closeOnTerminationSignals(view);
    view.show();
    return application.exec();
}
