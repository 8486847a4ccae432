/*
 * Turns one library asset into a finished file in the cache plus a record of its hash, size and
 * safety metadata. The asset is captured before and after its bytes are streamed, and the copy
 * counts only if both captures agree and the authorization stayed the same. Until then the bytes
 * live under a partial name that its guard removes on failure. The metadata is taken from the
 * second fetch and from the partial file's header, so it must be built before the file gets its
 * final name.
 */
#include "Lumasift_Direct/Library/PhotoKitSnapshotProvider.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "album_bridge/Reading/LocalOriginalStream.h"
#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "Lumasift_Direct/Library/UniformTypes.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "platform/photos/LibraryEditor.h"
#include "StoreCore/Shared/CompleteAssetEvidence.h"

namespace lumasift {

namespace fs = std::filesystem;

template <>
const char* failureName<PhotoSnapshotError>(PhotoSnapshotError code) {
    switch (code) {
        case PhotoSnapshotError::permissionRequired: return "permissionRequired";
        case PhotoSnapshotError::assetUnavailable: return "assetUnavailable";
        case PhotoSnapshotError::resourceUnavailable: return "resourceUnavailable";
        case PhotoSnapshotError::assetChanged: return "assetChanged";
        case PhotoSnapshotError::isolatedCacheRequired: return "isolatedCacheRequired";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "failure";
}

std::optional<bool> rawFlag(const std::vector<photos::AssetResource>& resources) {
    if (resources.empty()) return false;
    bool raw = false;
    for (const auto& resource : resources) {
        const auto type = uniformType(resource.uniformTypeIdentifier);
        // One unknown type outweighs a RAW image already found: a known RAW type followed by an
        // unlisted one gives no answer, not true. The safety metadata then leaves "raw" out of its
        // known fields.
        if (!type) return std::nullopt;
        raw = raw || type->conformsToRawImage;
    }
    return raw;
}

std::string originalExtension(const std::string& uniformTypeIdentifier) {
    const auto type = uniformType(uniformTypeIdentifier);
    if (!type) return "bin";
    const std::string_view extension = type->preferredExtension;
    // The extension becomes part of a file name, so the length and character tests keep separators
    // and dots out of it. "public.jpeg" gives "jpeg", while "public.image", listed with an empty
    // extension, gives "bin".
    if (extension.empty() || extension.size() > 8) return "bin";
    for (const char c : extension) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) return "bin";
    }
    return std::string(extension);
}

namespace {

bool isPermitted(photos::AuthorizationStatus status) {
    return status == photos::AuthorizationStatus::authorized || status == photos::AuthorizationStatus::limited;
}

// Only folders strictly inside Application Support's runtime folder qualify, both sides resolved.
void requireIsolatedCache(const fs::path& cacheDirectory) {
    std::error_code error;
    // Resolves links in the part of the path that exists and accepts a missing rest, so the cache
    // folder need not have been created yet.
    const fs::path support = fs::weakly_canonical(paths::applicationSupport(), error);
    if (error) fail(PhotoSnapshotError::isolatedCacheRequired);
    const fs::path directory = fs::weakly_canonical(fs::absolute(cacheDirectory, error), error);
    if (error) fail(PhotoSnapshotError::isolatedCacheRequired);
    // The closing slash makes the comparison stop at a whole folder name: a sibling called
    // "LumasiftStoreProbe2" does not match. The runtime folder itself is one character shorter
    // than the prefix and fails the length test.
    const std::string prefix = (support / "LumasiftStoreProbe").string() + "/";
    const std::string path = directory.string();
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        fail(PhotoSnapshotError::isolatedCacheRequired);
    }
}

