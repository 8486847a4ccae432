/*
 * Derives a content identity for a photo asset by validating its description, writing it as
 * canonical JSON and hashing that text. Verification repeats the same derivation on a current
 * description and compares the results. Choosing the single original resource is part of
 * validation, so an identity exists only for an asset with exactly one. The JSON readers at the
 * end check types alone; value rules apply once an identity is requested.
 */
#include "StoreCore/Shared/ContentIdentity.h"

#include <cmath>
#include <unordered_set>

#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

template <>
const char* failureName<PhotoResourceContractError>(PhotoResourceContractError code) {
    switch (code) {
        case PhotoResourceContractError::missingOriginal: return "missingOriginal";
        case PhotoResourceContractError::ambiguousOriginal: return "ambiguousOriginal";
        case PhotoResourceContractError::invalidRole: return "invalidRole";
        case PhotoResourceContractError::ambiguousRevision: return "ambiguousRevision";
        case PhotoResourceContractError::revisionChanged: return "revisionChanged";
    }
    // The switch has no default, so this is reached only by a value outside the enumerators.
    return "failure";
}

namespace {

[[noreturn]] void ambiguousIdentity(const char* detail) { fail(PhotoResourceContractError::ambiguousRevision, detail); }

// Guards everything that is hashed. The modification date is optional in the type but required
// here, while the creation date may be absent. Non-finite numbers are refused because JSON has no
// form for them.
void validate(const PhotoRevisionInput& input) {
    if (input.nativeID.empty() || input.nativeID.size() > 1024) ambiguousIdentity("native identifier");
    if (!input.modified || !std::isfinite(*input.modified)) ambiguousIdentity("modification date");
    if (input.created && !std::isfinite(*input.created)) ambiguousIdentity("creation date");
    if (input.width < 1 || input.height < 1) ambiguousIdentity("dimensions");
    if (input.resources.empty() || input.resources.size() > 128) ambiguousIdentity("resource count");
    std::unordered_set<PhotoRevisionResource> seen;
    for (const auto& resource : input.resources) {
        if (resource.type < 1 || resource.type > 11) ambiguousIdentity("resource type");
        if (resource.uti.empty() || resource.uti.size() > 1024) ambiguousIdentity("resource type identifier");
        if (resource.filename.empty() || resource.filename.size() > 4096) ambiguousIdentity("resource file name");
        // Only a full repeat of type, uti and filename is refused; two resources that differ just
        // in file name both stay.
        if (!seen.insert(resource).second) ambiguousIdentity("repeated resource");
    }
    if (const auto& location = input.location) {
        // The finiteness test is needed beside the range test: a comparison with NaN is false, so
        // NaN would slip past "> 90".
        if (!std::isfinite(location->latitude) || std::fabs(location->latitude) > 90) ambiguousIdentity("latitude");
        if (!std::isfinite(location->longitude) || std::fabs(location->longitude) > 180) ambiguousIdentity("longitude");
        if (!std::isfinite(location->altitude)) ambiguousIdentity("altitude");
    }
    // Called for its exceptions only; the index is dropped. It rejects an input with no photo
    // resource or with more than one.
    PhotoResourceContract::originalResourceIndex(input.resources);
}

// The length is compared first, 17 prefix characters plus 64 digits, so both substr calls stay
// within the text.
bool isIdentityShape(std::string_view identity) {
    auto prefix = PhotoResourceContract::kIdentityPrefix;
    return identity.size() == prefix.size() + 64 && identity.substr(0, prefix.size()) == prefix &&
           isLowerHex64(identity.substr(prefix.size()));
}

}  // namespace

namespace PhotoResourceContract {

std::string canonicalJson(const PhotoRevisionInput& input) { return json::canonical(toJson(input)); }

std::string contentIdentity(const PhotoRevisionInput& input) {
    validate(input);
    return std::string(kIdentityPrefix) + sha256DigestHex(canonicalJson(input));
}

// A malformed identity is reported as ambiguousRevision before any hashing, which keeps
// revisionChanged for a well-formed identity that no longer fits.
void verifyContentIdentity(std::string_view identity, const PhotoRevisionInput& revision) {
    if (!isIdentityShape(identity)) fail(PhotoResourceContractError::ambiguousRevision, "malformed identity");
    if (contentIdentity(revision) != identity) fail(PhotoResourceContractError::revisionChanged);
}

// The scan does not stop at the first match, since a second photo resource must be detected. For
// types 7, 1, 9 the result is 1, and a given role must then be "original-photo-1" or the generic
// one; "original-photo-0" fails with invalidRole. Without a role, that check is skipped.
std::int64_t originalResourceIndex(const std::vector<PhotoRevisionResource>& resources,
                                   std::optional<std::string_view> role) {
    std::optional<std::int64_t> found;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        if (resources[i].type != kPhotoResourceType) continue;
        if (found) fail(PhotoResourceContractError::ambiguousOriginal);
        found = static_cast<std::int64_t>(i);
    }
    if (!found) fail(PhotoResourceContractError::missingOriginal);
    if (role && *role != originalRole(*found) && *role != kGenericOriginalRole)
        fail(PhotoResourceContractError::invalidRole);
    return *found;
}

