#pragma once
// One album change through the photo library, as an awaited result that is never wrong about success.
// The change block records what went wrong where the change is actually made; the library's
// completion, the 20-second deadline and the caller's cancellation race to finish the call, and the
// first to arrive decides what the caller sees. An outcome that cannot be known (deadline, cancellation,
// a failure without an error) is AlbumWorkflowError::completionUncertain, never success and never an
// ordinary failure; nothing here retries.
//
// Threads: the block runs on the library's change thread, the completion on its completion thread, the
// deadline on the timer service's thread (the thread advancing a manual clock), the cancellation on
// the cancelling thread. ChangeState and ChangeCompletion each guard themselves with their own mutex,
// never hold both, and never resume the caller while holding one.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Continuation.h"
#include "platform/concurrency/TimerService.h"
#include "platform/photos/PhotoLibrary.h"

namespace lumasift {

// What the change block recorded. Recording replaces an earlier failure.
class ChangeState {
public:
    void record(std::exception_ptr failure);
    std::exception_ptr failure() const;

private:
    mutable std::mutex lock_;
    std::exception_ptr failure_;
};

class ChangeCompletion : public std::enable_shared_from_this<ChangeCompletion> {
public:
    static constexpr auto kDeadline = std::chrono::seconds(20);

    explicit ChangeCompletion(concurrency::TimerService& timers) : timers_(timers) {}

    // Whether the change may be requested. Already terminal (cancelled before): the continuation is resumed
    // with completionUncertain and the answer is no. Otherwise it is kept and the deadline scheduled.
    bool arm(const concurrency::Continuation<void>& continuation);
    // Delivers the first outcome only (none: success); later calls do nothing.
    void finish(std::exception_ptr error);
    // finish(completionUncertain): the deadline and the cancellation.
    void expire();

private:
    concurrency::TimerService& timers_;
    std::mutex lock_;
    std::optional<concurrency::Continuation<void>> continuation_;
    concurrency::TimerHandle deadline_;
    bool terminal_ = false;
};

// The library's completion: a recorded failure wins over the library's report (a block that records one
// after asking for a new album withdraws its change, so the failure is definite); a failure without an
// error is completionUncertain.
void resolveChange(bool success, const std::optional<photos::PhotosError>& error, const ChangeState& state,
                   ChangeCompletion& completion);

// Runs one change: arms the completion under a cancellation handler that expires it, asks the library to
// perform `block`, and blocks until the outcome is delivered. The library's own error is thrown as
// PhotosRequestError. `name` names the continuation.
void performAlbumChange(photos::PhotoLibrary& library, concurrency::TimerService& timers, const std::string& name,
                        std::function<void(photos::ChangeTransaction&, ChangeState&)> block,
                        concurrency::CancellationToken cancellation);

}  // namespace lumasift
