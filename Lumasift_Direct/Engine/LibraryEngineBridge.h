#pragma once
// The engine as the full-library scan sees it: LibraryScanEngine takes a whole scan snapshot and returns
// a validated report; LibraryIndexedEngine also opens a private index session for batched scanning.
// LibraryEngineBridge implements both over the engine helper, marking the session's runtime cache as in
// use by external work while a helper reads from it. runEngineSnapshot is the snapshot run that the
// bridge and the fixture and bounded clients share.
//
// Threads: blocking calls for a worker thread. The bridge holds no mutable state; copies share the
// cache owner, which guards its own marker.
// Errors: as the runner's (helperUnavailable, engineRejected, timedOut, CancellationError, launch and
// pipe errors), json::JsonDecodeError for a reply that is not a report, Failure<ReviewFailure>(
// engineRejected) for a report that fails validation, and the cache owner's marker errors.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Engine/LibraryIndexSession.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

class OwnedCacheDirectory;

class LibraryScanEngine {
public:
    virtual ~LibraryScanEngine() = default;
    virtual PreviewReport scan(const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                               concurrency::CancellationToken cancel = {}) = 0;
};

// The scan client checks with dynamic_cast whether its engine offers the batched road.
class LibraryIndexedEngine : public LibraryScanEngine {
public:
    virtual std::unique_ptr<LibraryIndexSession> makeIndexSession(std::int64_t selectionCount,
                                                                  const std::filesystem::path& cacheRoot, ByteView scanKey,
                                                                  concurrency::CancellationToken cancel = {}) = 0;
};

class LibraryEngineBridge final : public LibraryIndexedEngine {
public:
    explicit LibraryEngineBridge(std::shared_ptr<OwnedCacheDirectory> cacheOwner = nullptr,
                                 EngineHost host = EngineHost::standard())
        : cacheOwner_(std::move(cacheOwner)), host_(std::move(host)) {}

    // One library-selection snapshot run; the reply must decode as a report and pass validation.
    PreviewReport scan(const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                       concurrency::CancellationToken cancel = {}) override;

    // A new session over cacheRoot whose "create" succeeded; when "create" fails the session is closed
    // (its errors ignored) and the error of "create" is thrown.
    std::unique_ptr<LibraryIndexSession> makeIndexSession(std::int64_t selectionCount,
                                                          const std::filesystem::path& cacheRoot, ByteView scanKey,
                                                          concurrency::CancellationToken cancel = {}) override;

    const std::shared_ptr<OwnedCacheDirectory>& cacheOwner() const { return cacheOwner_; }
    const EngineHost& host() const { return host_; }

private:
    std::shared_ptr<OwnedCacheDirectory> cacheOwner_;
    EngineHost host_;
};

// Sends the encoded snapshot: request cap 64 MiB with librarySelection (120 s, 64 MiB reply), else 8 MiB
// (20 s, 16 MiB reply). Returns the accepted reply object unchanged.
json::Json runEngineSnapshot(const EngineHost& host, const PhotoScanSnapshot& snapshot,
                             const std::filesystem::path& cacheRoot, bool librarySelection = false,
                             concurrency::CancellationToken cancel = {});

}  // namespace lumasift