std::string originalRole(std::int64_t index) { return std::string(kRolePrefix) + std::to_string(index); }

}  // namespace PhotoResourceContract

json::Json toJson(const PhotoRevisionResource& value) {
    return json::Json{{"type", value.type}, {"uti", value.uti}, {"filename", value.filename}};
}

json::Json toJson(const PhotoRevisionLocation& value) {
    return json::Json{{"latitude", value.latitude}, {"longitude", value.longitude}, {"altitude", value.altitude}};
}

// This is the text that gets hashed, so adding, renaming or dropping a key changes the identity of
// an unchanged asset. Absent optionals are left out rather than written as null, which would also
// alter the hash. Resources keep their given order, so reordering them yields a different
// identity.
json::Json toJson(const PhotoRevisionInput& value) {
    json::Json out = json::Json::object();
    out["nativeID"] = value.nativeID;
    if (value.modified) out["modified"] = *value.modified;
    if (value.created) out["created"] = *value.created;
    out["width"] = value.width;
    out["height"] = value.height;
    out["favorite"] = value.favorite;
    out["hidden"] = value.hidden;
    out["edited"] = value.edited;
    out["subtypes"] = value.subtypes;
    if (value.location) out["location"] = toJson(*value.location);
    json::Json resources = json::Json::array();
    for (const auto& resource : value.resources) resources.push_back(toJson(resource));
    out["resources"] = std::move(resources);
    return out;
}

PhotoRevisionResource photoRevisionResourceFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    // Braced initializers are evaluated left to right, so the first bad field in this order is the
    // one reported. The order must also follow the struct's declaration, as both strings would
    // swap without a type error.
    return {json::requireInt64(value, "type", path), json::requireString(value, "uti", path),
            json::requireString(value, "filename", path)};
}

PhotoRevisionLocation photoRevisionLocationFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    return {json::requireDouble(value, "latitude", path), json::requireDouble(value, "longitude", path),
            json::requireDouble(value, "altitude", path)};
}

// Limits such as positive dimensions or the resource count are not applied here; validate does
// that when the identity is computed.
PhotoRevisionInput photoRevisionInputFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    PhotoRevisionInput out;
    out.nativeID = json::requireString(value, "nativeID", path);
    out.modified = json::optionalDouble(value, "modified", path);
    out.created = json::optionalDouble(value, "created", path);
    out.width = json::requireInt64(value, "width", path);
    out.height = json::requireInt64(value, "height", path);
    out.favorite = json::requireBool(value, "favorite", path);
    out.hidden = json::requireBool(value, "hidden", path);
    out.edited = json::requireBool(value, "edited", path);
    out.subtypes = json::requireUInt64(value, "subtypes", path);
    // A missing location leaves the optional empty, whereas a present one must have all three
    // numbers.
    if (const json::Json* location = json::member(value, "location"))
        out.location = photoRevisionLocationFromJson(*location, json::fieldPath(path, "location"));
    const json::Json& resources = json::requireArrayMember(value, "resources", path);
    std::string resourcesPath = json::fieldPath(path, "resources");
    // The index goes into the path so that a decoding error points at the exact resource.
    for (std::size_t i = 0; i < resources.size(); ++i)
        out.resources.push_back(photoRevisionResourceFromJson(resources[i], json::indexPath(resourcesPath, i)));
    return out;
}

}  // namespace lumasift

// Supports the duplicate check in validate. It covers the same three fields as the defaulted
// equality, so equal resources hash equally. The shifts make each step depend on the value so far,
// so swapping uti and filename normally gives a different hash. A collision costs only time,
// because the set still compares for equality.
std::size_t std::hash<lumasift::PhotoRevisionResource>::operator()(
    const lumasift::PhotoRevisionResource& value) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(value.type);
    h ^= std::hash<std::string>{}(value.uti) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(value.filename) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
