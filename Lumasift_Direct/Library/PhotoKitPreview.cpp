/*
 * Copies the originals of a chosen set of assets, one after another, into a new folder of their
 * own, passes the copies to the engine preview as one scan and returns its reply. Nothing is
 * created until the list has passed its check, and the folder's remover takes over as soon as the
 * folder exists.
 */
#include <cerrno>
#include <set>
#include <system_error>

#include "Lumasift_Direct/Engine/EnginePreview.h"
#include "Lumasift_Direct/Library/PhotoKitSnapshotProvider.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"

namespace lumasift {

namespace fs = std::filesystem;

json::Json PhotoKitSnapshotProvider::previewSelection(const std::vector<std::string>& localIdentifiers,
                                                      concurrency::CancellationToken cancellation,
                                                      const EngineHost& host) const {
    // The set drops repeats, so a, b, a gives 2 distinct IDs against 3 given and is refused. An
    // empty list passes.
    const std::set<std::string> distinct(localIdentifiers.begin(), localIdentifiers.end());
    if (localIdentifiers.size() > kPreviewMaximumAssets || distinct.size() != localIdentifiers.size()) {
        fail(EnginePreviewError::snapshotTooLarge);
    }
    const fs::path folder = paths::applicationSupport() / "LumasiftStoreProbe" / ("SelectedPreview-" + newUuid());
    if (!paths::makeDirectories(folder)) {
        throw std::system_error(errno, std::generic_category(), "create preview folder");
    }
    // The return expression below is evaluated before this destructor runs, so the engine still
    // finds the copies.
    struct RemoveFolder {
        fs::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeFolder{folder};

    std::vector<PhotoResourceSnapshot> snapshots;
    snapshots.reserve(localIdentifiers.size());
    for (const auto& id : localIdentifiers) {
        concurrency::throwIfCancelled(cancellation);
        snapshots.push_back(snapshot(id, folder, kPreviewByteLimit, cancellation));
    }
    return EnginePreview::run(PhotoScanSnapshot(std::move(snapshots), kLiveNearSettings), folder, host);
}

}  // namespace lumasift
