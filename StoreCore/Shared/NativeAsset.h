#pragma once
// Native asset records: what a scan read of an asset (NativeAssetSource), the keyed handle
// the native review catalog issues for it (NativeAssetHandle), the catalog's error, and the pure checks
// and token derivations that the catalog, the scan road and the album work share.
// Plain values; thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"

namespace lumasift {

struct NativeAssetSource {
    std::string nativeID;      // the library's identifier (PhotoKit local identifier, e.g. "<UUID>/L0/001")
    std::string resourceRole;  // "original-photo-N" or "photo-original-v1"
    std::string digest;        // SHA-256 of the resource, 64 lower-case hex
    std::int64_t byteCount = 0;
    std::string metadataRevision;  // content identity at read time; compared verbatim
    bool operator==(const NativeAssetSource&) const = default;
};

struct NativeAssetHandle {
    std::string assetToken;     // hex HMAC-SHA256(scan key, UTF-8 nativeID)
    std::string resourceToken;  // hex HMAC-SHA256(scan key, canonical JSON [nativeID, resourceRole])
    std::string owner;          // issuing catalog's owner UUID (upper-case text)
    std::string session;        // issuing catalog's session UUID (upper-case text)
    bool operator==(const NativeAssetHandle&) const = default;
};

enum class NativeReviewError { invalid, stale, unavailable, selectionRequired, historical, exactReviewRequired };
template <>
const char* failureName<NativeReviewError>(NativeReviewError code);

// NativeReviewError::stale from the library itself: a photo a scan read is gone from the library in
// `folder`, or was edited, since that read (as against a session that moved on or a handle of another
// catalog). Caught as Failure<NativeReviewError> wherever the code alone matters.
class LibraryPhotoChangedFailure : public Failure<NativeReviewError> {
public:
    LibraryPhotoChangedFailure(std::filesystem::path folder, std::string detail)
        : Failure<NativeReviewError>(NativeReviewError::stale, std::move(detail)), folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

// NativeReviewError::stale because the window's session with the library lapsed (the library went away, was
// replaced or its access changed since the scan): only a scan begins a new one. Caught as
// Failure<NativeReviewError> wherever the code alone matters.
class LiveSessionLapsedFailure : public Failure<NativeReviewError> {
public:
    LiveSessionLapsedFailure() : Failure<NativeReviewError>(NativeReviewError::stale, "live session moved on") {}
};

// Registration's source check: nativeID and resourceRole not empty, digest 64 lower-case hex, byteCount
// at least 1; metadataRevision is not checked.
bool isWellFormedSource(const NativeAssetSource& source);
// Both tokens 64 lower-case hex, owner and session upper-case UUIDs.
bool isWellFormedHandle(const NativeAssetHandle& handle);

// Keys shorter than this are refused by the catalog.
inline constexpr std::size_t kMinimumScanKeyBytes = 32;

// Lower-case hex HMAC-SHA256 under key of the UTF-8 bytes of nativeID.
std::string nativeAssetToken(std::string_view nativeID, ByteView key);
// Lower-case hex HMAC-SHA256 under key of the canonical JSON array [nativeID, resourceRole] ("/" as "\/").
std::string nativeResourceToken(std::string_view nativeID, std::string_view resourceRole, ByteView key);

// JSON object with the five field names as keys, in field order. Decoding checks presence and types only
// (json::JsonDecodeError).
json::OrderedJson toJson(const NativeAssetSource& source);
NativeAssetSource nativeAssetSourceFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift

template <>
struct std::hash<lumasift::NativeAssetHandle> {
    std::size_t operator()(const lumasift::NativeAssetHandle& handle) const noexcept;
};
