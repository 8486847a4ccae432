#pragma once
// The private index session: "create", "ingest", "finalize_pages", "groups_page", "members_page" and
// "members_batch", one per process, with all state in one SQLite file under the index root.
//
// Everything a later request needs (digest, perceptual hash, capture time, missing-metadata list) is
// computed and committed during "ingest", because the application deletes the cached originals right
// after each ingest reply. The session token is kept only as its SHA-256; every request after "create"
// must carry the same token. Batches must arrive numbered 0, 1, 2 ... and each slot at most once;
// an "ingest" with "overlapsEarlierBatch": true may arrive while the two before it still run, and
// commits after them (see takeIngestTurn).
// "finalize_pages" forms the groups once and stores them; the page operations only read.
#include <span>
#include <string>
#include <sys/types.h>

#include "LumasiftStoreEngine/core/Analysis.h"
#include "LumasiftStoreEngine/core/Request.h"
#include "platform/core/UniqueFd.h"

namespace lumasift::engine {

inline constexpr const char* kIndexFileName = "engine-index.sqlite3";
// The most batches of one session ingested at once: batch n + 2 may arrive while batch n still runs,
// batch n + 3 is refused until batch n has committed.
inline constexpr std::int64_t kIngestBatchesAtOnce = 3;

struct IndexPaths {
    std::string cacheRoot;  // absolute; cached originals are read beneath it
    std::string indexRoot;  // absolute; created by "create" with mode 0700
};

// The storage half of "ingest" for resources already read and analysed (benchmarks seed an index
// with it without files). Checks the token and the batch number like "ingest".
void commitAnalyzedBatch(const IndexPaths& paths, const std::string& sessionToken, std::int64_t batchNumber,
                         std::span<const ResourceRequest> resources, std::span<const ResourceAnalysis> analysis,
                         std::span<const SkipRequest> skips);

// The turn of one "ingest": an exclusive lock on "ingest-<batchNumber>.turn" in the index root, held
// until the returned descriptor closes (an ingest holds it from its start until its process ends).
// An overlapping batch waits on its predecessor's turn, and refuses when it ends uncommitted.
UniqueFd takeIngestTurn(const IndexPaths& paths, std::int64_t batchNumber);

// Byte kIngestBatchMarks + n of the session's "ingest.workers" file is locked by batch n's ingest from
// before its turn file appears until every one of its files has been taken by a worker; an overlapping
// batch n + 1 starts its own workers only then (the worker places are the bytes below 8).
inline constexpr off_t kIngestBatchMarks = off_t(1) << 32;

// Runs one index request. Throws Failure<EngineError> on refusal.
Json runIndexRequest(const Json& request, const IndexPaths& paths, const AnalysisOptions& options);

}  // namespace lumasift::engine
