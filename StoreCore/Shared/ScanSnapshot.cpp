/*
 * Converts the snapshot types to JSON and back, and holds the small rules on near settings and
 * known fields. Writing nests: a snapshot's toJson calls the one for each resource, which calls
 * the one for its metadata, and encodeJson turns the finished tree into text. Reading follows the
 * same nesting and hands down a field path, so an error can name the place inside the document.
 * Readers check presence and type but not ranges, so values that were read may still fail isValid.
 */
#include "StoreCore/Shared/ScanSnapshot.h"

#include <algorithm>

#include "platform/core/ReportKeys.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

// Both ends of each range count: a window of 1 or 3600 passes, 0 or 3601 does not. A
// default-constructed value has a window of 0 and is therefore invalid.
bool NearSettings::isValid() const {
    return windowSeconds >= 1 && windowSeconds <= 3600 && hammingThreshold >= 0 && hammingThreshold <= 64;
}

bool NearSettings::accepts(std::optional<std::int64_t> distance) const {
    // Invalid settings accept nothing, not even distance 0. With a threshold of 10, distance 10 is
    // accepted while 11, -1 and an absent distance are refused.
    return isValid() && distance && *distance >= 0 && *distance <= hammingThreshold;
}

bool PhotoSafetyMetadata::knows(std::string_view name) const {
    return std::find(knownFields.begin(), knownFields.end(), name) != knownFields.end();
}

PhotoSafetyMetadata syntheticSafetyMetadata(std::int64_t width, std::int64_t height, std::string captureDate) {
    PhotoSafetyMetadata metadata;
    // "location" is listed although no location is set below: the photo is known to have none,
    // which differs from not knowing. "dimensions" stands for width and height together.
    metadata.knownFields = {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions"};
    metadata.favorite = false;
    metadata.edited = false;
    metadata.raw = false;
    metadata.livePhoto = false;
    // An empty list, not an absent one, so the JSON carries "albums" as [] rather than leaving the
    // key out.
    metadata.albums = std::vector<std::string>{};
    metadata.captureDate = std::move(captureDate);
    metadata.width = width;
    metadata.height = height;
    return metadata;
}

json::OrderedJson toJson(const NearSettings& value) {
    json::OrderedJson out = json::OrderedJson::object();
    // The reader uses the same key constants, so the two directions stay matched if a key is
    // renamed.
    out[reportkey::kWindowSeconds] = value.windowSeconds;
    out[reportkey::kHammingThreshold] = value.hammingThreshold;
    return out;
}

json::OrderedJson toJson(const PhotoLocation& value) {
    json::OrderedJson out = json::OrderedJson::object();
    out["latitude"] = value.latitude;
    out["longitude"] = value.longitude;
    return out;
}

json::OrderedJson toJson(const PhotoSafetyMetadata& value) {
    json::OrderedJson out = json::OrderedJson::object();
    // Written even when empty, because the reader requires this key.
    out["knownFields"] = value.knownFields;
    // Tests whether the optional holds a value, not the value itself: a known false is written as
    // false, and only an absent one drops its key. The order of these lines is the order of the
    // keys in the text.
    if (value.favorite) out["favorite"] = *value.favorite;
    if (value.edited) out["edited"] = *value.edited;
    if (value.raw) out["raw"] = *value.raw;
    if (value.livePhoto) out["livePhoto"] = *value.livePhoto;
    if (value.albums) out["albums"] = *value.albums;
    if (value.keywords) out["keywords"] = *value.keywords;
    if (value.title) out["title"] = *value.title;
    if (value.captureDate) out["captureDate"] = *value.captureDate;
    if (value.location) out["location"] = toJson(*value.location);
    if (value.width) out["width"] = *value.width;
    if (value.height) out["height"] = *value.height;
    return out;
}

// completeAssetEvidence is left out on purpose, so a resource that goes through JSON comes back
// without it.
json::OrderedJson toJson(const PhotoResourceSnapshot& value) {
    json::OrderedJson out = json::OrderedJson::object();
    out["assetID"] = value.assetID;
    out["resourceID"] = value.resourceID;
    out["cachePath"] = value.cachePath;
    out["sha256"] = value.sha256;
    out["byteCount"] = value.byteCount;
    out["metadata"] = toJson(value.metadata);
    return out;
}

json::OrderedJson toJson(const PhotoScanSnapshot& value) {
    json::OrderedJson out = json::OrderedJson::object();
    out["schemaVersion"] = value.schemaVersion;
    // Starts as an array so that a snapshot without resources still writes []; the resources keep
    // their vector order.
    json::OrderedJson resources = json::OrderedJson::array();
    for (const auto& resource : value.resources) resources.push_back(toJson(resource));
    out["resources"] = std::move(resources);
    if (value.nearSettings) out["nearSettings"] = toJson(*value.nearSettings);
    return out;
}

std::string encodeJson(const PhotoScanSnapshot& value) { return json::canonical(toJson(value)); }
std::string encodeJson(const PhotoResourceSnapshot& value) { return json::canonical(toJson(value)); }
std::string encodeJson(const PhotoSafetyMetadata& value) { return json::canonical(toJson(value)); }

NearSettings nearSettingsFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    // Braced initialisation fills the members in declaration order, so the window must be read
    // first; both are integers, and a swap would compile unnoticed.
    return {json::requireInt64(value, reportkey::kWindowSeconds, path),
            json::requireInt64(value, reportkey::kHammingThreshold, path)};
}

PhotoLocation photoLocationFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    return {json::requireDouble(value, "latitude", path), json::requireDouble(value, "longitude", path)};
}

PhotoSafetyMetadata photoSafetyMetadataFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    PhotoSafetyMetadata out;
    out.knownFields = json::requireStringArray(value, "knownFields", path);
    out.favorite = json::optionalBool(value, "favorite", path);
    out.edited = json::optionalBool(value, "edited", path);
    out.raw = json::optionalBool(value, "raw", path);
    out.livePhoto = json::optionalBool(value, "livePhoto", path);
    out.albums = json::optionalStringArray(value, "albums", path);
    out.keywords = json::optionalStringArray(value, "keywords", path);
    out.title = json::optionalString(value, "title", path);
    out.captureDate = json::optionalString(value, "captureDate", path);
    // The location may be absent, but one that is present must be whole: an object with a latitude
    // and no longitude throws instead of giving half a position. The longer path makes that error
    // point inside "location".
    if (const json::Json* location = json::member(value, "location"))
        out.location = photoLocationFromJson(*location, json::fieldPath(path, "location"));
    // Width and height are read independently of each other and of knownFields; no agreement
    // between them is checked.
    out.width = json::optionalInt64(value, "width", path);
    out.height = json::optionalInt64(value, "height", path);
    return out;
}

PhotoResourceSnapshot photoResourceSnapshotFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    PhotoResourceSnapshot out;
    out.assetID = json::requireString(value, "assetID", path);
    out.resourceID = json::requireString(value, "resourceID", path);
    out.cachePath = json::requireString(value, "cachePath", path);
    out.sha256 = json::requireString(value, "sha256", path);
    out.byteCount = json::requireInt64(value, "byteCount", path);
    // Metadata is required, though nearly all of its own fields are optional: the smallest
    // accepted form is an object with just a knownFields array.
    out.metadata =
        photoSafetyMetadataFromJson(json::requireObjectMember(value, "metadata", path), json::fieldPath(path, "metadata"));
    return out;
}

}  // namespace lumasift
