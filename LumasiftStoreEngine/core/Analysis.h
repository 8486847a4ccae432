#pragma once
// Per-resource work of a snapshot run or an ingest batch: read and verify each cached original, and,
// when near settings are given and the capture time is known, decode it and take its perceptual hash.
// Runs on a bounded pool of worker threads; each resource's result depends only on its own bytes, so
// the results are the same whatever the thread count or the order in which workers take resources.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "LumasiftStoreEngine/core/Request.h"
#include "LumasiftStoreEngine/imaging/PerceptualHash.h"

namespace lumasift::engine {

// Why a resource does or does not take part in similar-moment grouping. Stored in the index, so the
// values are fixed.
enum class NearStatus : std::uint8_t {
    notCompared = 0,         // no near settings were given
    comparable = 1,          // capture time known and perceptual hash taken
    captureTimeUnknown = 2,  // "capture_time_unknown"
    undecodable = 3,         // "image_decode_or_pixel_budget"
};

struct ResourceAnalysis {
    NearStatus status = NearStatus::notCompared;
    std::uint64_t hash = 0;  // valid when status is comparable
    ViewHashes views{};      // valid when status is comparable
};

struct AnalysisOptions {
    bool nearEnabled = false;
    // 0: one per core this process may run on, at most 8. A full-size HEIC decode holds tens of MiB per worker; eight keep a
    // batch of 64 twelve-megapixel photos well under 256 MiB while still saturating the decoders.
    unsigned workers = 0;
    std::int64_t decodeByteLimit = 64ll * 1024 * 1024;  // larger originals are hashed but not decoded
    HashLimits hashLimits{};
    // A file shared by analyses that may run at once (the overlapping batches of one index session),
    // or -1. Worker i holds a lock on its byte i, its place, while it has work, so several such
    // analyses run no more resources at once than one would: a later batch's worker starts when the
    // earlier batch's worker in its place runs out of work. More threads than cores would only slow
    // the earlier batch's largest files, which its commit, and so the later batches, wait on.
    int workerPlacesFd = -1;
    // A byte of workerPlacesFd beyond the places that the caller holds locked, or -1: unlocked as soon
    // as every resource has been taken by a worker, so that a later analysis waiting on it starts its
    // workers (largest files first) on the places this one's workers leave as they finish.
    off_t allTakenByte = -1;
};

// An open-file-description lock of type F_WRLCK, F_RDLCK or F_UNLCK on one byte of the shared file.
struct flock oneByteLock(short type, off_t byte);

// Opens every resource's file first: the lowest-numbered one that cannot be opened throws its error
// (pathRefused, fileUnavailable), and two resources that name one file (the same device and inode)
// are refused as invalidRequest, before any file is read. Then reads, verifies and decodes them, the
// largest first, throwing the error of the lowest-numbered resource that failed (fileChanged,
// fileUnavailable); after a failure, resources numbered after it are not started.
std::vector<ResourceAnalysis> analyzeResources(int cacheRootFd, std::span<const ResourceRequest> resources,
                                               const AnalysisOptions& options, std::string_view listName);

}  // namespace lumasift::engine
