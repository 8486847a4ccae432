/*
 * Drives the engine's private index for one scan: operations become JSON envelopes that go through
 * request(), which blocks until the reply is in, and a create or ingest reply that does not echo
 * what was sent ends in operationFailed. The order is create, ingest batches, finalize, close.
 * Queued ingests form a chain: a job waits on a future set by the job queued before it, so
 * requests leave in queue order even when the jobs run on different threads. queueMutex_ covers
 * that chain and the numbering, workMutex_ the shared cache marker.
 */
#include "Lumasift_Direct/Engine/LibraryIndexSession.h"

#include <algorithm>
#include <future>
#include <limits>

#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void operationFailed() { fail(LibraryIndexFailure::operationFailed); }

// The echo must be a JSON integer equal to what was sent (a string "3" or a 3.0 does not count).
bool echoes(const json::Json& reply, const char* key, std::int64_t expected) {
    auto it = reply.find(key);
    if (it == reply.end()) return false;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        // Without the sign test an expected -1 would be cast to 18446744073709551615 and could
        // equal a reply of that size.
        return expected >= 0 && value == static_cast<std::uint64_t>(expected);
    }
    return it->is_number_integer() && it->get<std::int64_t>() == expected;
}

// Keys stay in the order they were set. runIngest measures payloads with the same function that
// writes the envelope, so the estimate reflects the escaped text that is sent.
std::string serialize(const json::OrderedJson& value) {
    return json::canonical(value, json::CanonicalOptions{.sortKeys = false, .escapeSlash = true});
}

}  // namespace

// cache_ must be initialised before index_, which is built from it; the declaration order in the
// class ensures that. cacheOwner may be null, and beginWork and endWork then do nothing.
HelperLibraryIndexSession::HelperLibraryIndexSession(fs::path cache, ByteView scanKey,
                                                     std::shared_ptr<OwnedCacheDirectory> cacheOwner, EngineHost host)
    : cache_(std::move(cache)),
      index_(cache_ / ("PrivateIndex-" + newUuid())),
      key_(crypto::sha256(scanKey)),
      cacheOwner_(std::move(cacheOwner)),
      host_(std::move(host)) {}

std::string HelperLibraryIndexSession::sessionToken() const { return hexLower(key_); }

// The floor of 120 s holds up to 22 entries (4 x 22 + 30 = 118); from 23 on the size counts: 122 s
// there, 430 s for 100.
double HelperLibraryIndexSession::ingestTimeoutSeconds(std::size_t entries) {
    return std::max(4.0 * static_cast<double>(entries) + 30.0, 120.0);
}

json::OrderedJson HelperLibraryIndexSession::resourcePayload(const LibraryIndexReadyEntry& entry) const {
    json::OrderedJson payload = toJson(entry.resource);
    payload["slot"] = entry.slot;
    payload["sourceRevision"] = sha256DigestHex(entry.sourceRevision);
    // Album identifiers never reach the engine: only their keyed digests, same length and order.
    if (entry.resource.metadata.albums) {
        json::OrderedJson albums = json::OrderedJson::array();
        // The key is the same for the whole session, so an album yields the same digest in every
        // payload. An empty album list becomes an empty array; a missing one is left as toJson
        // wrote it.
        for (const auto& album : *entry.resource.metadata.albums) albums.push_back(hmacHex(album, ByteView(key_)));
        payload["metadata"]["albums"] = std::move(albums);
    }
    return payload;
}

json::Json HelperLibraryIndexSession::runIndexRequest(const std::string& envelope, std::optional<double> timeoutSeconds,
                                                      concurrency::CancellationToken cancel) {
    HelperRunOptions options;
    options.cacheRoot = cache_;
    options.indexRoot = index_;
    options.librarySelection = false;
    options.timeoutSeconds = timeoutSeconds.value_or(120.0);
    return runGuardedHelperRequest(host_, envelope, kRequestCap, options, std::move(cancel));
}

