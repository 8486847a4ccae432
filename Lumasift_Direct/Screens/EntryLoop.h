#pragma once
// What every executable entry shares about its event loop: a headless run's task carried to its end with
// the process's exit status, and a window that closes, as its user would close it, on SIGINT or SIGTERM.
//
// Thread rules: main thread only, after the QCoreApplication exists.
#include <functional>
#include <memory>

#include "platform/concurrency/MainTask.h"

class QWidget;

namespace lumasift {
class ReviewModel;
}

namespace lumasift::screens {

// Starts run and returns the exit status it ends with: its value, or 1 (with the exception's text on
// standard error) when it throws. The event loop runs only while the task is still running and ends with
// it, not with the last window closed. A quit asked before exec() is dropped by the loop, so a run that ended without suspending (nothing to
// wait for) must never start the loop, or the process would wait for ever.
int runToEnd(concurrency::TaskContext context,
             const std::function<concurrency::MainTask<int>(concurrency::TaskContext)>& run);

// SIGINT and SIGTERM (Ctrl+C in the terminal that started the window, or a session ending) become the
// window's close on the main thread, so the window's own quit path runs as when its user closes it. Once
// per process; the window outlives the event loop.
void closeOnTerminationSignals(QWidget& window);

// Shows the window once the model's restore has been applied (at once without a model), so a window never
// shows the scan route of a model that is about to show its saved review. A window destroyed meanwhile is
// not shown.
void showOnceRestored(concurrency::TaskContext context, std::shared_ptr<ReviewModel> model, QWidget& window);

}  // namespace lumasift::screens
