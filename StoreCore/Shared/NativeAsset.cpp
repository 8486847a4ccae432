/*
 * Checks native asset sources and handles, derives their keyed tokens, and converts sources to and
 * from JSON. Tokens are HMACs in lower-case hex, the form isWellFormedHandle expects, and the same
 * input with another key gives another token.
 */
#include "StoreCore/Shared/NativeAsset.h"

#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

template <>
const char* failureName<NativeReviewError>(NativeReviewError code) {
    switch (code) {
        case NativeReviewError::invalid: return "invalid";
        case NativeReviewError::stale: return "stale";
        case NativeReviewError::unavailable: return "unavailable";
        case NativeReviewError::selectionRequired: return "selectionRequired";
        case NativeReviewError::historical: return "historical";
        case NativeReviewError::exactReviewRequired: return "exactReviewRequired";
    }
    return "failure";
}

bool isWellFormedSource(const NativeAssetSource& source) {
    // This checks form only; whether the digest matches the asset's bytes is not tested.
    return !source.nativeID.empty() && !source.resourceRole.empty() && isLowerHex64(source.digest) &&
           source.byteCount >= 1;
}

bool isWellFormedHandle(const NativeAssetHandle& handle) {
    return isLowerHex64(handle.assetToken) && isLowerHex64(handle.resourceToken) && isUpperUuid(handle.owner) &&
           isUpperUuid(handle.session);
}

std::string nativeAssetToken(std::string_view nativeID, ByteView key) { return hmacHex(nativeID, key); }

std::string nativeResourceToken(std::string_view nativeID, std::string_view resourceRole, ByteView key) {
    // Encoding the pair as a JSON array keeps the boundary between the parts: "ab" with "c" and
    // "a" with "bc" would give the same bytes if simply joined. A change to this encoding changes
    // every resource token.
    json::Json pair = json::Json::array({std::string(nativeID), std::string(resourceRole)});
    return hmacHex(json::canonical(pair), key);
}

json::OrderedJson toJson(const NativeAssetSource& source) {
    // OrderedJson keeps insertion order, so the order of these assignments is the order of the
    // keys.
    json::OrderedJson out = json::OrderedJson::object();
    out["nativeID"] = source.nativeID;
    out["resourceRole"] = source.resourceRole;
    out["digest"] = source.digest;
    out["byteCount"] = source.byteCount;
    out["metadataRevision"] = source.metadataRevision;
    return out;
}

// Checks presence and JSON type only: an empty nativeID or a byteCount of 0 decodes, and
// isWellFormedSource is what refuses it. The initializers are positional and must follow the field
// order of NativeAssetSource.
NativeAssetSource nativeAssetSourceFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    return {json::requireString(value, "nativeID", path), json::requireString(value, "resourceRole", path),
            json::requireString(value, "digest", path), json::requireInt64(value, "byteCount", path),
            json::requireString(value, "metadataRevision", path)};
}

}  // namespace lumasift

std::size_t std::hash<lumasift::NativeAssetHandle>::operator()(const lumasift::NativeAssetHandle& handle) const noexcept {
    std::size_t h = 0;
    for (const std::string* part : {&handle.assetToken, &handle.resourceToken, &handle.owner, &handle.session})
        h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}