json::Json HelperLibraryIndexSession::request(const std::string& operation, const json::OrderedJson& parameters,
                                              std::optional<double> timeoutSeconds,
                                              concurrency::CancellationToken cancel) {
    if (closed_) operationFailed();
    json::OrderedJson envelope = json::OrderedJson::object();
    envelope["schemaVersion"] = 1;
    envelope["operation"] = operation;
    envelope["sessionToken"] = sessionToken();
    // Copied in after the fixed fields: a parameter with one of their names would replace the
    // value set above, so callers must not use those names.
    for (const auto& [name, value] : parameters.items()) envelope[name] = value;

    const std::string text = serialize(envelope);
    // Drops the JSON tree before the blocking run; for an ingest it can take several MiB beside
    // the text.
    envelope = json::OrderedJson();
    // Stands outside the try: if no marker could be made, this request was not counted, and
    // endWork must not count it down.
    beginWork();
    json::Json reply;
    try {
        reply = runIndexRequest(text, timeoutSeconds, std::move(cancel));
    } catch (...) {
        // Quiet, so that a failure to remove the marker does not replace the error already on its
        // way.
        endWork(true);
        throw;
    }
    // Also outside the try, since a throw from here would otherwise reach the handler and count
    // this request down twice.
    endWork(false);
    return reply;
}

void HelperLibraryIndexSession::beginWork() {
    if (!cacheOwner_) return;
    std::lock_guard lock(workMutex_);
    if (workUsers_ == 0) workToken_ = cacheOwner_->beginExternalWork();
    ++workUsers_;
}

void HelperLibraryIndexSession::endWork(bool quietly) {
    if (!cacheOwner_) return;
    std::lock_guard lock(workMutex_);
    // With two requests under way, the first to end takes the count from 2 to 1 and leaves the
    // marker. The lock is held during the removal too, so a request starting meanwhile waits and
    // makes a marker of its own instead of relying on one about to go.
    if (--workUsers_ > 0) return;
    try {
        cacheOwner_->endExternalWork(workToken_);
    } catch (...) {
        rethrowProgrammingError();
        // One more try: a marker left behind would keep the cache from closing.
        try {
            cacheOwner_->endExternalWork(workToken_);
        } catch (...) {
            rethrowProgrammingError();
            if (!quietly) throw;
        }
    }
}

void HelperLibraryIndexSession::create(std::int64_t selectionCount, concurrency::CancellationToken cancel) {
    json::OrderedJson parameters = json::OrderedJson::object();
    parameters["selectionCount"] = selectionCount;
    parameters["nearSettings"] = toJson(kLiveNearSettings);
    json::Json reply = request("create", parameters, 120.0, std::move(cancel));
    if (!echoes(reply, "selectionCount", selectionCount)) operationFailed();
}

// One queued ingest's place in line, held by its job alone: it gives the timeout of the job's last
// request once that request is under way (the next job may then send), or -1 when the job failed first
// or never ran.
struct HelperLibraryIndexSession::Turn {
    std::promise<double> promise;
    // Shared, not a plain member, because the next job may read it after this Turn is gone.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    bool settled = false;

    void settle(double lastTimeout) {
        // A second set_value would throw std::future_error, and from the destructor that would end
        // the program. The first call therefore wins and later ones do nothing.
        if (settled) return;
        settled = true;
        promise.set_value(lastTimeout);
    }
    ~Turn() { settle(-1); }
};

void HelperLibraryIndexSession::ingest(const std::vector<LibraryIndexEntry>& entries,
                                       concurrency::CancellationToken cancel) {
    // Takes a place in the queue like any other batch, so it blocks until the job queued before it
    // has its last request under way, has failed or was dropped.
    queueIngest(entries)(std::move(cancel));
}