// An ID the library does not find comes back empty. The caller reports that as assetUnavailable
// before the read and as assetChanged after it.
std::optional<photos::Asset> fetchOne(const photos::PhotoLibrary& library, const std::string& localIdentifier,
                                      bool withKeywords = false) {
    if (!withKeywords) return library.fetchAssets(std::vector<std::string>{localIdentifier}).firstObject();
    // As without options (hidden assets too), with the keywords that only the safety metadata reads.
    photos::FetchOptions options;
    options.includeHiddenAssets = true;
    options.includeKeywords = true;
    return library.fetchAssets(std::vector<std::string>{localIdentifier}, options).firstObject();
}

// Removes the partial file on every way out unless the read's result was kept.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    ~PartialFile() {
        if (armed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool armed_ = false;
};

// Fills the metadata and lists in knownFields what was really established, so a reader can tell a
// false or empty value from an unknown one. The asset is taken as an rvalue because its keyword
// list is moved out, not copied.
PhotoSafetyMetadata safetyMetadata(const photos::PhotoLibrary& library, photos::Asset&& asset,
                                   const std::vector<photos::AssetResource>& firstResources,
                                   photos::AuthorizationStatus rememberedStatus, const fs::path& partial,
                                   const std::vector<std::string>* knownKeywords) {
    PhotoSafetyMetadata metadata;
    metadata.favorite = asset.isFavorite;
    metadata.edited = asset.hasAdjustments;
    metadata.livePhoto = (asset.mediaSubtypes & photos::kSubtypePhotoLive) != 0;
    metadata.knownFields = {"favorite", "edited", "livePhoto"};

    if (const auto raw = rawFlag(firstResources)) {
        metadata.raw = *raw;
        metadata.knownFields.emplace_back("raw");
    }

    if (asset.location) metadata.location = PhotoLocation{asset.location->latitude, asset.location->longitude};
    // Known even when the asset has no location: its absence is itself an answer.
    metadata.knownFields.emplace_back("location");

    // A creation date that no capture date can show leaves the capture date unknown.
    if (const auto date = asset.creationDate ? formatIsoDate(*asset.creationDate) : std::nullopt) {
        metadata.captureDate = *date;
        metadata.knownFields.emplace_back("captureDate");
    }

    // Under limited access the list is filled but does not count as known: albums outside the
    // selection's view may contain the asset too.
    std::vector<std::string> albums;
    for (const auto& collection : library.fetchAssetCollectionsContaining(asset, photos::AssetCollectionType::album)) {
        albums.push_back(collection.localIdentifier);
    }
    metadata.albums = std::move(albums);
    if (rememberedStatus == photos::AuthorizationStatus::authorized) metadata.knownFields.emplace_back("albums");

    // The stored size of the first image, as its header gives it (before any orientation is applied).
    if (const auto header = photos::readPhotoMetadata(partial);
        header && header->headerPixelWidth >= 1 && header->headerPixelHeight >= 1) {
        metadata.width = header->headerPixelWidth;
        metadata.height = header->headerPixelHeight;
        metadata.knownFields.emplace_back("dimensions");
    }

    // The caller's list wins, and in that case the asset was fetched without keywords. When the
    // library offers no keywords, neither branch runs and they stay unknown, even if the caller
    // passed a list.
    if (knownKeywords && library.keywordsAvailable()) {
        metadata.keywords = *knownKeywords;
        metadata.knownFields.emplace_back("keywords");
    } else if (asset.keywords && library.keywordsAvailable()) {
        metadata.keywords = std::move(*asset.keywords);
        metadata.knownFields.emplace_back("keywords");
    }
    return metadata;
}

// Moves the partial file to its final name without ever replacing an existing file.
void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    // RENAME_NOREPLACE makes the existence check and the move one step, so no other writer can
    // slip a file in between. Both names lie in the same folder, which keeps the move within one
    // file system.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        throw std::system_error(errno, std::generic_category(), "move original");
    }
}

}  // namespace

