#pragma once
// A one-shot copy of one original resource into a new private file, hashing it with SHA-256 on the way,
// under a byte budget and a time-out, cancellable with the reader's token. The chunk source is an
// interface so the stream knows nothing of the photo library.
//
// Ownership: the caller owns the output file. The stream creates it (never reusing an existing file),
// closes it when it finishes, and never renames or deletes it, also not after a failure. The stream
// lives in a shared_ptr: the data request holds it strongly until it completes, the time-out weakly.
// Threads: read() blocks the calling worker thread; chunks and the completion may arrive on any thread
// (or synchronously inside requestData), the time-out on the timer service's thread, the cancellation
// on the cancelling thread. Every state change happens under the stream's mutex; the source is never
// called while the mutex is held, and the waiting reader is resumed exactly once.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Continuation.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/Bytes.h"
#include "platform/core/Crypto.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/OriginalBytes.h"

namespace lumasift {

// Where the bytes come from. requestData returns at once with the request's identifier; chunks then
// arrive in order, followed by exactly one completion (an error, or none on success).
class OriginalChunkSource {
public:
    using ChunkHandler = std::function<void(ByteView chunk)>;
    using CompletionHandler = std::function<void(std::exception_ptr error)>;
    virtual ~OriginalChunkSource() = default;
    virtual std::int32_t requestData(ChunkHandler onChunk, CompletionHandler onComplete) = 0;
    virtual void cancelRequest(std::int32_t requestID) = 0;
};

class LocalOriginalStream : public std::enable_shared_from_this<LocalOriginalStream> {
public:
    // Creates the output file exclusively (mode 0600). Failure<OriginalStreamError>(resourceBudget) for a
    // budget below 1, an existing output path (left untouched) or a file that cannot be created.
    static std::shared_ptr<LocalOriginalStream> create(
        const std::filesystem::path& output, std::int64_t maximumBytes,
        concurrency::TimerService& timers = concurrency::TimerService::shared());
    ~LocalOriginalStream();
    LocalOriginalStream(const LocalOriginalStream&) = delete;
    LocalOriginalStream& operator=(const LocalOriginalStream&) = delete;

    // Reads the source to its end. Returns the byte count and digest, or throws
    // Failure<OriginalStreamError> (budget, time-out, write or close failure), CancellationError, or the
    // error the source's completion delivered, unchanged. One read per stream.
    LocalOriginalBytes read(std::shared_ptr<OriginalChunkSource> source, double timeoutSeconds,
                            concurrency::CancellationToken cancellation = {});

private:
    LocalOriginalStream(UniqueFd output, std::int64_t maximumBytes, concurrency::TimerService& timers);
    void start(const concurrency::Continuation<LocalOriginalBytes>& continuation,
               std::shared_ptr<OriginalChunkSource> source, double timeoutSeconds);
    void receive(ByteView chunk);
    void finish(std::exception_ptr error);

    std::mutex mutex_;
    UniqueFd output_;
    const std::int64_t maximumBytes_;
    crypto::Sha256 hash_;
    std::int64_t byteCount_ = 0;
    std::optional<std::int32_t> requestID_;
    std::shared_ptr<OriginalChunkSource> source_;
    std::optional<concurrency::Continuation<LocalOriginalBytes>> continuation_;
    bool finished_ = false;
    std::exception_ptr terminalError_;
    concurrency::TimerService& timers_;
    concurrency::TimerHandle deadline_;
};

}  // namespace lumasift