LibraryIndexSession::IngestJob HelperLibraryIndexSession::queueIngest(std::vector<LibraryIndexEntry> entries) {
    auto own = std::make_shared<Turn>();
    std::optional<Predecessor> previous;
    {
        std::lock_guard lock(queueMutex_);
        // Linked at queueing time: the order of these calls, not the order in which threads start,
        // decides who waits for whom.
        previous = std::exchange(lastQueued_, Predecessor{own->promise.get_future().share(), own->finished});
    }
    return [this, entries = std::move(entries), previous = std::move(previous),
            own = std::move(own)](concurrency::CancellationToken cancel) {
        try {
            runIngest(entries, previous, *own, std::move(cancel));
        } catch (...) {
            {
                // Two signals are needed. The -1 reaches the next job if this one had not settled
                // yet; if it had, the future already holds a timeout, and broken_ stops the jobs
                // that have not passed their check.
                std::lock_guard lock(queueMutex_);
                broken_ = true;
            }
            own->settle(-1);
            *own->finished = true;
            throw;
        }
        *own->finished = true;
    };
}

void HelperLibraryIndexSession::runIngest(const std::vector<LibraryIndexEntry>& entries,
                                          const std::optional<Predecessor>& previous, Turn& own,
                                          concurrency::CancellationToken cancel) {
    // Payloads are built and measured once; they are kept by entry position, so two entries can never
    // stand in for each other.
    std::vector<std::optional<json::OrderedJson>> payloads(entries.size());
    std::vector<std::size_t> sizes(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const auto* ready = std::get_if<LibraryIndexReadyEntry>(&entries[i])) {
            payloads[i] = resourcePayload(*ready);
            sizes[i] = serialize(*payloads[i]).size();
            // Checked for the whole batch before anything is sent, so an oversized entry fails the
            // batch with none of its requests out.
            if (sizes[i] > kPayloadLimit) operationFailed();
        } else {
            sizes[i] = kSkipEstimate;
        }
    }

    // Consecutive requests of at most 6 MiB estimated payload; a single entry always fits.
    std::vector<std::pair<std::size_t, std::size_t>> requests;  // [begin, end)
    // Greedy split: with sizes of 4, 3 and 2 MiB the second would make 7, so the requests are [0,
    // 1) and [1, 3) with 4 and 5 MiB. The test i > begin keeps a range from being empty.
    std::size_t begin = 0;
    std::size_t running = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > begin && running + sizes[i] > kPayloadLimit) {
            requests.emplace_back(begin, i);
            begin = i;
            running = 0;
        }
        running += sizes[i];
    }
    if (begin < entries.size()) requests.emplace_back(begin, entries.size());

    // The engine takes a batch only while the one before it is under way or committed.
    const bool overlaps = previous && !*previous->finished;
    // Blocks until the job before has settled. overlaps was read ahead of this wait, so it tells
    // whether that job was still running on arrival here, not afterwards.
    const double previousTimeout = previous ? previous->underWay.get() : 0;
    if (previousTimeout < 0) fail(LibraryIndexFailure::operationFailed, "the batch before this one failed");
    {
        std::lock_guard lock(queueMutex_);
        if (broken_) fail(LibraryIndexFailure::operationFailed, "an earlier batch failed");
    }

    for (std::size_t r = 0; r < requests.size(); ++r) {
        const auto [first, last] = requests[r];
        json::OrderedJson resources = json::OrderedJson::array();
        json::OrderedJson skips = json::OrderedJson::array();
        for (std::size_t i = first; i < last; ++i) {
            if (const auto* skipped = std::get_if<LibraryIndexSkippedEntry>(&entries[i])) {
                json::OrderedJson skip = json::OrderedJson::object();
                skip["slot"] = skipped->slot;
                skip["assetID"] = skipped->assetToken;
                skip["reason"] = skipped->reason;
                skips.push_back(std::move(skip));
            } else {
                if (!payloads[i]) operationFailed();
                resources.push_back(std::move(*payloads[i]));
            }
        }
        const auto entryCount = static_cast<std::int64_t>(last - first);
        const auto resourceCount = static_cast<std::int64_t>(resources.size());
        std::int64_t number = 0;
        {
            std::lock_guard lock(queueMutex_);
            // Counts requests across all batches. The wait above lets a job get here after its
            // predecessor has taken its last number, so numbers follow queue order.
            number = sendNext_++;
        }
        // A request sent while the one before still runs also waits for it in the engine.
        const bool overlapping = overlaps && r == 0;
        double timeout = ingestTimeoutSeconds(last - first);
        // Ten entries give 120 s; behind a request that was allowed 150 s the limit becomes 270 s.
        // If this is also the job's last request, the sum is what settle passes on to the next
        // job.
        if (overlapping) timeout += previousTimeout;
        json::OrderedJson parameters = json::OrderedJson::object();
        parameters["batchNumber"] = number;
        parameters["resources"] = std::move(resources);
        parameters["skips"] = std::move(skips);
        if (overlapping) parameters["overlapsEarlierBatch"] = true;
        // Settled before the call, because request returns after the reply is in; settling
        // afterwards would make the batches run strictly one after another.
        if (r + 1 == requests.size()) own.settle(timeout);
        json::Json reply = request("ingest", parameters, timeout, cancel);
        // Skips count as entries but not as resources: 5 entries with 2 skips must come back as 5
        // and 3.
        if (!echoes(reply, "batchNumber", number) || !echoes(reply, "committedEntries", entryCount) ||
            !echoes(reply, "committedResources", resourceCount)) {
            operationFailed();
        }
        ++nextBatch_;
    }
    // Matters for an empty batch: no request was sent, so without this the Turn's destructor would
    // report -1 and the next job would refuse. After a normal run it does nothing.
    own.settle(0);
}

