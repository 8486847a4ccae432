#pragma once
// The application's entry state and its quit. CustomerStoreEntry is what the window starts on: the photo
// library access gate (the shipped road) or, for development entries, a ready session.
// CustomerLifecycleDelegate holds the quit back until the running review session has drained: the first
// quit request starts the session's shutdown and answers "later"; once the shutdown has ended the
// application is told to go on. A second request while one is pending starts nothing new. Nothing is
// saved at quit.
//
// Ownership: the delegate holds the session it was given (the session view registers it when shown) and,
// while a quit is pending, the task that awaits the shutdown.
// Thread rules: main thread only.
#include <functional>
#include <memory>
#include <variant>

#include "Lumasift_Direct/App/AccessModel.h"
#include "platform/concurrency/MainTask.h"

namespace lumasift {

class CustomerReviewSession;

using CustomerStoreEntry =
    std::variant<std::shared_ptr<CustomerPhotosAccessModel>, std::shared_ptr<CustomerReviewSession>>;

class CustomerLifecycleDelegate {
public:
    enum class TerminateReply { now, later };
    // Called once, on the main thread, when a deferred termination may go on; the answer is always yes.
    using ReplyToApplication = std::function<void(bool terminate)>;

    explicit CustomerLifecycleDelegate(concurrency::TaskContext context) : context_(context) {}
    CustomerLifecycleDelegate(const CustomerLifecycleDelegate&) = delete;
    CustomerLifecycleDelegate& operator=(const CustomerLifecycleDelegate&) = delete;

    const std::shared_ptr<CustomerReviewSession>& session() const { return session_; }
    // Replaces any session registered earlier.
    void setSession(std::shared_ptr<CustomerReviewSession> session) { session_ = std::move(session); }
    // Set by the first deferred request and never reset.
    bool terminationPending() const { return terminationPending_; }
    // The task awaiting the session's shutdown; empty until a request was deferred.
    const concurrency::TaskHandle& terminationTask() const { return terminationTask_; }

    // Closing the last window quits the application.
    static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    // `now` without a session or with one whose shutdown has completed (a failed clean-up included).
    // Otherwise `later`: the first such request starts the shutdown and calls reply once it has ended;
    // a later request only answers `later`, and its reply is never called.
    TerminateReply applicationShouldTerminate(ReplyToApplication reply);

private:
    static concurrency::MainTask<void> awaitShutdown(concurrency::TaskContext context,
                                                     std::shared_ptr<CustomerReviewSession> session,
                                                     ReplyToApplication reply);

    concurrency::TaskContext context_;
    std::shared_ptr<CustomerReviewSession> session_;
    bool terminationPending_ = false;
    concurrency::TaskHandle terminationTask_;
};

}  // namespace lumasift
