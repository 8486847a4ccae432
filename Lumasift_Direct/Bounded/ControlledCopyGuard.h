#pragma once
// The controlled-copy guard of a bounded test run: after the engine accepted the run's originals, it
// proves two things about the engine on real bytes without pretending the library holds a duplicate.
// A byte-identical copy of the first original read ("controlled-copy.bin" in the run's cache folder),
// declared as a resource that is plainly not a library asset, must come back as exactly one exact group
// with the cautious decision (risk "unknown", "keep_both", never auto-queued); then, with the copy's bytes
// changed behind the engine's back and the same digest and size declared again, the engine must refuse
// the request. Only the kind of that second failure counts; its reply is never read.
//
// The guard reads only files of the cache folder, changes nothing but its own copy and removes the copy
// on every way out after making it; removing the cache folder stays the caller's.
//
// Threads: blocking (two engine runs); call it from the run's worker thread.
// Errors: the copy's file system error (nothing made); the engine run's errors unchanged (for example
// Failure<ReviewFailure> timedOut or helperUnavailable, CancellationError); json::JsonDecodeError or
// Failure<ReviewFailure>(engineRejected) for a first reply that is no valid report;
// Failure<ReviewFailure>(engineRejected) when the pair is not one cautious exact group or when the engine
// accepts the changed copy; the write error of the changed content.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

struct ControlledCopyGuard {
    // One engine run on a whole snapshot whose cache paths are relative to cacheRoot; the accepted reply.
    using EngineRun = std::function<json::Json(const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                                               concurrency::CancellationToken cancel)>;

    static constexpr std::string_view kCopyName = "controlled-copy.bin";
    static constexpr std::string_view kControlledAssetID = "CONTROLLED-COPY-NOT-A-PHOTOS-ASSET";
    static constexpr std::string_view kChangedContent = "changed controlled fixture";
    static constexpr std::string_view kNotExercised = "not exercised; no local resource";
    static constexpr std::string_view kPassed = "passed derived-cache fixture; not evidence of actual duplicate assets";

    // The first resource followed by its controlled copy, without near settings (the engine's defaults).
    static PhotoScanSnapshot guardSnapshot(const PhotoResourceSnapshot& first);

    // kNotExercised without calling the engine when resources is empty; kPassed when both engine checks
    // hold; otherwise throws (see above).
    static std::string run(const std::vector<PhotoResourceSnapshot>& resources, const std::filesystem::path& cacheFolder,
                           const EngineRun& engine, concurrency::CancellationToken cancel = {});
};

}  // namespace lumasift