LibraryIndexOutput HelperLibraryIndexSession::finalize(concurrency::CancellationToken cancel) {
    return finalize(Progress{}, std::move(cancel));
}

LibraryIndexOutput HelperLibraryIndexSession::finalize(const Progress& progress, concurrency::CancellationToken cancel) {
    json::Json reply = request("finalize_pages", json::OrderedJson::object(), std::nullopt, cancel);
    const std::string summary = reply.dump();
    // The page functions may capture cancel by reference because assemble calls them before it
    // returns.
    return LibraryPagedResults::assemble(
        summary, [&](std::int64_t offset) { return groupsPage(offset, cancel); },
        [&](const std::string& groupID, std::int64_t offset) { return membersPage(groupID, offset, cancel); },
        [&](const std::vector<std::string>& groupIDs) { return membersBatch(groupIDs, cancel); }, progress, cancel);
}

std::string HelperLibraryIndexSession::groupsPage(std::int64_t offset, concurrency::CancellationToken cancel) {
    json::OrderedJson parameters = json::OrderedJson::object();
    parameters["offset"] = offset;
    parameters["limit"] = LibraryPagedResults::kGroupPageLimit;
    return request("groups_page", parameters, std::nullopt, std::move(cancel)).dump();
}

std::string HelperLibraryIndexSession::membersPage(const std::string& groupID, std::int64_t offset,
                                                   concurrency::CancellationToken cancel) {
    json::OrderedJson parameters = json::OrderedJson::object();
    parameters["groupID"] = groupID;
    parameters["offset"] = offset;
    parameters["limit"] = LibraryPagedResults::kMemberPageLimit;
    return request("members_page", parameters, std::nullopt, std::move(cancel)).dump();
}

std::string HelperLibraryIndexSession::membersBatch(const std::vector<std::string>& groupIDs,
                                                    concurrency::CancellationToken cancel) {
    json::OrderedJson parameters = json::OrderedJson::object();
    parameters["groupIDs"] = groupIDs;
    parameters["limit"] = LibraryPagedResults::kMemberPageLimit;
    return request("members_batch", parameters, std::nullopt, std::move(cancel)).dump();
}

void HelperLibraryIndexSession::close() {
    std::error_code error;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present; remove_all then deletes the link, not what it points to.
    auto status = fs::symlink_status(index_, error);
    if (!error && status.type() != fs::file_type::not_found) fs::remove_all(index_);
    closed_ = true;
}

}  // namespace lumasift
