#pragma once
// The engine's private index session as the full-library scan drives it: create, ingest batch by batch
// while the library is read, finalize, then read the paged results back. HelperLibraryIndexSession turns
// each operation into one engine helper request that shares a private index folder and a session token.
//
// Threads: one caller issues the operations one at a time (from a worker thread: each request blocks
// while its helper runs), except that queued ingests may run on threads of their own while the one
// queued before them still runs (their numbering, counter and work marker are locked).
// Errors: Failure<LibraryIndexFailure>(operationFailed) for a closed session, a payload over 6 MiB or an
// echo that does not match; the runner's errors (helperUnavailable, engineRejected, timedOut,
// CancellationError, launch and pipe errors) unchanged; the cache owner's marker errors unchanged; the
// paged-results assembly's errors from finalize; std::filesystem::filesystem_error from close().
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Engine/LibraryPagedResults.h"
#include "platform/core/Crypto.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/LibraryScanTypes.h"

namespace lumasift {

class OwnedCacheDirectory;

class LibraryIndexSession {
public:
    using Progress = LibraryPagedResults::Progress;
    virtual ~LibraryIndexSession() = default;
    virtual void ingest(const std::vector<LibraryIndexEntry>& entries, concurrency::CancellationToken cancel = {}) = 0;
    virtual LibraryIndexOutput finalize(concurrency::CancellationToken cancel = {}) = 0;
    virtual LibraryIndexOutput finalize(const Progress& progress, concurrency::CancellationToken cancel = {}) = 0;
    virtual void close() = 0;
    // True when ingest may run on another thread while the caller reads the next batch (one call at a
    // time still, each awaited before the next call of any kind).
    virtual bool overlapsReads() const { return false; }

    // One batch's ingest, to run later on a thread of its own, called once. Jobs are queued on the
    // caller's thread in batch order. When overlapsBatches(), a job may start while the one queued before
    // it still runs: its batch commits only after that one, and is refused without a trace when that one
    // failed or never ran. Otherwise each job must be awaited before the next call of any kind.
    using IngestJob = std::function<void(concurrency::CancellationToken)>;
    virtual IngestJob queueIngest(std::vector<LibraryIndexEntry> entries) {
        return [this, entries = std::move(entries)](concurrency::CancellationToken cancel) {
            ingest(entries, std::move(cancel));
        };
    }
    virtual bool overlapsBatches() const { return false; }
};

class HelperLibraryIndexSession final : public LibraryIndexSession {
public:
    static constexpr std::size_t kRequestCap = 8 * kMiB;
    static constexpr std::size_t kPayloadLimit = 6 * kMiB;
    static constexpr std::size_t kSkipEstimate = 128;

    // Nothing is written to disk: the index folder cache/"PrivateIndex-<UUID>" is the engine's to create.
    // The session key is SHA-256 of scanKey; the scan key itself is not kept.
    HelperLibraryIndexSession(std::filesystem::path cache, ByteView scanKey,
                              std::shared_ptr<OwnedCacheDirectory> cacheOwner, EngineHost host = EngineHost::standard());

    // Sends "create" with the selection count and the live near settings; the reply must echo the count.
    void create(std::int64_t selectionCount, concurrency::CancellationToken cancel = {});

    // Splits the entries into "ingest" requests of at most 6 MiB of estimated payload each, numbered
    // consecutively over the whole session; every reply must echo the batch number and the counts. After
    // an ingest failed, later ones are refused without sending.
    void ingest(const std::vector<LibraryIndexEntry>& entries, concurrency::CancellationToken cancel = {}) override;
    // The first request of a job sent while the one before still runs says "overlapsEarlierBatch", and
    // waits for that one's last request to be under way first (the engine takes two batches ahead at most,
    // so at most three jobs may run at once).
    IngestJob queueIngest(std::vector<LibraryIndexEntry> entries) override;
    bool overlapsBatches() const override { return true; }
    LibraryIndexOutput finalize(concurrency::CancellationToken cancel = {}) override;
    LibraryIndexOutput finalize(const Progress& progress, concurrency::CancellationToken cancel = {}) override;
    // Removes the index folder when present (a failure leaves the session open); sends nothing.
    void close() override;
    bool overlapsReads() const override { return true; }

    // The page operations that finalize hands to the assembly; each returns the reply as JSON text.
    std::string groupsPage(std::int64_t offset, concurrency::CancellationToken cancel = {});
    std::string membersPage(const std::string& groupID, std::int64_t offset, concurrency::CancellationToken cancel = {});
    std::string membersBatch(const std::vector<std::string>& groupIDs, concurrency::CancellationToken cancel = {});

    const std::filesystem::path& cache() const { return cache_; }
    const std::filesystem::path& index() const { return index_; }
    // Lower-case hex of the session key; the same for every request.
    std::string sessionToken() const;
    // Ingest requests whose reply confirmed the commit.
    std::int64_t nextBatch() const { return nextBatch_.load(); }
    bool isClosed() const { return closed_; }

    // The resource payload of one ready entry as sent (exposed for its tests).
    json::OrderedJson resourcePayload(const LibraryIndexReadyEntry& entry) const;
    // max(4 x entries + 30, 120) seconds.
    static double ingestTimeoutSeconds(std::size_t entries);

    // One request: envelope, external-work marker around the run, the reply object.
    json::Json request(const std::string& operation, const json::OrderedJson& parameters,
                       std::optional<double> timeoutSeconds, concurrency::CancellationToken cancel);

private:
    struct Turn;
    // What the job after a Turn's sees of it.
    struct Predecessor {
        std::shared_future<double> underWay;
        std::shared_ptr<const std::atomic<bool>> finished;
    };
    void runIngest(const std::vector<LibraryIndexEntry>& entries, const std::optional<Predecessor>& previous, Turn& own,
                   concurrency::CancellationToken cancel);
    void beginWork();
    void endWork(bool quietly);
    json::Json runIndexRequest(const std::string& envelope, std::optional<double> timeoutSeconds,
                               concurrency::CancellationToken cancel);

    std::filesystem::path cache_;
    std::filesystem::path index_;
    crypto::Digest key_;
    std::shared_ptr<OwnedCacheDirectory> cacheOwner_;
    EngineHost host_;
    std::atomic<std::int64_t> nextBatch_ = 0;
    std::atomic<bool> closed_ = false;

    std::mutex queueMutex_;      // guards the three below
    std::int64_t sendNext_ = 0;  // the number of the next request sent
    bool broken_ = false;        // an ingest failed
    std::optional<Predecessor> lastQueued_;

    // The cache takes one external-work marker at a time: requests under way at once share one, made by
    // the first to start and removed by the last to end.
    std::mutex workMutex_;
    int workUsers_ = 0;
    std::string workToken_;
};

}  // namespace lumasift
