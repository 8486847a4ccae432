/*
 * Turns the engine's typed facts into the JSON fragments that replies are put together from, and
 * writes a finished value as text. A group starts as a groupHeaderJson value, which embeds the
 * decision and, for a similar group, the near settings; the caller then adds the memberJson
 * values. No state is kept between calls.
 */
#include "LumasiftStoreEngine/core/ReportJson.h"

#include <algorithm>

#include "platform/core/Hex.h"
#include "platform/core/ReportKeys.h"

namespace lumasift::engine {

Json memberJson(const MemberFacts& member) {
    Json names = Json::array();
    for (auto& name : missingMetadataNames(member.missing)) names.push_back(std::move(name));
    Json value = {
        {reportkey::kAssetID, member.assetID},
        {reportkey::kResourceID, member.resourceID},
        {reportkey::kCachePath, member.cachePath},
        {reportkey::kByteCount, member.byteCount},
        {reportkey::kMissingMetadata, std::move(names)},
        {reportkey::kResourceSHA256, hexLower(member.digest)},
        {reportkey::kExactCopyCount, member.exactCopyCount},
    };
    // An exact group has no distance, so both keys are left out there instead of being written as
    // null. A distance of 8 gives 100 × (1 − 0.125) = 87.5.
    if (member.distance) {
        value[reportkey::kDistance] = *member.distance;
        value[reportkey::kSimilarity] = 100.0 * (1.0 - double(*member.distance) / 64.0);
    }
    return value;
}

Json decisionJson() {
    return {
        {reportkey::kRisk, "unknown"}, {reportkey::kCanAutoQueue, false}, {reportkey::kRecommendedAction, "keep_both"}};
}

Json nearSettingsJson(const NearSettings& settings) {
    return {{reportkey::kWindowSeconds, settings.windowSeconds},
            {reportkey::kHammingThreshold, settings.hammingThreshold}};
}

Json refusalJson(std::string_view code, std::string_view message) {
    return {{reportkey::kOk, false}, {reportkey::kCode, std::string(code)}, {reportkey::kMessage, std::string(message)}};
}

Json pageEnvelope() {
    return {{reportkey::kSchemaVersion, 1},
            {reportkey::kOk, true},
            {reportkey::kPhotosMutationPerformed, false},
            {reportkey::kStoreKitInvoked, false},
            {reportkey::kNetworkRequests, false}};
}

std::string similarGroupId(const std::vector<MemberFacts>& members) {
    std::vector<std::string> parts;
    parts.reserve(members.size());
    // Framing each name by its byte length keeps the boundary between names in the text: "ab" with
    // "c" gives "2:ab1:c", but "a" with "bc" gives "1:a2:bc". The digest has a fixed length and
    // needs no frame.
    auto framed = [](std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); };
    for (const MemberFacts& m : members) parts.push_back(hexLower(m.digest) + framed(m.assetID) + framed(m.resourceID));
    std::sort(parts.begin(), parts.end());
    std::string text = "lumasift-similar-moment-group-v1\n";
    for (const auto& part : parts) text += part + "\n";
    return sha256Hex(text);
}

Json groupHeaderJson(const std::string& id, bool similar, bool blockedByExact, const std::optional<NearSettings>& near) {
    Json value = {
        {reportkey::kGroupSha256, id},
        {reportkey::kMatchScope, similar ? kSimilarScope : kExactScope},
        {reportkey::kAssetDuplicatesVerified, false},
        {reportkey::kDecision, decisionJson()},
    };
    // For an exact group both blockedByExact and near are ignored, so callers may pass them
    // regardless.
    if (similar) {
        value[reportkey::kBlockedByExact] = blockedByExact;
        if (near) value[reportkey::kNearSettings] = nearSettingsJson(*near);
    }
    return value;
}

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

}  // namespace lumasift::engine
