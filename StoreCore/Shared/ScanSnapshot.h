#pragma once
// The scan snapshot model: the engine's input and the safety metadata that travels with each
// read resource. Values only; their behaviour is their exact JSON form (field names as keys, absent
// optionals omitted, never null). Writing follows the platform encoder: compact, fields in declaration
// order, "/" written as "\/" (encode*() strings); toJson() gives the ordered value to embed in a larger
// document. Reading ignores unknown keys and throws json::JsonDecodeError on a missing required key or a
// wrong JSON type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/CompleteAssetEvidence.h"

namespace lumasift {

struct NearSettings {
    std::int64_t windowSeconds = 0;
    std::int64_t hammingThreshold = 0;
    bool operator==(const NearSettings&) const = default;

    // windowSeconds in 1...3600 and hammingThreshold in 0...64.
    bool isValid() const;
    // Valid settings, a present distance, 0 <= distance <= hammingThreshold.
    bool accepts(std::optional<std::int64_t> distance) const;
};

// The live library scan and the selected-photos preview: 180 seconds, threshold 10.
inline constexpr NearSettings kLiveNearSettings{180, 10};

struct PhotoLocation {
    double latitude = 0;
    double longitude = 0;
};

struct PhotoSafetyMetadata {
    std::vector<std::string> knownFields;  // names actually determined, in order of determination
    std::optional<bool> favorite;
    std::optional<bool> edited;
    std::optional<bool> raw;
    std::optional<bool> livePhoto;
    std::optional<std::vector<std::string>> albums;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> title;
    std::optional<std::string> captureDate;  // text, never parsed here
    std::optional<PhotoLocation> location;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;

    // Whether name ("favorite", ..., "dimensions") is listed in knownFields.
    bool knows(std::string_view name) const;
};

// The metadata of a synthetic photo: favorite, edited, RAW and Live Photo known to be false, no albums,
// captured at captureDate, no location, the given size; title and keywords unknown.
PhotoSafetyMetadata syntheticSafetyMetadata(std::int64_t width, std::int64_t height,
                                            std::string captureDate = "2026-01-01T00:00:00Z");

// The names that may appear in knownFields, in the table's order.
inline constexpr std::string_view kSafetyMetadataFieldNames[] = {
    "favorite", "edited", "raw", "livePhoto", "albums", "keywords", "title", "captureDate", "location", "dimensions"};

struct PhotoResourceSnapshot {
    std::string assetID;
    std::string resourceID;
    std::string cachePath;
    std::string sha256;
    std::int64_t byteCount = 0;
    PhotoSafetyMetadata metadata;
    std::optional<CompleteAssetEvidence> completeAssetEvidence;  // in memory only, never in JSON
};

struct PhotoScanSnapshot {
    std::int64_t schemaVersion = 1;  // always 1
    std::vector<PhotoResourceSnapshot> resources;
    std::optional<NearSettings> nearSettings;

    PhotoScanSnapshot() = default;
    explicit PhotoScanSnapshot(std::vector<PhotoResourceSnapshot> resources,
                               std::optional<NearSettings> nearSettings = std::nullopt)
        : resources(std::move(resources)), nearSettings(nearSettings) {}
};

json::OrderedJson toJson(const NearSettings& value);
json::OrderedJson toJson(const PhotoLocation& value);
json::OrderedJson toJson(const PhotoSafetyMetadata& value);
json::OrderedJson toJson(const PhotoResourceSnapshot& value);
json::OrderedJson toJson(const PhotoScanSnapshot& value);

// Compact text as the platform encoder writes it (field order, "/" as "\/").
std::string encodeJson(const PhotoScanSnapshot& value);
std::string encodeJson(const PhotoResourceSnapshot& value);
std::string encodeJson(const PhotoSafetyMetadata& value);

NearSettings nearSettingsFromJson(const json::Json& value, std::string_view path = {});
PhotoLocation photoLocationFromJson(const json::Json& value, std::string_view path = {});
PhotoSafetyMetadata photoSafetyMetadataFromJson(const json::Json& value, std::string_view path = {});
PhotoResourceSnapshot photoResourceSnapshotFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift
