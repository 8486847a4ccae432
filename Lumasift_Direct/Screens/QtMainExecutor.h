#pragma once
// The application's main executor: jobs posted from any thread run on the Qt event loop of the thread that
// created the executor (the GUI thread), one at a time, in posting order. A job that throws ends the run
// (logged, then std::terminate): nothing above the event loop could handle it.
//
// Ownership: the executor owns one receiver object on the main thread; destroying the executor (on the
// main thread) destroys every job still queued without running it.
// Thread rules: post() may be called from any thread; construction and destruction happen on the main
// thread after the QCoreApplication exists.
#include <functional>
#include <mutex>

#include "platform/concurrency/MainExecutor.h"

class QObject;
class QThread;

namespace lumasift::screens {

class QtMainExecutor final : public concurrency::MainExecutor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(std::function<void()> job) override;
    bool isMainThread() const override;

private:
    // Guards receiver_ against a post racing the destructor.
    mutable std::mutex mutex_;
    QObject* receiver_;
    QThread* thread_;
};

}  // namespace lumasift::screens
