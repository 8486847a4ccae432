#pragma once
// Photo content identity: the revision text "photo-content-v1:" + lower-case hex SHA-256 of
// the sorted-key canonical JSON of an asset's PhotoRevisionInput, its check, and the choice of the
// asset's single original photo resource. Pure functions; thread-safe. Failures throw
// Failure<PhotoResourceContractError>.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"

namespace lumasift {

struct PhotoRevisionResource {
    std::int64_t type = 0;  // PhotoKit resource type (1 photo, 2 video, ... 11)
    std::string uti;
    std::string filename;
    bool operator==(const PhotoRevisionResource&) const = default;
};

struct PhotoRevisionLocation {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    bool operator==(const PhotoRevisionLocation&) const = default;
};

struct PhotoRevisionInput {
    std::string nativeID;
    std::optional<double> modified;  // seconds since 1970 UTC
    std::optional<double> created;   // seconds since 1970 UTC
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool favorite = false;
    bool hidden = false;
    bool edited = false;
    std::uint64_t subtypes = 0;  // PhotoKit media subtype bits
    std::optional<PhotoRevisionLocation> location;
    std::vector<PhotoRevisionResource> resources;  // PhotoKit's order
    bool operator==(const PhotoRevisionInput&) const = default;
};

enum class PhotoResourceContractError {
    missingOriginal,
    ambiguousOriginal,
    invalidRole,
    ambiguousRevision,
    revisionChanged
};
template <>
const char* failureName<PhotoResourceContractError>(PhotoResourceContractError code);

namespace PhotoResourceContract {

inline constexpr std::string_view kIdentityPrefix = "photo-content-v1:";
inline constexpr std::string_view kRolePrefix = "original-photo-";
inline constexpr std::string_view kGenericOriginalRole = "photo-original-v1";
inline constexpr std::int64_t kPhotoResourceType = 1;
inline constexpr std::int64_t kAdjustmentDataResourceType = 7;
inline constexpr std::int64_t kPairedVideoResourceType = 9;
inline constexpr std::uint64_t kLivePhotoSubtypeBit = 8;

// The sorted-key canonical JSON that is hashed (compact, "/" as "\/", absent optionals left out).
std::string canonicalJson(const PhotoRevisionInput& input);

// Validates (ambiguousRevision; original choice errors pass on) and returns the 81-character identity.
std::string contentIdentity(const PhotoRevisionInput& input);

// Well-formed identity (prefix + 64 of 0-9a-f, else ambiguousRevision) equal to the input's (else
// revisionChanged); the input's own failures pass on.
void verifyContentIdentity(std::string_view identity, const PhotoRevisionInput& revision);

// The index of the single type-1 resource (missingOriginal / ambiguousOriginal); a given role must be
// originalRole(index) or "photo-original-v1" (else invalidRole).
std::int64_t originalResourceIndex(const std::vector<PhotoRevisionResource>& resources,
                                   std::optional<std::string_view> role = std::nullopt);

// "original-photo-" + index in decimal.
std::string originalRole(std::int64_t index);

}  // namespace PhotoResourceContract

// Codable forms: keys are the field names; absent optionals are omitted when writing and may be absent
// (or null) when reading. Decoding checks types only and throws json::JsonDecodeError.
json::Json toJson(const PhotoRevisionResource& value);
json::Json toJson(const PhotoRevisionLocation& value);
json::Json toJson(const PhotoRevisionInput& value);
PhotoRevisionResource photoRevisionResourceFromJson(const json::Json& value, std::string_view path = {});
PhotoRevisionLocation photoRevisionLocationFromJson(const json::Json& value, std::string_view path = {});
PhotoRevisionInput photoRevisionInputFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift

template <>
struct std::hash<lumasift::PhotoRevisionResource> {
    std::size_t operator()(const lumasift::PhotoRevisionResource& value) const noexcept;
};
