/*
 * Copies the bytes a chunk source pushes into a newly created file, counting and hashing them, and
 * hands the totals to a blocked reader. read registers the cancellation and calls start, which
 * makes the request and arms the time-out; receive then takes the chunks. Completion,
 * cancellation, time-out, an exceeded budget and a failed write all meet in finish, where
 * finished_ lets the first through and turns later ones away.
 */
#include "album_bridge/Reading/LocalOriginalStream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace fs = std::filesystem;
using concurrency::Continuation;

std::shared_ptr<LocalOriginalStream> LocalOriginalStream::create(const fs::path& output, std::int64_t maximumBytes,
                                                                 concurrency::TimerService& timers) {
    if (maximumBytes < 1) fail(OriginalStreamError::resourceBudget, "budget below 1");
    // An existing file (or a link, even a dangling one) is never overwritten or appended to; O_EXCL makes
    // the existence check and the creation one step.
    struct stat existing {};
    if (::lstat(output.c_str(), &existing) == 0) fail(OriginalStreamError::resourceBudget, "output exists");
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(OriginalStreamError::resourceBudget, "output cannot be created");
    // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
    // read, which relies on weak_from_this and shared_from_this.
    return std::shared_ptr<LocalOriginalStream>(new LocalOriginalStream(UniqueFd(fd), maximumBytes, timers));
}

LocalOriginalStream::LocalOriginalStream(UniqueFd output, std::int64_t maximumBytes, concurrency::TimerService& timers)
    : output_(std::move(output)), maximumBytes_(maximumBytes), timers_(timers) {}

LocalOriginalStream::~LocalOriginalStream() { output_.reset(); }

LocalOriginalBytes LocalOriginalStream::read(std::shared_ptr<OriginalChunkSource> source, double timeoutSeconds,
                                             concurrency::CancellationToken cancellation) {
    Continuation<LocalOriginalBytes> continuation("read(_:timeoutSeconds:)");
    std::weak_ptr<LocalOriginalStream> weak = weak_from_this();
    // Runs at once when the token is already cancelled: the stream then finishes before start, and the
    // request is never made.
    auto registration = concurrency::onCancel(cancellation, [weak] {
        if (auto self = weak.lock()) self->finish(std::make_exception_ptr(CancellationError()));
    });
    start(continuation, std::move(source), timeoutSeconds);
    try {
        LocalOriginalBytes result = continuation.wait();
        registration.reset();
        return result;
    } catch (...) {
        registration.reset();
        throw;
    }
}

void LocalOriginalStream::start(const Continuation<LocalOriginalBytes>& continuation,
                                std::shared_ptr<OriginalChunkSource> source, double timeoutSeconds) {
    {
        std::unique_lock lock(mutex_);
        // finished_ alone is not enough: while a first read is still running only continuation_ is
        // set, and replacing it would leave that reader waiting forever.
        if (finished_ || continuation_) {
            // Finished before the read began (cancelled), or a second read of a one-shot stream.
            auto error = terminalError_ ? terminalError_ : std::make_exception_ptr(CancellationError());
            lock.unlock();
            continuation.resumeThrowing(error);
            return;
        }
        continuation_ = continuation;
        source_ = source;
    }

    // The request holds the stream strongly until it completes.
    auto self = shared_from_this();
    // The mutex is released by now because the source may call back synchronously, and receive and
    // finish lock the same non-recursive mutex.
    const std::int32_t id = source->requestData([self](ByteView chunk) { self->receive(chunk); },
                                                [self](std::exception_ptr error) { self->finish(error); });

    bool cancelNow = false;
    {
        std::lock_guard lock(mutex_);
        requestID_ = id;
        // The request failed or was cancelled before its identifier was known.
        cancelNow = finished_ && terminalError_;
    }
    // A finish that ran inside requestData found requestID_ empty and could not cancel, so the
    // cancellation is made up for here. A successful end leaves terminalError_ null and skips it.
    if (cancelNow) source->cancelRequest(id);

    using namespace std::chrono;
    // NaN and negative time-outs fire at once; absurdly long ones are capped rather than overflowing.
    const double seconds = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 1.0e8);
    const auto delay = duration_cast<concurrency::Clock::Duration>(duration<double>(seconds));
    std::weak_ptr<LocalOriginalStream> weak = self;
    // Holding the mutex across scheduling means that even a time-out of 0 has to wait in finish
    // until deadline_ is stored. If the stream has already finished, no timer is armed.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    deadline_ = timers_.scheduleAfter(delay, [weak] {
        if (auto stream = weak.lock()) {
            stream->finish(std::make_exception_ptr(Failure<OriginalStreamError>(OriginalStreamError::resourceTimeout)));
        }
    });
}

void LocalOriginalStream::receive(ByteView chunk) {
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        // Chunks can still arrive after a time-out or cancellation; by then the file is closed and
        // the digest taken, so they are dropped.
        if (finished_) return;
        // Comparing with the remaining budget avoids overflowing a sum. With a maximum of 10 and 7
        // bytes counted, a chunk of 3 fits exactly, while one of 4 is refused whole, with nothing
        // of it written.
        if (static_cast<std::uint64_t>(chunk.size()) > static_cast<std::uint64_t>(maximumBytes_ - byteCount_)) {
            error = std::make_exception_ptr(Failure<OriginalStreamError>(OriginalStreamError::resourceBudget));
        } else {
            try {
                // Hash and count advance only after the write succeeded, so they describe bytes
                // that were handed to the file.
                output_.write(chunk);
                hash_.update(chunk);
                byteCount_ += static_cast<std::int64_t>(chunk.size());
                return;
            } catch (const std::system_error&) {
                error = std::make_exception_ptr(Failure<OriginalStreamError>(OriginalStreamError::resourceUnavailable));
            }
        }
    }
    // Called after the lock's scope has ended, since finish takes the mutex itself.
    finish(error);
}

void LocalOriginalStream::finish(std::exception_ptr error) {
    std::optional<Continuation<LocalOriginalBytes>> continuation;
    std::optional<std::int32_t> requestID;
    std::shared_ptr<OriginalChunkSource> source;
    concurrency::TimerHandle deadline;
    LocalOriginalBytes bytes;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        terminalError_ = error;
        deadline = deadline_;
        deadline_ = {};
        // Swapping the members out under the lock leaves them empty, so the calls below can run
        // unlocked. It also drops the stream's reference to the source.
        continuation.swap(continuation_);
        requestID.swap(requestID_);
        source.swap(source_);
        bytes.byteCount = byteCount_;
        bytes.sha256 = hexLower(hash_.finish());
        // A failed close means the copy cannot be relied on, so it turns even a successful
        // completion into resourceUnavailable.
        try {
            output_.close();
        } catch (const std::system_error&) {
            terminalError_ =
                std::make_exception_ptr(Failure<OriginalStreamError>(OriginalStreamError::resourceUnavailable));
        }
        error = terminalError_;
    }
    // Cancelling never waits for a running time-out item, so this cannot deadlock with one.
    if (deadline) timers_.cancel(deadline);
    if (error) {
        // Only a failed read cancels its request; after a null error the source has already
        // completed.
        if (requestID && source) source->cancelRequest(*requestID);
        if (continuation) continuation->resumeThrowing(error);
    } else if (continuation) {
        continuation->resume(std::move(bytes));
    }
}

}  // namespace lumasift
