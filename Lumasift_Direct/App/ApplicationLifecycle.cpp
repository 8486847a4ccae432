#include "Lumasift_Direct/App/ApplicationLifecycle.h"

#include <utility>

#include "Lumasift_Direct/App/CustomerReviewSession.h"

namespace lumasift {

using concurrency::MainTask;
using concurrency::TaskContext;

CustomerLifecycleDelegate::TerminateReply CustomerLifecycleDelegate::applicationShouldTerminate(ReplyToApplication reply) {
    if (!session_ || session_->shutdownComplete()) return TerminateReply::now;
    if (terminationPending_) return TerminateReply::later;
    terminationPending_ = true;
    terminationTask_ = awaitShutdown(context_, session_, std::move(reply)).handle();
    return TerminateReply::later;
}

MainTask<void> CustomerLifecycleDelegate::awaitShutdown(TaskContext, std::shared_ptr<CustomerReviewSession> session,
                                                        ReplyToApplication reply) {
    MainTask<void> shutdown = session->shutdown();
    const concurrency::TaskHandle drained = shutdown.handle();
    // The session records a failed clean-up itself; whatever the shutdown ends with, the process may end.
    co_await drained.join();
    // A session with nothing left to drain ends at once; the reply still comes after the answer "later".
    co_await concurrency::yieldNow();
    if (reply) reply(true);
}

}  // namespace lumasift
