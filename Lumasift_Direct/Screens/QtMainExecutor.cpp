#include "Lumasift_Direct/Screens/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <utility>

namespace lumasift::screens {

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
        receiver_, [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == thread_; }

}  // namespace lumasift::screens
