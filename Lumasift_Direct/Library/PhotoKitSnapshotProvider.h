#pragma once
// Reads one asset's original photo resource, byte for byte and with network access off, into a private
// cache folder while computing its SHA-256, and describes the asset by its safety metadata. The partial
// file exists only while the read is under way: on success it becomes the finished original, on every
// failure it is removed.
//
// Threads: snapshot() blocks the calling worker thread for the stream; the library's callbacks arrive
// on its own threads. The provider holds no state of its own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/CanonicalJson.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

enum class PhotoSnapshotError {
    permissionRequired,
    assetUnavailable,
    resourceUnavailable,
    assetChanged,
    isolatedCacheRequired
};
template <>
const char* failureName<PhotoSnapshotError>(PhotoSnapshotError code);

// The application's chunk source over one library resource; identical to the album bridge's.
class PhotoKitLocalChunkSource final : public LocalPhotoChunks {
public:
    using LocalPhotoChunks::LocalPhotoChunks;
};

// Whether the resources hold a camera RAW image: no resources false; any identifier the type table does
// not know: unknown; else whether any of them conforms to the RAW image type.
std::optional<bool> rawFlag(const std::vector<photos::AssetResource>& resources);

// The stored original's extension for a type identifier: the type's preferred extension when it is 1 to
// 8 ASCII letters or digits, else "bin".
std::string originalExtension(const std::string& uniformTypeIdentifier);

struct PhotoKitSnapshotProvider {
    static constexpr double kReadTimeoutSeconds = 20;

    std::shared_ptr<photos::PhotoLibrary> library = photos::sharedPhotoLibrary();
    // The stream's time-out runs here; tests pass one on a manual clock.
    concurrency::TimerService* timers = nullptr;

    // The cache directory must lie inside Application Support's "LumasiftStoreProbe" folder (not be it).
    // Throws PhotoSnapshotError, PhotoResourceContractError, OriginalStreamError, the stream source's
    // error (PhotosRequestError), a file system error, or CancellationError.
    // `knownKeywords`: the asset's keywords as the caller already holds them (the scripting reader's list),
    // which the metadata then carries where the library offers keywords, in place of the library's own
    // list, which is not read: a list can be megabytes, and decoding it twice would double its cost.
    PhotoResourceSnapshot snapshot(const std::string& localIdentifier, const std::filesystem::path& cacheDirectory,
                                   std::int64_t byteLimit, concurrency::CancellationToken cancellation = {},
                                   const std::vector<std::string>* knownKeywords = nullptr) const;

    // Reads the given assets (at most 2,000, all different, else EnginePreviewError::snapshotTooLarge
    // before any read) into a fresh "LumasiftStoreProbe/SelectedPreview-<UUID>" folder under Application
    // Support, 128 MiB each, and returns the one-shot engine preview's reply. The folder is removed on
    // every way out. Reads only these assets and changes nothing in the library.
    json::Json previewSelection(const std::vector<std::string>& localIdentifiers,
                                concurrency::CancellationToken cancellation = {},
                                const EngineHost& host = EngineHost::standard()) const;

    static constexpr std::size_t kPreviewMaximumAssets = 2000;
    static constexpr std::int64_t kPreviewByteLimit = 134'217'728;
};

}  // namespace lumasift
