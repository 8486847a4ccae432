/*
 * Connects the library scan to the engine helper, either as one guarded request for a whole
 * snapshot or as an index session for batches. Both roads receive the same cache owner and host
 * from the bridge.
 */
#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"

#include "Lumasift_Direct/Engine/ExternalWork.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"

namespace lumasift {

json::Json runEngineSnapshot(const EngineHost& host, const PhotoScanSnapshot& snapshot,
                             const std::filesystem::path& cacheRoot, bool librarySelection,
                             concurrency::CancellationToken cancel) {
    const std::string request = encodeJson(snapshot);
    HelperRunOptions options;
    options.cacheRoot = cacheRoot;
    options.librarySelection = librarySelection;
    // The size cap must follow the same flag as options, because the helper run is set up for that
    // selection mode.
    const std::size_t cap = librarySelection ? 64 * kMiB : 8 * kMiB;
    return runGuardedHelperRequest(host, request, cap, options, std::move(cancel));
}

PreviewReport LibraryEngineBridge::scan(const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                                        concurrency::CancellationToken cancel) {
    // Decoding and validation also run inside the marker, so it is released on their failures as
    // well as after a good report.
    return withExternalWork(cacheOwner_, [&] {
        PreviewReport report =
            previewReportFromJson(runEngineSnapshot(host_, snapshot, cacheRoot, true, std::move(cancel)));
        report.validate();
        return report;
    });
}

std::unique_ptr<LibraryIndexSession> LibraryEngineBridge::makeIndexSession(std::int64_t selectionCount,
                                                                           const std::filesystem::path& cacheRoot,
                                                                           ByteView scanKey,
                                                                           concurrency::CancellationToken cancel) {
    auto session = std::make_unique<HelperLibraryIndexSession>(cacheRoot, scanKey, cacheOwner_, host_);
    try {
        // The caller receives the session only after create succeeds, so it never has to close a
        // half-opened one.
        session->create(selectionCount, std::move(cancel));
    } catch (...) {
        try {
            session->close();
        } catch (...) {
            rethrowProgrammingError();
        }
        throw;
    }
    return session;
}

}  // namespace lumasift
