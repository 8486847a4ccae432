#include "Lumasift_Direct/Screens/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <exception>
#include <utility>

#include "platform/core/Log.h"

namespace lumasift::screens {

namespace {

// A job that lets an exception out has no one left to handle it (a programming error a task raised, say),
// and the event loop's frames must not be unwound: the run ends here, logged, with the exception's kind and
// text on standard error.
void runJob(const std::function<void()>& job) noexcept {
    try {
        job();
    } catch (...) {
        log::error("main", "a job on the main thread threw; the run ends");
        std::terminate();
    }
}

}  // namespace

QtMainExecutor::QtMainExecutor() : receiver_(new QObject), thread_(QThread::currentThread()) {}

QtMainExecutor::~QtMainExecutor() {
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(mutex_);
        receiver = std::exchange(receiver_, nullptr);
    }
    // A destroyed object's queued calls are removed with it: their jobs are destroyed unrun.
    delete receiver;
}

void QtMainExecutor::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (!receiver_) return;
    QMetaObject::invokeMethod(
        receiver_, [job = std::move(job)] { runJob(job); }, Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == thread_; }

}  // namespace lumasift::screens
