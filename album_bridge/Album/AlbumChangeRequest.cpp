/*
 * Turns a photo library change reported through callbacks into a call that blocks, then returns or
 * throws. performAlbumChange registers for cancellation, arms the completion with its deadline,
 * requests the change and waits, in that order. The change block leaves its failure in the shared
 * ChangeState, which resolveChange weighs against the library's report. Library, deadline and
 * cancellation all end in finish, where terminal_ lets the first one through.
 */
#include "album_bridge/Album/AlbumChangeRequest.h"

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "StoreCore/Shared/Album.h"

namespace lumasift {

namespace {
std::exception_ptr uncertain() {
    return std::make_exception_ptr(Failure<AlbumWorkflowError>(AlbumWorkflowError::completionUncertain));
}
}  // namespace

void ChangeState::record(std::exception_ptr failure) {
    std::lock_guard guard(lock_);
    failure_ = std::move(failure);
}

std::exception_ptr ChangeState::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

bool ChangeCompletion::arm(const concurrency::Continuation<void>& continuation) {
    std::unique_lock guard(lock_);
    if (terminal_) {
        guard.unlock();
        continuation.resumeThrowing(uncertain());
        return false;
    }
    continuation_ = continuation;
    if (deadline_) timers_.cancel(deadline_);
    // The timer holds the completion weakly: a finished call leaves nothing alive behind it.
    std::weak_ptr<ChangeCompletion> weak = weak_from_this();
    // Released while scheduling because an expiring timer takes lock_ through expire and finish;
    // the mutex is not recursive. The gap is why terminal_ is tested again below.
    guard.unlock();
    auto handle = timers_.scheduleAfter(kDeadline, [weak] {
        if (auto self = weak.lock()) self->expire();
    });
    guard.lock();
    if (terminal_) {
        // Finished (cancelled) between scheduling and now: nobody else will cancel the timer.
        guard.unlock();
        timers_.cancel(handle);
        return true;
    }
    deadline_ = handle;
    return true;
}

void ChangeCompletion::finish(std::exception_ptr error) {
    std::optional<concurrency::Continuation<void>> continuation;
    concurrency::TimerHandle deadline;
    {
        std::lock_guard guard(lock_);
        if (terminal_) return;
        terminal_ = true;
        deadline = std::exchange(deadline_, {});
        // Taking the continuation out under the lock leaves this call its only user, so it can be
        // resumed after the lock is released.
        continuation = std::exchange(continuation_, std::nullopt);
    }
    if (deadline) timers_.cancel(deadline);
    // Finished before arm: there is no continuation to resume yet, but terminal_ is now set, and
    // arm will resume the one it is given.
    if (!continuation) return;
    if (error) continuation->resumeThrowing(std::move(error));
    else continuation->resume();
}

void ChangeCompletion::expire() { finish(uncertain()); }

void resolveChange(bool success, const std::optional<photos::PhotosError>& error, const ChangeState& state,
                   ChangeCompletion& completion) {
    std::exception_ptr failure = state.failure();
    // A recorded failure is delivered even when success is true. With none recorded, success
    // leaves failure null, which finish treats as a normal return.
    if (!failure && !success) {
        failure = error ? std::make_exception_ptr(PhotosRequestError(*error)) : uncertain();
    }
    completion.finish(failure);
}

void performAlbumChange(photos::PhotoLibrary& library, concurrency::TimerService& timers, const std::string& name,
                        std::function<void(photos::ChangeTransaction&, ChangeState&)> block,
                        concurrency::CancellationToken cancellation) {
    // Shared ownership is needed because the deadline or a cancellation can end this call while
    // the library still holds its callbacks; locals captured by reference would dangle.
    auto state = std::make_shared<ChangeState>();
    auto completion = std::make_shared<ChangeCompletion>(timers);
    concurrency::Continuation<void> continuation(name);
    {
        auto registration = concurrency::onCancel(cancellation, [completion] { completion->expire(); });
        // When a cancellation has already finished the completion, arm refuses and the library is
        // not asked for the change.
        if (completion->arm(continuation)) {
            library.performChanges(
                [state, block = std::move(block)](photos::ChangeTransaction& changes) { block(changes, *state); },
                [state, completion](bool success, std::optional<photos::PhotosError> error) {
                    resolveChange(success, error, *state, *completion);
                });
        }
        // Reached after a refusal too: arm has then already resumed the continuation with the
        // error. The registration stays in scope until the wait ends, so cancellation can still
        // cut it short.
        continuation.wait();
    }
}

}  // namespace lumasift