PhotoResourceSnapshot PhotoKitSnapshotProvider::snapshot(const std::string& localIdentifier,
                                                         const fs::path& cacheDirectory, std::int64_t byteLimit,
                                                         concurrency::CancellationToken cancellation,
                                                         const std::vector<std::string>* knownKeywords) const {
    // Runs before the library is asked for anything and before a folder is created, so a wrong
    // path leaves no trace.
    requireIsolatedCache(cacheDirectory);

    // Kept for the whole read: it is compared again after the stream and decides whether the album
    // list counts as known.
    const auto status = library->authorizationStatus(photos::AccessLevel::readWrite);
    if (!isPermitted(status)) fail(PhotoSnapshotError::permissionRequired);

    const auto asset = fetchOne(*library, localIdentifier);
    if (!asset) fail(PhotoSnapshotError::assetUnavailable);

    const auto first = PhotoKitAssetCapture::capture(*library, *asset);
    const std::int64_t index = PhotoResourceContract::originalResourceIndex(first.input.resources);
    // The index chosen here also names the resource in the result and keys its bytes in the
    // evidence. at() throws if it lies outside the captured resources.
    const photos::AssetResource& resource = first.resources.at(static_cast<std::size_t>(index));

    if (!paths::makeDirectories(cacheDirectory)) {
        throw std::system_error(errno, std::generic_category(), "create cache directory");
    }
    PartialFile partial(cacheDirectory / (newUuid() + ".partial"));
    // The stream creates the file exclusively; when creation fails nothing of ours exists to remove.
    auto stream =
        LocalOriginalStream::create(partial.path(), byteLimit, timers ? *timers : concurrency::TimerService::shared());
    partial.arm();
    const LocalOriginalBytes bytes =
        stream->read(std::make_shared<PhotoKitLocalChunkSource>(library, resource), kReadTimeoutSeconds, cancellation);

    concurrency::throwIfCancelled(cancellation);
    // Any difference counts, even from authorized to limited, which would still permit reading:
    // the album list would otherwise be judged by an outdated status.
    if (library->authorizationStatus(photos::AccessLevel::readWrite) != status) fail(PhotoSnapshotError::assetChanged);
    // Keywords are requested only when the caller brought none, and only in this second fetch,
    // because the first one serves just the capture.
    auto again = fetchOne(*library, localIdentifier, knownKeywords == nullptr);
    if (!again) fail(PhotoSnapshotError::assetChanged);
    const auto second = PhotoKitAssetCapture::capture(*library, *again);
    // Compares the revision from before the stream with the asset as it is now, so an edit made
    // during the read cannot pair old bytes with new metadata.
    PhotoResourceContract::verifyContentIdentity(first.revision, second.input);
    if (bytes.byteCount < 1) fail(PhotoSnapshotError::resourceUnavailable, "empty original");

    PhotoSafetyMetadata metadata =
        safetyMetadata(*library, std::move(*again), first.resources, status, partial.path(), knownKeywords);

    // A fresh UUID plus the type's extension, as in "<UUID>.jpeg" for "public.jpeg". The snapshot
    // stores just this name, so a reader must join it to the cache directory.
    const std::string finalName = newUuid() + "." + originalExtension(resource.uniformTypeIdentifier);
    moveWithoutReplacing(partial.path(), cacheDirectory / finalName);
    // Comes after the move, so a failed move still leaves the guard to remove the partial file.
    partial.disarm();

    // Evidence is optional: if it cannot be made from the bytes of this one resource, the snapshot
    // is still returned without it.
    std::optional<CompleteAssetEvidence> evidence;
    try {
        evidence = CompleteAssetEvidence::make(first.input, second.input, {{index, bytes}});
    } catch (...) {
        rethrowProgrammingError();
        // Assets with more than one resource carry no evidence from this road.
    }

    PhotoResourceSnapshot snapshot;
    snapshot.assetID = localIdentifier;
    snapshot.resourceID = PhotoResourceContract::originalRole(index);
    snapshot.cachePath = finalName;
    snapshot.sha256 = bytes.sha256;
    snapshot.byteCount = bytes.byteCount;
    snapshot.metadata = std::move(metadata);
    snapshot.completeAssetEvidence = std::move(evidence);
    return snapshot;
}

}  // namespace lumasift
